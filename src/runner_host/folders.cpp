#include "runner_host/folders.hpp"

#include <fmt/format.h>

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

} // namespace

const std::string& too_deep_text() {
    static const std::string text = fmt::format(
        "the program's folder has folders nested more than {} deep, deeper than a program is read",
        depth_limit);
    return text;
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
        if (common::empty_folder(left.get(), depth_limit)) {
            ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR);
        }
    }
}

} // namespace runner_host::folders
