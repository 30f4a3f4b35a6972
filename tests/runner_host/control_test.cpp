/*
 * Runs the host's start, pause, resume and stop controls against a real database with a scripted
 * Python runner, and checks the rows, staged sets and driver claims they leave. Each test first
 * adds works and writes a manifest, then starts a run whose driver works on in the background.
 * Results of a whole run are read once the host no longer drives it. Tests that need a live driver
 * use the "block" mode and a file named block in the runner's folder, which keep the run from
 * ending by itself. Progress events reach the fixture from the driver's side, so the list they
 * fill is guarded by a mutex.
 */
#include "commands/events.hpp"
#include "commands/progress.hpp"
#include "common/files.hpp"
#include "runner_host/control.hpp"
#include "runner_host/drive.hpp"
#include "runner_host/host.hpp"
#include "runner_host/permission.hpp"
#include "scripted.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_host::RunnerHost;
namespace control = runner_host::control;
namespace records = runner_host::records;

// The driver body handed to both start and resume. It changes nothing in the context, so the
// driver's own time limits apply.
void drive_run(runner_host::DriveContext& context) {
    runner_host::drive::drive(context);
}

// Runs of the scripted runner started, paused, resumed and stopped through the host's controls,
// against a library database.
class ControlTest : public support::LibraryDatabaseTest {
protected:
    // Lays out a runners folder holding one program, scripted, with its main.py and runner.json,
    // and points the host's configuration at it. The temporary path is resolved first, so the
    // folder is named without symbolic links.
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        runners_ = fs::canonical(temp_.path()) / "Runners";
        folder_ = runners_ / "scripted";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TC_RUNNER_FIXTURES) / "scripted" / "main.py", folder_ / "main.py");
        write_manifest("plain");
        runner_host::config::HostConfig configuration;
        configuration.python = "/usr/bin/python3";
        configuration.runner_dirs = {runners_};
        host_ = std::make_shared<RunnerHost>(configuration, pool());
        events_ = std::make_shared<commands::EventSink>(
            [this](std::string_view name, const json& payload) {
                // The sink may be called while the test's own thread copies the list in
                // progress(), so both sides take the mutex.
                const std::lock_guard lock(progress_mutex_);
                if (name == commands::progress_event) {
                    progress_.push_back(payload);
                }
            });
    }

    // Members of extra replace those of the same name in the scripted manifest, or are added to
    // it. A call in the middle of a test rewrites runner.json for the starts that follow. A failed
    // assertion here leaves only this helper, not the calling test.
    void write_manifest(const std::string& mode, json extra = json::object()) {
        json manifest = runner_test::scripted_manifest("scripted", mode);
        manifest.update(extra);
        ASSERT_THAT(common::write_atomically(folder_ / "runner.json", manifest.dump()),
                    support::Holds());
    }

    // The writer setting and the advisory lock both last until the transaction ends, which is why
    // they share it with the insert. Ids are md5 of w1, w2 and so on, so a second call in the same
    // test would make the same ids again. The zero-padded source ids sort as text in number order.
    void add_works(int count) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); INSERT INTO art_works (id, source, "
                        "source_id, title) SELECT md5('w' || i)::uuid, 'museum', 'w' || "
                        "lpad(i::text, 5, '0'), 'Title ' || i FROM generate_series(1, {}) i "
                        "ORDER BY i; COMMIT;",
                        count));
    }

    // Starts a run with a default scope. With no order given the run is recorded with the order
    // "arrival", as the batch test below checks.
    common::Result<common::RunId> start(std::optional<records::Order> order = std::nullopt) {
        return control::runner_start(host_,
                                     "scripted",
                                     records::Scope{},
                                     order,
                                     commands::forward_progress(events_),
                                     drive_run);
    }

    // Uses the same sink and driver body as start, so progress from before and after a pause lands
    // in one list.
    common::Result<records::RunnerRun> resume(const common::RunId& run_id) {
        return control::resume(host_, run_id, commands::forward_progress(events_), drive_run);
    }

    // Polls the host until no driver holds the run. The three-minute bound turns a driver that
    // hangs into a failed test instead of a test that never ends.
    void wait_for_driver(const common::RunId& run_id) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (host_->drives(run_id.text()) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(host_->drives(run_id.text())) << "the driver did not end";
    }

    void wait_for_done(const common::RunId& run_id, const std::string& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (of_run(run_id, "done") != done && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(of_run(run_id, "done"), done);
    }

    // The column goes into the query as it is, so a whole expression over the run's row works too,
    // such as state || '/' || done.
    std::string of_run(const common::RunId& run_id, std::string_view column) {
        return scalar(fmt::format("SELECT {} FROM runner_runs WHERE id = '{}'", column, run_id));
    }

    // Finds the staged set through the run's row, so a test needs no set id of its own.
    std::string set_state(const common::RunId& run_id) {
        return scalar(fmt::format(
            "SELECT s.state FROM trezzolane_workspace.staged_sets s JOIN runner_runs r ON "
            "r.set_id = s.set_id WHERE r.id = '{}'",
            run_id));
    }

    // Returns the failure's text in place of the mode, so a failed lookup shows its reason in the
    // comparison that expected "replay" or "live".
    std::string mode(const runner_host::manifest::Manifest& manifest) {
        auto found = runner_host::permission::mode_for(*host_, manifest);
        return found ? *found : found.failure_text();
    }

    // Hands out a copy made under the lock, which the caller can read while more events come in.
    std::vector<json> progress() {
        const std::lock_guard lock(progress_mutex_);
        return progress_;
    }

    // Members are destroyed in reverse order, so the folder outlives the host pointer and the sink
    // pointer declared below it.
    support::TempFolder temp_;
    fs::path runners_;
    fs::path folder_;
    std::shared_ptr<RunnerHost> host_;
    std::shared_ptr<commands::EventSink> events_;
    std::mutex progress_mutex_;
    std::vector<json> progress_;
};

