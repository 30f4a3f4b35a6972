#include "rings/maintenance.hpp"

#include "errlog/errlog.hpp"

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

std::atomic<std::uint64_t> in_flight{0};
std::atomic<std::uint64_t> last_end_ms{0};
std::atomic<bool> catching_up_flag{false};
// Set by every start; a pass clears it before it runs, so a start during the last pass is seen.
std::atomic<bool> catch_up_wake{false};
std::atomic<bool> rebuilding_flag{false};
std::atomic<bool> again{false};

std::mutex catch_up_pool_lock;
std::shared_ptr<door::Pool> catch_up_pool; // guarded by catch_up_pool_lock

// Set when the process ends: the tasks stop at their next step.
std::atomic<bool> stopping{false};

// The running tasks. The process must not finish its exit while one of them is still inside libpq
// or OpenSSL, whose own exit handlers tear down what the task uses. The one instance is made when
// the first task starts, after the first connection set those libraries up, so its destructor runs
// before their handlers; it stops the tasks and waits for them, for a bounded time.
class RunningTasks {
public:
    RunningTasks() = default;
    RunningTasks(const RunningTasks&) = delete;
    RunningTasks& operator=(const RunningTasks&) = delete;

    ~RunningTasks() {
        stopping.store(true);
        std::unique_lock hold(lock_);
        (void)ended_.wait_for(hold, 60s, [this] { return running_ == 0; });
    }

    void started() {
        const std::lock_guard hold(lock_);
        ++running_;
    }

    void ended() {
        const std::lock_guard hold(lock_);
        --running_;
        ended_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    int running_ = 0; // guarded by lock_
};

RunningTasks& running_tasks() {
    static RunningTasks tasks;
    return tasks;
}

// Runs a task on a thread of its own, counted among the running tasks until it returns.
template <typename Task>
void launch(Task task) {
    RunningTasks& tasks = running_tasks();
    tasks.started();
    std::thread([task = std::move(task), &tasks]() mutable {
        task();
        tasks.ended();
    }).detach();
}

// Sleeps for the span unless the process ends meanwhile; gives whether it may go on.
bool pause_for(std::chrono::milliseconds span) {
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

std::uint64_t now_ms() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

void report(std::string_view prefix, std::string_view place, std::string_view text) {
    std::fputs(fmt::format("{}{}\n", prefix, text).c_str(), stderr);
    (void)errlog::record(place, text);
}

// Gives false when the process ends while it waits.
bool wait_while_changes_run() {
    while (in_flight.load(std::memory_order_acquire) != 0) {
        if (!pause_for(250ms)) {
            return false;
        }
    }
    return !stopping.load();
}

void catch_up_task() {
    for (;;) {
        catch_up_wake.store(false);
        const bool go_on = wait_while_changes_run();
        std::shared_ptr<door::Pool> pool;
        {
            const std::lock_guard hold(catch_up_pool_lock);
            pool = catch_up_pool;
        }
        if (!go_on || !pool) {
            catching_up_flag.store(false);
            return;
        }
        auto taken = catch_up_batch(*pool);
        if (!taken) {
            report("search catch-up: ", "catch-up", taken.failure_text());
            catching_up_flag.store(false);
            return;
        }
        if (*taken != 0) {
            continue;
        }
        catching_up_flag.store(false);
        // A start that came while this pass ran found the flag set and started nothing: go on for
        // it, unless a new task has taken over meanwhile.
        if (!catch_up_wake.load() || catching_up_flag.exchange(true)) {
            return;
        }
    }
}

bool quiet() {
    if (in_flight.load(std::memory_order_acquire) != 0 || catching_up_flag.load()) {
        return false;
    }
    const std::uint64_t ended = last_end_ms.load(std::memory_order_acquire);
    const std::uint64_t now = now_ms();
    return (now > ended ? now - ended : 0) >= 10'000;
}

void rebuild_task(std::shared_ptr<door::Pool> pool) {
    again.store(false);
    for (;;) {
        while (!quiet()) {
            if (!pause_for(500ms)) {
                rebuilding_flag.store(false);
                return;
            }
        }
        if (auto rebuilt = rebuild_works_indexes(*pool); !rebuilt) {
            report("works index rebuild: ", "index rebuild", rebuilt.failure_text());
        }
        if (!again.exchange(false)) {
            rebuilding_flag.store(false);
            // A request that came after the exchange found the flag still set and started nothing:
            // rebuild once more for it, unless a new task has taken over meanwhile.
            if (!again.load() || rebuilding_flag.exchange(true)) {
                return;
            }
            again.store(false);
        }
    }
}

} // namespace

ChangeGuard::ChangeGuard() {
    in_flight.fetch_add(1, std::memory_order_acq_rel);
}

ChangeGuard::~ChangeGuard() {
    last_end_ms.store(now_ms(), std::memory_order_release);
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

bool start_catch_up(std::shared_ptr<door::Pool> pool) {
    {
        const std::lock_guard hold(catch_up_pool_lock);
        catch_up_pool = std::move(pool);
    }
    catch_up_wake.store(true);
    if (catching_up_flag.exchange(true)) {
        return false;
    }
    launch(catch_up_task);
    return true;
}

bool rebuild_after(std::shared_ptr<door::Pool> pool, const ChangeCounts& counts) {
    const std::int64_t total =
        counts.works_added + counts.works_withdrawn + counts.facts_written + counts.facts_removed;
    if (total < rebuild_threshold) {
        return false;
    }
    if (rebuilding_flag.exchange(true)) {
        again.store(true);
        return false;
    }
    launch([pool = std::move(pool)] { rebuild_task(pool); });
    return true;
}

common::Result<std::int32_t> catch_up_batch(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    // The search data's queue and its function come with the catalogue's schema; a library without
    // it has nothing waiting.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows present,
                        lease->exec("SELECT to_regprocedure('catalog_catch_up(integer)') IS NOT NULL"));
    if (present.row_count() != 1 || present.text(0, 0) != "t") {
        return 0;
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        lease->exec("SELECT catalog_catch_up($1::int)", {500}));
    if (rows.row_count() != 1 || rows.is_null(0, 0)) {
        return common::fail("catalog_catch_up gave no count");
    }
    return static_cast<std::int32_t>(
        std::strtol(std::string(rows.text(0, 0)).c_str(), nullptr, 10));
}

common::Result<void> rebuild_works_indexes(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows leftovers,
        lease->exec(R"sql(SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname)
                                          FROM pg_index i
                                          JOIN pg_class c ON c.oid = i.indexrelid
                                          JOIN pg_namespace n ON n.oid = c.relnamespace
                                          WHERE i.indrelid = 'art_works'::regclass AND NOT i.indisvalid
                                            AND c.relname LIKE '%\_ccnew%')sql"));
    std::vector<std::string> names;
    for (int row = 0; row < leftovers.row_count(); ++row) {
        names.emplace_back(leftovers.text(row, 0));
    }
    for (const auto& name : names) {
        // The name comes quoted by the server itself; DROP INDEX takes no parameter for it.
        TC_TRY(lease->exec_script("DROP INDEX CONCURRENTLY IF EXISTS " + name));
    }
    TC_TRY(lease->exec_script("REINDEX TABLE CONCURRENTLY art_works"));
    return common::ok();
}

bool catching_up() {
    return catching_up_flag.load();
}

bool rebuilding() {
    return rebuilding_flag.load();
}

} // namespace rings::maintenance
