#include "library/layout.hpp"

#include "common/app_identity.hpp"
#include "errlog/errlog.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace library::layout {

namespace {

// The download page, written without a scheme as the refusal shows it.
constexpr std::string_view download_page = "trezzolane.org/collection";

// Gives back a session-level advisory lock. A connection on which the server does not confirm the
// release is closed, so the lock never stays behind on a pooled one.
void release_session_lock(door::pg::Connection& connection, std::int64_t key) {
    if (!connection.is_open()) {
        return;
    }
    // A cancel meant for the statement before may still end this one: try twice.
    for (int tries = 0; tries < 2; ++tries) {
        auto released =
            connection.exec("SELECT pg_advisory_unlock($1::bigint)", {std::to_string(key)});
        if (released && released->row_count() == 1 && released->text(0, 0) == "t") {
            return;
        }
    }
    // Closing the session releases its locks; the pool drops a closed connection.
    const door::pg::Connection closed = std::move(connection);
}

using Clock = std::chrono::steady_clock;

// Rows of (server process, role, application, client address) as lock_holders' sentence part.
std::string holders_text(const door::pg::Rows& holders) {
    std::vector<std::string> named;
    for (int row = 0; row < holders.row_count(); ++row) {
        // A prepared transaction holds its locks with no session behind it.
        if (holders.text(row, 0) == "0") {
            named.emplace_back("a prepared transaction");
            continue;
        }
        // Role and application names are whatever the other session chose: shown quoted.
        std::string address;
        if (!holders.text(row, 3).empty()) {
            address = fmt::format(", address {}", holders.text(row, 3));
        }
        named.push_back(fmt::format("role {}, application {}{}, server process {}",
                                    door::quoted(holders.text(row, 1)),
                                    door::quoted(holders.text(row, 2)),
                                    address,
                                    holders.text(row, 0)));
    }
    return fmt::format("{}", fmt::join(named, "; "));
}

// The sessions holding a lock on a table of this database, as holders_text reads them: who may keep
// a statement of the opening waiting once the wait itself has ended.
constexpr std::string_view table_holders_sql = R"sql(
SELECT DISTINCT l.pid, coalesce(a.usename::text, ''), coalesce(a.application_name, ''),
       coalesce(host(a.client_addr), '')
FROM pg_catalog.pg_locks l
LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
WHERE l.locktype IN ('relation', 'tuple') AND l.granted AND l.pid <> pg_catalog.pg_backend_pid()
  AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d
                    WHERE d.datname = pg_catalog.current_database())
ORDER BY l.pid)sql";

// The sessions that keep any of the server processes $1 (an array) waiting for a lock, other than
// those processes themselves, as holders_text reads them: those at the head of each chain of waits,
// since a session that itself waits (another command queued for the same table, or holding a lock
// the first one took before it met the table) holds nothing up of its own accord. The direct
// blockers when the chains go round (a deadlock the server is about to end).
constexpr std::string_view blockers_sql = R"sql(
WITH RECURSIVE chain (pid, depth) AS (
    SELECT b.pid, 1
    FROM unnest($1::int[]) AS w(pid)
    CROSS JOIN LATERAL unnest(pg_catalog.pg_blocking_pids(w.pid)) AS b(pid)
    UNION
    SELECT b.pid, c.depth + 1
    FROM chain c CROSS JOIN LATERAL unnest(pg_catalog.pg_blocking_pids(c.pid)) AS b(pid)
    WHERE c.depth < 8
), heads AS (
    SELECT c.pid FROM chain c WHERE cardinality(pg_catalog.pg_blocking_pids(c.pid)) = 0
), named AS (
    SELECT h.pid FROM heads h
    UNION
    SELECT c.pid FROM chain c WHERE c.depth = 1 AND NOT EXISTS (SELECT 1 FROM heads)
)
SELECT n.pid, coalesce(a.usename::text, ''), coalesce(a.application_name, ''),
       coalesce(host(a.client_addr), '')
FROM named n
LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = n.pid
WHERE n.pid <> ALL ($1::int[])
ORDER BY n.pid)sql";

// The sessions that hold a table (or index) of this database in a mode that keeps writes waiting,
// or wait for one in such a mode, which a write would queue behind, as holders_text reads them.
// The sessions' own temporary tables and the system catalogue are no one else's concern.
constexpr std::string_view write_holders_sql = R"sql(
SELECT DISTINCT coalesce(l.pid, 0), coalesce(a.usename::text, ''),
       coalesce(a.application_name, ''), coalesce(host(a.client_addr), '')
FROM pg_catalog.pg_locks l
JOIN pg_catalog.pg_class c ON c.oid = l.relation
LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
WHERE l.locktype = 'relation'
  AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d
                    WHERE d.datname = pg_catalog.current_database())
  AND l.pid IS DISTINCT FROM pg_catalog.pg_backend_pid()
  AND l.mode IN ('ShareLock', 'ShareRowExclusiveLock', 'ExclusiveLock', 'AccessExclusiveLock')
  AND c.relpersistence <> 't'
  AND c.relnamespace <> 'pg_catalog'::pg_catalog.regnamespace
ORDER BY 1)sql";

// The SQLSTATE of a wait that lock_timeout ended (lock_not_available).
constexpr std::string_view lock_not_available = "55P03";

