#include "rings/maintenance.hpp"

#include "errlog/errlog.hpp"
#include "library/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rings::maintenance {

namespace {

using namespace std::chrono_literals;

// The server's SQLSTATE for a cancelled statement.
constexpr std::string_view query_canceled = "57014";

// The server's SQLSTATE for a relation that is gone.
constexpr std::string_view undefined_table = "42P01";

// The pause before a step ended on a conflict is tried again.
constexpr std::chrono::milliseconds conflict_pause{250};

std::uint64_t now_ms() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

void report(std::string_view prefix, std::string_view place, std::string_view text) {
    std::fputs(fmt::format("{}{}\n", prefix, text).c_str(), stderr);
    (void)errlog::record(place, text);
}

} // namespace

// What the tasks share with the program; a task's thread holds it too.
struct Upkeep::Shared {
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> last_end_ms{0};
    std::atomic<bool> catching_up{false};
    // Set by every start; a pass clears it before it runs, so a start during the last pass is seen.
    std::atomic<bool> catch_up_wake{false};
    std::atomic<bool> rebuilding{false};
    std::atomic<bool> again{false};
    std::atomic<bool> vacuuming{false};
    std::atomic<bool> vacuum_again{false};
    // Set by stop(): the tasks end at their next step.
    std::atomic<bool> stopping{false};

    std::mutex catch_up_pool_lock;
    // The library's pool the catch-up was last started for, and the pool apart from it that the
    // batches run on; both guarded by catch_up_pool_lock. A writer cancels a batch by the server
    // process that holds the batch's mark (take_writer_lock), and that cancel may arrive after the
    // batch has ended: on a connection of its own it can only end an idle session's nothing or the
    // next batch, never a command that took the connection over from the pool.
    std::shared_ptr<door::Pool> catch_up_source;
    std::shared_ptr<door::Pool> catch_up_pool;

    // The task threads; a task marks its slot ended as its last step.
    struct Task {
        std::thread thread;
        // The pool the task works through; none for the catch-up, which takes catch_up_pool each
        // pass.
        std::shared_ptr<door::Pool> pool;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::mutex tasks_lock;
    std::condition_variable task_ended;
    std::vector<Task> tasks; // guarded by tasks_lock

    // Runs a task on a thread of its own; joins the threads of tasks that have ended. False once
    // stopping (the task is not started).
    template <typename Body>
    bool launch(const std::shared_ptr<Shared>& self, std::shared_ptr<door::Pool> pool, Body body) {
        const std::lock_guard hold(tasks_lock);
        if (stopping.load()) {
            return false;
        }
        for (auto task = tasks.begin(); task != tasks.end();) {
            if (task->ended->load()) {
                task->thread.join();
                task = tasks.erase(task);
            } else {
                ++task;
            }
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        tasks.push_back(Task{.thread = std::thread([self, ended, body = std::move(body)]() mutable {
                                 body(*self);
                                 const std::lock_guard done(self->tasks_lock);
                                 ended->store(true);
                                 self->task_ended.notify_all();
                             }),
                             .pool = std::move(pool),
                             .ended = ended});
        return true;
    }

    // Sleeps for the span unless the program stops meanwhile; gives whether it may go on.
    bool pause_for(std::chrono::milliseconds span) const {
        const auto until = std::chrono::steady_clock::now() + span;
        while (!stopping.load()) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= 0ms) {
                return true;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
        }
        return false;
    }

    // Gives false when the program stops while it waits.
    bool wait_while_changes_run() const {
        while (in_flight.load(std::memory_order_acquire) != 0) {
            if (!pause_for(250ms)) {
                return false;
            }
        }
        return !stopping.load();
    }

    void catch_up_task() {
        std::int32_t size = catch_up_batch_most;
        // The batches in a row the server ended on a conflict.
        int conflicts = 0;
        for (;;) {
            catch_up_wake.store(false);
            const bool go_on = wait_while_changes_run();
            std::shared_ptr<door::Pool> pool;
            {
                const std::lock_guard hold(catch_up_pool_lock);
                pool = catch_up_pool;
            }
            if (!go_on || !pool) {
                catching_up.store(false);
                return;
            }
            const auto started = std::chrono::steady_clock::now();
            auto taken = catch_up_batch(*pool, size);
            if (!taken && taken.error().sqlstate == query_canceled && !stopping.load()) {
                // A writer cancelled the batch to go first and now holds the lock or waits for it
                // at the head of the queue; the next batch waits behind it in the queue, smaller,
                // so that batches still end between corrections that come one after another.
                size = std::max(catch_up_batch_least, size / 2);
                continue;
            }
            if (!taken && ended_on_a_conflict(taken.error().sqlstate) &&
                ++conflicts < upkeep_tries) {
                // Rolled back whole: its works stay queued for the next try.
                if (!pause_for(conflict_pause)) {
                    catching_up.store(false);
                    return;
                }
                continue;
            }
            if (!taken) {
                report("search catch-up: ", "catch-up", taken.failure_text());
                catching_up.store(false);
                return;
            }
            conflicts = 0;
            if (*taken != 0) {
                size = next_catch_up_batch(size,
                                           *taken,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started));
                continue;
            }
            catching_up.store(false);
            // A start that came while this pass ran found the flag set and started nothing: go on
            // for it, unless a new task has taken over meanwhile.
            if (!catch_up_wake.load() || catching_up.exchange(true)) {
                return;
            }
        }
    }

