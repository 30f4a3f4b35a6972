/*
 * Runs the commands that report on runs (count, cost plan, run list, spend and failures) and
 * compares their JSON with what the database was given. Each test first adds works, runners or
 * rows, then uses ok for a command that must succeed and call for one whose failure it examines.
 * The paid-run test starts real runs and waits for them to be ready, while the spend and failure
 * tests write the cost, spend and item rows themselves. Many results are compared as dumped text,
 * so key order is part of what is checked.
 */
#include "command_fixture.hpp"
#include "common/app_support.hpp"
#include "common/environment.hpp"
#include "runner_host/control.hpp"
#include "runner_host/host.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using nlohmann::json;
using runner_test::RunnerCommandTest;

// Adds a second way to read a run, through the host's control functions, so that a listed run can
// be compared with the row a pause or stop returns.
class ReportsTest : public RunnerCommandTest {
protected:
    // The run as the page receives it from a pause or stop.
    nlohmann::ordered_json control_row(const std::string& run_id) {
        // The id must be a valid UUID, because the parsed result is used without a check; the
        // caller passes one that runner_start returned.
        auto run = runner_host::control::run_row(*host(), *common::RunId::parse(run_id));
        EXPECT_THAT(run, support::Holds());
        // After a failed read the test goes on with a null value, so the comparison in the caller
        // fails as well.
        return run ? runner_host::records::to_json(*run) : nlohmann::ordered_json();
    }

    // The host the commands use.
    std::shared_ptr<runner_host::RunnerHost> host() {
        auto host = open_host_.host_for(
            runner_host::config::settings_config(
                library::registry::read_settings_snapshot(
                    common::app_support_dir(common::Environment::capture_at_start())),
                common::Environment::capture_at_start()),
            pool(),
            "local",
            database_name());
        EXPECT_THAT(host, support::Holds());
        return host ? *host : nullptr;
    }
};