TEST_F(ControlTest, AStartWritesTheRunAndItsDriverSendsProgressUntilTheSetIsReady) {
    add_works(3);
    auto run_id = start(records::Order::title);
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_driver(*run_id);

    // No permission row was added for the program, so the run is recorded with the network mode
    // "replay".
    EXPECT_EQ(of_run(*run_id,
                     "concat_ws('|', runner, runner_version, state, total, done, "
                     "network, scope->>'order')"),
              "scripted|1.0|ready|3|3|replay|title");
    EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('|', s.label, s.actor, s.state, s.run_id) FROM "
                                 "trezzolane_workspace.staged_sets s WHERE s.run_id = '{}'",
                                 *run_id)),
              fmt::format("Scripted \u2014 3 works|runner_host|ready|{}", *run_id));
    // concat_ws leaves out nulls, so the missing cap is turned into the word none to keep its
    // place in the text. The estimate is 3 works at 0, which is 0.
    EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('|', cost_per_work_usd, "
                                 "coalesce(cost_cap_usd::text, 'none'), estimate_usd) FROM "
                                 "runner_run_costs WHERE run_id = '{}'",
                                 *run_id)),
              "0|none|0");
    // Each of the three works sends one message, and the last one carries the final counts.
    const std::vector<json> sent = progress();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent.back(),
              (json{{"run_id", run_id->text()}, {"done", 3}, {"failed", 0}, {"total", 3}}));
}

TEST_F(ControlTest, TheFillTakesBatchesOfTwoThousandInTheRunOrder) {
    // One work more than a batch of 2000, so the fill needs a second batch holding a single work.
    // A work lost or taken twice where the batches meet would bring the distinct count below 2001.
    add_works(2001);
    write_manifest("block");
    // The block file holds the runner up, so the stop below meets a run still under way.
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();
    // Stopping leaves the run's items in the table, so they can still be counted, whatever state
    // each is in.
    auto stopped = control::stop(*host_, *run_id);
    ASSERT_TRUE(stopped) << stopped.failure_text();
    EXPECT_EQ(scalar(fmt::format("SELECT count(DISTINCT work_id) FROM runner_run_items WHERE "
                                 "run_id = '{}'",
                                 *run_id)),
              "2001");
    EXPECT_EQ(of_run(*run_id, "total::text || '/' || (scope->>'order')"), "2001/arrival");
}

