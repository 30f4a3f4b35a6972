#pragma once

// What every opening of a library runs against its database, in this order: the level check, the
// schema scripts (schema::schema_scripts gives them and their order) and the level record. All of
// it runs on every open, so each script must be safe to run again.

#include "common/result.hpp"
#include "door/door.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace library::layout {

// The level this program records; a database whose highest recorded level is greater is refused.
inline constexpr int library_level = 2;

// How long an opening waits for other sessions in all: for the locks its scripts need, and for
// every table, row or index lock a statement of the opening waits for. Any session of the login
// (another copy of the program, pg_dump, psql) may take a lock and keep it, so the wait ends and
// names who holds it. The bound counts from the opening's start; the work itself is not bounded.
inline constexpr std::chrono::milliseconds opening_wait_limit{std::chrono::seconds(60)};

// How often an opening that waits for another session tells who that session is.
inline constexpr std::chrono::milliseconds tell_waits_every{std::chrono::seconds(1)};

struct OpeningWait {
    std::chrono::milliseconds limit = opening_wait_limit;
    // When the opening stops waiting; set from `limit` when the opening starts (see started).
    std::optional<std::chrono::steady_clock::time_point> give_up;
    // Told, about once a second while the opening waits for a lock another session holds, who
    // holds it (as lock_holders names them), so that whoever waits for the opening learns why.
    // Called from a thread of the opening's own; unset, nobody is told.
    std::function<void(const std::string& holders)> tell = {};

    // This bound, counted from now unless it already counts.
    [[nodiscard]] OpeningWait started() const;
};

// The refusal of a library saved by a newer version. Switching recognises it by the whole text, so
// it passes through every caller unchanged.
extern const std::string newer_version_text;

// The program's version ("0.1.0"), or "0.1.0 (stamp)" when the build stamp is known.
[[nodiscard]] std::string written_by(const std::optional<std::string>& build_stamp);

// Passes when the database has no level table, an empty one, or a highest level of at most 2. Fails
// with the pool's text, "reading the library's level: {error}", newer_version_text, or, when the
// table stays locked past the bound, held_too_long_text.
common::Result<void> check_level(const door::Pool& pool, const OpeningWait& wait = {});

// The session-level advisory lock held by the schema scripts, by the upkeep's concurrent rebuild of
// the works' indexes and by its vacuum of the works, so that only one of them runs at a time. A
// concurrent rebuild holds the works' table and, at each of its steps, waits for every transaction
// that began before it: a script that needs the table (for an index or a trigger) waits for the
// rebuild while the rebuild waits for the script's transaction, and the analyse of a vacuum queued
// behind the rebuild does the same; the server ends one of them as a deadlock. The lock is taken
// outside any transaction and waited for by trying again, since a statement that waits for it is
// itself a transaction the rebuild would wait for.
inline constexpr std::int64_t works_upkeep_lock = 7106062;

// The transaction-level advisory lock the schema scripts that change tables take, so that two
// sessions running them at once queue instead of failing.
inline constexpr std::int64_t layout_lock = 7106048;

// The writers' lock of the collection: every writer of the works takes it first in its transaction,
// the catch-up's batches and the picture look's writes among them.
inline constexpr std::int64_t writers_lock = 7106060;

// A session-level advisory lock (works_upkeep_lock unless told otherwise) held on one connection,
// given back when dropped. A connection on which the server does not confirm the release is
// closed, so the lock never stays behind on a pooled one.
class AdvisoryHold {
public:
    struct GiveWay;

    // Takes works_upkeep_lock for a step of the catalogue upkeep of `database`, which gives way to
    // an opening of that library in this process: while such an opening waits for the lock the
    // step does not try it, and once the step holds it an opening that comes asks it to give it
    // back (the step's running statement is cancelled, and asked_to_give_way turns true), so an
    // opening never waits for the library's own upkeep. Otherwise as take.
    static door::pg::Result<std::optional<AdvisoryHold>>
    take_giving_way(door::pg::Connection& connection,
                    std::string_view database,
                    const std::function<bool()>& go_on);

    // Tries the lock; while another session holds it, sleeps a tenth of a second and asks `go_on`
    // whether to try again. None when `go_on` gave false. Fails with the server's error.
    static door::pg::Result<std::optional<AdvisoryHold>> take(door::pg::Connection& connection,
                                                              const std::function<bool()>& go_on,
                                                              std::int64_t key = works_upkeep_lock);

    // Waits for the lock in the server's queue for at most `limit` (a lock taken and given back
    // again and again, as the writers' lock is between the catch-up's batches, is never missed the
    // way tries a tenth of a second apart could miss it). None when the limit passed. Fails with
    // the server's error.
    static door::pg::Result<std::optional<AdvisoryHold>> wait_in_queue(
        door::pg::Connection& connection, std::int64_t key, std::chrono::milliseconds limit);

