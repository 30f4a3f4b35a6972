/*
 * Passes events to one callback under the mutex that closing also takes, so the callback must not
 * call back into the same sink.
 */
#include "commands/events.hpp"

#include <utility>

namespace commands {

EventSink::EventSink(Deliver deliver)
    : deliver_(std::move(deliver)) {}

void EventSink::emit(std::string_view name, const nlohmann::json& payload) const {
    const std::lock_guard hold(mutex_);
    if (!closed_ && deliver_) {
        deliver_(name, payload);
    }
}

void EventSink::close() {
    const std::lock_guard hold(mutex_);
    closed_ = true;
}

} // namespace commands
