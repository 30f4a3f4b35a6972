/*
 * Keeps track of the database connections that sweeps are using, so that another thread can end
 * the sweeps. A sweep passes its connection to hold(), which files a canceller under a new number
 * and returns a Hold; destroying the Hold removes the entry. stop() sets a flag that makes later
 * holds fail and cancels whatever is filed, with one mutex guarding flag, counter and map. The
 * for_a_later_sweep functions then sort a step's failure into "leave it for next time" or a real
 * error.
 */
#include "backup/sweeping.hpp"

#include <fmt/format.h>

#include <utility>

namespace backup {

void Swept::add(Swept other) {
    dropped.insert(dropped.end(),
                   std::make_move_iterator(other.dropped.begin()),
                   std::make_move_iterator(other.dropped.end()));
    again = again || other.again;
}

// The source is left with a null sweeping_, so only the new Hold erases the entry.
Sweeping::Hold::Hold(Hold&& other) noexcept
    : sweeping_(std::exchange(other.sweeping_, nullptr))
    , key_(other.key_) {}

Sweeping::Hold::~Hold() {
    if (sweeping_ != nullptr) {
        // This goes through the Sweeping, which must therefore outlive its Holds.
        const std::lock_guard hold(sweeping_->mutex_);
        sweeping_->running_.erase(key_);
    }
}

common::Result<Sweeping::Hold> Sweeping::hold(door::pg::Connection& connection) {
    TC_TRY(going_on());
    // The false makes the setting last for the session, not just one transaction; the value sent
    // is "2000ms".
    TC_TRY(connection.exec("SELECT pg_catalog.set_config('lock_timeout', $1, false)",
                           {fmt::format("{}ms", sweep_lock_wait.count())}));
    std::optional<door::pg::Canceller> canceller = connection.canceller();
    if (!canceller) {
        return common::fail("the sweep's connection closed");
    }
    const std::lock_guard hold(mutex_);
    // Stopped meanwhile: stop() may have run before this connection was known.
    if (stopped_) {
        return common::fail(std::string(sweep_stopped_text));
    }
    const std::uint64_t key = next_++;
    // Shared ownership lets stop() go on using a canceller whose Hold erases the entry meanwhile.
    running_.emplace(key, std::make_shared<const door::pg::Canceller>(std::move(*canceller)));
    return Hold(this, key);
}

void Sweeping::stop() {
    std::vector<std::shared_ptr<const door::pg::Canceller>> cancellers;
    {
        const std::lock_guard hold(mutex_);
        // Set under the same lock as the copying, so a concurrent hold() is either in the copy or
        // sees the flag.
        stopped_ = true;
        for (const auto& [key, canceller] : running_) {
            cancellers.push_back(canceller);
        }
    }
    // Outside the lock: a request is a round trip to the server.
    for (const auto& canceller : cancellers) {
        static_cast<void>(canceller->cancel());
    }
}

bool Sweeping::stopped() const {
    const std::lock_guard hold(mutex_);
    return stopped_;
}

common::Result<void> Sweeping::going_on() const {
    if (stopped()) {
        return common::fail(std::string(sweep_stopped_text));
    }
    return common::ok();
}

bool for_a_later_sweep(std::string_view failure) {
    for (const std::string_view said : {std::string_view("due to lock timeout"),
                                        std::string_view("due to user request"),
                                        std::string_view("tuple concurrently updated"),
                                        std::string_view("tuple concurrently deleted"),
                                        std::string_view("deadlock detected"),
                                        std::string_view("is being accessed by other users")}) {
        if (failure.find(said) != std::string_view::npos) {
            return true;
        }
    }
    return failure == sweep_stopped_text;
}

// The codes do not depend on the language of the server's messages; the text still catches "tuple
// concurrently updated", whose code is not listed.
bool for_a_later_sweep(const door::pg::Connection& connection, std::string_view failure) {
    // lock_not_available, query_canceled, serialization_failure, deadlock_detected,
    // object_in_use.
    for (const std::string_view state : {"55P03", "57014", "40001", "40P01", "55006"}) {
        if (connection.last_sqlstate() == state) {
            return true;
        }
    }
    return for_a_later_sweep(failure);
}

} // namespace backup