// How much later than the bound the server itself ends a wait (lock_timeout): the watch below
// names the holders and ends the wait first, the server's bound holds when the watch cannot.
constexpr std::chrono::milliseconds server_bound_margin{2000};
// How often the watch asks, once the bound has passed, whether the statement waits for a lock.
constexpr std::chrono::milliseconds watch_every{100};
// How long a command's first try of its read waits for a lock before it reads again where waits
// may last: long enough for a lock that is taken and given back at once, and short, since every
// read tries first on a connection of the pool's main part, which the other commands need: a
// crowd of reads that meet a held table keeps it busy for their number times this.
constexpr std::chrono::milliseconds first_try_wait{20};
// How long a command that asks for a connection after its bound has passed still waits for one:
// it may need no table another session holds.
constexpr std::chrono::milliseconds late_wait{100};
// How much longer than its bound a command's read waits for one of the connections such reads
// may take: the reads that hold them end at their bound, a moment before.
constexpr std::chrono::milliseconds connection_margin{5000};
// How long a command that must name who holds up the pool's connections waits for one to ask on.
constexpr std::chrono::milliseconds ask_within{1000};
// How long who holds up the connections of a pool's part for waits, once asked, stands for the
// commands that find that part still taken.
constexpr std::chrono::milliseconds holders_fresh{1000};

// The opening's bound on one connection while it lives: lock_timeout set to what is left of the
// bound (every lock wait of a statement ends there), and a watch from a thread of its own that,
// once the bound has passed, cancels a statement of the connection that waits for a lock another
// session holds, keeping who holds it. The watch covers what lock_timeout alone does not: one
// batch that meets several locks in turn, each let go just before its timeout. A statement that
// works rather than waits is never cancelled. When it ends, lock_timeout is reset; a connection on
// which the server does not confirm that is closed. Before the bound the watch tells the wait's
// `tell`, about once a second, who keeps the connection waiting. With Ends::never it only tells:
// for a wait that the caller bounds itself.
class BoundWaits {
public:
    enum class Ends {
        at_bound,
        never
    };

    BoundWaits(const BoundWaits&) = delete;
    BoundWaits& operator=(const BoundWaits&) = delete;

    static door::pg::Result<std::unique_ptr<BoundWaits>> start(const door::Pool& pool,
                                                               door::pg::Connection& connection,
                                                               const OpeningWait& wait,
                                                               Ends ends = Ends::at_bound) {
        const Clock::time_point give_up = *wait.started().give_up;
        if (ends == Ends::at_bound) {
            const auto left = std::max(
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()),
                std::chrono::milliseconds(0));
            TC_TRY(connection.exec_script(
                fmt::format("SET lock_timeout = {}", (left + server_bound_margin).count())));
        }
        std::unique_ptr<BoundWaits> bound(
            new BoundWaits(pool, connection, wait.limit, give_up, wait.tell, ends));
        if ((ends == Ends::at_bound && bound->canceller_) || bound->tell_) {
            try {
                bound->thread_ = std::thread([watch = bound.get()] { watch->watch(); });
            } catch (const std::system_error& error) {
                // The server's bound alone ends the wait then.
                std::fputs(fmt::format("library opening: no watch of its waits: {}\n", error.what())
                               .c_str(),
                           stderr);
            }
        }
        return bound;
    }

    ~BoundWaits() {
        {
            const std::lock_guard hold(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (ends_ == Ends::never || !connection_.is_open()) {
            return;
        }
        // A cancel of the watch that came as a statement ended may end the next one: try twice.
        for (int tries = 0; tries < 2; ++tries) {
            if (connection_.exec_script("RESET lock_timeout")) {
                return;
            }
        }
        // A connection that keeps the bound would end the waits of whoever leases it next.
        const door::pg::Connection closed = std::move(connection_);
    }

    // Who held the lock whose wait the watch ended at the bound; none when it ended none.
    [[nodiscard]] std::optional<std::string> ended_by() {
        const std::lock_guard hold(mutex_);
        return holders_;
    }

    // The failure of the step when `error` ended a wait at the bound: held_too_long_text with the
    // holders the watch saw, or, when the server's own bound ended it, with those holding a table
    // of the database now. None for any other error.
    [[nodiscard]] std::optional<std::string> ended(const door::pg::Error& error) {
        if (auto holders = ended_by()) {
            return held_too_long_text(*holders, limit_);
        }
        if (error.sqlstate != lock_not_available) {
            return std::nullopt;
        }
        auto holders = connection_.exec(table_holders_sql);
        if (!holders) {
            return fmt::format("waiting for the library's database: {}", holders.failure_text());
        }
        return held_too_long_text(holders_text(*holders), limit_);
    }

private:
    BoundWaits(const door::Pool& pool,
               door::pg::Connection& connection,
               std::chrono::milliseconds limit,
               Clock::time_point give_up,
               std::function<void(const std::string&)> tell,
               Ends ends)
        : pool_(pool)
        , connection_(connection)
        , pid_(connection.backend_pid())
        , canceller_(connection.canceller())
        , limit_(limit)
        , give_up_(give_up)
        , tell_(std::move(tell))
        , ends_(ends) {}

    // Who keeps the watched connection waiting for a lock now; none when nobody does, or when that
    // cannot be asked. Asked on another connection of the pool: the watched one is busy with its
    // statement.
    std::optional<std::string> blocking() const {
        if (auto lease = pool_.get_within(watch_every); lease && *lease) {
            if (auto rows = (**lease)->exec(blockers_sql, {fmt::format("{{{}}}", pid_)});
                rows && rows->row_count() > 0) {
                return holders_text(*rows);
            }
        }
        return std::nullopt;
    }

    void watch() {
        std::unique_lock hold(mutex_);
        for (;;) {
            const Clock::time_point next =
                tell_ ? std::min(give_up_, Clock::now() + tell_waits_every) : give_up_;
            if (changed_.wait_until(hold, next, [this] { return done_; })) {
                return;
            }
            if (Clock::now() >= give_up_) {
                break;
            }
            hold.unlock();
            if (std::optional<std::string> holders = blocking()) {
                tell_(*holders);
            }
            hold.lock();
        }
        if (ends_ == Ends::never || !canceller_) {
            return;
        }
        while (!done_) {
            hold.unlock();
            std::optional<std::string> holders = blocking();
            hold.lock();
            if (done_) {
                return;
            }
            if (holders) {
                holders_ = std::move(holders);
                (void)canceller_->cancel();
                return;
            }
            changed_.wait_for(hold, watch_every, [this] { return done_; });
        }
    }

    const door::Pool& pool_;
    door::pg::Connection& connection_;
    int pid_;
    std::optional<door::pg::Canceller> canceller_;
    std::chrono::milliseconds limit_;
    Clock::time_point give_up_;
    std::function<void(const std::string&)> tell_;
    Ends ends_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::optional<std::string> holders_;
    std::thread thread_;
};

// The failure of a step whose statement failed with `error`: the bound's sentence when the wait
// ended there, else the step's own.
std::string step_failure(BoundWaits& bound, const door::pg::Error& error, std::string step_text) {
    if (auto held = bound.ended(error)) {
        return std::move(*held);
    }
    return step_text;
}

} // namespace

