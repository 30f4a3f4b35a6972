#pragma once

// Restoring a backup file into a new library's database, and the recovery key with which another
// computer opens this computer's sealed backups. Two kinds of file are accepted: the sealed backups
// this program makes, and plain PostgreSQL custom-format dumps (they begin with "PGDMP"). The
// restore runs pg_restore in one transaction that stops at the first error, so a failed or cut
// restore leaves the new database empty.

#include "backup/seal.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "library/engine.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backup::restore {

inline constexpr std::string_view not_a_key_text =
    "That is not a recovery key. A recovery key is eight groups of eight letters and digits.";
inline constexpr std::string_view key_does_not_open_text =
    "That recovery key does not open this backup. Check each group of the key and try again.";
inline constexpr std::string_view locked_elsewhere_text =
    "This backup was locked on another computer. Enter its recovery key, shown in Settings on the "
    "computer that made it.";
inline constexpr std::string_view not_a_backup_text =
    "That file is not a library backup. Choose a file from a library's backups folder.";
inline constexpr std::string_view not_restored_text =
    "The backup could not be restored. Your libraries were not changed. Try again.";
// The error log's place for the detail of a failed pg_restore.
inline constexpr std::string_view log_place = "restore";

// The key as 64 lower-case hexadecimal digits in byte order, in 8 groups of 8 joined by "-".
[[nodiscard]] std::string recovery_key_text(const seal::Key& key);

// A typed recovery key: white space and "-" anywhere are dropped and capitals read as small
// letters; exactly 64 hexadecimal digits must remain. Fails with not_a_key_text.
common::Result<seal::Key> parse_recovery_key(std::string_view text);

// Whether the whole sealed file opens and authenticates with the key; a file that cannot be read
// gives false.
[[nodiscard]] bool opens(const std::filesystem::path& path, const seal::Key& key);

// The key that opens the file: for a sealed file the typed key when it opens it (the stored key is
// then never tried), else the stored key when there is no typed key and it opens it; none for a
// plain custom-format dump. Fails with key_does_not_open_text, locked_elsewhere_text or
// not_a_backup_text. Reads the whole of a sealed file.
common::Result<std::optional<seal::Key>> opening_key(const std::filesystem::path& path,
                                                     const std::optional<seal::Key>& typed,
                                                     const std::optional<seal::Key>& stored);

// Where a restore runs and where its failures are recorded.
struct Place {
    door::Setup door;
    std::filesystem::path programs_folder; // the PostgreSQL programs
    std::filesystem::path error_log_dir;
};

// Restores the file into the database with pg_restore in one transaction, feeding it the opened
// plaintext of a sealed file. Fails with the door's sentence, or with not_restored_text after
// recording the tool's or the sealed file's own sentence in the error log under "restore".
common::Result<void> restore_into(const Place& place,
                                  std::string_view target,
                                  std::string_view database,
                                  const std::filesystem::path& backup,
                                  const std::optional<seal::Key>& key);

// restore_into as the library engine's filler of a new library.
[[nodiscard]] library::engine::Filler
restore_into_new(Place place, std::filesystem::path backup, std::optional<seal::Key> key);

} // namespace backup::restore
