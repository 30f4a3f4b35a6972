/*
 * Drives the count, facet, field-name and search-queue commands through a command bench and
 * compares their replies with numbers worked out by hand from a handful of works. The fixture
 * writes the works and their facts first and then opens the same database in the bench's state, so
 * a statement a test runs later shows up in the next command's reply. Replies are compared as
 * dumped text, which checks key order as well as values. The refusals test uses the plain
 * catalogue fixture instead, because it needs a bench with no library open.
 */
#include "catalog/commands.hpp"
#include "catalog/counts.hpp"
#include "catalog_fixture.hpp"
#include "commands/app_state.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using catalog_test::CatalogTest;
using nlohmann::json;

// Five live works of two sources (three of them "harbour" works) and one withdrawn, through the
// commands as the page calls them.
class CountsTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the works would be written to a database that was not set up.
        if (HasFatalFailure()) {
            return;
        }

        const struct {
            const char* key;
            const char* source;
            const char* title;
            const char* rights;
        } works[] = {
            {"m1", "museum", "Harbour at dusk", "cc0"},
            {"m2", "museum", "Harbour wall", "restricted"},
            {"a1", "archive", "Harbour chart", "cc0"},
            {"a2", "archive", "Orchard", "restricted"},
            {"a3", "archive", "Meadow", "unknown"},
            {"gone", "museum", "Harbour gone", "cc0"},
        };

        // The source goes into the row itself, while title and rights arrive as facts, so the
        // search text and field names come from the same upkeep a real write runs.
        for (const auto& work : works) {
            add_bare_work(work.key, work.source);
            put_fact(work.key, "title", work.title);
            put_fact(work.key, "rights", work.rights);
        }
        // Leaves five live works of six, and three live "harbour" works of four; the counts below
        // rest on these numbers.
        put_fact("gone", "withdrawn", "true");
        open_in(bench_.state);
    }

    // Unwraps the reply's "value" after checking its envelope: exactly two keys, "value" first.
    // The elapsed time differs from run to run, so just its type is checked. A failed call is
    // recorded and gives null, so the caller's comparison fails too instead of reading an empty
    // reply.
    nlohmann::ordered_json value_of(std::string_view name, const json& args) {
        auto reply = bench_.call(name, args);
        EXPECT_TRUE(reply) << reply.failure_text();
        if (!reply) {
            return nullptr;
        }
        EXPECT_EQ(reply->size(), 2u);
        EXPECT_EQ(reply->begin().key(), "value");
        EXPECT_TRUE((*reply)["elapsed_ms"].is_number_integer());
        return (*reply)["value"];
    }

    // {"n": …, "exact": …} as text.
    std::string count(const json& filter, bool exact) {
        return value_of("catalog_count", {{"filter", filter}, {"exact", exact}}).dump();
    }

    support::Bench bench_{{catalog::command_rows()}};
};

TEST_F(CountsTest, CountsAreExactReadyOrEstimated) {
    EXPECT_EQ(count(json::object(), true), R"({"n":5,"exact":true})");
    EXPECT_EQ(count({{"query", "harbour"}}, true), R"({"n":3,"exact":true})");
    EXPECT_EQ(count({{"query", "harbour"}, {"include_withdrawn", true}}, true),
              R"({"n":4,"exact":true})");

    // The default catalogue comes from the ready count, one key read.
    run("UPDATE library_counts SET n = 42 WHERE key = 'works'");
    // No counting of these works could give 42, so the answer must have been read from the stored
    // row; it is still reported as exact.
    EXPECT_EQ(count(json::object(), false), R"({"n":42,"exact":true})");

    // Anything else, and the default catalogue without its ready count, is the planner's estimate.
    run("ANALYZE art_works");
    // Withdrawn works included leaves no condition on the table, so the estimate is the analysed
    // row count, all 6.
    EXPECT_EQ(count({{"include_withdrawn", true}}, false), R"({"n":6,"exact":false})");
    run("DELETE FROM library_counts");
    EXPECT_EQ(count(json::object(), false), R"({"n":5,"exact":false})");

    // A misspelt word: the exact count is the corrected search's, the estimate is never corrected.
    EXPECT_EQ(count({{"query", "harbor"}}, true), R"({"n":3,"exact":true})");
    // The estimated number depends on the planner's statistics, so the test looks at the flag
    // alone.
    EXPECT_NE(count({{"query", "harbor"}}, false).find(R"("exact":false)"), std::string::npos);
    // Correcting the word does not loosen the other conditions: no work has this source, so the
    // count stays 0.
    EXPECT_EQ(count({{"query", "harbor"}, {"sources", {"nowhere"}}}, true),
              R"({"n":0,"exact":true})");
}