OpeningWait OpeningWait::started() const {
    OpeningWait counted = *this;
    if (!counted.give_up) {
        counted.give_up = Clock::now() + limit;
    }
    return counted;
}

std::string held_too_long_text(const std::string& holders, std::chrono::milliseconds limit) {
    const double seconds = static_cast<double>(limit.count()) / 1000.0;
    if (holders.empty()) {
        return fmt::format(
            "waiting for the library's database: another connection held it for {:g} "
            "seconds and has let go since, so the library was not opened; open it "
            "again",
            seconds);
    }
    return fmt::format("waiting for the library's database: another connection holds it ({}) and "
                       "did not let go within {:g} seconds, so the library was not opened",
                       holders,
                       seconds);
}

std::string held_for_command_text(const std::string& holders, std::chrono::milliseconds limit) {
    const double seconds = static_cast<double>(limit.count()) / 1000.0;
    if (holders.empty()) {
        return fmt::format(
            "waiting for the library's database: another connection held it for {:g} "
            "seconds and has let go since; try again",
            seconds);
    }
    return fmt::format("waiting for the library's database: another connection holds it ({}) and "
                       "did not let go within {:g} seconds; try again once it has",
                       holders,
                       seconds);
}

namespace {

// Who keeps the server processes `backends` (connections the pool has leased out) waiting for a
// lock, as holders_text reads them: empty when nobody does (they work, or have just been given
// back), or when no connection to ask on became free within ask_within.
common::Result<std::string> blocking(const door::Pool& pool, const std::vector<int>& backends) {
    if (backends.empty()) {
        return std::string();
    }
    const auto ask = [&](door::Lease& lease) -> common::Result<std::string> {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows rows,
            lease->exec(blockers_sql, {fmt::format("{{{}}}", fmt::join(backends, ","))}));
        return holders_text(rows);
    };
    TC_ASSIGN_OR_RETURN(std::optional<door::Lease> lease, pool.get_within(ask_within));
    if (lease) {
        return ask(*lease);
    }
    // The main part all taken: one of the part for waits may be free.
    TC_ASSIGN_OR_RETURN(std::optional<door::Lease> other,
                        pool.get_for_waiting(std::chrono::milliseconds(0)));
    if (other) {
        return ask(*other);
    }
    return std::string();
}

// Who keeps the connections that get_for_waiting has leased out waiting for a lock (blocking),
// asked once for the crowd of commands that reach their bound together.
common::Result<std::string> blocking_the_waiting(const door::Pool& pool) {
    return pool.waiting_held_by([&] { return blocking(pool, pool.waiting_backends()); },
                                holders_fresh);
}

// A connection for a command's read, by `give_up`. When the connections such reads may take stay
// taken until then by reads that another session keeps waiting, the read would wait for that
// session too: it ends at its bound with held_for_command_text naming it, as those reads do.
// When they are taken by reads that work, it waits connection_margin longer for one.
common::Result<door::Lease>
lease_for_read(const door::Pool& pool, std::chrono::milliseconds limit, Clock::time_point give_up) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()),
                 std::chrono::milliseconds(0));
    TC_ASSIGN_OR_RETURN(std::optional<door::Lease> lease, pool.get_for_waiting(left));
    if (lease) {
        return std::move(*lease);
    }
    TC_ASSIGN_OR_RETURN(const std::string holders, blocking_the_waiting(pool));
    if (!holders.empty()) {
        return common::fail(held_for_command_text(holders, limit));
    }
    TC_ASSIGN_OR_RETURN(std::optional<door::Lease> later, pool.get_for_waiting(connection_margin));
    if (!later) {
        return common::fail(
            "no database connection became free within {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(limit + connection_margin).count());
    }
    return std::move(*later);
}

