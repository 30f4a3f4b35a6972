#pragma once

// Restoring a backup file into a new library's database, and the recovery key with which another
// computer opens this computer's sealed backups. Two kinds of file are accepted: the sealed backups
// this program makes, and plain PostgreSQL custom-format dumps (they begin with "PGDMP"). The
// restore runs pg_restore in one transaction that stops at the first error; a failed restore's
// database is dropped.

#include "backup/seal.hpp"
#include "backup/sweeping.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "library/engine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup::restore {

inline constexpr std::string_view not_a_key_text =
    "That is not a recovery key. A recovery key is eight groups of eight letters and digits.";
inline constexpr std::string_view key_does_not_open_text =
    "That recovery key does not open this backup. Check each group of the key and try again.";
inline constexpr std::string_view locked_elsewhere_text =
    "This backup was locked on another computer. Enter its recovery key, shown in Settings on the "
    "computer that made it.";
inline constexpr std::string_view damaged_backup_text =
    "This backup file is damaged and cannot be restored. Choose another backup from the library's "
    "backups folder.";
inline constexpr std::string_view not_a_backup_text =
    "That file is not a library backup. Choose a file from a library's backups folder.";
inline constexpr std::string_view not_restored_text =
    "The backup could not be restored. Your libraries were not changed. Try again.";
inline constexpr std::string_view untrusted_text =
    "This file is a plain database dump, not a backup this app locked, and a dump can carry "
    "commands that run while it is restored. Restore it only if it comes from a source you trust: "
    "confirm that, then restore again.";
inline constexpr std::string_view not_a_library_text =
    "That file is a database dump, but not of a library: it holds no library's records. Nothing "
    "was restored.";
inline constexpr std::string_view no_restore_role_text =
    "A plain database dump is restored under a role made for that restore alone, and this "
    "database server does not let the app make one. Restore a backup this app locked instead.";
// The comment of a database while a restore fills it, followed by " since {epoch seconds}".
inline constexpr std::string_view restoring_comment = "trezzolane collection: restore in progress";
// A running restore marks its library's database, and a plain dump's restore its role, for as
// long as they may not be swept: a session of the program's own login is named (application_name)
// with one of these marks followed by the database's or role's oid. Whatever of a restore no
// session of the login marks is what a program's end cut off. Only the login's sessions count, so
// no other role can fake a mark or stop a restore by taking one first.
inline constexpr std::string_view kept_database_mark = "trezzolane restore: database ";
inline constexpr std::string_view kept_role_mark = "trezzolane restore: role ";
// A restore's database is kept so from before it is made, by the md5 of its name after this mark,
// until the restore marks it by its oid.
inline constexpr std::string_view kept_new_database_mark = "trezzolane restore: making ";
// The marking session also holds, when no one else does, an advisory lock of the maintenance
// database with the bigint key made of one of these classes (the high half) and the oid (the low
// half): the sign of a running restore for earlier versions of the program.
inline constexpr std::uint32_t kept_database_class = 7106063;
inline constexpr std::uint32_t kept_role_class = 7106064;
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

// This computer's backups' key when it has one; fails with the keyring's text.
using StoredKey = std::function<common::Result<std::optional<seal::Key>>()>;

// The key that opens the file: for a sealed file the typed key when one is typed (the keyring is
// then never asked), else the stored key; none for a plain custom-format dump (the keyring is not
// asked). Fails with damaged_backup_text when the key opens the file's first chunk but the file is
// broken, key_does_not_open_text (typed) or locked_elsewhere_text (stored, or none) when it does
// not, the keyring's text, or not_a_backup_text. Reads the whole of a sealed file.
common::Result<std::optional<seal::Key>> opening_key(const std::filesystem::path& path,
                                                     const std::optional<seal::Key>& typed,
                                                     const StoredKey& stored);

