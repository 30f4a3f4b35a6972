/*
 * Writes files so that the target name holds either its old content or the complete new one, and
 * reads regular files up to a size limit. The writing functions end in place_atomically, and the
 * JSON writer turns its value into text before that. The reading functions open through
 * open_regular, which checks what was opened, and then take the bytes through read_bounded, which
 * counts them again. In the variants that take a folder descriptor, the name is resolved against
 * that folder and the shown path serves only the failure sentences.
 */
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

// A bare name such as "notes.txt" has an empty parent path, which open would refuse, so "." stands
// for the current folder.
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
    // A path that ends in a slash, such as "out/", has an empty filename.
    if (target.filename().empty()) {
        return fail("{}: the path names no file", step);
    }
    // The temporary must lie in the target's own folder, because rename and link do not work
    // across file systems.
    const std::filesystem::path folder = folder_of(target);

    std::filesystem::path temporary;
    int opened = -1;
    // Only a taken name is worth another try with the next number; any other error would come back
    // for every name, so it ends the write at once.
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
    // The error comes in as an argument, so the caller's errno is read before unlink can overwrite
    // it.
    auto give_up = [&](int error) {
        ::unlink(temporary.c_str());
        return fail(errno_failure(step, error));
    };

    struct stat existing {};

    // A replaced file hands its permission bits on: a target with mode 0600 stays 0600 instead of
    // getting the default for new files. When stat finds no target, the mode from open stands.
    // This comes before the write, so the new bytes are never in a file with wider permissions
    // than the target had.
    if (placement == Placement::replace && ::stat(target.c_str(), &existing) == 0 &&
        ::fchmod(file.get(), existing.st_mode & 07777) != 0) {
        return give_up(errno);
    }
    if (const int error = write_all(file.get(), bytes); error != 0) {
        return give_up(error);
    }
    // The content must reach the disk before the name points to it, or a crash after the rename
    // could leave the target empty or cut short.
    if (::fsync(file.get()) != 0) {
        return give_up(errno);
    }
    // Some file systems report a failed write only at close, so its result counts like that of the
    // write itself.
    if (const int error = file.close(); error != 0) {
        return give_up(error);
    }
    // At this point the temporary is complete and closed, while the target is still as it was.
    if (before_rename) {
        before_rename();
    }
    if (placement == Placement::replace) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            return give_up(errno);
        }
    } else {
        // link fails on a taken name, so the test for absence and the creation are one step that
        // no other process can come between. The temporary name is removed in either case; after a
        // successful link the content lives on under the target name. The error is saved first
        // because unlink may change errno.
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
    // A failure here comes after the target got its new content, so an error from this function
    // does not mean that the target is unchanged.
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
    // With replace the result is true whenever there is no failure, so the value can be dropped.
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

// Invalid UTF-8 in the value becomes the replacement character here, where write_json_atomically
// refuses it. Other non-ASCII text stays as it is rather than being escaped.
std::string to_pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<void> write_json_atomically(const std::filesystem::path& target,
                                   const nlohmann::json& value) {
    std::string text;
    // The strict handler throws on invalid UTF-8 while the text is being made, so the target has
    // not been touched when this fails.
    try {
        text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::type_error&) {
        return fail("writing {}: the value holds text that is not valid UTF-8", target.string());
    }
    return write_atomically(target, text);
}

namespace {

// What stands at a path instead of a regular file, for the refusal's sentence.
std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    // Only a mode taken without following links can match this, as open_regular takes it when
    // links are refused.
    if (S_ISLNK(mode)) {
        return "a link";
    }
    return "something other than a file";
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1048576 gives "1
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0) {
        return fmt::format("{} MiB", bytes >> 20);
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return fmt::format("{} KiB", bytes >> 10);
    }
    return fmt::format("{} bytes", bytes);
}

Failure not_regular(const std::filesystem::path& shown, mode_t mode) {
    return Failure(fmt::format(
        "{} is {}, not a regular file, so it was not read", shown.string(), kind_of(mode)));
}

Failure too_large(const std::filesystem::path& shown, std::uint64_t limit) {
    return Failure(fmt::format("{} is larger than {}, more than such a file ever holds, so it was "
                               "not read",
                               shown.string(),
                               size_text(limit)));
}

