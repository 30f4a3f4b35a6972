#include "command_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using nlohmann::json;
using runner_test::RunnerCommandTest;

class ReportsTest : public RunnerCommandTest {};

TEST_F(ReportsTest, TheCostPlanIsThePricePerWorkTimesTheWorksTheProgramCanUse) {
    add_works(4);
    as_writer("UPDATE art_works SET has_picture = true WHERE id IN (md5('w1')::uuid, "
              "md5('w3')::uuid)");
    const std::string empty_selection = "6f1d0c7a-5b8e-4f2d-9a3c-1e7b5d9c2a40";
    run(fmt::format("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) VALUES "
                    "('{}', '{{}}', 0)",
                    empty_selection));

    struct Case {
        const char* what;
        json manifest;
        json scope;
        nlohmann::ordered_json plan;
    };

    const json whole{{"whole_library", false}};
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
        add_runner("priced", "plain", c.manifest);
        const auto plan = ok("runner_cost_plan", {{"runner", "priced"}, {"scope", c.scope}});
        EXPECT_EQ(plan.dump(), c.plan.dump());
        const auto counted = ok("runner_count", {{"runner", "priced"}, {"scope", c.scope}});
        ASSERT_EQ(counted.size(), 2U);
        EXPECT_EQ(counted.begin().key(), "value");
        EXPECT_EQ(counted["value"], c.plan["works"]);
        EXPECT_TRUE(counted["elapsed_ms"].is_number_unsigned());
    }
}

TEST_F(ReportsTest, CountAndCostPlanRefuseInTheOrderProgramThenScope) {
    run("DROP TABLE collection_group_items CASCADE");
    add_runner("plain");
    const json group{{"group_id", "6f1d0c7a-5b8e-4f2d-9a3c-1e7b5d9c2a40"}};
    for (const char* command : {"runner_count", "runner_cost_plan"}) {
        SCOPED_TRACE(command);
        EXPECT_THAT(call(command, {{"runner", "absent"}, {"scope", group}}),
                    support::FailsWith("no program named \"absent\" in the Runners folders"));
        EXPECT_THAT(call(command, {{"runner", "plain"}, {"scope", group}}),
                    support::FailsWith("collection groups are not available on this library"));
        EXPECT_THAT(
            call(command, {{"runner", "plain"}}),
            support::FailsWith(fmt::format("command {} missing required key scope", command)));
        EXPECT_THAT(call(command, {{"runner", "plain"}, {"scope", {{"whole_library", "yes"}}}}),
                    support::FailsWith(fmt::format(
                        "invalid args `scope` for command `{}`: data did not match any variant of "
                        "untagged enum Scope",
                        command)));
    }
}

} // namespace