// The read tried on a connection of the part of the pool that waits for nothing, with its lock
// waits ended at once (as good as: after first_try_wait): none when it met a lock another session
// holds, and must be read again where waits may last.
std::optional<common::Result<void>>
read_at_once(const door::Pool& pool,
             Clock::time_point give_up,
             const std::function<common::Result<void>(door::pg::Connection&)>& read) {
    // The main part taken until the bound by others (reads that met no lock, each a moment): the
    // read is tried where waits may last, which names who holds it up when nothing comes free.
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()), late_wait);
    TC_ASSIGN_OR_RETURN(std::optional<door::Lease> leased, pool.get_within(left));
    if (!leased) {
        return std::nullopt;
    }
    door::Lease& lease = *leased;
    TC_TRY(lease->exec_script(fmt::format("SET lock_timeout = {}", first_try_wait.count())));
    common::Result<void> done = read(*lease);
    const bool met_a_lock = !done && lease->last_sqlstate() == lock_not_available;
    if (!lease->exec_script("RESET lock_timeout")) {
        // A connection that keeps the short bound would end the waits of whoever leases it next.
        const door::pg::Connection closed = std::move(*lease);
    }
    if (met_a_lock) {
        return std::nullopt;
    }
    return done;
}

} // namespace

CommandBound::CommandBound(std::chrono::milliseconds wait)
    : CommandBound(wait, Clock::now()) {}

CommandBound::CommandBound(std::chrono::milliseconds wait, Clock::time_point asked)
    : limit(wait)
    , give_up(asked + wait) {}

common::Result<void>
read_within(const door::Pool& pool,
            const CommandBound& within,
            const std::function<common::Result<void>(door::pg::Connection&)>& read) {
    // The bound counts from when the command was asked, the waits for a thread and a connection
    // included. A read that needs no table another session holds is done at once on a connection
    // of the pool's main part; one that does reads again on a connection of the part such waits
    // may take (Pool::get_for_waiting), so that however many wait, the other commands keep their
    // connections; and one that finds that part taken by reads held up by the same session ends
    // with them, naming the holder.
    const std::chrono::milliseconds limit = within.limit;
    const OpeningWait bounded{.limit = limit, .give_up = within.give_up};
    if (std::optional<common::Result<void>> done = read_at_once(pool, within.give_up, read)) {
        return std::move(*done);
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, lease_for_read(pool, limit, *bounded.give_up));
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> bound,
                        BoundWaits::start(pool, *lease, bounded));
    common::Result<void> done = read(*lease);
    if (done) {
        return done;
    }
    if (std::optional<std::string> holders = bound->ended_by()) {
        return common::fail(held_for_command_text(*holders, limit));
    }
    // The server's own bound ended the wait, the watch having found no holder in time: those
    // holding a table of the database now kept it waiting.
    if (lease->is_open() && lease->last_sqlstate() == lock_not_available) {
        auto holders = lease->exec(table_holders_sql);
        if (!holders) {
            return common::fail("waiting for the library's database: {}", holders.failure_text());
        }
        return common::fail(held_for_command_text(holders_text(*holders), limit));
    }
    return done;
}

struct WritesWithin::Shared {
    Shared(const door::Pool& leased_from, const CommandBound& bounded)
        : pool(leased_from)
        , bound(bounded)
        , thread(std::this_thread::get_id()) {}

    // The first holders named stay: a later wait ended by the same holders names nothing new.
    void note(std::string holders) {
        const std::lock_guard hold(mutex);
        if (!named) {
            named = std::move(holders);
        }
    }

    // Holders found as a wait of this command went on: named by the command, and kept by the pool
    // for the commands that reach their bound while no one can be asked who holds them up.
    void found(const std::string& holders) {
        pool.note_held_up_by(holders);
        note(holders);
    }

    // Who held the library's tables in a way that keeps writes waiting when this command's
    // connection was sent to wait (must_wait); empty when none did.
    std::string seen_holding() {
        const std::lock_guard hold(mutex);
        return seen;
    }

    door::Pool pool;
    CommandBound bound;
    std::thread::id thread; // the command's
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<std::string> named;
    std::string seen; // seen_holding
    // By server process: how many waits lock_timeout had ended on the connection when leased.
    std::map<int, std::uint64_t> ended_before;
};

