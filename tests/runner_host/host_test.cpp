/*
 * Drives real driver threads through a host and through the owner that keeps a host per open
 * library, and checks who may claim, pause or stop a run. Each test hands over a small lambda as
 * the driver, and state crosses between the two threads through shared promises and atomic flags.
 * A test waits on the `started` promise before it asserts anything about a running driver, since
 * spawning alone does not show that the driver's code has begun. Checks that threads were joined
 * read their flag straight after the stopping call, with no grace period, so that a late thread
 * shows as a failure.
 */
#include "commands/progress.hpp"
#include "common/child.hpp"
#include "door/door.hpp"
#include "runner_host/host.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using runner_host::DriveContext;
using runner_host::RunnerHost;
using runner_host::Stop;
using namespace std::chrono_literals;

// A pool that never connects: the host only holds it.
std::shared_ptr<door::Pool> idle_pool() {
    return std::make_shared<door::Pool>(door::pg::ConnectParams{});
}

runner_host::config::HostConfig plain_config() {
    runner_host::config::HostConfig config;
    config.python = "/opt/python/bin/python3"; // never asked where it lies
    return config;
}

// A driver that waits until it is told to quit, reporting first what it was told before.
runner_host::DriveFunction waiting_driver(std::shared_ptr<std::promise<void>> started) {
    // The promise is shared because the driver runs on another thread. It can be fulfilled only
    // once, so each waiting driver needs a promise of its own.
    return [started](DriveContext& context) {
        started->set_value();
        // The deadline keeps a lost quit from hanging the tests for good: the driver gives up
        // after a minute.
        context.stop->wait_for_quit_until(std::chrono::steady_clock::now() + 60s);
    };
}

// Fills in the arguments no test here varies, so a call shows only the run and its driver.
void spawn(RunnerHost& host, const std::string& run_id, const runner_host::DriveFunction& drive) {
    host.spawn_driver(
        {}, run_id, "set", std::nullopt, "replay", commands::forward_progress(nullptr), drive);
}

// Polls for at most 600 times 50 ms, about 30 seconds. Running out of tries reports nothing, so a
// caller that depends on the result must check `drives` itself.
void wait_until_unregistered(const RunnerHost& host, const std::string& run_id) {
    for (int tries = 0; tries < 600 && host.drives(run_id); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
}

TEST(RunnerHostTest, ClaimsKeepCommandsOffARun) {
    const auto host = std::make_shared<RunnerHost>(plain_config(), idle_pool());
    EXPECT_EQ(host->python(), "/opt/python/bin/python3");

    {
        // The claim lives as long as this block. Both refusals below must be checked inside it,
        // and the check after the block shows that the claim's end frees the run.
        auto claim = host->reserve_run("a");
        ASSERT_TRUE(claim);
        EXPECT_FALSE(host->reserve_run("a")) << "a second caller while the first claim lives";
        EXPECT_FALSE(host->take_for_stop("a")) << "a resume holds the run and no driver runs";
    }
    EXPECT_TRUE(host->reserve_run("a")) << "released with the claim";

    // Nobody holds "b" and nothing drives it, so stopping gets the claim but no handle to a
    // driver. For the same reason there is nobody to pause.
    auto alone = host->take_for_stop("b");
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->claim);
    EXPECT_FALSE(alone->handle);
    EXPECT_FALSE(host->signal_pause("b"));

    auto started = std::make_shared<std::promise<void>>();
    auto told = std::make_shared<std::promise<Stop>>();
    spawn(*host, "c", [started, told](DriveContext& context) {
        started->set_value();
        // Polls instead of waiting for a quit, because the test sends a pause and wants the first
        // value other than `go`.
        while (context.stop->current() == Stop::go) {
            std::this_thread::sleep_for(10ms);
        }
        told->set_value(context.stop->current());
    });
    started->get_future().wait();
    EXPECT_TRUE(host->drives("c"));
    EXPECT_FALSE(host->reserve_run("c")) << "a run with a driver";
    EXPECT_TRUE(host->signal_pause("c"));
    EXPECT_EQ(told->get_future().get(), Stop::pause);
    // `told` is fulfilled while the driver is still running, so the run may be registered for a
    // moment longer. Checking at once would race with the thread's end.
    wait_until_unregistered(*host, "c");
    EXPECT_FALSE(host->drives("c")) << "a driver that ends unregisters itself";
    EXPECT_TRUE(host->reserve_run("c"));
}

