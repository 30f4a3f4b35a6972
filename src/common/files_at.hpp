#pragma once

// Files written inside a folder the program holds open, for folders a user or another program can
// plant links in: the folder is opened without following a link, and every name is then taken
// relative to it, so a link planted at a temporary or a final name is never written through.

#include "common/result.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Catalogue files and the folders that hold them are private to the curator's account.
inline constexpr mode_t private_file_mode = 0600;
inline constexpr mode_t private_folder_mode = 0700;

// Opens `path` as a folder, refusing a link at its last component. With `create`, a missing folder
// is made (its missing parents too, all private_folder_mode). Fails with "{path} is a link, not a
// folder; nothing is written through it" or "opening {path}: {cause}".
[[nodiscard]] Result<UniqueFd> open_folder_no_link(const std::filesystem::path& path, bool create);

// The folder `name` directly inside the open folder `parent`, refusing a link in the same words
// (`shown` is the path the sentence names). With `create`, a missing one is made private.
[[nodiscard]] Result<UniqueFd> open_subfolder_no_link(int parent,
                                                      std::string_view name,
                                                      const std::filesystem::path& shown,
                                                      bool create);

// A new file of `mode` in the open folder under a private random name
// "." + `name` + "." + `tag` + "-" + process id + "-" + random hex (O_CREAT|O_EXCL|O_NOFOLLOW),
// written in pieces with the SHA-256 of everything appended kept as it goes. finish() flushes it
// to disk; the caller renames it into place or removes it. Until finish() succeeds, a failure or
// the object's end removes the file. Failures read "writing {shown}: {cause}". Move-only.
class TemporaryFileAt {
public:
    [[nodiscard]] static Result<TemporaryFileAt> create(int folder,
                                                        std::string_view name,
                                                        std::string_view tag,
                                                        mode_t mode,
                                                        const std::filesystem::path& shown);
    TemporaryFileAt(TemporaryFileAt&& other) noexcept = default;
    TemporaryFileAt& operator=(TemporaryFileAt&& other) noexcept = delete;
    TemporaryFileAt(const TemporaryFileAt&) = delete;
    TemporaryFileAt& operator=(const TemporaryFileAt&) = delete;
    ~TemporaryFileAt();

    [[nodiscard]] Result<void> append(std::string_view bytes);

    struct Written {
        std::string name;   // the temporary name inside the folder
        std::string sha256; // 64 lower-case hexadecimal digits of every byte appended
    };

    // Flushes and closes the file; it is then the caller's to place or remove.
    [[nodiscard]] Result<Written> finish();

private:
    TemporaryFileAt(int folder, std::string name, UniqueFd file, std::string step);
    Failure give_up(int error);

    int folder_;
    std::string name_;
    UniqueFd file_;
    std::string step_;
    Sha256 digest_;
};

// Writes `bytes` to a new file of `mode` in the open folder under a private random name
// "." + `name` + "." + `tag` + "-" + process id + "-" + random hex (O_CREAT|O_EXCL|O_NOFOLLOW),
// flushes it to disk and gives that name; the caller renames it into place or removes it. On
// failure nothing is left; the cause reads "writing {shown}: {cause}".
[[nodiscard]] Result<std::string> write_temporary_at(int folder,
                                                     std::string_view name,
                                                     std::string_view tag,
                                                     std::string_view bytes,
                                                     mode_t mode,
                                                     const std::filesystem::path& shown);

// Flushes the open folder's entries to disk.
[[nodiscard]] Result<void> sync_folder(int folder, const std::filesystem::path& shown);

// write_temporary_at, then renamed over `name` and the folder flushed. A link at `name` is
// replaced, never followed.
[[nodiscard]] Result<void> write_atomically_at(int folder,
                                               std::string_view name,
                                               std::string_view bytes,
                                               mode_t mode,
                                               const std::filesystem::path& shown);

// The process id a temporary name of write_temporary_at carries after "." + tag + "-", or 0.
[[nodiscard]] long temporary_owner(std::string_view file_name, std::string_view tag);

// How open_regular_file_at looks for the file: the kernel's own confined lookup where it has one,
// else folder by folder. Both follow no link on the way and never leave the folder.
enum class Lookup {
    kernel,
    walking, // what kernel falls back to where the system lacks openat2; chosen outright by tests
};

// The regular file `relative` names inside the open folder `folder` (or, with AT_FDCWD, the
// absolute or relative path as it stands), opened with `flags` (O_CLOEXEC and O_NOFOLLOW are
// added, and O_NONBLOCK and O_NOCTTY unless `flags` holds O_PATH, so a pipe planted at the name
// cannot hold the caller): no link is followed
// on the way or at the name, no ".." is taken, a path below `folder` cannot leave it, and the
// descriptor is checked to be a regular file. For names others can change at any time (a folder
// swapped for a link meanwhile): the descriptor is what the caller reads, stats and hands on, and
// nothing is opened again by its path. Invalid when there is no such file, with errno telling why
// (ELOOP for a link, EXDEV for a path that would leave the folder, EINVAL for what is no regular
// file).
[[nodiscard]] UniqueFd open_regular_file_at(int folder,
                                            const std::filesystem::path& relative,
                                            int flags,
                                            Lookup lookup = Lookup::kernel);

// The names in the open folder, sorted by their bytes, "." and ".." left out; with `most`, fails
// with `past_most` once it holds more, before the rest are read. Fails with the system's text.
[[nodiscard]] Result<std::vector<std::string>>
names_in(int folder,
         std::optional<std::uint64_t> most = std::nullopt,
         const std::string& past_most = {});

// The folder `parts` names below the open folder `root`, each part opened without following a
// link, as a descriptor that only names it (O_PATH); with no parts, `root` itself. Invalid when it
// cannot be opened so, errno telling why.
[[nodiscard]] UniqueFd open_below(int root, const std::vector<std::string>& parts);

// Removes everything inside the open folder `root`, each name taken relative to the folder that
// holds it: a link is removed, never followed, no folder of another file system (a mount) is
// entered, and folders nested deeper than `depth_limit` stay. Only the folder being emptied is held
// open, whatever the depth. False when something stays.
[[nodiscard]] bool empty_folder(int root, std::size_t depth_limit);

} // namespace common