namespace {

// The rules of WritesWithin for the leases of its command's thread.
door::LeaseRules write_rules(const std::shared_ptr<WritesWithin::Shared>& shared) {
    return door::LeaseRules{
        .give_up = shared->bound.give_up,
        .least_wait = late_wait,
        .must_wait = [shared](door::pg::Connection& connection) -> common::Result<bool> {
            TC_ASSIGN_OR_RETURN(const door::pg::Rows holders, connection.exec(write_holders_sql));
            if (holders.row_count() == 0) {
                return false;
            }
            const std::lock_guard hold(shared->mutex);
            shared->seen = holders_text(holders);
            return true;
        },
        .leased = [shared](door::pg::Connection& connection) -> common::Result<void> {
            {
                const std::lock_guard hold(shared->mutex);
                shared->ended_before[connection.backend_pid()] = connection.lock_waits_ended();
            }
            // The watch ends a wait at the bound and names who held it; the server's own bound,
            // a little later, holds when the watch cannot.
            const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           shared->bound.give_up - Clock::now()),
                                       std::chrono::milliseconds(0));
            TC_TRY(connection.exec_script(
                fmt::format("SET lock_timeout = {}", (left + server_bound_margin).count())));
            return common::ok();
        },
        .returned =
            [shared](door::pg::Connection& connection) {
                std::uint64_t before = 0;
                {
                    const std::lock_guard hold(shared->mutex);
                    before = shared->ended_before[connection.backend_pid()];
                    shared->ended_before.erase(connection.backend_pid());
                }
                // The server's bound ended a wait the watch did not: those holding a table of the
                // library in a way that keeps writes waiting held it, or else the writers' lock.
                if (connection.lock_waits_ended() > before) {
                    auto holders = connection.exec(write_holders_sql);
                    std::string named = holders ? holders_text(*holders) : std::string();
                    if (named.empty()) {
                        named = lock_holders(connection, writers_lock).value_or(std::string());
                    }
                    shared->found(named);
                }
                // A cancel of the watch that came as a statement ended may end the next one.
                for (int tries = 0; tries < 2; ++tries) {
                    if (connection.exec_script("RESET lock_timeout")) {
                        return;
                    }
                }
                // A connection that keeps the bound would end the waits of whoever leases it next.
                const door::pg::Connection closed = std::move(connection);
            },
        .none_free = [shared](bool waiting) -> common::Failure {
            const door::Pool& pool = shared->pool;
            auto holders =
                waiting ? blocking_the_waiting(pool) : blocking(pool, pool.leased_backends());
            if (holders && !holders->empty()) {
                shared->found(*holders);
                return common::Failure(held_for_command_text(*holders, shared->bound.limit));
            }
            // No one could be asked now (the pool's connections all taken by the crowd of commands
            // that reach their bound together, or those that waited given back a moment ago): the
            // holders this command saw when it was sent to wait, else those another command of the
            // pool found holding up its wait since this one was asked, kept it waiting.
            std::string named = shared->seen_holding();
            if (named.empty()) {
                named = pool.held_up_since(shared->bound.give_up - shared->bound.limit);
            }
            if (!named.empty()) {
                shared->note(named);
                return common::Failure(held_for_command_text(named, shared->bound.limit));
            }
            return common::Failure(fmt::format(
                "no database connection became free within {} seconds",
                std::chrono::duration_cast<std::chrono::seconds>(shared->bound.limit).count()));
        },
    };
}

// Once the bound has passed, ends every wait of the command's connections for a lock another
// session holds, naming who held it, until the command ends.
void watch_writes(WritesWithin::Shared& shared) {
    std::unique_lock hold(shared.mutex);
    if (shared.changed.wait_until(hold, shared.bound.give_up, [&] { return shared.done; })) {
        return;
    }
    while (!shared.done) {
        hold.unlock();
        const std::vector<int> backends = shared.pool.backends_on(shared.thread);
        if (!backends.empty()) {
            if (auto lease = shared.pool.get_within(watch_every); lease && *lease) {
                for (const int backend : backends) {
                    auto rows = (**lease)->exec(blockers_sql, {fmt::format("{{{}}}", backend)});
                    if (rows && rows->row_count() > 0) {
                        shared.found(holders_text(*rows));
                        shared.pool.cancel_statement_of(backend, shared.thread);
                    }
                }
            }
        }
        hold.lock();
        shared.changed.wait_for(hold, watch_every, [&] { return shared.done; });
    }
}

} // namespace

std::unique_ptr<WritesWithin> WritesWithin::start(const door::Pool& pool,
                                                  const CommandBound& bound) {
    return std::unique_ptr<WritesWithin>(
        new WritesWithin(pool, std::make_shared<Shared>(pool, bound)));
}