TEST(RunnerHostTest, QuittingKillsTheChildThroughItsSlotAndWaitsForTheDriver) {
    const auto host = std::make_shared<RunnerHost>(plain_config(), idle_pool());
    auto started = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<common::Exit>>();
    spawn(*host, "run", [started, ended](DriveContext& context) {
        // Sleeps far longer than the test should take, so an exit by SIGKILL shows that the host
        // killed it and not that it finished.
        auto child =
            common::Child::spawn(common::SpawnOptions{.program = "/bin/sleep",
                                                      .arguments = {"600"},
                                                      .standard_output = common::Stream::null,
                                                      .standard_error = common::Stream::null});
        if (!child) {
            // Without this the test would wait on `started` for ever. `ended` stays unfulfilled,
            // so a failed spawn shows up at the readiness check below.
            started->set_value();
            return;
        }
        // The slot must be filled before `started` is fulfilled. Otherwise the quit could come
        // while the slot is empty and find no child to kill.
        context.child->hold(child->pidfd());
        started->set_value();
        auto exit = child->wait();
        // The child has been waited for by now, so its descriptor must not stay in the slot for a
        // later kill.
        context.child->clear();
        ended->set_value(exit ? *exit : common::Exit{});
        // Keeps the driver registered until it is told to quit, so that the death of the child
        // alone does not end the run.
        context.stop->wait_for_quit_until(std::chrono::steady_clock::now() + 60s);
    });
    started->get_future().wait();
    auto exit = ended->get_future();

    host->quit_all_children();
    EXPECT_FALSE(host->drives("run"));
    // A wait of zero only asks whether the value is there. It passes only if the driver got past
    // its child before the quit returned.
    ASSERT_EQ(exit.wait_for(0s), std::future_status::ready)
        << "quit returns after the driver ended";
    EXPECT_EQ(exit.get().signal, SIGKILL);
}

// The thread's copy of a driver holds the last hold on this; it marks, a moment after it goes, that
// the thread ran to its end.
struct EndMark {
    explicit EndMark(std::shared_ptr<std::atomic<bool>> flag)
        : ended(std::move(flag)) {}

    ~EndMark() {
        // The delay widens the gap between the driver's end and the flag. A stop that returned
        // without joining the thread would very likely read the flag as still false.
        std::this_thread::sleep_for(100ms);
        *ended = true;
    }

    // A copy would have a destructor of its own and set the flag while the thread still runs.
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;

    std::shared_ptr<std::atomic<bool>> ended;
};

// A driver like waiting_driver, or one that ends at once, whose thread sets `ended` as it ends.
runner_host::DriveFunction marked_driver(std::shared_ptr<std::promise<void>> started,
                                         std::shared_ptr<std::atomic<bool>> ended) {
    // The copies of the driver share this one mark, and the local hold goes on return. The flag is
    // therefore set when the last copy of the driver is destroyed, not when its body returns.
    auto mark = std::make_shared<EndMark>(std::move(ended));
    // A null `started` selects the driver that ends at once. Its body is empty, and only the
    // captured mark matters.
    if (!started) {
        return [mark](DriveContext&) {
        };
    }
    return [mark, wait = waiting_driver(std::move(started))](DriveContext& context) {
        wait(context);
    };
}

std::shared_ptr<RunnerHost> host_of(runner_host::OpenLibraryHost& owner,
                                    const std::string& database) {
    auto host = owner.host_for(plain_config(), idle_pool(), "local", database);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and null is returned.
    EXPECT_THAT(host, support::Holds());
    return host ? *host : nullptr;
}

