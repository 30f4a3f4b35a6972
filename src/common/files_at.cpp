/*
 * Opens folders and files relative to descriptors already held, writes new files through a
 * temporary name, and lists and empties folders, with no link followed below the starting folder.
 * A write goes from TemporaryFileAt::create through append and finish to a rename inside the same
 * folder, and ends with a flush of that folder. A read goes through open_regular_file_at, which
 * asks openat2 first and walks folder by folder where the kernel lacks it. Folder descriptors
 * passed in as plain integers are borrowed: they are not closed here and must stay open during the
 * call. Functions giving a Result carry a finished sentence, while those giving a UniqueFd leave
 * the cause in errno, to be read before another call changes it.
 */
#include "common/files_at.hpp"

#include "common/files_internal.hpp"
#include "common/hex.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {

namespace {

Failure link_refusal(const std::filesystem::path& shown) {
    return Failure(
        fmt::format("{} is a link, not a folder; nothing is written through it", shown.string()));
}

// ELOOP from O_NOFOLLOW, or ENOTDIR for a link to a file: a link either way when lstat says so.
bool is_link_at(int parent, const char* name) {
    struct stat info {};

    return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens first and creates only on ENOENT, so an existing folder costs one call. With `create`, the
// second attempt opens what mkdirat made, under the same link check as the first.
Result<UniqueFd>
open_in(int parent, const std::string& name, const std::filesystem::path& shown, bool create) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(parent, name.c_str(), flags);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        // Kept before is_link_at, whose fstatat may overwrite errno.
        const int error = errno;
        if (is_link_at(parent, name.c_str())) {
            return fail(link_refusal(shown));
        }
        if (error != ENOENT || !create) {
            return fail(errno_failure(fmt::format("opening {}", shown.string()), error));
        }
        // EEXIST means another process made the name after the failed open; the next attempt then
        // judges whether it is a folder or a link.
        if (::mkdirat(parent, name.c_str(), private_folder_mode) != 0 && errno != EEXIST) {
            return fail(errno_failure(fmt::format("opening {}", shown.string()), errno));
        }
    }
    // Reached only when the name was missing again at the second attempt, so something removed it
    // in between.
    return fail(errno_failure(fmt::format("opening {}", shown.string()), ENOENT));
}

} // namespace

// Only the last component is refused as a link: the parent is opened by its path, and links in it
// are followed. The path is therefore split into parent and last name, and the last name goes to
// open_in.
Result<UniqueFd> open_folder_no_link(const std::filesystem::path& path, bool create) {
    const std::filesystem::path plain = path.lexically_normal();
    std::filesystem::path parent = plain.parent_path();
    std::string last = plain.filename().string();
    if (last.empty()) {
        // "/x/" normalises to "/x/": its parent path is the folder itself.
        last = parent.filename().string();
        parent = parent.parent_path();
    }
    // Both "/" and an empty path end here, since neither has a last name to open relative to a
    // parent.
    if (last.empty()) {
        return fail("opening {}: the path names no folder", path.string());
    }
    // A bare name such as "x" has an empty parent path, which open would reject, so the current
    // folder stands in.
    if (parent.empty()) {
        parent = ".";
    }
    if (create) {
        std::error_code made;
        std::filesystem::create_directories(parent, made);
        if (made) {
            return fail("opening {}: {}", path.string(), made.message());
        }
    }
    UniqueFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above) {
        return fail(errno_failure(fmt::format("opening {}", path.string()), errno));
    }
    return open_in(above.get(), last, path, create);
}

Result<UniqueFd> open_subfolder_no_link(int parent,
                                        std::string_view name,
                                        const std::filesystem::path& shown,
                                        bool create) {
    return open_in(parent, std::string(name), shown, create);
}

Result<TemporaryFileAt> TemporaryFileAt::create(int folder,
                                                std::string_view name,
                                                std::string_view tag,
                                                mode_t mode,
                                                const std::filesystem::path& shown) {
    // The start of each failure sentence, built once and then kept in the object for append and
    // finish.
    std::string step = fmt::format("writing {}", shown.string());
    std::string temporary;
    UniqueFd file;
    // Only a name already taken leads to another try, with fresh random bytes; any other error
    // ends the loop at once. O_EXCL makes an existing link at the name count as taken too.
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        TC_ASSIGN_OR_RETURN(const std::vector<unsigned char> random, random_bytes(8));
        temporary = fmt::format(".{}.{}-{}-{}", name, tag, ::getpid(), to_hex(random));
        file.reset(::openat(
            folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file && errno != EEXIST) {
            return fail(errno_failure(step, errno));
        }
    }
    if (!file) {
        return fail(errno_failure(step, EEXIST));
    }
    // The object takes over the file before fchmod, so from here on a failure removes it.
    TemporaryFileAt created(folder, std::move(temporary), std::move(file), std::move(step));
    // The umask may have taken bits the caller asked for; a private mode never gains any.
    if (::fchmod(created.file_.get(), mode) != 0) {
        return fail(created.give_up(errno));
    }
    return created;
}

