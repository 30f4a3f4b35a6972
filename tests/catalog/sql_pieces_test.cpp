/*
 * Checks, without a database, the exact text that the SQL helpers build and the exact JSON that a
 * filter is read from and written to. The SQL helpers grow a condition string and a parameter list
 * side by side, so a placeholder's number is its parameter's place in the list, counted from 1.
 * Query plans are given as JSON literals in the shape of PostgreSQL's EXPLAIN output. The filter
 * tests cover both directions and then join them in a round trip, where an unset member must stay
 * distinct from false or an empty list. The tests share no state and can run in any order.
 */
#include "catalog/filter.hpp"
#include "catalog/sql_pieces.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

TEST(SqlPieces, LikeEscapingAndPatterns) {
    // The backslash is escaped along with the two wildcards, so three characters become six; left
    // alone, it would act as the escape for whatever follows it.
    EXPECT_EQ(catalog::like_esc("%_\\"), "\\%\\_\\\\");
    EXPECT_EQ(catalog::like_esc("oak tree ñ"), "oak tree ñ");
    EXPECT_EQ(catalog::like_pattern("oak")->value(), "%oak%");
    // Escaping comes before wrapping: the typed % becomes \%, and only the outer two stay
    // wildcards.
    EXPECT_EQ(catalog::like_pattern("5%")->value(), "%5\\%%");
}

TEST(SqlPieces, OneOfAppendsOneParameterNumberedAfterTheOthers) {
    std::string sql = "TRUE";
    catalog::Params params = {catalog::text_param("a"), catalog::text_param("b")};
    // Two parameters are already in the list, so the new one is $3. A caller must add to the
    // string and the list together, or later numbers would point at the wrong values.
    catalog::push_one_of(sql, params, "w.source", {"museum"});
    EXPECT_EQ(sql, "TRUE AND (w.source = $3)");
    // Two values still take one parameter: the comparison changes to = ANY($4) and the values
    // travel as one array.
    catalog::push_one_of(sql, params, "w.source", {"museum", "archive \"x\""});
    EXPECT_EQ(sql, "TRUE AND (w.source = $3) AND (w.source = ANY($4))");
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[2]->value(), "museum");
    // The array is sent as PostgreSQL array text, with each element in double quotes and a quote
    // inside an element escaped by a backslash.
    EXPECT_EQ(params[3]->value(), R"({"museum","archive \"x\""})");
    // A copy shares its values.
    const catalog::Params copy = params;
    // The addresses are compared, not the text, so a copy that duplicated its values would fail
    // here.
    EXPECT_EQ(copy[3].get(), params[3].get());
    EXPECT_EQ(catalog::as_params(copy).size(), 4u);
}

TEST(SqlPieces, EstimateIsTheLargestPlannedRowsOfTheWorksTable) {
    const json aggregate =
        json::parse(R"([{"Plan": {"Node Type": "Aggregate", "Plan Rows": 1, "Plans": [
        {"Node Type": "Seq Scan", "Relation Name": "art_works", "Plan Rows": 12345}]}}])");
    // The top node's single row is the aggregate's own output, so the figure has to come from the
    // scan nested under it.
    EXPECT_EQ(catalog::estimate_of(aggregate), 12345);
    const json joined =
        json::parse(R"([{"Plan": {"Node Type": "Aggregate", "Plan Rows": 1, "Plans": [
        {"Node Type": "Hash Join", "Plan Rows": 10, "Plans": [
            {"Node Type": "Seq Scan", "Relation Name": "art_works", "Plan Rows": 70},
            {"Node Type": "Hash", "Plans": [
                {"Node Type": "Index Scan", "Relation Name": "art_works", "Plan Rows": 900},
                {"Node Type": "Seq Scan", "Relation Name": "art_facts", "Plan Rows": 5000}]}]}]}}])");
    // Of the two art_works scans, 70 and 900, the larger wins. The 5000 belongs to another table,
    // and the Hash node without planned rows does not stop the search below it.
    EXPECT_EQ(catalog::estimate_of(joined), 900);
    const json other =
        json::parse(R"([{"Plan": {"Node Type": "Seq Scan", "Relation Name": "art_facts",
                                                  "Plan Rows": 3}}])");
    // A plan that never names the works table gives no estimate, which differs from an estimate of
    // zero.
    EXPECT_EQ(catalog::estimate_of(other), std::nullopt);
    EXPECT_EQ(catalog::estimate_of(json::array()), std::nullopt);
    EXPECT_EQ(catalog::estimate_of(json::object()), std::nullopt);
    // A negative row count is refused even on the right table.
    EXPECT_EQ(catalog::estimate_of(
                  json::parse(R"([{"Plan": {"Relation Name": "art_works", "Plan Rows": -1.5}}])")),
              std::nullopt);
}

