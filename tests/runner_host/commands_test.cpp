/*
 * Calls runner commands through a test bench in two situations: listing runner folders without a
 * reachable database, and stopping the application's runtime while a run's child process is alive.
 * The first test adds the library and the runner host one after the other, then takes the host
 * away, checking the reply at each stage. The second uses the shared fixture's database and
 * scripted runner but swaps in the runtime's own host, then looks for the child by scanning /proc,
 * which ties it to Linux.
 */
#include "app/runtime.hpp"
#include "app/table.hpp"
#include "command_fixture.hpp"
#include "common/files.hpp"
#include "door/door.hpp"
#include "runner_host/commands.hpp"
#include "runner_host/host.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runner_test::RunnerCommandTest;

TEST(RunnerCommandsTest, RunnerListAnswersTheRunnersOfTheSupportFolder) {
    // Each test runs in a process of its own, so the environment captured by the command is this
    // one.
    support::TempFolder support_folder;
    // Has to come before the bench is made, since commands read the environment from the bench's
    // context and not at the time of the call.
    ASSERT_EQ(::setenv("TREZZOLANE_APP_SUPPORT", support_folder.path().c_str(), 1), 0);
    const fs::path runners = support_folder.path() / "Runners";
    fs::create_directories(runners / "broken");
    fs::create_directories(runners / "geo");
    // Well-formed JSON with the wrong type for the member: the digit is the twelfth character,
    // which is the column named in the expected reason below.
    ASSERT_THAT(common::write_atomically(runners / "broken" / "runner.json", "{\"format\": 1}"),
                support::Holds());
    ASSERT_THAT(common::write_atomically(runners / "geo" / "runner.json",
                                         json{{"format", "trezzolane.runner/1"},
                                              {"name", "geo"},
                                              {"version", "2"},
                                              {"title", "Places"},
                                              {"adds", {"place"}},
                                              {"origin", "measured"},
                                              {"program", {"python3", "geo.py"}}}
                                             .dump()),
                support::Holds());

    // Only checks that the program's whole command table can be built; the bench below gets just
    // the runner host's rows.
    auto table = app::table::build();
    ASSERT_TRUE(table) << table.failure_text();
    support::Bench bench({runner_host::command_rows()});
    EXPECT_THAT(bench.call("runner_list", json::object()),
                support::FailsWith("No library is open. Open or create one first."));
    runner_host::OpenLibraryHost open_host;
    bench.context.runners = &open_host;

    // The list reads no database: a pool that has never connected is enough.
    bench.state.adopt(
        commands::OpenLibrary{.pool = std::make_shared<door::Pool>(door::pg::ConnectParams{}),
                              .workspace = nullptr,
                              .target = "local",
                              .database = "x",
                              .library = nullptr,
                              .opened_ms = 1});
    const auto reply = bench.call("runner_list", json::object());
    ASSERT_THAT(reply, support::Holds());
    ASSERT_EQ(reply->size(), 2U);
    // Compares the serialized text, so the order of the members counts as well as their values. A
    // runner whose manifest cannot be used is still listed under its folder name, with blank
    // details, usable false and the reason.
    EXPECT_EQ(
        (*reply)[0].dump(),
        nlohmann::ordered_json({{"name", "broken"},
                                {"title", ""},
                                {"description", ""},
                                {"version", ""},
                                {"origin", ""},
                                {"hosts", json::array()},
                                {"reads", json::array()},
                                {"adds", json::array()},
                                {"needs_picture", false},
                                {"cost_per_work_usd", 0.0},
                                {"cost_cap_usd", nullptr},
                                {"usable", false},
                                {"reason",
                                 "runner.json is not valid JSON: invalid type for `format`: a "
                                 "number, expected a string at line 1 column 12"},
                                {"folder", (runners / "broken").string()}})
            .dump());
    EXPECT_EQ((*reply)[1]["name"], "geo");
    EXPECT_EQ((*reply)[1]["usable"], true);
    EXPECT_EQ((*reply)[1]["reason"], nullptr);

    // The library stays open here, so the missing host alone is what makes the call fail.
    bench.context.runners = nullptr;
    EXPECT_THAT(bench.call("runner_list", json::object()),
                support::FailsWith("the runner host is not running"));
}

// The processes this one started whose command line holds `word`.
std::vector<pid_t> children_with(const std::string& word) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Besides one folder per process, /proc holds entries such as "self" and "meminfo"; only
        // names made up of digits are process ids.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ends while it is read leaves empty texts and is passed over.
        const std::string stat = common::read_file(entry.path() / "stat").value_or("");
        // The arguments in cmdline are separated by null bytes, so `word` can only match inside a
        // single argument.
        const std::string command = common::read_file(entry.path() / "cmdline").value_or("");
        // The parent's id is the second field after the command's closing parenthesis.
        const std::size_t close = stat.rfind(')');
        // The search runs from the end because a command name may itself contain a closing
        // parenthesis.
        if (close == std::string::npos) {
            continue;
        }
        // For "42 (a) b) S 7 ..." the text after the last parenthesis is " S 7 ...", which gives
        // state S and parent 7.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        // Matches direct children only; a process started by a child has another parent id and is
        // not found.
        if (parent == ::getpid() && command.find(word) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

TEST_F(RunnerCommandTest, TheRuntimeStopKillsARunningRunsChildAndJoinsItsDriver) {
    app::Runtime runtime(common::Environment({}), std::make_shared<support::MemorySecretStore>());
    // Replaces the fixture's host, so the run belongs to the runtime that is stopped below.
    bench_.context.runners = &runtime.runners();
    add_works(3);
    // In this mode the runner gives no answer, so the run cannot finish by itself before the stop.
    const fs::path folder = add_runner("slow", "silent");
    const auto started =
        ok("runner_start", {{"runner", "slow"}, {"scope", {{"whole_library", true}}}});
    // After a failed start, ok() returns a null value that contains nothing, so the test ends here
    // and does not read a missing id.
    ASSERT_TRUE(started.contains("run_id"));
    const std::string run_id = started["run_id"].get<std::string>();

    // The sandboxed child names the runner's folder; it never answers its first work.
    std::vector<pid_t> children;
    // The start command can reply before the child exists, so the process table is scanned every
    // 20 ms for at most a minute. The assignment in the condition keeps the last scan for the
    // checks that follow.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((children = children_with(folder.string())).empty() &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(children.empty()) << "the runner never started";

    runtime.stop();
    for (const pid_t child : children) {
        // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
        // nobody has waited for still exists as a zombie, so ESRCH shows it was reaped as well as
        // killed.
        EXPECT_EQ(::kill(child, 0), -1) << "child " << child << " is still there";
        EXPECT_EQ(errno, ESRCH);
    }
    // Joins the state and the count of finished works: stopping leaves the run as running with 0
    // done and does not mark it failed.
    EXPECT_EQ(of_run(run_id, "state || '/' || done"), "running/0") << "left for a resume";
    // The host object still exists after the stop, and it refuses further commands with its own
    // text.
    EXPECT_THAT(call("runner_runs", json::object()),
                support::FailsWith(std::string(runner_host::runner_host_stopped_text)));
}

} // namespace