// `folder` is stored as a plain number and used again to remove the file, so the caller must keep
// it open for as long as this object may clean up.
TemporaryFileAt::TemporaryFileAt(int folder, std::string name, UniqueFd file, std::string step)
    : folder_(folder)
    , name_(std::move(name))
    , file_(std::move(file))
    , step_(std::move(step)) {}

TemporaryFileAt::~TemporaryFileAt() {
    // An open descriptor marks a file that was not finished; after finish() or give_up() the name
    // is no longer this object's to remove.
    if (file_) {
        ::unlinkat(folder_, name_.c_str(), 0);
    }
}

// Takes the error as a number because unlinkat may change errno. Dropping the descriptor makes
// later append and finish calls fail with "already closed" and leaves the destructor nothing to
// do.
Failure TemporaryFileAt::give_up(int error) {
    if (file_) {
        ::unlinkat(folder_, name_.c_str(), 0);
        file_.reset();
    }
    return errno_failure(step_, error);
}

Result<void> TemporaryFileAt::append(std::string_view bytes) {
    if (!file_) {
        return fail("{}: the file is already closed", step_);
    }
    if (const int error = write_all(file_.get(), bytes); error != 0) {
        return fail(give_up(error));
    }
    // Hashed only after the whole piece was written, so the digest matches the file's content.
    digest_.update(bytes);
    return ok();
}

Result<TemporaryFileAt::Written> TemporaryFileAt::finish() {
    if (!file_) {
        return fail("{}: the file is already closed", step_);
    }
    // The content must reach the disk before the caller renames the file, or a power cut could
    // leave the final name on incomplete data.
    if (::fsync(file_.get()) != 0) {
        return fail(give_up(errno));
    }
    // Closing can still report a write error, so the file is removed in that case too.
    if (const int error = file_.close(); error != 0) {
        ::unlinkat(folder_, name_.c_str(), 0);
        return fail(errno_failure(step_, error));
    }
    return Written{.name = std::move(name_), .sha256 = digest_.hex_digest()};
}

Result<std::string> write_temporary_at(int folder,
                                       std::string_view name,
                                       std::string_view tag,
                                       std::string_view bytes,
                                       mode_t mode,
                                       const std::filesystem::path& shown) {
    TC_ASSIGN_OR_RETURN(TemporaryFileAt file,
                        TemporaryFileAt::create(folder, name, tag, mode, shown));
    TC_TRY(file.append(bytes));
    TC_ASSIGN_OR_RETURN(TemporaryFileAt::Written written, file.finish());
    return std::move(written.name);
}

// `folder` must be open for reading, as open_folder_no_link gives it: fsync refuses an O_PATH
// descriptor such as open_below returns.
Result<void> sync_folder(int folder, const std::filesystem::path& shown) {
    if (::fsync(folder) != 0) {
        return fail(errno_failure(fmt::format("flushing {}", shown.string()), errno));
    }
    return ok();
}

Result<void> write_atomically_at(int folder,
                                 std::string_view name,
                                 std::string_view bytes,
                                 mode_t mode,
                                 const std::filesystem::path& shown) {
    TC_ASSIGN_OR_RETURN(const std::string temporary,
                        write_temporary_at(folder, name, "writing", bytes, mode, shown));
    // A string_view need not end in a null byte, which renameat requires.
    const std::string target(name);
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return fail(errno_failure(fmt::format("writing {}", shown.string()), error));
    }
    // A failure here comes after the rename: the new content is already at `name` and no temporary
    // file remains.
    return sync_folder(folder, shown);
}

// For tag "writing", ".a.json.writing-4242-9f03" gives 4242. The last marker is taken, so a `name`
// that itself contains ".writing-" does not mislead it. A missing leading dot, no digits, a number
// too large for long, or no "-" after the number gives 0.
long temporary_owner(std::string_view file_name, std::string_view tag) {
    const std::string marker = fmt::format(".{}-", tag);
    const std::size_t at = file_name.rfind(marker);
    if (!file_name.starts_with('.') || at == std::string_view::npos) {
        return 0;
    }
    const std::string_view rest = file_name.substr(at + marker.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != '-') {
        return 0;
    }
    return pid;
}

namespace {

// The parts of `relative` to take one by one, without "." and empty parts; none (errno EXDEV)
// when one is "..", which the lookup never takes.
std::optional<std::vector<std::string>> parts_of(const std::filesystem::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative.relative_path()) {
        std::string name = part.string();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            errno = EXDEV;
            return std::nullopt;
        }
        parts.push_back(std::move(name));
    }
    return parts;
}