// The longest a single statement of a restore may run before its connection is ended and the
// restore fails: for a plain dump, whose code runs while it is restored, and for the program's own
// sealed backups, whose index builds take longest in a large library.
inline constexpr std::chrono::milliseconds plain_statement_limit{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds sealed_statement_limit{std::chrono::minutes(10)};

// Where a restore runs and where its failures are recorded.
struct Place {
    door::Setup door;
    std::filesystem::path programs_folder; // the PostgreSQL programs
    std::filesystem::path error_log_dir;
    // Every statement of the restore's database, its own code's included, is held to it: the
    // server setting statement_timeout is no bound, as pg_restore and the dump's code may set it.
    std::chrono::milliseconds statement_limit = plain_statement_limit;
    // Set for a sweep: its connections wait for a lock only briefly and end when it is stopped.
    Sweeping* sweeping = nullptr;
};

// Ends the restores running in this process, for the program's exit: the connections of every
// restore are ended, so its pg_restore fails and its databases and role are dropped, and a restore
// that starts afterwards fails at once.
void stop_restores();

// Restores the file into the new database (which the caller made for it) and checks that it holds
// a library. The database is first marked as a restore in progress (restoring_comment) until
// finish_restore, so a restore cut off is found again by sweep_unfinished; until finish_restore or
// drop_unfinished this process keeps it from any sweep (kept_database_mark). A sealed file is
// opened into pg_restore as the program's own role; a plain dump runs under a role made for it
// alone into a scratch database (made from template0), and only its rows reach the database, whose
// schema the program's scripts make (restore_rows.hpp). The role signs in once, for pg_restore's
// session, and never again; the rows are read by a second role made for that read alone, which owns
// nothing and signs in once, in a read-only transaction with row security off. At the end,
// whatever happened, every session of the roles is ended and they go with all they own (a
// role that something out of the program's reach keeps is left unable to sign in, a member of no
// other role and no other role's member but the login's, and named in the error log; the restore
// stands, and the next start's sweep takes the role once it can).
// pg_restore runs in one transaction with --no-owner --no-acl, reading the file through a pipe.
// Fails with the door's or the server's text, not_restored_text after recording the tool's or the
// file's own sentence in the error log under "restore", no_restore_role_text, not_a_library_text,
// or for a plain dump dump_does_not_match_text or the level's newer_version_text. A statement that
// outlasts place.statement_limit, or a restore stopped by stop_restores, fails with
// not_restored_text. The caller drops the database after any failure (drop_unfinished).
common::Result<void> restore_into(const Place& place,
                                  std::string_view target,
                                  std::string_view database,
                                  const std::filesystem::path& backup,
                                  const std::optional<seal::Key>& key);

// The reading step of load_plain_dump: the reader's one connection to the scratch database, in no
// transaction yet, whose names resolve in the system catalogue only; it may read the database's
// tables and sequences, and nothing else of the dump's.
using PlainReader = std::function<common::Result<void>(door::pg::Connection& reader)>;

// Loads a plain dump as restore_into does, under a role made for this load alone, into a scratch
// database `scratch` that role owns (commented `comment`, for the next start's sweep), held to
// place.statement_limit, and hands `read` its reader's connection: no code of the dump runs
// as the program's login. The scratch database and the role go whatever happened (as restore_into
// ends its role). Fails with `no_role` when the role cannot be made (the cause is recorded in the
// error log under "restore"), else with the failed step's own text or read's.
common::Result<void> load_plain_dump(const Place& place,
                                     std::string_view target,
                                     const std::filesystem::path& backup,
                                     std::string_view scratch,
                                     std::string_view comment,
                                     std::string_view no_role,
                                     const PlainReader& read);

// The comment a restore's database carries from its making: restoring_comment since now.
[[nodiscard]] std::string restoring_mark_from_now();

// Keeps the database a restore is about to make (by its name, kept_new_database_mark) from the
// sweep of any copy of the program, from before it exists until restore_into keeps it by its oid
// and finish_restore, drop_unfinished or let_go_of_database lets go. Fails with the server's text.
common::Result<void>
keep_new_database(const Place& place, std::string_view target, std::string_view database);

// Lets go of a restore's database that this process kept (keep_new_database, restore_into).
void let_go_of_database(std::string_view target, std::string_view database);

// Turns the mark of a restore into a library's (door::library_mark), before library.json and the
// registry name the library: no sweep of any copy of the program takes it from then on.
common::Result<void>
finish_restore(const Place& place, std::string_view target, std::string_view database);

// Drops the database made for a restore that failed, whoever is connected to it.
common::Result<void>
drop_unfinished(const Place& place, std::string_view target, std::string_view database);

// Drops what restores cut off by a program's end left on the target, whatever their code still
// runs: the restore roles of the login that no session of the login marks (kept_role_mark), every
// session of each ended first (one may hold the role's row), then the role made unable to sign in,
// its sessions ended again, the databases it owns dropped (a plain dump's scratch database) and
// what it owns in any other database with it; then the databases of the program's role still
// marked as a restore in progress that no session of the login marks (kept_database_mark) or uses,
// and that the registry does not name (one it names became a library before the mark was turned,
// and is marked as a library now). Gives the databases dropped, and whether it left something for
// a later sweep: a role or database a session of the login still marks or uses (a copy of the
// program that runs, or one that died a moment ago), or one whose row or database another session
// held longer than sweep_lock_wait or changed meanwhile; none of those is an error. Other failures
// drop nothing more; a role that stays is named in the error log with what keeps it. The login
// ends the sessions of a restore role as a member of it.
Swept sweep_unfinished(const Place& place,
                       std::string_view target,
                       const std::vector<std::string>& registered);

// What became of a database a restore cut off by a program's end made for its library (its note
// names it, restore_library.hpp).
enum class LeftDatabase {
    gone,  // dropped, or never made, or not the program's to drop
    later, // the server did not answer, or the drop met another session's hold: a later sweep
};

// Drops the database a restore made and a program's end cut off, unless the registry names it: it
// went before library.json or the registry named it, whichever mark it carries. Only a database of
// the login that the program marked as made (door::marked_as_made) goes, ending whoever is
// connected to it.
LeftDatabase drop_left_database(const Place& place,
                                std::string_view target,
                                std::string_view database,
                                const std::vector<std::string>& registered);

} // namespace backup::restore