    bool quiet() const {
        if (in_flight.load(std::memory_order_acquire) != 0 || catching_up.load()) {
            return false;
        }
        const std::uint64_t ended = last_end_ms.load(std::memory_order_acquire);
        const std::uint64_t now = now_ms();
        return (now > ended ? now - ended : 0) >= 10'000;
    }

    // Starts the task unless one runs; a request while it runs asks it for one more pass. Gives
    // whether it started the task.
    template <typename Body>
    bool start_or_ask_again(const std::shared_ptr<Shared>& self,
                            std::atomic<bool>& running,
                            std::atomic<bool>& asked_again,
                            std::shared_ptr<door::Pool> pool,
                            Body body) {
        if (running.exchange(true)) {
            asked_again.store(true);
            return false;
        }
        if (!launch(self, std::move(pool), std::move(body))) {
            running.store(false);
            return false;
        }
        return true;
    }

    // Runs passes until none was asked for while the last one ran; a pass gives false when the
    // program stops.
    template <typename Pass>
    static void
    repeat_while_asked(std::atomic<bool>& running, std::atomic<bool>& asked_again, Pass pass) {
        asked_again.store(false);
        for (;;) {
            if (!pass()) {
                running.store(false);
                return;
            }
            if (!asked_again.exchange(false)) {
                running.store(false);
                // A request that came after the exchange found the flag still set and started
                // nothing: go once more for it, unless a new task has taken over meanwhile.
                if (!asked_again.load() || running.exchange(true)) {
                    return;
                }
                asked_again.store(false);
            }
        }
    }

    void rebuild_task(const std::shared_ptr<door::Pool>& pool) {
        repeat_while_asked(rebuilding, again, [&] {
            for (int tries = 1;; ++tries) {
                while (!quiet()) {
                    if (!pause_for(500ms)) {
                        return false;
                    }
                }
                // Between two indexes, a change that started meanwhile goes first.
                auto rebuilt =
                    rebuild_works_indexes(*pool, [this] { return wait_while_changes_run(); });
                if (rebuilt) {
                    return !stopping.load();
                }
                if (gave_way(rebuilt.error()) && !stopping.load()) {
                    // Rebuilt afresh once the opening has ended; no try is spent on it.
                    --tries;
                    continue;
                }
                if (ended_on_a_conflict(rebuilt.error().sqlstate) && tries < upkeep_tries &&
                    !stopping.load()) {
                    continue;
                }
                report("works index rebuild: ", "index rebuild", rebuilt.failure_text());
                return true;
            }
        });
    }

    // Each table on its own, so a change that starts meanwhile waits for one table at most.
    void vacuum_task(const std::shared_ptr<door::Pool>& pool) {
        repeat_while_asked(vacuuming, vacuum_again, [&] {
            for (const std::string_view table : vacuumed_tables) {
                if (!wait_while_changes_run()) {
                    return false;
                }
                auto vacuumed =
                    vacuum_table(*pool, table, [this] { return wait_while_changes_run(); });
                for (int tries = 1; !vacuumed && !stopping.load();) {
                    // A vacuum that gave way to an opening goes again once it has ended.
                    if (!gave_way(vacuumed.error())) {
                        if (!ended_on_a_conflict(vacuumed.error().sqlstate) ||
                            tries >= upkeep_tries || !pause_for(conflict_pause)) {
                            break;
                        }
                        ++tries;
                    }
                    vacuumed =
                        vacuum_table(*pool, table, [this] { return wait_while_changes_run(); });
                }
                if (!vacuumed && gave_way(vacuumed.error())) {
                    return false;
                }
                if (!vacuumed) {
                    report("vacuum after a large removal: ", "vacuum", vacuumed.failure_text());
                }
            }
            return true;
        });
    }
};

