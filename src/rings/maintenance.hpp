#pragma once

// The catalogue upkeep that large changes leave for later: the search data of touched works, worked
// off in small batches, the rebuild of the works' indexes after very large changes, and the vacuum
// of the tables a large removal left full of dead rows. At most one task of each kind runs at a
// time; all keep out of the way of set applies and undos.

#include "common/result.hpp"
#include "door/door.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace rings::maintenance {

// The counts of a set's receipt that decide a rebuild.
struct ChangeCounts {
    std::int64_t works_added = 0;
    std::int64_t works_withdrawn = 0;
    std::int64_t facts_written = 0;
    std::int64_t facts_removed = 0;
    friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};

// The sum of counts at which a change leaves the indexes worth rebuilding.
inline constexpr std::int64_t rebuild_threshold = 50'000;

// How often one step of the upkeep (a catch-up batch, a pass of the rebuild, the vacuum of one
// table) is tried when the server ends it on a conflict with another session (a deadlock, a lock
// it could not have, a serialization failure) before the failure is reported. Such a step is
// rolled back whole, and the next try usually finds the other session gone.
inline constexpr int upkeep_tries = 3;

// Whether the server's SQLSTATE is such a conflict.
[[nodiscard]] bool ended_on_a_conflict(std::string_view sqlstate);

// The facts removed at which a change leaves enough dead rows to vacuum at once: the next apply
// would otherwise read past them, on statistics that still count them, until autovacuum comes.
inline constexpr std::int64_t vacuum_threshold = 10'000;

// The tables a large removal (an undo above all) leaves dead rows or stale statistics in: the
// works, their facts and catalogue values, the history it appends to, the catalogue's words, queue
// and jump blocks, and the held works.
inline constexpr std::array<std::string_view, 8> vacuumed_tables = {
    "art_facts",
    "art_works",
    "art_work_catalogue_values",
    "archive_events",
    "cat_words",
    "catalog_pending",
    "cat_order_blocks",
    "release_unsendable",
};

// The upkeep tasks of one program run and what they share: the changes in flight, the catch-up's
// pool, and the threads the tasks run on. The program makes one and stops it before it closes its
// library; every thread it started is joined by then.
class Upkeep {
public:
    Upkeep();
    // Stops the tasks as stop() does.
    ~Upkeep();
    Upkeep(const Upkeep&) = delete;
    Upkeep& operator=(const Upkeep&) = delete;

    // Stores the pool for the catch-up and starts the task unless one runs; gives whether it
    // started one. A running task takes the new pool at its next pass, and a start that arrives
    // while it runs is never lost: the task makes one more pass before it ends. A batch the server
    // ended on a conflict (ended_on_a_conflict) is tried again after a short pause, up to
    // upkeep_tries in a row; any other failure is reported at once. Starts nothing once stopped.
    // Never fails.
    bool start_catch_up(std::shared_ptr<door::Pool> pool);

    // Starts the index rebuild when the counts add up to rebuild_threshold or more and none runs; a
    // request while one runs makes it rebuild once more. A rebuild that the server ended on a
    // conflict (ended_on_a_conflict) is tried again once the library is quiet, up to upkeep_tries
    // in all; any other failure is reported at once. Gives whether it started a task. Starts
    // nothing once stopped. Never fails.
    bool rebuild_after(const std::shared_ptr<door::Pool>& pool, const ChangeCounts& counts);

    // Starts VACUUM (ANALYZE) of vacuumed_tables, one table at a time, when counts.facts_removed is
    // vacuum_threshold or more and none runs; a request while one runs makes it go over the tables
    // once more. It waits while a set apply or undo runs, also between tables. A table's vacuum
    // ended on a conflict is tried again as a catch-up batch is. Gives whether it started a task.
    // Starts nothing once stopped. Never fails.
    bool vacuum_after(const std::shared_ptr<door::Pool>& pool, const ChangeCounts& counts);

    // Whether a task of each kind runs now (for the shell's status and for tests).
    [[nodiscard]] bool catching_up() const;
    [[nodiscard]] bool rebuilding() const;
    [[nodiscard]] bool vacuuming() const;

