#pragma once

// The progress relay: a run reports its progress on a channel, and a relay of its own pushes each
// record to the page as the event "runner-progress", in the order sent. The records are the
// runners' own (runner_host::records::Progress); the relay carries them as their JSON payloads.

#include "commands/events.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace commands {

inline constexpr std::string_view progress_event = "runner-progress";

namespace detail {
struct ProgressChannel;
}

// The sending side of one relay's channel. Copies send on the same channel; the relay ends once
// every copy is gone and it has pushed what was sent, and dropping the last copy waits for that
// (the sink only hands records on, so the wait is short).
class ProgressSender {
public:
    ProgressSender(const ProgressSender& other);
    ProgressSender(ProgressSender&& other) noexcept;
    ProgressSender& operator=(const ProgressSender&) = delete;
    ProgressSender& operator=(ProgressSender&&) = delete;
    ~ProgressSender();

    // Queues a record's payload for the page; never waits, never fails (the channel has no bound).
    void send(nlohmann::json payload) const;

private:
    friend ProgressSender forward_progress(std::shared_ptr<const EventSink> events);
    explicit ProgressSender(std::shared_ptr<detail::ProgressChannel> channel);

    std::shared_ptr<detail::ProgressChannel> channel_;
};

// Makes a channel and starts its relay on a thread of its own; gives the sending side at once. Each
// payload is emitted to `events` as "runner-progress"; without a sink, or
// once it is closed, records are dropped.
[[nodiscard]] ProgressSender forward_progress(std::shared_ptr<const EventSink> events);

} // namespace commands