Upkeep::Upkeep()
    : shared_(std::make_shared<Shared>()) {}

Upkeep::~Upkeep() {
    stop();
}

void Upkeep::stop(std::chrono::milliseconds bound) {
    std::vector<Shared::Task> tasks;
    bool ended = false;
    {
        std::unique_lock hold(shared_->tasks_lock);
        shared_->stopping.store(true);
        ended = shared_->task_ended.wait_for(hold, bound, [this] {
            return std::all_of(shared_->tasks.begin(),
                               shared_->tasks.end(),
                               [](const Shared::Task& task) { return task.ended->load(); });
        });
        tasks = std::move(shared_->tasks);
        shared_->tasks.clear();
    }
    if (!ended) {
        // Still inside a statement (a rebuild can take minutes): the statement is cancelled, so the
        // task ends at once; an index left half built is dropped by the next rebuild.
        report("catalogue upkeep: ",
               "upkeep",
               "a task did not stop in time; its statement is cancelled");
        std::shared_ptr<door::Pool> catch_up_pool;
        {
            const std::lock_guard hold(shared_->catch_up_pool_lock);
            catch_up_pool = shared_->catch_up_pool;
        }
        for (const Shared::Task& task : tasks) {
            const std::shared_ptr<door::Pool>& pool = task.pool ? task.pool : catch_up_pool;
            if (!task.ended->load() && pool) {
                pool->cancel_statements_of(task.thread.get_id());
            }
        }
    }
    for (Shared::Task& task : tasks) {
        task.thread.join();
    }
}

ChangeGuard::ChangeGuard(Upkeep& upkeep)
    : upkeep_(upkeep) {
    upkeep_.shared_->in_flight.fetch_add(1, std::memory_order_acq_rel);
}

ChangeGuard::~ChangeGuard() {
    upkeep_.shared_->last_end_ms.store(now_ms(), std::memory_order_release);
    upkeep_.shared_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

bool Upkeep::start_catch_up(std::shared_ptr<door::Pool> pool) {
    {
        const std::lock_guard hold(shared_->catch_up_pool_lock);
        if (pool != shared_->catch_up_source) {
            shared_->catch_up_pool = pool ? std::make_shared<door::Pool>(pool->apart(1)) : nullptr;
            shared_->catch_up_source = std::move(pool);
        }
    }
    shared_->catch_up_wake.store(true);
    if (shared_->catching_up.exchange(true)) {
        return false;
    }
    if (!shared_->launch(shared_, nullptr, [](Shared& tasks) { tasks.catch_up_task(); })) {
        shared_->catching_up.store(false);
        return false;
    }
    return true;
}

bool Upkeep::rebuild_after(const std::shared_ptr<door::Pool>& pool, const ChangeCounts& counts) {
    const std::int64_t total =
        counts.works_added + counts.works_withdrawn + counts.facts_written + counts.facts_removed;
    if (total < rebuild_threshold) {
        return false;
    }
    return shared_->start_or_ask_again(
        shared_, shared_->rebuilding, shared_->again, pool, [pool](Shared& tasks) {
            tasks.rebuild_task(pool);
        });
}

bool Upkeep::vacuum_after(const std::shared_ptr<door::Pool>& pool, const ChangeCounts& counts) {
    if (counts.facts_removed < vacuum_threshold) {
        return false;
    }
    return shared_->start_or_ask_again(
        shared_, shared_->vacuuming, shared_->vacuum_again, pool, [pool](Shared& tasks) {
            tasks.vacuum_task(pool);
        });
}

bool Upkeep::catching_up() const {
    return shared_->catching_up.load();
}

bool Upkeep::rebuilding() const {
    return shared_->rebuilding.load();
}

bool Upkeep::vacuuming() const {
    return shared_->vacuuming.load();
}

bool ended_on_a_conflict(std::string_view sqlstate) {
    // A deadlock, a lock not available, a serialization failure.
    return sqlstate == "40P01" || sqlstate == "55P03" || sqlstate == "40001";
}

std::int32_t
next_catch_up_batch(std::int32_t size, std::int32_t taken, std::chrono::milliseconds took) {
    std::int64_t next = size;
    if (took > catch_up_batch_aim && taken > 0) {
        next = std::int64_t{taken} * catch_up_batch_aim.count() / took.count();
    } else if (took * 2 < catch_up_batch_aim) {
        next = std::int64_t{size} * 2;
    }
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(next, catch_up_batch_least, catch_up_batch_most));
}

