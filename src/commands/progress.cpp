#include "commands/progress.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace commands {

namespace detail {

struct ProgressChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<nlohmann::json> queue;
    std::size_t senders = 0;
    // Joined by whoever drops the last sender, once the relay has pushed what was sent.
    std::thread relay;
};

} // namespace detail

namespace {

void relay(const std::shared_ptr<detail::ProgressChannel>& channel,
           const std::shared_ptr<const EventSink>& events) {
    for (;;) {
        nlohmann::json next;
        {
            std::unique_lock hold(channel->mutex);
            channel->changed.wait(hold,
                                  [&] { return !channel->queue.empty() || channel->senders == 0; });
            if (channel->queue.empty()) {
                return;
            }
            next = std::move(channel->queue.front());
            channel->queue.pop_front();
        }
        // Emitted outside the channel's lock, so a sender never waits for the page.
        if (events) {
            events->emit(progress_event, next);
        }
    }
}

} // namespace

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressChannel> channel)
    : channel_(std::move(channel)) {
    const std::lock_guard hold(channel_->mutex);
    ++channel_->senders;
}

ProgressSender::ProgressSender(const ProgressSender& other)
    : ProgressSender(other.channel_) {}

ProgressSender::ProgressSender(ProgressSender&& other) noexcept
    : channel_(std::move(other.channel_)) {}

ProgressSender::~ProgressSender() {
    if (!channel_) {
        return;
    }
    bool last = false;
    {
        const std::lock_guard hold(channel_->mutex);
        last = --channel_->senders == 0;
    }
    if (!last) {
        return;
    }
    channel_->changed.notify_all();
    if (!channel_->relay.joinable()) {
        return;
    }
    if (channel_->relay.get_id() == std::this_thread::get_id()) {
        // Dropped by the relay itself (from the event sink): it ends as soon as it returns there.
        channel_->relay.detach();
        return;
    }
    channel_->relay.join();
}

void ProgressSender::send(nlohmann::json payload) const {
    if (!channel_) {
        return;
    }
    {
        const std::lock_guard hold(channel_->mutex);
        channel_->queue.push_back(std::move(payload));
    }
    channel_->changed.notify_all();
}

ProgressSender forward_progress(std::shared_ptr<const EventSink> events) {
    auto channel = std::make_shared<detail::ProgressChannel>();
    ProgressSender sender(channel);
    channel->relay = std::thread([channel, events = std::move(events)] { relay(channel, events); });
    return sender;
}

} // namespace commands