TEST_F(CountsTest, FacetsAreOrderedByCountThenName) {
    EXPECT_EQ(
        value_of("catalog_facets", {{"filter", json::object()}}).dump(),
        R"({"sources":[["archive",3],["museum",2]],"rights":[["cc0",2],["restricted",2],["unknown",1]]})");
    // Equal counts keep the names in ascending order; a work without a source is named null, last.
    as_writer("INSERT INTO art_works (id, title) VALUES (md5('x1')::uuid, 'Loose'), "
              "(md5('x2')::uuid, 'Loose'),"
              "(md5('x3')::uuid, 'Loose')");
    // Null ties with archive at 3 and comes after it, yet stays ahead of museum with 2: the count
    // decides first, and null goes last only among equals.
    EXPECT_EQ(value_of("catalog_facets", {{"filter", json::object()}})["sources"].dump(),
              R"([["archive",3],[null,3],["museum",2]])");
    // A misspelt search word that finds nothing is corrected.
    EXPECT_EQ(value_of("catalog_facets", {{"filter", {{"query", "harbor"}}}}).dump(),
              R"({"sources":[["museum",2],["archive",1]],"rights":[["cc0",2],["restricted",1]]})");
    EXPECT_EQ(value_of("catalog_facets", {{"filter", {{"sources", {"nowhere"}}}}}).dump(),
              R"({"sources":[],"rights":[]})");
}

TEST_F(CountsTest, FieldNamesAndTheSearchQueue) {
    EXPECT_EQ(bench_.call("catalog_field_names", json::object()).value(),
              (json{"rights", "title"}));
    put_fact("m1", "Title", "Harbour at dusk");
    // Names differing in case are separate fields, and the order is by character code: "T" sorts
    // before "r", and "r" before "t".
    EXPECT_EQ(bench_.call("catalog_field_names", json::object()).value(),
              (json{"Title", "rights", "title"}));

    EXPECT_EQ(bench_.call("catalog_pending_search", json::object()).value(), json(0));
    run("INSERT INTO catalog_pending (work_id) SELECT id FROM art_works");
    // The queue is counted whatever the state of its works, so the withdrawn one makes it 6 and
    // not 5.
    EXPECT_EQ(bench_.call("catalog_pending_search", json::object()).value(), json(6));
}

TEST_F(CatalogTest, CommandRefusals) {
    support::Bench bench({catalog::command_rows()});
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"catalog_count", {{"filter", json::object()}, {"exact", true}}},
             {"catalog_facets", {{"filter", json::object()}}},
             {"catalog_field_names", json::object()},
             {"catalog_pending_search", json::object()}}) {
        // The arguments are valid here, so the refusal can come only from the missing library.
        EXPECT_THAT(bench.call(name, args), support::FailsWith("Not connected to the art database"))
            << name;
    }
    // Still no library is open, yet the reply is about the argument: arguments are read before the
    // connection is asked for.
    EXPECT_THAT(bench.call("catalog_count", {{"filter", {{"date_from", "1900"}}}, {"exact", true}}),
                support::FailsWith(
                    "invalid args `filter` for command `catalog_count`: invalid type: string "
                    "\"1900\", expected i32"));
    EXPECT_THAT(bench.call("catalog_facets", {{"filter", "harbour"}}),
                support::FailsWith(
                    "invalid args `filter` for command `catalog_facets`: invalid type: string "
                    "\"harbour\", expected struct Filter"));
    EXPECT_THAT(bench.call("catalog_count", {{"filter", json::object()}}),
                support::FailsWith("command catalog_count missing required key exact"));

    // A library without facts has no field names.
    open_in(bench.state);
    EXPECT_EQ(bench.call("catalog_field_names", json::object()).value(), json::array());
}

} // namespace