    // Asks the tasks to stop at their next step and joins them. A task still inside a statement
    // after `bound` is named on standard error and in the error log, and its statement is cancelled
    // so that it ends at once; it is joined all the same.
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(60));

private:
    friend class ChangeGuard;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Held for the whole run of a set apply or undo. Dropping it records the end time before the count
// of changes in flight goes down, so a task that sees no change in flight also sees when it ended.
class ChangeGuard {
public:
    explicit ChangeGuard(Upkeep& upkeep);
    ~ChangeGuard();
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

private:
    Upkeep& upkeep_;
};

// The catch-up's batches. Each holds the writers' lock while it runs, and a change waits for it
// in the lock's queue; a writer of this program cancels a batch that has not ended within the
// grace (rings::catch_up_grace), and the batch's works stay queued for the next. The batch aims at
// a tenth of a second, so a cancel throws little away (a batch of a hundred works costs about what
// five hundred do, work for work): the next one is made smaller after one that ran longer or was
// cancelled, larger again (twice, up to the most) after one that took under half the aim.
inline constexpr std::int32_t catch_up_batch_most = 500;
inline constexpr std::int32_t catch_up_batch_least = 10;
inline constexpr std::chrono::milliseconds catch_up_batch_aim{100};

// The size of the batch after one of `size` that took `taken` works in `took`: the works the aim
// holds at the pace just seen when it ran longer than the aim, twice the size when it took under
// half of it, else the same; always within least and most.
[[nodiscard]] std::int32_t
next_catch_up_batch(std::int32_t size, std::int32_t taken, std::chrono::milliseconds took);

// One batch: SELECT catalog_catch_up(limit) on a pooled connection; how many works it brought
// current. Fails with the pool's or the database's text; a batch that a writer cancelled to go
// first (take_writer_lock) fails with the server's SQLSTATE 57014 and left nothing behind.
door::pg::Result<std::int32_t> catch_up_batch(const door::Pool& pool,
                                              std::int32_t limit = catch_up_batch_most);

// The failure of a step of the upkeep that gave library::layout::works_upkeep_lock back to an
// opening of its library (library::layout::AdvisoryHold::take_giving_way); its SQLSTATE is that of
// a cancelled statement. The task runs the step again once the opening has ended.
inline constexpr std::string_view gave_way_text = "gave way to an opening of the library";

// Whether the failure is such a giving way.
[[nodiscard]] bool gave_way(const door::pg::Error& error);

// Asked while a step of the upkeep waits for its turn and between the indexes of a rebuild; gives
// false when the step is to end at once (the program stops). It may itself wait, for a change in
// flight to end.
using GoOn = std::function<bool()>;

// VACUUM (ANALYZE) of one of vacuumed_tables (any other name is refused), under
// library::layout::works_upkeep_lock, waiting for a rebuild or an opening that holds it while
// `go_on` allows (nothing is vacuumed when it gives false), and giving it way to an opening that
// comes meanwhile (gave_way_text). Fails with the database's text.
door::pg::Result<void> vacuum_table(
    const door::Pool& pool, std::string_view table, const GoOn& go_on = [] { return true; });

// Under library::layout::works_upkeep_lock (waiting for a vacuum of the works or an opening that
// holds it while `go_on` allows): drops what an interrupted rebuild left
// (library::layout::drop_works_index_leftovers), then rebuilds each valid index of art_works with
// REINDEX INDEX CONCURRENTLY, asking `go_on` before each; an index dropped meanwhile is passed
// over. An opening of the library that comes meanwhile ends it (gave_way_text): what the
// cancelled build left goes at that opening or at the next rebuild. The TOAST table's index is
// left as it is: an interrupted rebuild of it leaves a copy only the server's administrator may
// drop. Ends early, without failing, when `go_on` gives false. Fails
// with the server's error at the first failing statement, and, once the indexes are rebuilt, names
// a TOAST copy left from an earlier rebuild that this login may not drop.
door::pg::Result<void> rebuild_works_indexes(
    const door::Pool& pool, const GoOn& go_on = [] { return true; });

} // namespace rings::maintenance
