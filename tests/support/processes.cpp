/*
 * Waits on conditions by polling and finds child processes by scanning /proc. A process may end
 * between being listed and being read; text_of() then gives "", which matches no name, so the scan
 * passes over it.
 */
#include "support/processes.hpp"

#include "common/files.hpp"

#include <cstdint>
#include <system_error>
#include <thread>

namespace support {

namespace fs = std::filesystem;

// The check runs at least once, even with a zero limit, and once more after the last sleep, so the
// wait can overrun slightly.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string text_of(const fs::path& file) {
    return common::read_file(file, std::uint64_t{1} << 20U).value_or("");
}

std::vector<pid_t> children_named(pid_t parent, const std::string& program) {
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        const std::string status = text_of(entry->path() / "status");
        const auto field = [&](const std::string& name) {
            const std::size_t at = status.find("\n" + name + ":\t");
            if (at == std::string::npos) {
                return std::string();
            }
            // Skips the newline, the name, the colon and the tab: for PPid that is 4 + 3 = 7
            // characters.
            const std::size_t from = at + name.size() + 3;
            return status.substr(from, status.find('\n', from) - from);
        };
        // Linux cuts Name to 15 characters, so a longer `program` would find nothing.
        if (status.starts_with("Name:\t" + program + "\n") &&
            field("PPid") == std::to_string(parent)) {
            found.push_back(std::stoi(entry->path().filename().string()));
        }
    }
    return found;
}

} // namespace support