    AdvisoryHold(AdvisoryHold&& other) noexcept;
    AdvisoryHold& operator=(AdvisoryHold&&) = delete;
    AdvisoryHold(const AdvisoryHold&) = delete;
    AdvisoryHold& operator=(const AdvisoryHold&) = delete;
    ~AdvisoryHold();

    // Whether an opening asked this hold (one of take_giving_way) to give the lock back.
    [[nodiscard]] bool asked_to_give_way() const;

private:
    AdvisoryHold(door::pg::Connection& connection, std::int64_t key)
        : connection_(&connection)
        , key_(key) {}

    door::pg::Connection* connection_;
    std::int64_t key_;
    std::shared_ptr<GiveWay> give_way_;
};

// While it lives, an opening of `database` in this process waits for works_upkeep_lock: the upkeep
// of that library takes the lock no more, and the upkeep's steps that hold it are asked to give it
// back (ask_again, at every try of the opening).
class UpkeepGivesWay {
public:
    explicit UpkeepGivesWay(std::string database);
    UpkeepGivesWay(const UpkeepGivesWay&) = delete;
    UpkeepGivesWay& operator=(const UpkeepGivesWay&) = delete;
    UpkeepGivesWay(UpkeepGivesWay&&) = delete;
    UpkeepGivesWay& operator=(UpkeepGivesWay&&) = delete;
    ~UpkeepGivesWay();

    // Asks every step of the upkeep that holds the lock for this database to give it back.
    void ask_again() const;

private:
    std::string database_;
};

// What holds an advisory lock of this database other than this session: each holder as role,
// application, client address (when it came over the network) and server process, as a sentence
// part ("role \"r\", application \"a\", address 127.0.0.1, server process 12"), joined by "; ".
// Empty when none does.
door::pg::Result<std::string> lock_holders(door::pg::Connection& connection, std::int64_t key);

// The failure of an opening that waited its whole bound for `holders` (as lock_holders gives
// them): "waiting for the library's database: another connection holds it ({holders}) and did not
// let go within {n} seconds, so the library was not opened", or, with no holder left, "...another
// connection held it for {n} seconds and has let go since, so the library was not opened; open it
// again".
[[nodiscard]] std::string held_too_long_text(const std::string& holders,
                                             std::chrono::milliseconds limit);

// The failure of a command that waited its whole bound for a table or row that `holders` (as
// lock_holders gives them) hold: "waiting for the library's database: another connection holds it
// ({holders}) and did not let go within {n} seconds; try again once it has", or, with no holder
// left, "...another connection held it for {n} seconds and has let go since; try again".
[[nodiscard]] std::string held_for_command_text(const std::string& holders,
                                                std::chrono::milliseconds limit);

// How long a command waits for a table or row another session holds: `limit`, counted from when
// the command was asked (the page's call), so that a command that waited for a thread or a
// connection first answers no later for it.
struct CommandBound {
    // Counted from now.
    CommandBound(std::chrono::milliseconds wait = opening_wait_limit);
    CommandBound(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point asked);

    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point give_up;
};

// Runs `read` on a connection of `pool` whose waits for the locks of other sessions end at the
// bound, as an opening's do: a command that needs a table another session holds (a VACUUM FULL, a
// CLUSTER, another copy's upgrade) answers within the bound, naming the holder, rather than when
// the holder lets go. A read that works rather than waits is never ended. The connection is one
// of the part of the pool such reads may take (door::Pool::get_for_waiting), so that reads held
// up by a table never take the connections every other command needs; the bound counts from when
// the command was asked, the waits for a thread and a connection included (a read queued behind
// others held up by the same table answers a moment after they do). Fails with the pool's text,
// with held_for_command_text when a wait ended at the bound, or with `read`'s own failure.
common::Result<void>
read_within(const door::Pool& pool,
            const CommandBound& bound,
            const std::function<common::Result<void>(door::pg::Connection&)>& read);

// read_within for a read that gives a value.
template <typename T, typename Read>
common::Result<T>
read_value_within(const door::Pool& pool, const CommandBound& bound, Read&& read) {
    std::optional<T> value;
    TC_TRY(read_within(pool, bound, [&](door::pg::Connection& connection) -> common::Result<void> {
        TC_ASSIGN_OR_RETURN(value, read(connection));
        return common::ok();
    }));
    return std::move(*value);
}

