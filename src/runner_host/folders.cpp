#include "runner_host/folders.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace runner_host::folders {

namespace fs = std::filesystem;

namespace {

std::string os_text(int error) {
    return std::generic_category().message(error);
}

constexpr std::array<std::string_view, 3> held_prefixes = {
    copy_prefix, scratch_prefix, temporary_prefix};

// Whether `name` is one make_held_folder gives: a held prefix, "-" and six letters or digits.
bool names_a_held_folder(std::string_view name) {
    return std::any_of(held_prefixes.begin(), held_prefixes.end(), [name](std::string_view prefix) {
        return name.size() == prefix.size() + 7 && name.starts_with(prefix) &&
               name[prefix.size()] == '-' &&
               std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1,
                           name.end(),
                           [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                      (c >= 'A' && c <= 'Z');
                           });
    });
}

// Takes the lock that holds a folder, without waiting; false when another holds it.
common::Result<bool> lock_folder(int folder) {
    while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return common::fail(os_text(errno));
        }
    }
    return true;
}

// Whether `name` in the open folder `parent` is still what `opened` is.
bool still_at(int parent, const std::string& name, int opened) {
    struct stat there {};

    struct stat held {};

    return ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(opened, &held) == 0 && there.st_dev == held.st_dev &&
           there.st_ino == held.st_ino;
}

// Removes everything inside the open folder, each name taken relative to the folder that holds
// it and never through a link, folders deeper than depth_limit left; false when something stays.
// Only the folder being emptied is held open: the one above is found again from `root`.
bool empty_folder(int root) {
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    auto first = names_in(root);
    if (!first) {
        return false;
    }
    std::vector<Level> levels{{.names = std::move(*first)}};
    std::vector<std::string> parts;
    common::UniqueFd current = open_below(root, parts);
    bool emptied = static_cast<bool>(current);
    while (current && !levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (parts.empty()) {
                break;
            }
            const std::string done = std::move(parts.back());
            parts.pop_back();
            current = open_below(root, parts);
            if (!current || ::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0) {
                emptied = false;
            }
            continue;
        }
        const std::string& name = level.names[level.next++];

        struct stat info {};

        if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(current.get(), name.c_str(), 0) != 0) {
                emptied = false;
            }
            continue;
        }
        if (parts.size() >= depth_limit) {
            emptied = false;
            continue;
        }
        common::UniqueFd below(
            ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below) {
            emptied = false;
            continue;
        }
        auto names = names_in(below.get());
        if (!names) {
            emptied = false;
            continue;
        }
        parts.push_back(name);
        levels.push_back({.names = std::move(*names)});
        current = std::move(below);
    }
    return emptied && current;
}

} // namespace

const std::string& too_deep_text() {
    static const std::string text = fmt::format(
        "the program's folder has folders nested more than {} deep, deeper than a program is read",
        depth_limit);
    return text;
}

common::Result<std::vector<std::string>>
names_in(int folder, std::optional<std::uint64_t> most, const std::string& past_most) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        return common::fail(os_text(error));
    }
    std::vector<std::string> names;
    errno = 0;
    // The stream is this call's own: no other thread reads it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
            if (most && names.size() > *most) {
                ::closedir(listing);
                return common::fail(past_most);
            }
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        return common::fail(os_text(error));
    }
    std::sort(names.begin(), names.end());
    return names;
}

common::UniqueFd open_below(int root, const std::vector<std::string>& parts) {
    common::UniqueFd at(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& part : parts) {
        if (!at) {
            break;
        }
        at.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
}

common::Result<HeldFolder> make_held_folder(std::string_view prefix,
                                            const std::optional<fs::path>& parent) {
    // A program sweeping left folders at the same time may take a fresh folder's lock first, and
    // remove it: another is made then.
    for (int attempt = 0;; ++attempt) {
        TC_ASSIGN_OR_RETURN(common::TempDir folder, common::TempDir::create(prefix, parent));
        common::UniqueFd lock(
            ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock && errno != ENOENT) {
            return common::fail(os_text(errno));
        }
        bool held = false;
        if (lock) {
            TC_ASSIGN_OR_RETURN(held, lock_folder(lock.get()));
        }
        const common::UniqueFd above(
            ::open(folder.path().parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (held && above && still_at(above.get(), folder.path().filename().string(), lock.get())) {
            return HeldFolder{.lock = std::move(lock), .folder = std::move(folder)};
        }
        // The sweep that took it removes it; its name is not ours to remove any more.
        folder.keep();
        if (attempt >= 100) {
            return common::fail("the folder {} was taken away as it was made",
                                folder.path().string());
        }
    }
}

void remove_left_folders(const std::optional<fs::path>& parent) {
    fs::path place;
    if (parent) {
        place = *parent;
    } else {
        std::error_code error;
        place = fs::temp_directory_path(error);
        if (error) {
            return;
        }
    }
    const common::UniqueFd above(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above) {
        return;
    }
    auto names = names_in(above.get());
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (!names_a_held_folder(name)) {
            continue;
        }
        // A link of that name fails here (ELOOP or ENOTDIR) and is left as it is.
        const common::UniqueFd left(
            ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

        struct stat info {};

        if (!left || ::fstat(left.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        auto held = lock_folder(left.get());
        if (!held || !*held || !still_at(above.get(), name, left.get())) {
            continue;
        }
        if (empty_folder(left.get())) {
            ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR);
        }
    }
}

} // namespace runner_host::folders
