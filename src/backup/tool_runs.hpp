#pragma once

// PostgreSQL programs run as children against a sealed backup file: pg_dump's output sealed into
// a new file, a sealed file opened into pg_restore's input, and a plain run. The commands come
// complete from the door (program, connection options, scrubbed environment); these functions only
// wire the three standard streams and read how the child ended. Each serves one stream of the
// child from a second thread, so neither side stalls on a full pipe, and the backup's plaintext
// only ever passes through fixed buffers: never whole in memory, never on the disk.
//
// They block; callers run them on the blocking pool. Nothing is printed or logged here.

#include "backup/seal.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace backup {

// Runs pg_dump with its standard output sealed into a new file at `path` (created exclusively, mode
// 0600, synced to the disk before the child's end is read). Fails with "pg_dump: {cause}" when it
// cannot start or be waited for, "pg_dump failed: {its trimmed error output}" when it ends
// unsuccessfully (whatever became of the file), else with "the backup file {path}: {cause}" or the
// sealing's own sentence. After a failure the file may hold a part; the caller removes it.
common::Result<void>
dump_sealed(const door::Command& command, const std::filesystem::path& path, const seal::Key& key);

// Runs the command with the plaintext of the sealed file at `path` as its standard input and gives
// its output text (standard output followed by standard error, invalid UTF-8 replaced). A child
// that stops reading early is not a failure in itself. Fails with "{name}: {cause}" when it cannot
// start or be waited for, "the backup file: {cause}" when the file does not open, the sealed file's
// own sentence when the file does not open with the key or was changed (whatever the child did),
// and "{name} failed: {trimmed output}" when the child ends unsuccessfully.
common::Result<std::string> run_on_opened(const door::Command& command,
                                          const std::filesystem::path& path,
                                          const seal::Key& key,
                                          std::string_view name);

// Runs the command with no input to its end and gives its output text as above. Fails with
// "{name}: {cause}" or "{name} failed: {trimmed output}".
common::Result<std::string> run(const door::Command& command, std::string_view name);

} // namespace backup