// The bound of a command that writes the library's tables, over every connection this thread
// leases from `pool` while it lives, whichever code of the program leases it (door::LeaseRules):
// - a connection is waited for no later than the bound;
// - while another session holds a table of the library in a mode that keeps writes waiting (or
//   waits for one in such a mode, which the writes would queue behind), the connection comes from
//   the part of the pool such waits may take, so that however many writes wait, the commands
//   that need no such table keep the connections they need;
// - every wait of its statements for a lock another session holds ends at the bound: the server's
//   lock_timeout, and a watch that, once the bound has passed, cancels a statement that waits for
//   another session (a statement that works is never ended). A write whose wait ended so is
//   rolled back with its transaction: what it was to write is written whole, or not at all.
// Made on the thread of the command, and ended there (before the thread takes other rules).
class WritesWithin {
public:
    static std::unique_ptr<WritesWithin> start(const door::Pool& pool, const CommandBound& bound);

    WritesWithin(const WritesWithin&) = delete;
    WritesWithin& operator=(const WritesWithin&) = delete;
    WritesWithin(WritesWithin&&) = delete;
    WritesWithin& operator=(WritesWithin&&) = delete;
    ~WritesWithin();

    // Ends the watch and the rules; then held_for_command_text, naming who held what the command
    // waited for, when a wait ended at the bound or no connection became free by then because of
    // such holders; none otherwise. The command's answer when it failed.
    [[nodiscard]] std::optional<std::string> finish();

    struct Shared;

private:
    WritesWithin(const door::Pool& pool, std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::optional<door::LeaseRulesHeld> rules_;
    std::thread watch_;
};

// Takes works_upkeep_lock, then layout_lock, then writers_lock (the last in the lock's queue,
// behind a running catch-up batch or change), for as long as the holds live, waiting at most
// what is left of the opening's bound for the three together. The upkeep of `database` in this
// process gives works_upkeep_lock way to it (UpkeepGivesWay). Fails with held_too_long_text, or
// with the server's error.
common::Result<std::vector<AdvisoryHold>> hold_for_opening(door::pg::Connection& connection,
                                                           std::string_view database,
                                                           const OpeningWait& wait);

// A library's database is open to the program's login alone: CONNECT is taken from PUBLIC, so
// another role of the server cannot connect to it, read what PUBLIC may read or take its locks.
// When the login does not own the database it cannot do so: the failure says so in one sentence.
// Does nothing when PUBLIC may not connect already.
common::Result<void> close_to_others(door::pg::Connection& connection);

// Drops what an interrupted concurrent rebuild left of the works' indexes: the invalid indexes of
// art_works and of its TOAST table whose names carry "_ccnew" (a copy being built) or "_ccold" (an
// original being retired), each with DROP INDEX CONCURRENTLY. Valid indexes are never dropped. Run
// it only while holding works_upkeep_lock, so that no rebuild of this program is under way. A copy
// in the TOAST schema, which only the server's administrator may reach, is left, and its name given
// back. Fails at the first failing statement.
door::pg::Result<std::vector<std::string>>
drop_works_index_leftovers(door::pg::Connection& connection);

// Sends one schema script as one simple-query batch inside a transaction of its own that first
// takes layout_lock and then writers_lock; a failing script leaves none of its statements.
// A script drops and creates triggers and alters tables, each holding its table to the end of the
// transaction, and a catch-up batch reads the facts before the works: had the script taken the
// works while the batch held the facts, each would wait for the other and the server end one as a
// deadlock. Under the writers' lock the script waits for a running batch or change, holding no
// table, and they wait for it. The two locks come in the order the facts and catalogue scripts take
// them themselves. Fails with the server's error.
door::pg::Result<void> run_script(door::pg::Connection& connection, std::string_view text);

// Sends each script as one simple-query batch (an implicit transaction of its own), in order, under
// the locks of hold_for_opening (waiting for a rebuild or vacuum of the works, and then for a
// running catch-up batch or change, at most `wait.limit` in all), so the opening waits once for the
// batch or change that holds the writers' lock, not once a script. The scripts' own waits (for a
// table another session has locked) end at the same bound, with held_too_long_text naming who
// holds the lock; any other first failure ends the step with "applying {name}.sql: {error}" and
// leaves the later ones unrun. Then gives back the writers'
// lock and drops the leftovers of an interrupted rebuild (drop_works_index_leftovers); a failure
// there is printed and recorded in the error log under "index rebuild", and the step still passes.
common::Result<void> apply_layout(const door::Pool& pool, const OpeningWait& wait = {});

// Records level 2 with `written_by` in the level table the library script makes (so it runs after
// apply_layout); an unchanged row keeps its time. Fails with "recording the library's level:
// {error}", or with held_too_long_text when the table or row stays locked past the bound.
common::Result<void>
record_level(const door::Pool& pool, std::string_view written_by, const OpeningWait& wait = {});

// check_level, close_to_others, apply_layout and record_level, stopping at the first failure
// except that of close_to_others, which is printed and recorded in the error log under "library
// access": a library whose database another role owns still opens. Every wait of the four counts
// against the one bound of `wait`, from the start of the check.
common::Result<void>
upgrade(const door::Pool& pool, std::string_view written_by, const OpeningWait& wait = {});

} // namespace library::layout