WritesWithin::WritesWithin(const door::Pool& pool, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {
    rules_.emplace(pool, write_rules(shared_));
    try {
        watch_ = std::thread([shared = shared_] { watch_writes(*shared); });
    } catch (const std::system_error& error) {
        // The server's bound alone ends the waits then.
        std::fputs(
            fmt::format("library writes: no watch of their waits: {}\n", error.what()).c_str(),
            stderr);
    }
}

WritesWithin::~WritesWithin() {
    (void)finish();
}

std::optional<std::string> WritesWithin::finish() {
    {
        const std::lock_guard hold(shared_->mutex);
        shared_->done = true;
    }
    shared_->changed.notify_all();
    if (watch_.joinable()) {
        watch_.join();
    }
    rules_.reset();
    const std::lock_guard hold(shared_->mutex);
    if (!shared_->named) {
        return std::nullopt;
    }
    return held_for_command_text(*shared_->named, shared_->bound.limit);
}

const std::string newer_version_text =
    fmt::format("This library was last saved by a newer version of Trezzolane Collection, so this "
                "copy will not open it. "
                "Nothing in it was changed. Open it with the newest version from {}.",
                download_page);

std::string written_by(const std::optional<std::string>& build_stamp) {
    if (build_stamp && !build_stamp->empty()) {
        return fmt::format("{} ({})", common::program_version, *build_stamp);
    }
    return std::string(common::program_version);
}

common::Result<void> check_level(const door::Pool& pool, const OpeningWait& wait) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> bound,
                        BoundWaits::start(pool, *lease, wait));
    auto reading = [&](const door::pg::Error& error) {
        return common::fail(step_failure(
            *bound, error, fmt::format("reading the library's level: {}", error.text())));
    };
    auto exists = lease->exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL");
    if (!exists) {
        return reading(exists.error());
    }
    if (exists->row_count() != 1 || exists->text(0, 0) != "t") {
        return common::ok();
    }
    auto highest = lease->exec("SELECT max(level) FROM collection_library_level");
    if (!highest) {
        return reading(highest.error());
    }
    if (highest->row_count() == 1 && !highest->is_null(0, 0)) {
        auto level = highest->int64(0, 0);
        if (!level) {
            return reading(level.error());
        }
        if (*level > library_level) {
            return common::fail(newer_version_text);
        }
    }
    return common::ok();
}

// A step of the upkeep that holds works_upkeep_lock and gives it way to an opening.
struct AdvisoryHold::GiveWay {
    std::string database;
    // Ends the step's running statement; none when the connection could give none.
    std::optional<door::pg::Canceller> canceller;
    std::atomic<bool> asked{false};
};

namespace {

// The upkeep's holds of works_upkeep_lock in this process, and the openings that wait for the lock,
// by database.
struct UpkeepHolds {
    std::mutex mutex;
    std::vector<std::shared_ptr<AdvisoryHold::GiveWay>> holds; // guarded by mutex
    std::map<std::string, int, std::less<>> openings;          // guarded by mutex

    static UpkeepHolds& of_process() {
        static UpkeepHolds holds;
        return holds;
    }

    bool opening_waits(std::string_view database) {
        const std::lock_guard hold(mutex);
        const auto found = openings.find(database);
        return found != openings.end() && found->second > 0;
    }

    // Marks the holds of the database asked and cancels their statements; under the mutex, so no
    // hold goes (and no canceller with it) meanwhile.
    void ask(std::string_view database) {
        const std::lock_guard hold(mutex);
        for (const std::shared_ptr<AdvisoryHold::GiveWay>& held : holds) {
            if (held->database != database) {
                continue;
            }
            held->asked.store(true);
            if (held->canceller) {
                (void)held->canceller->cancel();
            }
        }
    }
};

} // namespace

UpkeepGivesWay::UpkeepGivesWay(std::string database)
    : database_(std::move(database)) {
    UpkeepHolds& holds = UpkeepHolds::of_process();
    {
        const std::lock_guard hold(holds.mutex);
        ++holds.openings[database_];
    }
    ask_again();
}

UpkeepGivesWay::~UpkeepGivesWay() {
    UpkeepHolds& holds = UpkeepHolds::of_process();
    const std::lock_guard hold(holds.mutex);
    if (const auto found = holds.openings.find(database_);
        found != holds.openings.end() && --found->second <= 0) {
        holds.openings.erase(found);
    }
}

void UpkeepGivesWay::ask_again() const {
    UpkeepHolds::of_process().ask(database_);
}

door::pg::Result<std::optional<AdvisoryHold>>
AdvisoryHold::take_giving_way(door::pg::Connection& connection,
                              std::string_view database,
                              const std::function<bool()>& go_on) {
    UpkeepHolds& holds = UpkeepHolds::of_process();
    for (;;) {
        // An opening that waits for the lock gets it first.
        while (holds.opening_waits(database)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!go_on()) {
                return std::optional<AdvisoryHold>();
            }
        }
        TC_ASSIGN_OR_RETURN(std::optional<AdvisoryHold> held,
                            take(connection, go_on, works_upkeep_lock));
        if (!held) {
            return held;
        }
        auto give_way = std::make_shared<GiveWay>();
        give_way->database = std::string(database);
        give_way->canceller = connection.canceller();
        {
            const std::lock_guard hold(holds.mutex);
            holds.holds.push_back(give_way);
        }
        held->give_way_ = std::move(give_way);
        // An opening that came between the look above and the lock: given back at once.
        if (!holds.opening_waits(database)) {
            return held;
        }
    }
}

bool AdvisoryHold::asked_to_give_way() const {
    return give_way_ && give_way_->asked.load();
}

door::pg::Result<std::optional<AdvisoryHold>> AdvisoryHold::take(door::pg::Connection& connection,
                                                                 const std::function<bool()>& go_on,
                                                                 std::int64_t key) {
    for (;;) {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows taken,
            connection.exec("SELECT pg_try_advisory_lock($1::bigint)", {std::to_string(key)}));
        if (taken.row_count() == 1 && taken.text(0, 0) == "t") {
            return std::optional<AdvisoryHold>(AdvisoryHold(connection, key));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!go_on()) {
            return std::optional<AdvisoryHold>();
        }
    }
}