// Opens each part but the last as a folder relative to the one before, then the last with the
// caller's `flags`. `parts` must not be empty, which open_regular_file_at checks. For
// "/etc/os-release" it holds "/", then "etc", and opens "os-release" in it.
UniqueFd open_walking(int folder, bool absolute, const std::vector<std::string>& parts, int flags) {
    UniqueFd held;
    int at = folder;
    if (absolute) {
        held.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!held) {
            return {};
        }
        at = held.get();
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_PATH with O_NOFOLLOW names a link itself, which O_DIRECTORY then refuses.
        UniqueFd next(
            ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // A link refused by O_DIRECTORY gives ENOTDIR; it becomes ELOOP so that both lookups
            // report a link alike.
            if (errno == ENOTDIR && is_link_at(at, parts[i].c_str())) {
                errno = ELOOP;
            }
            return {};
        }
        // The assignment closes the previous folder, which is no longer needed once `next` is
        // open.
        held = std::move(next);
        at = held.get();
    }
    return UniqueFd(::openat(at, parts.back().c_str(), flags));
}

} // namespace

UniqueFd
open_regular_file_at(int folder, const std::filesystem::path& relative, int flags, Lookup lookup) {
    const bool absolute = relative.has_root_directory();
    // openat ignores its folder for an absolute path, so such a path would leave `folder`.
    if (absolute && folder != AT_FDCWD) {
        errno = EXDEV;
        return {};
    }
    const auto parts = parts_of(relative);
    if (!parts) {
        return {};
    }
    if (parts->empty()) {
        errno = EINVAL;
        return {};
    }
    // A descriptor that only names the file takes no other flag (openat2 refuses any).
    flags |= O_CLOEXEC | O_NOFOLLOW | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK | O_NOCTTY);
    UniqueFd file;
    if (lookup == Lookup::kernel) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        // RESOLVE_BENEATH refuses absolute paths, so it is left out for AT_FDCWD, where they are
        // allowed.
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                      (folder == AT_FDCWD ? 0 : RESOLVE_BENEATH);
        file.reset(
            static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how)));
        // Only a kernel without the call leads to the walk; any other error is the answer to the
        // lookup.
        if (!file && errno == ENOSYS) {
            lookup = Lookup::walking;
        }
    }
    if (lookup == Lookup::walking) {
        file = open_walking(folder, absolute, *parts, flags);
    }
    if (!file) {
        return {};
    }

    struct stat info {};

    if (::fstat(file.get(), &info) != 0) {
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        // With O_PATH and O_NOFOLLOW, opening a link succeeds and names the link itself, so it is
        // caught only here.
        errno = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
        return {};
    }
    return file;
}

Result<std::vector<std::string>>
names_in(int folder, std::optional<std::uint64_t> most, const std::string& past_most) {
    // Opening "." anew gives the listing its own read position and also works when `folder` is an
    // O_PATH descriptor, which cannot be read itself.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        const int error = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        return fail(errno_text(error));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    // The stream is this call's own: no other thread reads it.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
            // With `most` at 2, the third name ends the listing; exactly two pass.
            if (most && names.size() > *most) {
                ::closedir(listing);
                return fail(past_most);
            }
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        return fail(errno_text(error));
    }
    std::sort(names.begin(), names.end());
    return names;
}

UniqueFd open_below(int root, const std::vector<std::string>& parts) {
    UniqueFd at(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& part : parts) {
        if (!at) {
            break;
        }
        // The next part is opened before reset closes the folder it was looked up in.
        at.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
}

// Walks depth first with its own stack instead of recursion. `parts` is the path from `root` to
// `current`, and `levels` holds one entry more than `parts`, the first being for `root`. An entry
// that cannot be removed sets `emptied` to false and the walk goes on with the rest.
bool empty_folder(int root, std::size_t depth_limit) {
    struct Level {
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    struct stat top {};

    if (::fstat(root, &top) != 0) {
        return false;
    }
    auto first = names_in(root);
    if (!first) {
        return false;
    }
    std::vector<Level> levels{{.names = std::move(*first)}};
    std::vector<std::string> parts;
    UniqueFd current = open_below(root, parts);
    bool emptied = static_cast<bool>(current);
    while (current && !levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            // The root's own names are done; the root itself is not removed.
            if (parts.empty()) {
                break;
            }
            const std::string done = std::move(parts.back());
            parts.pop_back();
            // The parent was closed on the way down, so it is reached again from `root`. If that
            // fails, `current` is invalid and the loop ends with false.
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
        // With `depth_limit` 2, "a" and "a/b" are entered but "a/b/c" stays, and so do its
        // parents, because a folder that is not empty cannot be removed.
        if (parts.size() >= depth_limit || info.st_dev != top.st_dev) {
            emptied = false;
            continue;
        }
        UniqueFd below(
            ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

        struct stat opened {};

        // What was looked at may have been swapped since: only that very folder is entered.
        if (!below || ::fstat(below.get(), &opened) != 0 || opened.st_dev != info.st_dev ||
            opened.st_ino != info.st_ino) {
            emptied = false;
            continue;
        }
        auto names = names_in(below.get());
        if (!names) {
            emptied = false;
            continue;
        }
        parts.push_back(name);
        // `level` refers into `levels`, and push_back may move the elements, so it must not be
        // used after this line.
        levels.push_back({.names = std::move(*names)});
        current = std::move(below);
    }
    return emptied && current;
}

} // namespace common
