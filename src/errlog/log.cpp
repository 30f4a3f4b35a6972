#include "common/app_identity.hpp"
#include "common/environment.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace errlog {

namespace {

std::string os_error(int number) {
    return common::errno_text(number);
}

std::optional<std::string> home_folder(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

// Creates the folder and its missing parents (mode 0700). Only a folder made here has its mode set:
// an existing folder may be shared or someone else's. A folder directly inside a world-writable
// folder (such as /tmp) must be a real folder of this user's that nobody else can enter.
std::optional<std::string> ensure_folder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    std::filesystem::path built;
    bool made_last = false;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0) {
            made_last = true;
        } else if (errno == EEXIST) {
            made_last = false;
        } else {
            return os_error(errno);
        }
    }
    if (made_last) {
        (void)::chmod(folder.c_str(), 0700);
    }
    std::filesystem::path parent = folder.lexically_normal().parent_path();
    if (parent.empty()) {
        parent = ".";
    }

    struct stat parent_info {};

    if (::lstat(parent.c_str(), &parent_info) == 0 && (parent_info.st_mode & S_IWOTH) != 0) {
        struct stat info {};

        if (::lstat(folder.c_str(), &info) != 0) {
            return os_error(errno);
        }
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            return std::string("the folder is not private to this user");
        }
    }
    return std::nullopt;
}

// Reads a log file whole; none when it is missing, unreadable or not UTF-8. A log rotates at
// rotate_at_bytes, so anything far larger, a pipe or a link is not the program's log and is not
// read.
std::optional<std::string> read_log(const std::filesystem::path& path) {
    auto text = common::read_file(path, common::default_read_limit);
    if (!text || !common::is_utf8(*text)) {
        return std::nullopt;
    }
    return std::move(*text);
}

// One line as an entry: an object holding the three texts (no key twice), or an array of three
// texts.
std::optional<ErrorEntry> parse_entry(std::string_view line) {
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    const nlohmann::json::parser_callback_t watch =
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
            switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys.empty()) {
                    keys.pop_back();
                }
                break;
            case nlohmann::json::parse_event_t::key:
                if (keys.size() == 1 && !keys.back().insert(value.get<std::string>()).second) {
                    repeated = true;
                }
                break;
            case nlohmann::json::parse_event_t::array_start:
            case nlohmann::json::parse_event_t::array_end:
            case nlohmann::json::parse_event_t::value:
                break;
            }
            return true;
        };
    const nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), watch, false);
    if (value.is_discarded() || repeated) {
        return std::nullopt;
    }
    if (value.is_array()) {
        if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
            !value[2].is_string()) {
            return std::nullopt;
        }
        return ErrorEntry{.at = value[0].get<std::string>(),
                          .place = value[1].get<std::string>(),
                          .message = value[2].get<std::string>()};
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    for (const char* key : {"at", "place", "message"}) {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string()) {
            return std::nullopt;
        }
    }
    return ErrorEntry{.at = value["at"].get<std::string>(),
                      .place = value["place"].get<std::string>(),
                      .message = value["message"].get<std::string>()};
}

// Walks the file's lines from the last to the first until `entries` holds n.
void collect_newest(const std::filesystem::path& path,
                    std::size_t n,
                    std::vector<ErrorEntry>& entries) {
    const auto text = read_log(path);
    if (!text) {
        return;
    }
    std::string_view rest(*text);
    if (!rest.empty() && rest.back() == '\n') {
        rest.remove_suffix(1);
        if (!rest.empty() && rest.back() == '\r') {
            rest.remove_suffix(1);
        }
    } else if (rest.empty()) {
        return;
    }
    while (entries.size() < n) {
        const std::size_t cut_at = rest.rfind('\n');
        std::string_view line = cut_at == std::string_view::npos ? rest : rest.substr(cut_at + 1);
        if (auto entry = parse_entry(line)) {
            entries.push_back(std::move(*entry));
        }
        if (cut_at == std::string_view::npos) {
            return;
        }
        rest = rest.substr(0, cut_at);
        if (!rest.empty() && rest.back() == '\r') {
            rest.remove_suffix(1);
        }
    }
}

} // namespace

