#pragma once

// Files the program owns are replaced in one step, so a crash or a full disk never leaves half a
// file.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Replaces `target` with `bytes`: writes a temporary sibling, flushes it to disk, renames it over
// the target and flushes the folder. An existing target keeps its permission bits; a new one gets
// 0666 less the umask. A failure reads "writing {target}: {cause}". Before the rename a failure
// leaves the target untouched and removes the temporary sibling; a failure to flush the folder
// after the rename means the new content is in place but might not survive a power cut.
Result<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same write, but `bytes` are put at `target` only when nothing is there yet: the flushed
// temporary sibling is linked to the target name, which never replaces a file, so the file appears
// whole or not at all. Gives false, writing nothing, when the target already existed; a new file
// gets 0666 less the umask.
Result<bool> write_new_atomically(const std::filesystem::path& target, std::string_view bytes);

// The program's own file format: two-space indentation and a trailing newline. Text that is not
// valid UTF-8 is written with U+FFFD in its place; write_json_atomically refuses it instead.
[[nodiscard]] std::string to_pretty_json(const nlohmann::json& value);

// to_pretty_json written with write_atomically. Refuses a value holding text that is not valid
// UTF-8
// ("writing {target}: {cause}") without touching the target.
Result<void> write_json_atomically(const std::filesystem::path& target,
                                   const nlohmann::json& value);

// Whether a file read whole may be reached through a link at its own name. Files a user or another
// program can plant are read only where they stand; `followed` is for files of the system (such as
// /etc/os-release, a link on most systems).
enum class LinkAtName : std::uint8_t {
    refused,
    followed
};

// The most a file read whole may hold, by kind: nothing larger is ever written there, so anything
// larger was planted, and is refused before it is read.
inline constexpr std::uint64_t record_file_limit = std::uint64_t{4} << 20; // the program's records
inline constexpr std::uint64_t default_read_limit = std::uint64_t{64} << 20;

// The one reader of a whole file a user, a museum or a program can plant. It never waits and never
// takes more than `limit` bytes: the file is opened without waiting (a named pipe with no writer,
// a device) and without following a link at its name (unless `links` says so), anything but a
// regular file is refused ("{path} is a named pipe, not a regular file, so it was not read"; a
// folder, a device, a socket, a link likewise), and so is a file larger than `limit`, before
// reading and while reading, so a file that grows meanwhile is refused too ("{path} is larger
// than 4 MiB, more than such a file ever holds, so it was not read"). Any other failure reads
// "reading {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t limit = default_read_limit,
                              LinkAtName links = LinkAtName::refused);

// For readers that stream a file of their own (a museum's export): why the open file, or the file
// at `path` (a link followed), is not a regular file ("{shown} is a named pipe, not a regular
// file"; a folder, a device, a socket likewise), or none when it is one or cannot be looked at. A
// reader opens its file without waiting (O_NONBLOCK) and asks this before it reads.
[[nodiscard]] std::optional<std::string> not_regular_file(int file,
                                                          const std::filesystem::path& shown);
[[nodiscard]] std::optional<std::string> not_regular_file(const std::filesystem::path& path);

// read_file of `name` inside the open folder `folder` (never through a link), `shown` naming it in
// the sentences.
Result<std::string> read_file_at(int folder,
                                 const std::filesystem::path& name,
                                 const std::filesystem::path& shown,
                                 std::uint64_t limit);

// The same checks, the bytes handed to `take` piece by piece as they are read (for a file that is
// hashed rather than held). Refuses as read_file does, then fails at a growth past `limit`.
Result<void> read_file_pieces(const std::filesystem::path& path,
                              std::uint64_t limit,
                              const std::function<void(std::string_view)>& take);

// read_file_pieces of `name` inside the open folder `folder` (never through a link), `shown`
// naming it in the sentences.
Result<void> read_file_pieces_at(int folder,
                                 const std::filesystem::path& name,
                                 const std::filesystem::path& shown,
                                 std::uint64_t limit,
                                 const std::function<void(std::string_view)>& take);

} // namespace common