// Opens a regular file of at most `limit` bytes, relative to `folder` (AT_FDCWD for a path),
// without waiting for a writer or a device and, unless followed, never through a link at its name.
Result<UniqueFd> open_regular(int folder,
                              const std::filesystem::path& name,
                              const std::filesystem::path& shown,
                              std::uint64_t limit,
                              LinkAtName links) {
    // O_NOFOLLOW concerns the last part of the path only; links among the folders before it are
    // still followed.
    const int no_link = links == LinkAtName::refused ? O_NOFOLLOW : 0;
    UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link));
    if (!file) {
        const int error = errno;

        // A link (refused), a socket (which cannot be opened at all): the sentence says what is
        // there rather than the system's word for the failed open.
        struct stat there {};

        // The second look must follow links exactly as the open did, so that it describes the same
        // thing. If it fails or now finds a regular file, the error of the open is reported
        // instead.
        if ((error == ELOOP || error == ENXIO || error == EOPNOTSUPP) &&
            ::fstatat(folder,
                      name.c_str(),
                      &there,
                      links == LinkAtName::refused ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
            !S_ISREG(there.st_mode)) {
            return fail(not_regular(shown, there.st_mode));
        }
        return fail(errno_failure(fmt::format("reading {}", shown.string()), error));
    }

    struct stat opened {};

    // The checks use the open descriptor, so they hold for the very file that will be read, even
    // if the name is given to another one meanwhile.
    if (::fstat(file.get(), &opened) != 0) {
        return fail(errno_failure(fmt::format("reading {}", shown.string()), errno));
    }
    if (!S_ISREG(opened.st_mode)) {
        return fail(not_regular(shown, opened.st_mode));
    }
    // A file of exactly the limit passes. This refuses a large file before any reading, but the
    // file may still grow, so read_bounded counts as well.
    if (static_cast<std::uint64_t>(opened.st_size) > limit) {
        return fail(too_large(shown, limit));
    }
    return file;
}

// Reads the open file to its end, refusing it once it holds more than `limit` bytes.
Result<void> read_bounded(int file,
                          const std::filesystem::path& shown,
                          std::uint64_t limit,
                          const std::function<void(std::string_view)>& take) {
    std::array<char, 65536> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(file, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_failure(fmt::format("reading {}", shown.string()), errno));
        }
        if (got == 0) {
            return ok();
        }
        // The count is checked before the piece is handed on, so `take` never gets more than
        // `limit` bytes in total. With a limit of 100000 and a file that grew to 131072 bytes read
        // in full pieces, the first 65536 are handed on and the second piece is refused.
        total += static_cast<std::uint64_t>(got);
        if (total > limit) {
            return fail(too_large(shown, limit));
        }
        // The view points into the buffer that the next read overwrites, so `take` must copy what
        // it wants to keep.
        take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}

Result<std::string> read_whole(int folder,
                               const std::filesystem::path& name,
                               const std::filesystem::path& shown,
                               std::uint64_t limit,
                               LinkAtName links) {
    TC_ASSIGN_OR_RETURN(const UniqueFd file, open_regular(folder, name, shown, limit, links));
    std::string bytes;
    TC_TRY(read_bounded(
        file.get(), shown, limit, [&bytes](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

} // namespace

// An empty result means a regular file or one that could not be examined, so it is no proof that
// the file is regular.
std::optional<std::string> not_regular_file(int file, const std::filesystem::path& shown) {
    struct stat info {};

    if (::fstat(file, &info) != 0 || S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return fmt::format("{} is {}, not a regular file", shown.string(), kind_of(info.st_mode));
}

std::optional<std::string> not_regular_file(const std::filesystem::path& path) {
    struct stat info {};

    // stat follows links, so a link to a regular file counts as regular, and a link that leads
    // nowhere gives an empty result.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return fmt::format("{} is {}, not a regular file", path.string(), kind_of(info.st_mode));
}

Result<std::string>
read_file(const std::filesystem::path& path, std::uint64_t limit, LinkAtName links) {
    return read_whole(AT_FDCWD, path, path, limit, links);
}

// An absolute name makes openat ignore the folder, so the name must be relative for the folder to
// matter.
Result<std::string> read_file_at(int folder,
                                 const std::filesystem::path& name,
                                 const std::filesystem::path& shown,
                                 std::uint64_t limit) {
    return read_whole(folder, name, shown, limit, LinkAtName::refused);
}

Result<void> read_file_pieces(const std::filesystem::path& path,
                              std::uint64_t limit,
                              const std::function<void(std::string_view)>& take) {
    TC_ASSIGN_OR_RETURN(const UniqueFd file,
                        open_regular(AT_FDCWD, path, path, limit, LinkAtName::refused));
    // Pieces handed on before a failure are not taken back, so the caller must not rely on them
    // until this succeeds.
    return read_bounded(file.get(), path, limit, take);
}

Result<void> read_file_pieces_at(int folder,
                                 const std::filesystem::path& name,
                                 const std::filesystem::path& shown,
                                 std::uint64_t limit,
                                 const std::function<void(std::string_view)>& take) {
    TC_ASSIGN_OR_RETURN(const UniqueFd file,
                        open_regular(folder, name, shown, limit, LinkAtName::refused));
    return read_bounded(file.get(), shown, limit, take);
}

} // namespace common