TEST_F(ControlTest, AStartThatIsRefusedWritesNothing) {
    EXPECT_THAT(start(), support::FailsWith(std::string(control::no_usable_works_text)));

    add_works(3);
    // Three works at 0.50 come to 1.50, which is above the cap of 1.00.
    write_manifest("plain", {{"max_cost_per_work_usd", 0.5}, {"cost_cap_usd", 1.0}});
    EXPECT_THAT(start(),
                support::FailsWith("this run would cost $1.50 (3 works at $0.5000 each), above "
                                   "the program's cap of $1.00; choose fewer works"));
    // Covers both refusals above, the one without works and the one above the cap. It has to come
    // before the accepted start below, which does write a run and a set.
    EXPECT_EQ(scalar("SELECT count(*) FROM runner_runs"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.staged_sets"), "0");

    // An estimate equal to the cap is accepted.
    write_manifest("plain", {{"max_cost_per_work_usd", 0.5}, {"cost_cap_usd", 1.5}});
    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_driver(*run_id);
    EXPECT_EQ(scalar(fmt::format("SELECT estimate_usd || '/' || cost_cap_usd FROM "
                                 "runner_run_costs WHERE run_id = '{}'",
                                 *run_id)),
              "1.5/1.5");
}

TEST_F(ControlTest, APaidProgramRunsOnceAtATimeAndPaysEachWorkOnce) {
    add_works(4);
    // Four works at 0.25 come to exactly the cap of 1.00, so cost does not refuse a start here.
    // What refuses two of the three is the rule of one run at a time.
    write_manifest("plain", {{"max_cost_per_work_usd", 0.25}, {"cost_cap_usd", 1.0}});
    std::vector<std::future<common::Result<common::RunId>>> starts;
    for (int i = 0; i < 3; ++i) {
        // The async policy gives each start a thread of its own. With the default policy a start
        // could be put off until get() is called, and the three would then run one after another
        // without racing.
        starts.push_back(std::async(std::launch::async, [this] { return start(); }));
    }
    std::vector<common::RunId> started;
    std::vector<std::string> refusals;
    for (auto& one : starts) {
        auto result = one.get();
        if (result) {
            started.push_back(*result);
        } else {
            refusals.push_back(result.failure_text());
        }
    }
    ASSERT_EQ(started.size(), 1U);
    ASSERT_EQ(refusals.size(), 2U);
    for (const std::string& refusal : refusals) {
        // The refusal has to name the run that won the race and the state it was seen in. The
        // pattern must match the whole text, so the literal parentheses are escaped.
        EXPECT_THAT(refusal,
                    testing::MatchesRegex("program \"scripted\" costs money and already has run " +
                                          started[0].text() +
                                          " \\((running|paused)\\); a paid program runs one run "
                                          "at a time, so let that run end or stop it first"));
    }
    wait_for_driver(started[0]);

    EXPECT_EQ(scalar("SELECT count(*) FROM runner_runs"), "1");
    // Four rows for four different works, and 4 times 0.25 is 1: no work was paid for twice.
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*)::text || '/' || count(DISTINCT work_id)::text || "
                           "'/' || sum(spent_usd)::text FROM runner_spend WHERE run_id = '{}'",
                           started[0])),
        "4/4/1");
    // Once that run has ended, the program may run again.
    auto again = start();
    ASSERT_TRUE(again) << again.failure_text();
    wait_for_driver(*again);
}

TEST_F(ControlTest, PauseResumeAndStopWithALiveDriver) {
    add_works(5);
    write_manifest("block");
    // With this file in place the driver stays alive until it is paused or stopped, so the
    // controls below do not race the end of the run.
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();

    auto paused = control::pause(*host_, *run_id);
    ASSERT_TRUE(paused) << paused.failure_text();
    // When pause returns, the state is already written and the driver is gone, so the next checks
    // need no waiting.
    EXPECT_EQ(paused->state, "paused");
    EXPECT_FALSE(host_->drives(run_id->text()));
    // A run that is already paused is refused by a second pause, with the run's id in the message.
    EXPECT_THAT(control::pause(*host_, *run_id), support::FailsWith("no run " + run_id->text()));

    auto resumed = resume(*run_id);
    ASSERT_TRUE(resumed) << resumed.failure_text();
    EXPECT_EQ(resumed->state, "running");
    // The driver of the first resume is still held up by the block file, so the second resume
    // meets a run that is being driven.
    EXPECT_THAT(resume(*run_id), support::FailsWith(std::string(control::already_going_text)));

    auto stopped = control::stop(*host_, *run_id);
    ASSERT_TRUE(stopped) << stopped.failure_text();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_TRUE(stopped->finished_at);
    EXPECT_EQ(set_state(*run_id), "discarded");
    EXPECT_FALSE(host_->drives(run_id->text()));
    // The host gives a claim only on a run that nothing else holds, so getting one shows that the
    // pause, the resumes and the stop all gave theirs back.
    EXPECT_TRUE(host_->reserve_run(run_id->text())) << "a claim was left behind";
    // A stopped run is final: its set is discarded, and the refusal names the state that was
    // found.
    EXPECT_THAT(resume(*run_id),
                support::FailsWith(
                    fmt::format("run {} is \"stopped\", not a run that can be resumed", *run_id)));
}

