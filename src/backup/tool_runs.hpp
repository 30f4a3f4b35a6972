#pragma once

// PostgreSQL programs run as children against a sealed backup file: pg_dump's output sealed into
// a new file, a sealed file opened into pg_restore's input, and a plain run. The commands come
// complete from the door (program, connection options, scrubbed environment); these functions only
// wire the three standard streams and read how the child ended. Each serves one stream of the
// child from a second thread, so neither side stalls on a full pipe, and the backup's plaintext
// only ever passes through fixed buffers: never whole in memory, never on the disk.
//
// They block; callers run them on the blocking pool. Nothing is printed or logged here. A child is
// killed with the program (or the thread that waits for it), so no tool run outlives it.

#include "backup/seal.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backup {

// Runs pg_dump with its standard output sealed into the open file `file` (synced to the disk before
// the child's end is read). The first failure in time wins: "writing the backup file: {cause}"
// (e.g. "No space left on device") or the sealing's own sentence, whatever the child did after its
// output closed; else "pg_dump: {cause}" when it cannot start or be waited for, "pg_dump failed:
// {its trimmed error output}" when it ends unsuccessfully, or, when it said nothing, "pg_dump was
// killed by signal 9 (Killed)" or "pg_dump exited with status 2". After a failure the file may hold
// a part; the caller removes it.
common::Result<void> dump_sealed(const door::Command& command, int file, const seal::Key& key);
// The same into a new file at `path` (created exclusively, mode 0600); fails first with "the backup
// file {path}: {cause}" when it cannot be made.
common::Result<void>
dump_sealed(const door::Command& command, const std::filesystem::path& path, const seal::Key& key);

// Runs the command with the plaintext of the sealed file at `path` as its standard input and gives
// its output text (standard output followed by standard error, invalid UTF-8 replaced). A child
// that stops reading early is not a failure in itself. Fails with "{name}: {cause}" when it cannot
// start or be waited for, "the backup file: {cause}" when the file does not open, the sealed file's
// own sentence when the file does not open with the key or was changed (whatever the child did),
// and "{name} failed: {trimmed output}" when the child ends unsuccessfully (or, with no output,
// "{name} was killed by signal …" / "{name} exited with status …").
common::Result<std::string> run_on_opened(const door::Command& command,
                                          const std::filesystem::path& path,
                                          const seal::Key& key,
                                          std::string_view name);

// The same for a file that is sealed (with `key`) or plain (without one, its bytes fed as they
// are). Either way the child reads the file only through this program's pipe, so a child whose
// program ends sees its input end, and a restore in one transaction then rolls back.
common::Result<std::string> run_on_file(const door::Command& command,
                                        const std::filesystem::path& path,
                                        const std::optional<seal::Key>& key,
                                        std::string_view name);

// Runs the command with no input to its end and gives its output text as above. Fails with
// "{name}: {cause}" or "{name} failed: {trimmed output}".
common::Result<std::string> run(const door::Command& command, std::string_view name);

} // namespace backup
