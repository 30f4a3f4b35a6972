#pragma once

// Events from the program to the page ("view-zoom", "contact-support", "runner-progress"). The
// window layer delivers them into its web view; code that runs on its own threads (progress relays)
// keeps the sink alive and must never reach a window that is gone, so the shell closes the sink
// before it goes.

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace commands {

class EventSink {
public:
    // Hands one event to the page; must not block. Called under the sink's lock.
    using Deliver = std::function<void(std::string_view name, const nlohmann::json& payload)>;

    explicit EventSink(Deliver deliver);
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // Delivers the event, or drops it once the sink is closed. Safe from any thread.
    void emit(std::string_view name, const nlohmann::json& payload) const;

    // Every later emit is dropped; an emit under way finishes before this returns.
    void close();

private:
    mutable std::mutex mutex_;
    Deliver deliver_;
    bool closed_ = false;
};

} // namespace commands
