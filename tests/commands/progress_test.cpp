// The progress relay: what a run sends reaches the page's events in order, and nothing reaches a
// page that is gone.

#include "commands/events.hpp"
#include "commands/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects what would go to the page.
struct Page {
    // Guards seen, which the sink's callback may fill from a relay's thread while the test reads
    // it.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen; // name, payload text

    // The callback holds a bare pointer to this Page, so the Page has to outlive every relay that
    // may still call it. The tests declare it first, so it is destroyed last.
    std::shared_ptr<commands::EventSink> sink() {
        return std::make_shared<commands::EventSink>(
            [this](std::string_view name, const json& payload) {
                const std::lock_guard hold(mutex);
                seen.emplace_back(std::string(name), payload.dump());
            });
    }

    std::size_t count() {
        const std::lock_guard hold(mutex);
        return seen.size();
    }

    // Polls up to 400 times with 5 ms between, about two seconds, then returns whatever has
    // arrived. A missing record therefore shows up as a failed comparison instead of a hang. The
    // lock is released before each sleep so that the callback can get in.
    std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
        for (int i = 0; i < 400; ++i) {
            {
                const std::lock_guard hold(mutex);
                if (seen.size() >= count) {
                    return seen;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        const std::lock_guard hold(mutex);
        return seen;
    }
};

TEST(Progress, RecordsReachThePageInOrderFromEveryCopyOfTheSender) {
    Page page;
    const std::string run = "4b1f0d2c-8a53-4f58-9d49-0c6f1f2a7e10";
    {
        // Both senders live just in this block; its end drops them, which is what makes the count
        // after it exact without polling.
        commands::ProgressSender sender = commands::forward_progress(page.sink());
        const commands::ProgressSender copy = sender;
        sender.send(json{{"run_id", run}, {"done", 1}, {"failed", 0}, {"total", 3}});
        copy.send(json{{"run_id", run}, {"done", 2}, {"failed", 0}, {"total", 3}});
        sender.send(json{{"run_id", run}, {"done", 2}, {"failed", 1}, {"total", 3}});
    }
    // Dropping the last sender waited for the relay, which pushed all three, in order.
    EXPECT_EQ(page.count(), 3U);
    const auto seen = page.wait_for(3);
    // nlohmann::json keeps object keys sorted, so run_id is dumped between failed and total
    // although it was given first.
    const std::string id = R"("run_id":")" + run + R"(",)";
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{
                  {"runner-progress", R"({"done":1,"failed":0,)" + id + R"("total":3})"},
                  {"runner-progress", R"({"done":2,"failed":0,)" + id + R"("total":3})"},
                  {"runner-progress", R"({"done":2,"failed":1,)" + id + R"("total":3})"}}));
}

TEST(Progress, EachCallHasItsOwnRelayAndAClosedSinkDropsRecords) {
    Page page;
    auto sink = page.sink();
    const commands::ProgressSender first = commands::forward_progress(sink);
    const commands::ProgressSender second = commands::forward_progress(sink);
    first.send(json{{"run_id", "a"}, {"done", 1}, {"failed", 0}, {"total", 1}});
    second.send(json{{"run_id", "b"}, {"done", 1}, {"failed", 0}, {"total", 1}});
    // Waits for the number alone, since two separate relays give no fixed order between records a
    // and b.
    EXPECT_EQ(page.wait_for(2).size(), 2U);

    sink->close();
    first.send(json{{"run_id", "a"}, {"done", 2}, {"failed", 0}, {"total", 2}});
    // A record that must not arrive cannot be waited for, so the pause gives the relay time to
    // deliver it wrongly before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(page.count(), 2U);

    // Without a sink records go nowhere, and sending still never waits.
    const commands::ProgressSender nowhere = commands::forward_progress(nullptr);
    nowhere.send(json{{"run_id", "c"}, {"done", 1}, {"failed", 0}, {"total", 1}});
}

} // namespace
