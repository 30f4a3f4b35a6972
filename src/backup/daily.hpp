#pragma once

// Sealed copies of each library's database in the library's own folder "backups": one consistent
// snapshot dumped by pg_dump, sealed while it streams, checked before it takes its final name, and
// kept with a small counts file. The newest backup of each of the last seven days that have one
// remains, and the newest three of the current day.
//
// Names: "{database}-{%Y%m%d-%H%M%S}.dump" (UTC), written as ".{database}-{stamp}.dump.writing" and
// renamed when complete (locked all the while, so another copy of the program leaves it alone),
// with
// "{database}-{stamp}.counts.json" beside it. A database NAME holds
// only a-z, 0-9 and _, so the stamp is what follows its "-".

#include "backup/seal.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// Kept: the newest backup of each of the last seven days that have one, and the newest three made
// on the current UTC day, so a few clicks never push out the days before.
inline constexpr std::size_t kept_days = 7;
inline constexpr std::size_t kept_today = 3;
inline constexpr std::chrono::seconds due_after{86'400};

// The row counts of art_works, art_facts and archive_events in one snapshot.
struct Counts {
    std::int64_t works = 0;
    std::int64_t facts = 0;
    std::int64_t events = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// {"works":…,"facts":…,"events":…}, compact, in this order.
[[nodiscard]] std::string counts_text(const Counts& counts);
// By key; other keys are ignored. Fails with the reader's text for bad JSON, a missing or repeated
// key, or a value that is not a 64-bit integer.
common::Result<Counts> parse_counts(std::string_view text);

// What the page is told about a library's backups.
struct BackupStatus {
    std::string folder;
    std::uint64_t count = 0;
    std::optional<std::string> last_at;      // RFC 3339 in UTC with "+00:00", whole seconds
    std::optional<std::uint64_t> last_bytes; // the newest file's size

    friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

// folder, count, last_at, last_bytes.
[[nodiscard]] nlohmann::ordered_json to_json(const BackupStatus& status);

// What one backup run is of.
struct Subject {
    std::filesystem::path programs_folder; // the PostgreSQL programs
    std::string target;                    // the door target NAME
    std::string database;                  // the database NAME
    std::filesystem::path library_folder;
};

// What a run needs of the program around it.
struct Surroundings {
    door::Setup door;
    // The backups' key from the keyring; fails with the keyring's text.
    std::function<common::Result<seal::Key>()> backup_key;
    // Where the detail of a failure the page is not shown goes; empty for errlog::default_dir().
    std::filesystem::path error_log_dir{};
};

[[nodiscard]] std::filesystem::path backups_folder(const std::filesystem::path& library_folder);

// Creates the folder "backups" with its missing parents and gives it mode 0700. Fails with "The
// backups folder {path} cannot be used: {cause}. Make sure …, then back up again."
common::Result<std::filesystem::path> ensure_dir(const std::filesystem::path& library_folder);

// Removes the "*.writing" files that runs cut off left behind (a file a run of any program is
// writing is locked, and stays); gives how many went. Failures remove nothing more and are not
// reported.
std::size_t clear_stale_writing(const std::filesystem::path& library_folder);

// The finished backups of one database in the library folder, oldest first (ties by path). An
// unreadable or missing folder gives none.
[[nodiscard]] std::vector<std::filesystem::path> list(const std::filesystem::path& library_folder,
                                                      std::string_view database);

// Of these backups, the ones the keeping rule (kept_days, kept_today) lets go at `now`.
[[nodiscard]] std::vector<std::filesystem::path>
to_prune(const std::vector<std::filesystem::path>& backups, common::Timestamp now);
// Removes the backups to_prune names, with their counts files; failures are not reported.
void prune(const std::filesystem::path& library_folder,
           std::string_view database,
           common::Timestamp now);

// The UTC time in a backup file's name, or none.
[[nodiscard]] std::optional<std::chrono::sys_seconds> stamp_of(const std::filesystem::path& path);

// Due when there is no backup, the newest one's time cannot be read, or it is a day old or older.
[[nodiscard]] bool is_due(const std::filesystem::path& library_folder,
                          std::string_view database,
                          common::Timestamp now);
// Whether the newest backup's time falls on the UTC date of `now`.
[[nodiscard]] bool made_today(const std::filesystem::path& library_folder,
                              std::string_view database,
                              common::Timestamp now);

// The three counts on this connection (a table that does not exist counts 0); fails with the
// database's text.
common::Result<Counts> counts_in(door::pg::Connection& connection);

// Makes one backup and gives its path; backups of the whole process run one at a time, a second
// request waits. Fails with one sentence: the folder's, the door's, the database's, the key's, the
// dump's or the check's (see tool_runs.hpp); the unfinished file is removed then.
common::Result<std::filesystem::path> run_backup(const Surroundings& surroundings,
                                                 const Subject& subject);

// The listed backups of a database; never creates the folder and never fails.
[[nodiscard]] BackupStatus status(const std::filesystem::path& library_folder,
                                  std::string_view database);

} // namespace backup
