#pragma once

// Files the program owns are replaced in one step, so a crash or a full disk never leaves half a
// file.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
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

// The whole file. Fails with "reading {path}: {cause}".
Result<std::string> read_file(const std::filesystem::path& path);

} // namespace common