door::pg::Result<std::int32_t> catch_up_batch(const door::Pool& pool, std::int32_t limit) {
    auto lease = pool.get();
    if (!lease) {
        return tl::unexpected(door::pg::Error(lease.error()));
    }
    // The server's error as it came, so the caller sees a cancel by its SQLSTATE.
    auto rows = (*lease)->exec("SELECT catalog_catch_up($1::int)", {limit});
    if (!rows) {
        return tl::unexpected(rows.error());
    }
    if (rows->row_count() != 1 || rows->is_null(0, 0)) {
        return tl::unexpected(door::pg::Error("catalog_catch_up gave no count"));
    }
    auto count = rows->int64(0, 0);
    if (!count) {
        return tl::unexpected(count.error());
    }
    return static_cast<std::int32_t>(*count);
}

bool gave_way(const door::pg::Error& error) {
    return error.sqlstate == query_canceled && error.text() == gave_way_text;
}

namespace {

// The step's failure, or gave_way_text when an opening asked it to give way meanwhile (its
// statement then ended cancelled, or ran on to its end).
door::pg::Error step_failure(const library::layout::AdvisoryHold& held, door::pg::Error error) {
    if (!held.asked_to_give_way()) {
        return error;
    }
    door::pg::Error gave(std::string{gave_way_text});
    gave.sqlstate = std::string(query_canceled);
    return gave;
}

} // namespace

door::pg::Result<void>
vacuum_table(const door::Pool& pool, std::string_view table, const GoOn& go_on) {
    if (std::find(vacuumed_tables.begin(), vacuumed_tables.end(), table) == vacuumed_tables.end()) {
        return tl::unexpected(
            door::pg::Error(fmt::format("{} is not a table the upkeep vacuums", table)));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    // The name is one of the fixed names above; VACUUM takes no parameter for it.
    const std::string vacuum = fmt::format("VACUUM (ANALYZE) {}", table);
    // Every table's vacuum takes its turn: with the rebuild (the works' table, whose indexes are
    // rebuilt concurrently), and with an opening, whose scripts change the tables and to which the
    // vacuum gives way.
    TC_ASSIGN_OR_RETURN(
        const std::optional<library::layout::AdvisoryHold> held,
        library::layout::AdvisoryHold::take_giving_way(*lease, pool.database(), go_on));
    if (!held) {
        return {};
    }
    if (auto vacuumed = lease->exec_script(vacuum); !vacuumed) {
        return tl::unexpected(step_failure(*held, std::move(vacuumed).error()));
    }
    return {};
}

door::pg::Result<void> rebuild_works_indexes(const door::Pool& pool, const GoOn& go_on) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        const std::optional<library::layout::AdvisoryHold> held,
        library::layout::AdvisoryHold::take_giving_way(*lease, pool.database(), go_on));
    if (!held) {
        return {};
    }
    auto dropped = library::layout::drop_works_index_leftovers(*lease);
    if (!dropped) {
        return tl::unexpected(step_failure(*held, std::move(dropped).error()));
    }
    const std::vector<std::string> kept = std::move(*dropped);
    // One index at a time rather than the whole table: REINDEX TABLE also copies the TOAST table's
    // index, and a copy of it left by an interrupted rebuild can be dropped by no one but the
    // server's administrator. REINDEX CONCURRENTLY passes over invalid and exclusion indexes.
    auto listed = lease->exec(R"sql(
SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname)
FROM pg_index i
JOIN pg_class c ON c.oid = i.indexrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE i.indrelid = 'art_works'::regclass AND i.indisvalid AND NOT i.indisexclusion
ORDER BY c.relname)sql");
    if (!listed) {
        return tl::unexpected(step_failure(*held, std::move(listed).error()));
    }
    const door::pg::Rows& indexes = *listed;
    for (int row = 0; row < indexes.row_count(); ++row) {
        if (held->asked_to_give_way()) {
            return tl::unexpected(step_failure(*held, door::pg::Error(std::string{gave_way_text})));
        }
        if (!go_on()) {
            return {};
        }
        // The name comes quoted by the server itself; REINDEX takes no parameter for it.
        auto rebuilt =
            lease->exec_script(fmt::format("REINDEX INDEX CONCURRENTLY {}", indexes.text(row, 0)));
        if (!rebuilt && rebuilt.error().sqlstate != undefined_table) {
            return tl::unexpected(step_failure(*held, std::move(rebuilt).error()));
        }
    }
    if (!kept.empty()) {
        return tl::unexpected(door::pg::Error(
            fmt::format("an invalid copy of the works' TOAST index left by an interrupted rebuild "
                        "stays until the database server's administrator drops it: DROP INDEX {}",
                        fmt::join(kept, ", "))));
    }
    return {};
}

} // namespace rings::maintenance
