#pragma once

// What every opening of a library runs against its database, in this order: the level check, the
// schema scripts (schema::schema_scripts gives them and their order) and the level record. All of
// it runs on every open, so each script must be safe to run again.

#include "common/result.hpp"
#include "door/door.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace library::layout {

// The level this program records; a database whose highest recorded level is greater is refused.
inline constexpr int library_level = 2;

// The refusal of a library saved by a newer version. Switching recognises it by the whole text, so
// it passes through every caller unchanged.
extern const std::string newer_version_text;

// The program's version ("0.1.0"), or "0.1.0 (stamp)" when the build stamp is known.
[[nodiscard]] std::string written_by(const std::optional<std::string>& build_stamp);

// Passes when the database has no level table, an empty one, or a highest level of at most 2. Fails
// with the pool's text, "reading the library's level: {error}" or newer_version_text.
common::Result<void> check_level(const door::Pool& pool);

// The session-level advisory lock held by the schema scripts, by the upkeep's concurrent rebuild of
// the works' indexes and by its vacuum of the works, so that only one of them runs at a time. A
// concurrent rebuild holds the works' table and, at each of its steps, waits for every transaction
// that began before it: a script that needs the table (for an index or a trigger) waits for the
// rebuild while the rebuild waits for the script's transaction, and the analyse of a vacuum queued
// behind the rebuild does the same; the server ends one of them as a deadlock. The lock is taken
// outside any transaction and waited for by trying again, since a statement that waits for it is
// itself a transaction the rebuild would wait for.
inline constexpr std::int64_t works_upkeep_lock = 7106062;

// works_upkeep_lock held on one connection, given back when dropped. A connection on which the
// server does not confirm the release is closed, so the lock never stays behind on a pooled one.
class WorksUpkeepHold {
public:
    // Tries the lock; while another session holds it, sleeps a tenth of a second and asks `go_on`
    // whether to try again. None when `go_on` gave false. Fails with the server's error.
    static door::pg::Result<std::optional<WorksUpkeepHold>>
    take(door::pg::Connection& connection, const std::function<bool()>& go_on);

    WorksUpkeepHold(WorksUpkeepHold&& other) noexcept;
    WorksUpkeepHold& operator=(WorksUpkeepHold&&) = delete;
    WorksUpkeepHold(const WorksUpkeepHold&) = delete;
    WorksUpkeepHold& operator=(const WorksUpkeepHold&) = delete;
    ~WorksUpkeepHold();

private:
    explicit WorksUpkeepHold(door::pg::Connection& connection)
        : connection_(&connection) {}

    door::pg::Connection* connection_;
};

// Drops what an interrupted concurrent rebuild left of the works' indexes: the invalid indexes of
// art_works and of its TOAST table whose names carry "_ccnew" (a copy being built) or "_ccold" (an
// original being retired), each with DROP INDEX CONCURRENTLY. Valid indexes are never dropped. Run
// it only while holding works_upkeep_lock, so that no rebuild of this program is under way. A copy
// in the TOAST schema, which only the server's administrator may reach, is left, and its name given
// back. Fails at the first failing statement.
door::pg::Result<std::vector<std::string>>
drop_works_index_leftovers(door::pg::Connection& connection);

// The advisory lock the schema scripts take among themselves, and the writers' lock of the
// collection: every writer of the works takes the latter first in its transaction, the catch-up's
// batches and the picture look's writes among them.
inline constexpr std::int64_t schema_scripts_lock = 7106048;
inline constexpr std::int64_t writers_lock = 7106060;

// Sends one schema script as one simple-query batch inside a transaction of its own that first
// takes schema_scripts_lock and then writers_lock; a failing script leaves none of its statements.
// A script drops and creates triggers and alters tables, each holding its table to the end of the
// transaction, and a catch-up batch reads the facts before the works: had the script taken the
// works while the batch held the facts, each would wait for the other and the server end one as a
// deadlock. Under the writers' lock the script waits for a running batch or change, holding no
// table, and they wait for it. The two locks come in the order the facts and catalogue scripts take
// them themselves. Fails with the server's error.
door::pg::Result<void> run_script(door::pg::Connection& connection, std::string_view text);

// Sends each script as one batch, in order, under works_upkeep_lock, waiting for a rebuild or
// vacuum of the works that holds it, and with the locks of run_script held by the session for the
// whole run, so the opening waits for a running catch-up batch or change once, not once a script;
// the first failure ends the step with "applying {name}.sql: {error}" and leaves the later ones
// unrun. Then drops the
// leftovers of an interrupted rebuild (drop_works_index_leftovers); a failure there is printed and
// recorded in the error log under "index rebuild", and the step still passes.
common::Result<void> apply_layout(const door::Pool& pool);

// Records level 2 with `written_by` in the level table the library script makes (so it runs after
// apply_layout); an unchanged row keeps its time. Fails with "recording the library's level:
// {error}".
common::Result<void> record_level(const door::Pool& pool, std::string_view written_by);

// check_level, apply_layout and record_level, stopping at the first failure.
common::Result<void> upgrade(const door::Pool& pool, std::string_view written_by);

} // namespace library::layout