TEST_F(ControlTest, ARunLeftRunningWithoutADriverIsPausedDirectlyAndResumedToReady) {
    add_works(4);
    write_manifest("block");
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();
    // As after a restart: the row says running and no driver works it.
    ASSERT_TRUE(host_->signal_pause(run_id->text()));
    // The driver has to be gone before the row is changed below, or its own write of the paused
    // state could come after the change.
    wait_for_driver(*run_id);
    run(fmt::format("UPDATE runner_runs SET state = 'running' WHERE id = '{}'", *run_id));

    // There is no driver to signal here, so the pause has to change the row itself.
    auto paused = control::pause(*host_, *run_id);
    ASSERT_TRUE(paused) << paused.failure_text();
    EXPECT_EQ(paused->state, "paused");

    // The file goes before the resume, so the new driver's runner can answer and take the run to
    // its end.
    fs::remove(folder_ / "block");
    auto resumed = resume(*run_id);
    ASSERT_TRUE(resumed) << resumed.failure_text();
    wait_for_driver(*run_id);
    EXPECT_EQ(of_run(*run_id, "state || '/' || done"), "ready/4");
    EXPECT_EQ(set_state(*run_id), "ready");

    // Stopping a ready run discards its set; an applied set would be left alone.
    auto stopped = control::stop(*host_, *run_id);
    ASSERT_TRUE(stopped) << stopped.failure_text();
    EXPECT_EQ(set_state(*run_id), "discarded");
}

TEST_F(ControlTest, APauseWaitsForTheDriverItAskedNotForOneStartedAfterIt) {
    add_works(2);
    write_manifest("block");
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();
    // Read before anything races, because the successor driver below has to be started with the
    // same set.
    const std::string set_id = of_run(*run_id, "set_id");

    // As a resume that comes in the moment the paused driver has left: another driver for the
    // same run, which goes on until it is stopped.
    std::thread successor([&] {
        // Looks every millisecond, so that the new driver takes the run while the pause may still
        // be waiting for the old one to leave.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (host_->drives(run_id->text()) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // An empty manifest is enough, since this driver body starts no program and looks at
        // nothing but its stop channel.
        host_->spawn_driver({},
                            run_id->text(),
                            set_id,
                            std::nullopt,
                            "replay",
                            commands::forward_progress(nullptr),
                            [](runner_host::DriveContext& context) {
                                // Holds the run for up to two minutes unless told to quit, much
                                // longer than the thirty seconds the pause is given.
                                context.stop->wait_for_quit_until(std::chrono::steady_clock::now() +
                                                                  std::chrono::minutes(2));
                            });
    });
    // The pause runs on its own thread so that the test can put a limit on how long it waits for
    // it.
    auto paused = std::async(std::launch::async, [&] { return control::pause(*host_, *run_id); });
    const std::future_status waited = paused.wait_for(std::chrono::seconds(30));
    successor.join();
    // The stop ends the successor, and it comes before the assertions on purpose. Were the pause
    // waiting on the wrong driver, leaving the test first would block in the future's destructor
    // until that driver gave up. The successor thread is joined above for a like reason:
    // destroying a joinable thread ends the process.
    auto stopped = control::stop(*host_, *run_id);
    ASSERT_EQ(waited, std::future_status::ready)
        << "the pause waited on for the driver started after the one it asked";
    auto result = paused.get();
    ASSERT_TRUE(result) << result.failure_text();
    EXPECT_EQ(result->state, "paused");
    ASSERT_TRUE(stopped) << stopped.failure_text();
    EXPECT_FALSE(host_->drives(run_id->text()));
}

