/*
 * Runs trials of scripted programs through the commands and checks what they leave in the
 * database. A trial draws a small sample of works, stores it as a selection and runs the program
 * over it, which ends in a set of answers. The tests add works and runners first, start the trial
 * through the fixture, which waits for the run to be ready, and then read the stored rows. The
 * last two tests contrast a trial's set, which is refused when applied, with an ordinary run's
 * set, which reaches the facts.
 */
#include "catalog/selections.hpp"
#include "command_fixture.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "runner_host/trial.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using nlohmann::json;
using runner_test::RunnerCommandTest;

class TrialTest : public RunnerCommandTest {
protected:
    // Starts a trial that must start, and waits until its run is ready.
    json trial(const std::string& runner, std::int64_t n, json scope = nullptr) {
        auto started = ok("runner_trial_start", {{"runner", runner}, {"n", n}, {"scope", scope}});
        // A reply that is no object has no run id to wait for, so it goes back to the caller as it
        // is.
        if (started.is_object()) {
            wait_for_state(started["run_id"].get<std::string>(), "ready");
        }
        return started;
    }

    // Reads the sample from the stored selection, not from the program's answers. The ids come
    // back in id order, so expected lists must be sorted the same way.
    std::vector<std::string> sample_of(const json& started) {
        std::vector<std::string> ids;
        const std::string listed =
            scalar(fmt::format("SELECT string_agg(work_id::text, ',' ORDER BY work_id) FROM "
                               "trezzolane_workspace.selection_works WHERE selection_id = '{}'",
                               started["selection_id"].get<std::string>()));
        for (std::size_t at = 0; at < listed.size();) {
            // After the last comma find gives npos, which min turns into the end of the string.
            // With "a,b" the pieces start at 0 and 2, then at becomes 4, past the size of 3, and
            // the loop ends. An empty string gives an empty list.
            const std::size_t comma = std::min(listed.find(',', at), listed.size());
            ids.push_back(listed.substr(at, comma - at));
            at = comma + 1;
        }
        return ids;
    }

    std::vector<std::string> sorted_works(std::initializer_list<int> numbers) {
        std::vector<std::string> ids;
        for (const int i : numbers) {
            ids.push_back(work_id(i));
        }
        // The order of the numbers is not the order of the ids, so the ids themselves are sorted
        // to match sample_of.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(TrialTest, TheSampleTakesWorksCarryingEveryReadFieldFirstAndIsTheSameEachTime) {
    add_works(12);
    // Strict: w2 (artist column, keyword fact) and w9 (both facts). w5 lacks a keyword, w11 an
    // artist; "keyword" is no work column, so only a fact counts for it.
    as_writer("UPDATE art_works SET artist_display = 'Someone' WHERE id IN (md5('w2')::uuid, "
              "md5('w5')::uuid); INSERT INTO art_facts (work_id, field, value, source_type, layer) "
              "VALUES (md5('w9')::uuid, 'artist_display', '\"A\"', 'museum', 'museum'), "
              "(md5('w2')::uuid, 'keyword', '\"k\"', 'museum', 'museum'), (md5('w9')::uuid, "
              "'keyword', '\"k\"', 'museum', 'museum'), (md5('w11')::uuid, 'keyword', '\"k\"', "
              "'museum', 'museum')");
    add_runner("tagger", "plain", {{"reads", {"artist_display", "keyword"}}});

    std::vector<std::string> expected = sorted_works({2, 9});
    std::vector<std::string> rest = sorted_works({1, 3, 4, 5, 6, 7, 8, 10, 11, 12});
    // Only two works carry both fields, so a sample of four is filled with the two lowest ids of
    // the rest. The result is sorted again because sample_of does not show which works were taken
    // first.
    expected.insert(expected.end(), rest.begin(), rest.begin() + 2);
    std::sort(expected.begin(), expected.end());

    const json first = trial("tagger", 4);
    const json second = trial("tagger", 4);
    EXPECT_EQ(sample_of(first), expected);
    EXPECT_EQ(sample_of(second), expected);
    // The same works are drawn twice, yet each trial stores a selection of its own.
    EXPECT_NE(first["selection_id"], second["selection_id"]);

    const std::string selection = first["selection_id"].get<std::string>();
    const std::string run_id = first["run_id"].get<std::string>();
    EXPECT_EQ(scalar(fmt::format("SELECT filter::text || ' ' || n FROM "
                                 "trezzolane_workspace.selections WHERE selection_id = '{}'",
                                 selection)),
              "{\"trial\": true} 4");
    // The run's scope points at the stored selection, and its total and done counts both equal the
    // sample size once it is ready.
    EXPECT_EQ(of_run(run_id, "scope::text || ' ' || total || ' ' || done"),
              fmt::format("{{\"order\": \"arrival\", \"selection_id\": \"{}\"}} 4 4", selection));
}

TEST_F(TrialTest, TheSampleSizeIsHeldBetweenOneAndTwenty) {
    // More works than the upper limit of 20, so that the limit and not the size of the library
    // decides the last case.
    add_works(25);
    add_runner("plain", "plain", {{"reads", json::array()}});
    std::vector<std::string> all = sorted_works({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25});
    // Each pair is the number asked for and the size expected: 0 and -3 are raised to 1, 50 is
    // lowered to 20, and 7 and 20 stay as they are.
    for (const auto& [n, size] : {std::pair{0, 1}, {-3, 1}, {7, 7}, {20, 20}, {50, 20}}) {
        SCOPED_TRACE(n);
        const json started = trial("plain", n);
        // With nothing to read, the lowest ids of the scope in one pass.
        EXPECT_EQ(sample_of(started), std::vector<std::string>(all.begin(), all.begin() + size));
    }
}

TEST_F(TrialTest, AProgramThatNeedsAPictureIsTriedOnlyOnWorksWithOne) {
    add_works(6);
    as_writer("UPDATE art_works SET has_picture = true WHERE id IN (md5('w2')::uuid, "
              "md5('w4')::uuid)");
    add_runner("looker", "plain", {{"needs_picture", true}});
    // Five works are asked for but only two have a picture. Unlike a missing read field, a missing
    // picture rules a work out, so the sample stays at two.
    EXPECT_EQ(sample_of(trial("looker", 5)), sorted_works({2, 4}));
}

TEST_F(TrialTest, ATrialThatCannotStartLeavesNothingBehind) {
    add_runner("costly",
               "plain",
               {{"max_cost_per_work_usd", 1.0}, {"cost_cap_usd", 0.5}, {"reads", json::array()}});
    add_runner("plain");
    // This has to come before add_works, since it is the empty library that makes the trial fail.
    EXPECT_THAT(call("runner_trial_start", {{"runner", "plain"}, {"n", 3}}),
                support::FailsWith(std::string(runner_host::trial::no_works_text)));
    add_works(2);
    EXPECT_THAT(call("runner_trial_start", {{"runner", "absent"}, {"n", 3}}),
                support::FailsWith("no program named \"absent\" in the Runners folders"));
    // Three works are asked for but the library holds two, and the cost is counted on those two: 2
    // x 1.00 = 2.00, above the cap of 0.50.
    EXPECT_THAT(call("runner_trial_start", {{"runner", "costly"}, {"n", 3}}),
                support::FailsWith("this run would cost $2.00 (2 works at $1.0000 each), above "
                                   "the program's cap of $0.50; choose fewer works"));
    // Counts cannot be negative, so a sum of 0 proves all three tables empty after the three
    // refused starts.
    EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM trezzolane_workspace.selections) + (SELECT "
                     "count(*) FROM trezzolane_workspace.selection_works) + (SELECT count(*) FROM "
                     "runner_runs)"),
              "0");
}