namespace detail {

std::timed_mutex& write_lock() {
    static std::timed_mutex lock;
    return lock;
}

std::optional<std::string> append_line_unlocked(const std::filesystem::path& folder,
                                                std::string_view line) {
    if (auto failed = ensure_folder(folder)) {
        return failed;
    }
    const std::filesystem::path current = folder / "errors.log";

    struct stat info {};

    if (::lstat(current.c_str(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) >= rotate_at_bytes) {
        const std::filesystem::path older = folder / "errors.1.log";
        if (::rename(current.c_str(), older.c_str()) != 0) {
            return os_error(errno);
        }
    }
    const int fd =
        ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return os_error(errno);
    }
    (void)::fchmod(fd, 0600);
    std::string bytes(line);
    bytes += '\n';
    std::optional<std::string> failed;
    if (const int error = common::write_all(fd, bytes); error != 0) {
        failed = os_error(error);
    }
    if (::close(fd) != 0 && !failed) {
        failed = os_error(errno);
    }
    return failed;
}

std::optional<std::string> append_line(const std::filesystem::path& folder, std::string_view line) {
    const std::lock_guard hold(write_lock());
    return append_line_unlocked(folder, line);
}

std::string now_utc_millis() {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string out(utc_millis_length, ' ');
    format_utc_millis(millis, out.data());
    return out;
}

std::optional<ErrorEntry>
make_entry(std::string_view place, std::string_view message, std::string& line) {
    ErrorEntry entry{
        .at = now_utc_millis(), .place = clean_place(place), .message = clean(message)};
    try {
        line = entry_json(entry);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return entry;
}

void report_unwritten(std::string_view error, std::string_view place, std::string_view message) {
    std::fprintf(stderr,
                 "error log not written (%.*s): %.*s: %.*s\n",
                 static_cast<int>(error.size()),
                 error.data(),
                 static_cast<int>(place.size()),
                 place.data(),
                 static_cast<int>(message.size()),
                 message.data());
}

} // namespace detail

std::filesystem::path default_dir_from(const EnvLookup& env) {
    if (auto chosen = env("TC_ERROR_LOG_DIR")) {
        return std::filesystem::path(*chosen);
    }
    const std::string product(common::display_name);
    if (auto state = absolute_from(env, "XDG_STATE_HOME")) {
        return *state / product;
    }
    if (auto home = home_folder(env)) {
        return std::filesystem::path(*home) / ".local" / "state" / product;
    }
    if (auto runtime = absolute_from(env, "XDG_RUNTIME_DIR")) {
        return *runtime / product;
    }
    return std::filesystem::path("/tmp") / ("trezzolane-collection-" + std::to_string(::geteuid()));
}

const std::filesystem::path& default_dir() {
    static const std::filesystem::path folder = [] {
        const common::Environment environment = common::Environment::capture_at_start();
        return default_dir_from(
            [&environment](std::string_view name) { return environment.get(name); });
    }();
    return folder;
}

std::optional<ErrorEntry>
record_in(const std::filesystem::path& folder, std::string_view place, std::string_view message) {
    std::string line;
    auto entry = detail::make_entry(place, message, line);
    if (!entry) {
        return std::nullopt;
    }
    if (auto failed = detail::append_line(folder, line)) {
        detail::report_unwritten(*failed, place, entry->message);
        return std::nullopt;
    }
    return entry;
}

std::optional<ErrorEntry> record(std::string_view place, std::string_view message) {
    return record_in(default_dir(), place, message);
}

std::vector<ErrorEntry> recent_in(const std::filesystem::path& folder, std::size_t n) {
    const std::lock_guard hold(detail::write_lock());
    std::vector<ErrorEntry> entries;
    if (n == 0) {
        return entries;
    }
    collect_newest(folder / "errors.log", n, entries);
    if (entries.size() < n) {
        collect_newest(folder / "errors.1.log", n, entries);
    }
    return entries;
}

ErrorLogView view_in(const std::filesystem::path& folder, std::uint64_t n) {
    const std::uint64_t clamped = std::clamp<std::uint64_t>(n, 1, 200);
    return ErrorLogView{.path = (folder / "errors.log").string(),
                        .entries = recent_in(folder, static_cast<std::size_t>(clamped))};
}

} // namespace errlog