TEST_F(ControlTest, ConcurrentPausesResumesAndStopsLeaveNoClaimBehind) {
    add_works(3);
    write_manifest("block");
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    std::vector<common::RunId> runs;
    for (int i = 0; i < 3; ++i) {
        auto run_id = start();
        ASSERT_TRUE(run_id) << run_id.failure_text();
        runs.push_back(*run_id);
    }
    std::vector<std::thread> threads;
    // Four pauses, four resumes and one stop for each run make nine threads a run, 27 in all, in
    // whatever order they are scheduled.
    for (const common::RunId& run_id : runs) {
        for (int round = 0; round < 4; ++round) {
            // The result is dropped because each call may rightly be refused, depending on what
            // ran before it. Only the state after all threads have ended is checked.
            threads.emplace_back(
                [&, run_id] { static_cast<void>(control::pause(*host_, run_id)); });
            threads.emplace_back([&, run_id] { static_cast<void>(resume(run_id)); });
        }
        threads.emplace_back([&, run_id] { static_cast<void>(control::stop(*host_, run_id)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const common::RunId& run_id : runs) {
        // A resume that came after the stop was refused; whatever raced, the run ends stopped
        // once stopped again, and nothing holds it.
        auto stopped = control::stop(*host_, run_id);
        // Stopping a run that is already stopped succeeds, so this holds whether or not the stop
        // in the threads came last.
        ASSERT_TRUE(stopped) << stopped.failure_text();
        EXPECT_EQ(stopped->state, "stopped");
        EXPECT_FALSE(host_->drives(run_id.text()));
        EXPECT_TRUE(host_->reserve_run(run_id.text()))
            << "a claim was left behind on " << run_id.text();
    }
}

TEST_F(ControlTest, AllowanceHoldsForTheFilesAndSitesItWasGivenFor) {
    add_works(2);
    // The hosts are written in mixed case and out of order, while the permission row below holds
    // them in lower case and sorted. The two must still be taken for the same list.
    write_manifest("plain",
                   {{"origin", "internet"}, {"hosts", {"Example.ORG", "api.example.org"}}});
    // Read once and used for every check below, so the later changes of mode come from the
    // permission row and the files in the folder, not from a manifest read again.
    auto manifest = runner_host::manifest::find({runners_}, "scripted");
    ASSERT_TRUE(manifest) << manifest.failure_text();
    EXPECT_EQ(mode(*manifest), "replay");

    auto print = runner_host::permission::fingerprint(folder_);
    ASSERT_TRUE(print) << print.failure_text();
    // The allowance is a row that joins the program's name, its list of hosts and the fingerprint
    // of its folder.
    run(fmt::format("INSERT INTO runner_permissions (runner, hosts, program) VALUES ('scripted', "
                    "ARRAY['api.example.org', 'example.org'], '{}')",
                    *print));
    EXPECT_EQ(mode(*manifest), "live");

    // Folders the fingerprint passes over change nothing; any other file does.
    fs::create_directories(folder_ / "__pycache__");
    ASSERT_THAT(common::write_atomically(folder_ / "__pycache__" / "x.pyc", "x"), support::Holds());
    // A failed fingerprint becomes an empty text here, which then fails the comparison instead of
    // throwing.
    EXPECT_EQ(runner_host::permission::fingerprint(folder_).value_or(""), *print);

    auto run_id = start();
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_driver(*run_id);
    EXPECT_EQ(of_run(*run_id, "network"), "live");

    // One added newline is enough to change the fingerprint, although the program does the same as
    // before.
    ASSERT_THAT(common::write_atomically(folder_ / "main.py",
                                         *common::read_file(folder_ / "main.py") + "\n"),
                support::Holds());
    EXPECT_EQ(mode(*manifest), "replay");
    // A live run is not resumed once its program lost the allowance.
    run(fmt::format("UPDATE runner_runs SET state = 'paused' WHERE id = '{}'", *run_id));
    EXPECT_THAT(resume(*run_id), support::FailsWith(std::string(control::not_allowed_text)));
    // The refusal must leave the row as it was, so that the run can be resumed once the allowance
    // is given again.
    EXPECT_EQ(of_run(*run_id, "state"), "paused");
}

TEST_F(ControlTest, StartsThatMakeTheRunTablesAtTheSameTimeAllSucceed) {
    add_works(2);
    // Takes away the run tables that were there at the beginning of the test, so that the starts
    // have to make them. The staged sets live in another schema and stay.
    run("DROP TABLE runner_spend, runner_run_costs, runner_net_log, runner_run_items, "
        "runner_permissions, runner_runs");
    std::vector<std::future<common::Result<common::RunId>>> starts;
    for (int i = 0; i < 4; ++i) {
        // The program is free, so the rule of one paid run at a time does not apply and all four
        // starts may succeed together.
        starts.push_back(std::async(std::launch::async, [this] { return start(); }));
    }
    for (auto& started : starts) {
        auto run_id = started.get();
        ASSERT_TRUE(run_id) << run_id.failure_text();
        wait_for_driver(*run_id);
        EXPECT_EQ(of_run(*run_id, "state"), "ready");
    }
}

TEST(PermissionTidy, LowerCasesSortsAndDropsRepeats) {
    // A.org and a.org become one entry, and a.or comes before a.org because it is the shorter
    // prefix. The accented capital is left as it is, since only ASCII letters are lowered, and it
    // sorts last because its UTF-8 bytes are above those of ASCII.
    EXPECT_EQ(runner_host::permission::tidy({"b.ORG", "A.org", "a.org", "a.or", "É.org"}),
              (std::vector<std::string>{"a.or", "a.org", "b.org", "É.org"}));
}

} // namespace