door::pg::Result<std::optional<AdvisoryHold>> AdvisoryHold::wait_in_queue(
    door::pg::Connection& connection, std::int64_t key, std::chrono::milliseconds limit) {
    TC_TRY(connection.exec_script(
        fmt::format("SET lock_timeout = {}", std::max<std::int64_t>(1, limit.count()))));
    auto taken = connection.exec("SELECT pg_advisory_lock($1::bigint)", {std::to_string(key)});
    auto reset = connection.exec_script("RESET lock_timeout");
    if (!taken) {
        if (taken.error().sqlstate == "55P03") {
            TC_TRY(reset);
            return std::optional<AdvisoryHold>();
        }
        return tl::unexpected(taken.error());
    }
    AdvisoryHold held(connection, key);
    TC_TRY(reset);
    return std::optional<AdvisoryHold>(std::move(held));
}

AdvisoryHold::AdvisoryHold(AdvisoryHold&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr))
    , key_(other.key_)
    , give_way_(std::move(other.give_way_)) {}

AdvisoryHold::~AdvisoryHold() {
    if (give_way_) {
        // No opening cancels the connection's statements from here on.
        UpkeepHolds& holds = UpkeepHolds::of_process();
        const std::lock_guard hold(holds.mutex);
        std::erase(holds.holds, give_way_);
    }
    if (connection_ != nullptr) {
        release_session_lock(*connection_, key_);
    }
}

door::pg::Result<std::string> lock_holders(door::pg::Connection& connection, std::int64_t key) {
    // A bigint key shows in pg_locks as its high half (classid) and low half (objid).
    const auto bits = static_cast<std::uint64_t>(key);
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows holders,
        connection.exec(R"sql(
SELECT l.pid, coalesce(a.usename::text, ''), coalesce(a.application_name, ''),
       coalesce(host(a.client_addr), '')
FROM pg_catalog.pg_locks l
LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_catalog.pg_backend_pid()
  AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d
                    WHERE d.datname = pg_catalog.current_database())
  AND l.classid = $1::oid AND l.objid = $2::oid AND l.objsubid = 1
ORDER BY l.pid)sql",
                        {std::to_string(bits >> 32U), std::to_string(bits & 0xFFFFFFFFU)}));
    return holders_text(holders);
}

common::Result<std::vector<AdvisoryHold>> hold_for_opening(door::pg::Connection& connection,
                                                           std::string_view database,
                                                           const OpeningWait& wait) {
    const Clock::time_point give_up = *wait.started().give_up;
    // The library's own upkeep never keeps its opening waiting: it gives the lock back.
    const UpkeepGivesWay upkeep_gives_way{std::string(database)};
    std::vector<AdvisoryHold> holds;
    for (const std::int64_t key : {works_upkeep_lock, layout_lock, writers_lock}) {
        // Between its tries the connection is free to ask who holds the lock.
        Clock::time_point tell_at = Clock::now() + tell_waits_every;
        const auto go_on = [&] {
            if (key == works_upkeep_lock) {
                upkeep_gives_way.ask_again();
            }
            if (wait.tell && Clock::now() >= tell_at) {
                tell_at = Clock::now() + tell_waits_every;
                if (auto holders = lock_holders(connection, key); holders && !holders->empty()) {
                    wait.tell(*holders);
                }
            }
            return Clock::now() < give_up;
        };
        auto held = [&]() -> door::pg::Result<std::optional<AdvisoryHold>> {
            if (key != writers_lock) {
                return AdvisoryHold::take(connection, go_on, key);
            }
            // The catch-up gives the writers' lock back between batches and takes it again at
            // once: the opening waits in the lock's queue so that it gets its turn.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
            return AdvisoryHold::wait_in_queue(
                connection, key, std::max(left, std::chrono::milliseconds(1)));
        }();
        if (held && !*held) {
            const auto holders = lock_holders(connection, key);
            if (!holders) {
                return common::fail(
                    fmt::format("waiting for the library's database: {}", holders.error().text()));
            }
            return common::fail(held_too_long_text(*holders, wait.limit));
        }
        if (!held) {
            return common::fail(
                fmt::format("waiting for the library's database: {}", held.error().text()));
        }
        holds.push_back(std::move(**held));
    }
    return holds;
}

