#include "app/table.hpp"
#include "common/files.hpp"
#include "door/door.hpp"
#include "runner_host/commands.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(RunnerCommandsTest, RunnerListAnswersTheRunnersOfTheSupportFolder) {
    // Each test runs in a process of its own, so the environment captured by the command is this
    // one.
    support::TempFolder support_folder;
    ASSERT_EQ(::setenv("TREZZOLANE_APP_SUPPORT", support_folder.path().c_str(), 1), 0);
    const fs::path runners = support_folder.path() / "Runners";
    fs::create_directories(runners / "broken");
    fs::create_directories(runners / "geo");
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

    auto table = app::table::build();
    ASSERT_TRUE(table) << table.failure_text();
    support::Bench bench({runner_host::command_rows()});
    EXPECT_THAT(bench.call("runner_list", json::object()),
                support::FailsWith("No library is open. Open or create one first."));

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
}

} // namespace
