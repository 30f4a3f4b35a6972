#pragma once

// The sweeps of what a program's end left (leftovers.hpp) run beside the program's own work and
// beside other copies of the program: a statement of a sweep waits for a lock only briefly and
// leaves what another session holds or changes for the next sweep, and the program's stop ends a
// sweep at once.

#include "common/result.hpp"
#include "door/pg.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// Why a sweep's step failed when the program's stop ended the sweep.
inline constexpr std::string_view sweep_stopped_text = "the program is ending";

// How long a statement of a sweep waits for a lock (a role's row, a database another session holds)
// before the sweep leaves that thing for the next one.
inline constexpr std::chrono::milliseconds sweep_lock_wait{2000};

// What a sweep came to: the databases it dropped, and whether it left something that a later sweep
// may take (a thing another session held or changed meanwhile, a restore's or a check's that a
// session of the program's login still marks, a server that did not answer).
struct Swept {
    std::vector<std::string> dropped;
    bool again = false;

    void add(Swept other);
};

// The sweeps of one sweeper: each of their connections is known here while it is used, so that
// stop() cancels the statement it runs from another thread, and no sweep connects after it.
class Sweeping {
public:
    Sweeping() = default;
    Sweeping(const Sweeping&) = delete;
    Sweeping& operator=(const Sweeping&) = delete;

    // A connection's place among the sweep's, for as long as it lives.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class Sweeping;

        Hold(Sweeping* sweeping, std::uint64_t key)
            : sweeping_(sweeping)
            , key_(key) {}

        Sweeping* sweeping_;
        std::uint64_t key_;
    };

    // Sets the connection to wait for a lock at most sweep_lock_wait and keeps it for stop(); fails
    // with sweep_stopped_text once stopped, or with the server's text.
    common::Result<Hold> hold(door::pg::Connection& connection);

    // Fails with sweep_stopped_text once stopped: a sweep asks between its steps.
    [[nodiscard]] common::Result<void> going_on() const;

    // Ends the sweeps at once: the statements they run now are cancelled, and every later hold
    // fails.
    void stop();

    [[nodiscard]] bool stopped() const;

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<const door::pg::Canceller>> running_;
};

// Whether a sweep's failed step met another session's hold or change (a lock it waited for too
// long, "tuple concurrently updated" or "deleted", a database still in use) or the program's stop,
// so that the thing is left for the next sweep and no error is recorded: told by the failure's
// text, or by the server's error code on the connection that ran the step.
[[nodiscard]] bool for_a_later_sweep(std::string_view failure);
[[nodiscard]] bool for_a_later_sweep(const door::pg::Connection& connection,
                                     std::string_view failure);

} // namespace backup