TEST(FilterJson, ReadingRefusesWrongTypesAndIgnoresOtherMembers) {
    struct Case {
        const char* reason;
        json given;
        std::optional<catalog::Filter> read; // none: refused
        std::string refusal;
    };

    // In these braces a name paired with a value makes an object member, while {1} makes the array
    // [1]. The year 3000000000 is refused because a 32-bit integer ends at 2147483647. The array
    // form is read by position and needs all fourteen places, with null for unset, and a UUID in
    // capitals is read into lower case.
    const std::vector<Case> cases = {
        {"empty", json::object(), catalog::Filter{}, ""},
        {"null members are unset",
         {{"sources", nullptr}, {"query", nullptr}},
         catalog::Filter{},
         ""},
        {"other members are ignored", {{"colour", 3}}, catalog::Filter{}, ""},
        {"false is kept as set",
         {{"include_withdrawn", false}},
         catalog::Filter{.include_withdrawn = false},
         ""},
        {"a year as text",
         {{"date_from", "1900"}},
         std::nullopt,
         "invalid type: string \"1900\", expected i32"},
        {"a year out of range",
         {{"date_to", 3000000000LL}},
         std::nullopt,
         "invalid value: integer `3000000000`, expected i32"},
        {"a list of numbers",
         {{"rights", {1}}},
         std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {"a group that is no UUID",
         {{"in_collection", "g-1"}},
         std::nullopt,
         "invalid value: string \"g-1\", expected a UUID"},
        {"a flag as text",
         {{"only_hidden", "yes"}},
         std::nullopt,
         "invalid type: string \"yes\", expected a boolean"},
        {"a number", json(5), std::nullopt, "invalid type: integer `5`, expected struct Filter"},
        {"a short array",
         json::array({"a"}),
         std::nullopt,
         "invalid length 1, expected struct Filter with 14 elements"},
        {"fourteen values in member order",
         json::array({"oak",
                      {"museum"},
                      1800,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      "0F6C7E6A-1111-4111-8111-11111111111A",
                      nullptr,
                      nullptr,
                      true,
                      nullptr,
                      nullptr,
                      nullptr}),
         catalog::Filter{.query = "oak",
                         .sources = std::vector<std::string>{"museum"},
                         .date_from = 1800,
                         .in_collection = "0f6c7e6a-1111-4111-8111-11111111111a",
                         .has_picture = true},
         ""},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.reason);
        auto read = catalog::read_filter(one.given);
        if (one.read) {
            // Stops the test on a refusal, since the next line dereferences the result.
            ASSERT_TRUE(read) << read.failure_text();
            EXPECT_EQ(*read, *one.read);
        } else {
            EXPECT_THAT(read, support::FailsWith(one.refusal));
        }
    }
}

TEST(FilterJson, WritingGivesAllFourteenMembersInOrder) {
    // Text is compared because order matters: it is the same order the array form is read in.
    // Unset members are written as null, not left out.
    EXPECT_EQ(
        catalog::to_json(catalog::Filter{.query = "oak"}).dump(),
        R"({"query":"oak","sources":null,"date_from":null,"date_to":null,"has_field":null,)"
        R"("lacks_field":null,"rights":null,"in_collection":null,"not_in_any_collection":null,)"
        R"("sent_to":null,"has_picture":null,"include_withdrawn":null,"lacks_source_ref":null,)"
        R"("only_hidden":null})");
    // Every member is set, some to values easily mistaken for unset: an empty list and three false
    // flags. The UUID is in lower case already, because reading would change capitals and the
    // comparison would fail.
    const catalog::Filter full{.query = "a b",
                               .sources = std::vector<std::string>{"m"},
                               .date_from = -5,
                               .date_to = 2000,
                               .has_field = std::vector<std::string>{},
                               .lacks_field = std::vector<std::string>{"x"},
                               .rights = std::vector<std::string>{"cc0"},
                               .in_collection = "0f6c7e6a-1111-4111-8111-11111111111a",
                               .not_in_any_collection = false,
                               .sent_to = std::vector<std::string>{"website"},
                               .has_picture = false,
                               .include_withdrawn = true,
                               .lacks_source_ref = true,
                               .only_hidden = false};
    // Parsing into this JSON type sorts the members by name, so the round trip also shows that an
    // object is read by name and not by order.
    auto again = catalog::read_filter(json::parse(catalog::to_json(full).dump()));
    ASSERT_TRUE(again) << again.failure_text();
    EXPECT_EQ(*again, full);
}

} // namespace