TEST(OpenLibraryHostTest, OneHostPerOpenLibraryAndSwitchingQuitsTheOldRuns) {
    runner_host::OpenLibraryHost owner;
    const auto first = host_of(owner, "museum_a");
    EXPECT_EQ(host_of(owner, "museum_a"), first);

    auto started = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    spawn(*first, "old", marked_driver(started, ended));
    started->get_future().wait();

    const auto second = host_of(owner, "museum_b");
    // `first` is still held here, so its memory cannot have been reused and unequal pointers do
    // mean two hosts.
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->drives("old")) << "the old library's runs quit before the new host came";
    EXPECT_TRUE(*ended) << "and their threads were joined";
}

TEST(OpenLibraryHostTest, EachOwnerHoldsAHostOfItsOwn) {
    runner_host::OpenLibraryHost one;
    runner_host::OpenLibraryHost other;
    const auto mine = host_of(one, "museum_a");
    const auto theirs = host_of(other, "museum_a");
    EXPECT_NE(mine, theirs) << "the same library in two owners";

    auto started = std::make_shared<std::promise<void>>();
    spawn(*theirs, "run", waiting_driver(started));
    started->get_future().wait();
    // `one` has no runs, while the other owner has a driver waiting under the same library name.
    // Hosts shared between owners would lose that run here.
    one.stop();
    EXPECT_TRUE(theirs->drives("run")) << "stopping one owner left the other's run alone";
    EXPECT_EQ(host_of(other, "museum_a"), theirs);
    other.stop();
    EXPECT_FALSE(theirs->drives("run"));
}

TEST(OpenLibraryHostTest, StopQuitsEveryRunJoinsEveryDriverThreadAndStartsNothingAfter) {
    runner_host::OpenLibraryHost owner;
    const auto host = host_of(owner, "museum_a");

    // One driver that ended by itself, its thread not joined yet, and one still waiting.
    auto ended_alone = std::make_shared<std::atomic<bool>>(false);
    spawn(*host, "done", marked_driver(nullptr, ended_alone));
    wait_until_unregistered(*host, "done");
    auto started = std::make_shared<std::promise<void>>();
    auto ended_waiting = std::make_shared<std::atomic<bool>>(false);
    spawn(*host, "waiting", marked_driver(started, ended_waiting));
    started->get_future().wait();

    owner.stop();
    EXPECT_FALSE(host->drives("waiting"));
    EXPECT_TRUE(*ended_alone) << "the thread of a driver that ended by itself was joined";
    EXPECT_TRUE(*ended_waiting) << "the thread of a quit driver was joined";

    EXPECT_THAT(owner.host_for(plain_config(), idle_pool(), "local", "museum_a"),
                support::FailsWith(std::string(runner_host::runner_host_stopped_text)));
    // `host` was obtained before the stop and is still a valid pointer, so the refusal has to come
    // from the host itself and not only from its owner.
    auto called = std::make_shared<std::atomic<bool>>(false);
    spawn(*host, "late", [called](DriveContext&) { *called = true; });
    EXPECT_FALSE(host->drives("late")) << "a command that held the host before the stop";
    // Stopping twice is allowed, and the flag is read only after the second stop.
    owner.stop();
    EXPECT_FALSE(*called);
}

TEST(OpenLibraryHostTest, ADriverThatLetsItsHostGoLastLetsItsOwnThreadGo) {
    auto host = std::make_shared<RunnerHost>(plain_config(), idle_pool());
    // Watches the host without keeping it alive.
    const std::weak_ptr<RunnerHost> watched = host;
    auto release = std::make_shared<std::promise<void>>();
    // A shared future can be copied, as a driver must be, whereas a plain future can only be
    // moved.
    spawn(*host, "run", [gate = release->get_future().share()](DriveContext&) { gate.wait(); });
    // The test lets go while the driver is still at the gate, so the last hold goes on the
    // driver's own thread. A thread cannot join itself, so the host's end must not try to.
    host.reset();
    release->set_value();
    for (int tries = 0; tries < 600 && !watched.expired(); ++tries) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(watched.expired()) << "the driver's thread ended its host";
}

} // namespace