common::Result<void> close_to_others(door::pg::Connection& connection) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows access, connection.exec(R"sql(
SELECT pg_catalog.has_database_privilege('public', d.oid, 'CONNECT'),
       pg_catalog.pg_has_role(d.datdba, 'USAGE'),
       pg_catalog.pg_get_userbyid(d.datdba), d.datname
FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database())sql"));
    if (access.row_count() != 1 || access.text(0, 0) != "t") {
        return common::ok();
    }
    const std::string database(access.text(0, 3));
    if (access.text(0, 1) != "t") {
        return common::fail(
            fmt::format("every role of the database server may connect to the library's "
                        "database {}, and only its owner {} can change that (REVOKE CONNECT ON "
                        "DATABASE {} FROM PUBLIC)",
                        door::quoted(database),
                        door::quoted(access.text(0, 2)),
                        database));
    }
    // REVOKE takes no parameter for the name.
    TC_ASSIGN_OR_RETURN(const std::string quoted, connection.quote_identifier(database));
    TC_TRY(
        connection.exec_script(fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC", quoted)));
    return common::ok();
}

door::pg::Result<std::vector<std::string>>
drop_works_index_leftovers(door::pg::Connection& connection) {
    // Each name quoted by the server itself, with whether this login may reach its schema (the
    // TOAST schema is the administrator's alone; an invalid index there may be dropped by the
    // table's owner, but only through its name).
    TC_ASSIGN_OR_RETURN(const door::pg::Rows leftovers, connection.exec(R"sql(
SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname),
       has_schema_privilege(n.oid, 'USAGE')::text
FROM pg_index i
JOIN pg_class c ON c.oid = i.indexrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE i.indrelid IN (SELECT w.oid FROM pg_class w WHERE w.oid = to_regclass('art_works')
                     UNION ALL
                     SELECT w.reltoastrelid FROM pg_class w WHERE w.oid = to_regclass('art_works'))
  AND NOT i.indisvalid
  AND (c.relname LIKE '%\_ccnew%' OR c.relname LIKE '%\_ccold%')
ORDER BY 1)sql"));
    std::vector<std::string> kept;
    for (int row = 0; row < leftovers.row_count(); ++row) {
        std::string name(leftovers.text(row, 0));
        if (leftovers.text(row, 1) != "true") {
            kept.push_back(std::move(name));
            continue;
        }
        // DROP INDEX takes no parameter for the name.
        TC_TRY(connection.exec_script("DROP INDEX CONCURRENTLY IF EXISTS " + name));
    }
    return kept;
}

door::pg::Result<void> run_script(door::pg::Connection& connection, std::string_view text) {
    // The script's own batch stays as it is: the facts and catalogue scripts recognise a text they
    // have run before by the batch the server was sent.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    TC_TRY(connection.exec_script(
        fmt::format("SELECT pg_advisory_xact_lock({}); SELECT pg_advisory_xact_lock({})",
                    layout_lock,
                    writers_lock)));
    TC_TRY(connection.exec_script(text));
    return transaction.commit();
}

common::Result<void> apply_layout(const door::Pool& pool, const OpeningWait& wait) {
    const OpeningWait bounded = wait.started();
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    std::vector<AdvisoryHold> held;
    {
        // The writers' lock is waited for in its queue, in one statement bounded by itself: the
        // watch only tells who holds it meanwhile.
        TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> told,
                            BoundWaits::start(pool, *lease, bounded, BoundWaits::Ends::never));
        TC_ASSIGN_OR_RETURN(held, hold_for_opening(*lease, pool.database(), bounded));
    }
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> bound,
                        BoundWaits::start(pool, *lease, bounded));
    {
        // Within the session's turn each script goes as it stands, an implicit transaction of its
        // own.
        for (const schema::SchemaScript& script : schema::schema_scripts()) {
            auto applied = lease->exec_script(script.text);
            if (!applied) {
                return common::fail(step_failure(
                    *bound,
                    applied.error(),
                    fmt::format("applying {}.sql: {}", script.name, applied.error().text())));
            }
        }
    }
    // The writers' lock goes back before the leftovers' concurrent drop, which waits for every
    // writer that may be queued behind it.
    held.pop_back();
    // Whatever an interrupted rebuild left is kept up to date by every write of the works until it
    // goes; the library opens all the same when it cannot go now.
    if (auto dropped = drop_works_index_leftovers(*lease); !dropped) {
        const std::string text = step_failure(
            *bound,
            dropped.error(),
            fmt::format("dropping what an interrupted rebuild left of the works' indexes: {}",
                        dropped.failure_text()));
        std::fputs(fmt::format("works index rebuild: {}\n", text).c_str(), stderr);
        (void)errlog::record("index rebuild", text);
    }
    return common::ok();
}

common::Result<void>
record_level(const door::Pool& pool, std::string_view written_by, const OpeningWait& wait) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> bound,
                        BoundWaits::start(pool, *lease, wait));
    auto upserted = lease->exec(
        R"sql(INSERT INTO collection_library_level AS l (level, written_by) VALUES ($1::int4, $2)
ON CONFLICT (level) DO UPDATE SET written_by = EXCLUDED.written_by, written_at = now()
WHERE l.written_by <> EXCLUDED.written_by)sql",
        {library_level, written_by});
    if (!upserted) {
        return common::fail(step_failure(
            *bound,
            upserted.error(),
            fmt::format("recording the library's level: {}", upserted.error().text())));
    }
    return common::ok();
}

common::Result<void>
upgrade(const door::Pool& pool, std::string_view written_by, const OpeningWait& wait) {
    const OpeningWait bounded = wait.started();
    TC_TRY(check_level(pool, bounded));
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        auto closed = [&]() -> common::Result<void> {
            TC_ASSIGN_OR_RETURN(const std::unique_ptr<BoundWaits> bound,
                                BoundWaits::start(pool, *lease, bounded));
            return close_to_others(*lease);
        }();
        if (!closed) {
            std::fputs(fmt::format("library access: {}\n", closed.failure_text()).c_str(), stderr);
            (void)errlog::record("library access", closed.failure_text());
        }
    }
    TC_TRY(apply_layout(pool, bounded));
    return record_level(pool, written_by, bounded);
}

} // namespace library::layout