TEST_F(ReportsTest, TheCostPlanIsThePricePerWorkTimesTheWorksTheProgramCanUse) {
    add_works(4);
    // Works w1 and w3 get a picture, so a program that needs pictures can use 2 of the 4. The md5
    // of a name has 32 hex digits, which PostgreSQL reads as a UUID; the ids must be formed as
    // add_works forms them.
    as_writer("UPDATE art_works SET has_picture = true WHERE id IN (md5('w1')::uuid, "
              "md5('w3')::uuid)");
    const std::string empty_selection = "6f1d0c7a-5b8e-4f2d-9a3c-1e7b5d9c2a40";
    // The doubled braces are fmt's escape: the filter reaches the database as an empty object.
    run(fmt::format("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) VALUES "
                    "('{}', '{{}}', 0)",
                    empty_selection));

    struct Case {
        const char* what;
        json manifest;
        json scope;
        nlohmann::ordered_json plan;
    };

    // The value false does not narrow the scope: the first case expects all 4 works.
    const json whole{{"whole_library", false}};
    // The estimate is works times price, and the cap itself is still allowed: 4 times 0.25 is 1.0,
    // within a cap of 1.0 but not within 0.999999. With pictures needed it is 2 times 2.0, or 4.0.
    // With no works the estimate is 0, within a cap of 0.5 even though a single work would cost
    // 2.0.
    const Case cases[] = {
        {"a free program without a cap",
         json::object(),
         whole,
         {{"works", 4},
          {"cost_per_work_usd", 0.0},
          {"estimate_usd", 0.0},
          {"cost_cap_usd", nullptr},
          {"within_cap", true}}},
        {"an estimate equal to the cap",
         {{"max_cost_per_work_usd", 0.25}, {"cost_cap_usd", 1.0}},
         whole,
         {{"works", 4},
          {"cost_per_work_usd", 0.25},
          {"estimate_usd", 1.0},
          {"cost_cap_usd", 1.0},
          {"within_cap", true}}},
        {"an estimate a millionth of a dollar above the cap",
         {{"max_cost_per_work_usd", 0.25}, {"cost_cap_usd", 0.999999}},
         whole,
         {{"works", 4},
          {"cost_per_work_usd", 0.25},
          {"estimate_usd", 1.0},
          {"cost_cap_usd", 0.999999},
          {"within_cap", false}}},
        {"a program that needs pictures",
         {{"needs_picture", true}, {"max_cost_per_work_usd", 2.0}, {"cost_cap_usd", 10.0}},
         whole,
         {{"works", 2},
          {"cost_per_work_usd", 2.0},
          {"estimate_usd", 4.0},
          {"cost_cap_usd", 10.0},
          {"within_cap", true}}},
        {"a scope with no works",
         {{"max_cost_per_work_usd", 2.0}, {"cost_cap_usd", 0.5}},
         {{"selection_id", empty_selection}},
         {{"works", 0},
          {"cost_per_work_usd", 2.0},
          {"estimate_usd", 0.0},
          {"cost_cap_usd", 0.5},
          {"within_cap", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name stays the same in each round while the manifest changes, so the commands have
        // to use the manifest as it now stands.
        add_runner("priced", "plain", c.manifest);
        const auto plan = ok("runner_cost_plan", {{"runner", "priced"}, {"scope", c.scope}});
        // Dumped text also tells 0.0 from 0, which compare equal as JSON numbers.
        EXPECT_EQ(plan.dump(), c.plan.dump());
        const auto counted = ok("runner_count", {{"runner", "priced"}, {"scope", c.scope}});
        ASSERT_EQ(counted.size(), 2U);
        EXPECT_EQ(counted.begin().key(), "value");
        // The count must agree with the plan, including for a program that can use only works with
        // pictures.
        EXPECT_EQ(counted["value"], c.plan["works"]);
        // The time taken varies, so only its type is checked.
        EXPECT_TRUE(counted["elapsed_ms"].is_number_unsigned());
    }
}

TEST_F(ReportsTest, CountAndCostPlanRefuseInTheOrderProgramThenScope) {
    add_runner("plain");
    const json group{{"group_id", "6f1d0c7a-5b8e-4f2d-9a3c-1e7b5d9c2a40"}};
    for (const char* command : {"runner_count", "runner_cost_plan"}) {
        SCOPED_TRACE(command);
        // This test creates no such group either, yet the error names the program, which shows
        // that the program is looked up first.
        EXPECT_THAT(call(command, {{"runner", "absent"}, {"scope", group}}),
                    support::FailsWith("no program named \"absent\" in the Runners folders"));
        EXPECT_THAT(
            call(command, {{"runner", "plain"}}),
            support::FailsWith(fmt::format("command {} missing required key scope", command)));
        // The scope parser's own message is kept, with the argument and command named in front of
        // it.
        EXPECT_THAT(call(command, {{"runner", "plain"}, {"scope", {{"whole_library", "yes"}}}}),
                    support::FailsWith(fmt::format(
                        "invalid args `scope` for command `{}`: data did not match any variant of "
                        "untagged enum Scope",
                        command)));
    }
}

TEST_F(ReportsTest, APaidRunSpendsWhatItsPlanEstimatedAndIsListedNewestFirst) {
    // Before the first run the list is an empty array, not null.
    EXPECT_EQ(ok("runner_runs", json::object()), nlohmann::ordered_json::array());
    add_works(4);
    add_runner("priced", "plain", {{"max_cost_per_work_usd", 0.25}, {"cost_cap_usd", 10.0}});
    const json whole{{"whole_library", true}};
    const auto plan = ok("runner_cost_plan", {{"runner", "priced"}, {"scope", whole}});
    std::vector<std::string> runs;
    // Each run is ready before the next starts, so the spend read below is that of a finished pass
    // over the 4 works.
    for (int i = 0; i < 2; ++i) {
        const auto started = ok("runner_start", {{"runner", "priced"}, {"scope", whole}});
        runs.push_back(started["run_id"].get<std::string>());
        wait_for_state(runs.back(), "ready");
    }
    // The later run is moved an hour back, so the order of starting and the order of start times
    // disagree. Only sorting by started_at puts runs[0] first.
    run(fmt::format("UPDATE runner_runs SET started_at = started_at - interval '1 hour' WHERE id "
                    "= '{}'",
                    runs[1]));

    // The program reported nothing, so each work was charged its price.
    const auto spend = ok("runner_spend", {{"runId", runs[0]}});
    EXPECT_EQ(spend.dump(),
              nlohmann::ordered_json({{"run_id", runs[0]},
                                      {"works_logged", 4},
                                      {"spent_usd", 1.0},
                                      {"reported", 0},
                                      {"cost_cap_usd", 10.0},
                                      {"over_price", false}})
                  .dump());
    // Exact equality holds because 0.25 and its sums have no rounding error in binary.
    EXPECT_EQ(spend["spent_usd"], plan["estimate_usd"]);

    const auto listed = ok("runner_runs", json::object());
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0]["id"], runs[0]);
    EXPECT_EQ(listed[1]["id"], runs[1]);
    auto first = control_row(runs[0]);
    // The listing and the control functions must give the same row, down to the order of its keys.
    EXPECT_EQ(listed[0].dump(), first.dump());
}

TEST_F(ReportsTest, TheSpendAddsUpWhatEachWorkCostAndFlagsAWorkAboveThePrice) {
    const std::string run_id = "3e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21";
    // The costs are written without a run row, since the spend is read here for an id that was
    // never started.
    run(fmt::format("INSERT INTO runner_run_costs (run_id, cost_per_work_usd, cost_cap_usd, "
                    "estimate_usd) VALUES ('{}', 0.1, 1.0, 0.3)",
                    run_id));

    struct Case {
        double third; // what the third work cost
        bool over_price;
    };

    // The price is 0.1, and a work is flagged only when it exceeds that by more than a tiny
    // margin: 0.4 millionths of a dollar passes and 0.6 millionths does not. Works are judged one
    // by one, as the total of about 0.25 is above the price in both cases.
    for (const Case& c : {Case{0.1000004, false}, Case{0.1000006, true}}) {
        SCOPED_TRACE(c.third);
        // The delete lets the second round start from nothing. The last row belongs to another
        // run: its 9 dollars must neither enter the sum nor set the flag.
        run(fmt::format(
            "DELETE FROM runner_spend; INSERT INTO runner_spend (run_id, work_id, spent_usd, "
            "reported) VALUES ('{0}', md5('w1')::uuid, 0.1, false), ('{0}', md5('w2')::uuid, "
            "0.05, true), ('{0}', md5('w3')::uuid, {1}, true), ('{2}', md5('w1')::uuid, 9, true)",
            run_id,
            c.third,
            "4e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21"));
        const auto spend = ok("runner_spend", {{"runId", run_id}});
        EXPECT_EQ(spend["works_logged"], 3);
        // Sums of decimal fractions may differ in the last bits, so this comparison allows a few
        // units of rounding.
        EXPECT_DOUBLE_EQ(spend["spent_usd"].get<double>(), 0.15 + c.third);
        EXPECT_EQ(spend["reported"], 2);
        EXPECT_EQ(spend["cost_cap_usd"], 1.0);
        EXPECT_EQ(spend["over_price"], c.over_price);
    }
    // A run that spent nothing, or that does not exist, reads as an empty run.
    EXPECT_EQ(ok("runner_spend", {{"runId", "5e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21"}}).dump(),
              nlohmann::ordered_json({{"run_id", "5e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21"},
                                      {"works_logged", 0},
                                      {"spent_usd", 0.0},
                                      {"reported", 0},
                                      {"cost_cap_usd", nullptr},
                                      {"over_price", false}})
                  .dump());
    // Only a malformed id is an error; a well-formed id of no known run gives the empty result
    // above.
    EXPECT_THAT(call("runner_spend", {{"runId", "x"}}),
                support::FailsWith("\"x\" is not a valid work ID"));
}

TEST_F(ReportsTest, FailuresAreTheRunsFailedWorksInWorkOrderUpToTheLimit) {
    const std::string run_id = "3e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21";
    // Works 2, 4, 6 and 8 fail with a reason; the odd ones are done, and their CASE without an
    // ELSE leaves the reason null.
    run(fmt::format("INSERT INTO runner_run_items (run_id, work_id, state, reason) SELECT '{}', "
                    "md5('w' || i)::uuid, CASE WHEN i % 2 = 0 THEN 'failed' ELSE 'done' END, "
                    "CASE WHEN i % 2 = 0 THEN 'reason ' || i END FROM generate_series(1, 8) i",
                    run_id));
    const auto all = ok("runner_failures", {{"runId", run_id}, {"limit", 10}});
    ASSERT_EQ(all.size(), 4U);
    std::vector<std::string> ids;
    for (const auto& failure : all) {
        ids.push_back(failure["work_id"].get<std::string>());
        EXPECT_EQ(failure.begin().key(), "work_id");
    }
    // The ids are texts of equal length in one letter case, so sorting them as strings agrees with
    // sorting them as UUIDs.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Which work comes first depends on the md5 values, not on the numbers, so its reason is
    // looked up instead of written here.
    EXPECT_EQ(
        all[0]["reason"],
        scalar(fmt::format("SELECT reason FROM runner_run_items WHERE work_id = '{}'", ids[0])));
    EXPECT_EQ(ok("runner_failures", {{"runId", run_id}, {"limit", 3}}).size(), 3U);
    // The run id is read by the one UUID parser: any usual form names the same run.
    for (const char* given : {"{3E9B1C7D-2F4A-4D6E-8B1C-7A5D3E9F0C21}",
                              "3e9b1c7d2f4a4d6e8b1c7a5d3e9f0c21",
                              "urn:uuid:3e9b1c7d-2f4a-4d6e-8b1c-7a5d3e9f0c21"}) {
        EXPECT_EQ(ok("runner_failures", {{"runId", given}, {"limit", 10}}), all) << given;
    }
    // A limit of zero means no rows, not no limit.
    EXPECT_EQ(ok("runner_failures", {{"runId", run_id}, {"limit", 0}}),
              nlohmann::ordered_json::array());
    EXPECT_THAT(call("runner_failures", {{"runId", "not-a-run"}, {"limit", 1}}),
                support::FailsWith("\"not-a-run\" is not a valid work ID"));
}

} // namespace