TEST_F(TrialTest, ATrialsSetIsNeverAppliedHoweverItIsSplitNorOnceItsSelectionIsDropped) {
    add_works(3);
    add_runner("plain");
    const json started = trial("plain", 3);
    const std::string set_id = of_run(started["run_id"].get<std::string>(), "set_id::text");
    // Splitting gives the id of another set, which is then split once more, so the refusal is
    // tested on the trial's own set and on two generations derived from it.
    auto split = rings::sets::set_split_rows(*pool(), set_id, {1, 2});
    ASSERT_TRUE(split) << split.error().display();
    auto split_again = rings::sets::set_split_rows(*pool(), *split, {1});
    ASSERT_TRUE(split_again) << split_again.error().display();
    // With the selection gone, the refusal below cannot depend on looking it up.
    ASSERT_THAT(catalog::selection_drop(*pool(), started["selection_id"].get<std::string>()),
                support::Holds());

    rings::maintenance::Upkeep upkeep;
    for (const std::string& id : {set_id, *split, *split_again}) {
        SCOPED_TRACE(id);
        // Planning a trial's set still works. The hash passed on is fresh, so the refusal is about
        // the set being a trial's and not about an outdated plan.
        auto plan = rings::sets::set_plan(*pool(), id);
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_THAT(rings::sets::set_apply(upkeep, pool(), id, plan->hash, "curator:curator"),
                    support::FailsWith(std::string(rings::sets::trial_set_text)));
    }
    upkeep.stop();
    EXPECT_EQ(scalar("SELECT count(*) FROM archive_events"), "0");
}

TEST_F(TrialTest, AnOrdinaryRunsAnswersAreReviewedAndAppliedWhereATrialsAreNot) {
    add_works(3);
    add_runner("plain");
    const auto started =
        ok("runner_start", {{"runner", "plain"}, {"scope", {{"whole_library", true}}}});
    const std::string run_id = started["run_id"].get<std::string>();
    wait_for_state(run_id, "ready");
    const std::string set_id = of_run(run_id, "set_id::text");

    rings::maintenance::Upkeep upkeep;
    auto plan = rings::sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    auto receipt = rings::sets::set_apply(upkeep, pool(), set_id, plan->hash, "curator:curator");
    // Stopped before the receipt is checked, because a failing ASSERT_TRUE leaves the test at
    // once.
    upkeep.stop();
    ASSERT_TRUE(receipt) << receipt.error().display();
    // The values are JSON, and #>> '{}' takes out the bare text without quotes. Three works give
    // three subjects, each with its source type and layer.
    EXPECT_EQ(scalar("SELECT string_agg(value #>> '{}' || '/' || source_type || '/' || layer, ',' "
                     "ORDER BY value #>> '{}') FROM art_facts WHERE field = 'subject'"),
              "Title 1/measured/plain,Title 2/measured/plain,Title 3/measured/plain");
}

} // namespace
