#pragma once

// The progress relay: a run reports its progress on a channel, and a relay of its own pushes each
// record to the page as the event "runner-progress", in the order sent.

#include "lib/events.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lib {

inline constexpr std::string_view progress_event = "runner-progress";

// One progress record of a run: the counters of its run row right after the update that caused it.
struct Progress {
    std::string run_id;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t total = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

// {"done", "failed", "run_id", "total"}: the event's payload.
[[nodiscard]] nlohmann::json to_json(const Progress& progress);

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

    // Queues the record for the page; never waits, never fails (the channel has no bound).
    void send(Progress progress) const;

private:
    friend ProgressSender forward_progress(std::shared_ptr<const EventSink> events);
    explicit ProgressSender(std::shared_ptr<detail::ProgressChannel> channel);

    std::shared_ptr<detail::ProgressChannel> channel_;
};

// Makes a channel and starts its relay on a thread of its own; gives the sending side at once. Each
// record is emitted to `events` as "runner-progress" with its JSON as payload; without a sink, or
// once it is closed, records are dropped.
[[nodiscard]] ProgressSender forward_progress(std::shared_ptr<const EventSink> events);

} // namespace lib
