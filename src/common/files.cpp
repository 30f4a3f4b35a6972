#include "common/files.hpp"

#include "common/files_internal.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace common {
namespace {

// Unique within this process by the counter and among processes by the id; O_EXCL catches a stale
// sibling left by a process that died with the same id, and the caller then tries the next number.
std::string unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

} // namespace

namespace {

enum class Placement : std::uint8_t {
    replace,
    only_when_absent
};

// The one atomic write: a flushed temporary sibling is renamed over the target (`replace`) or
// linked to the target name, which fails when the name is taken (`only_when_absent`); then the
// folder is flushed. Gives false when `only_when_absent` found the name taken.
Result<bool> place_atomically(const std::filesystem::path& target,
                              std::string_view bytes,
                              const std::function<void()>& before_rename,
                              Placement placement) {
    const std::string step = fmt::format("writing {}", target.string());
    if (target.filename().empty()) {
        return fail("{}: the path names no file", step);
    }
    const std::filesystem::path folder = folder_of(target);

    std::filesystem::path temporary;
    int opened = -1;
    for (int attempt = 0; attempt < 16 && opened < 0; ++attempt) {
        temporary = folder / fmt::format(".{}.{}.tmp", target.filename().string(), unique_suffix());
        opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened < 0 && errno != EEXIST) {
            return fail(errno_failure(step, errno));
        }
    }
    if (opened < 0) {
        return fail(errno_failure(step, EEXIST));
    }
    UniqueFd file(opened);
    auto give_up = [&](int error) {
        ::unlink(temporary.c_str());
        return fail(errno_failure(step, error));
    };

    struct stat existing {};

    if (placement == Placement::replace && ::stat(target.c_str(), &existing) == 0 &&
        ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
        return give_up(errno);
    }
    if (const int error = write_all(file.get(), bytes); error != 0) {
        return give_up(error);
    }
    if (::fsync(file.get()) != 0) {
        return give_up(errno);
    }
    if (const int error = file.close(); error != 0) {
        return give_up(error);
    }
    if (before_rename) {
        before_rename();
    }
    if (placement == Placement::replace) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            return give_up(errno);
        }
    } else {
        const bool linked = ::link(temporary.c_str(), target.c_str()) == 0;
        const int error = linked ? 0 : errno;
        ::unlink(temporary.c_str());
        if (!linked && error == EEXIST) {
            return false;
        }
        if (!linked) {
            return fail(errno_failure(step, error));
        }
    }
    // The new name is only durable once the folder's entry is on disk.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        return fail(errno_failure(step, errno));
    }
    return true;
}

} // namespace

namespace detail {

Result<void> write_atomically_with(const std::filesystem::path& target,
                                   std::string_view bytes,
                                   const std::function<void()>& before_rename) {
    TC_TRY(place_atomically(target, bytes, before_rename, Placement::replace));
    return ok();
}

} // namespace detail

Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
    return detail::write_atomically_with(target, bytes, {});
}

Result<bool> write_new_atomically(const std::filesystem::path& target, std::string_view bytes) {
    return place_atomically(target, bytes, {}, Placement::only_when_absent);
}

std::string to_pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> write_json_atomically(const std::filesystem::path& target,
                                   const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::type_error&) {
        return fail("writing {}: the value holds text that is not valid UTF-8", target.string());
    }
    return write_atomically(target, text);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const std::string step = fmt::format("reading {}", path.string());
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return fail(errno_failure(step, errno));
    }
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_failure(step, errno));
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

} // namespace common
