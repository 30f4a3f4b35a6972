/*
 * Runs tables of cases through the mapping code: dotted paths looked up in a record, values
 * produced from a path or a template, conditions tested against columns, and years picked out of
 * text. The first three work on one parsed record that stays constant; the conditions test copies
 * it before adding a column. Each loop opens a SCOPED_TRACE, so a failing row is named in the
 * output.
 */
#include "import/mapping/mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace import::mapping {
namespace {

// The members a, a.b and a.c overlap on purpose: a dotted name can be a column of its own or a
// step into the object a. The padded and blank strings serve the trimming cases. Several tables
// depend on these members, so a change here shifts expectations in more than one test.
const Record record = Record::parse(R"({
    "Title": "  Moon  ",
    "blank": "   ",
    "nbsp": "\u00a0\u3000Sea\u2003\u0085",
    "year": 1955,
    "nothing": null,
    "object": {"b": [1, 2], "a": "x"},
    "authors": [{"name": "Ada"}, {"name": "Grace"}],
    "matrix": [[{"v": "deep"}]],
    "empty_list": [],
    "a": {"b": "member b of a", "c": "member c"},
    "a.b": "column a.b",
    "a.c": {"d": "inner d"},
    "text": "plain"
})");

// "a.b" yields "column a.b" and not "member b of a", because the longer column name is tried
// before the step into a. "a.c.d" starts from the column a.c and then steps to d.
TEST(Lookup, WalksDottedPathsWithTheLongestColumnFirst) {
    struct Case {
        std::string path;
        std::optional<std::string> value;
    };

    // Values come back as text: 1955 as "1955", an object as compact JSON with sorted keys, and
    // null the same as a missing column. In an array a numeric part is a zero-based index, so
    // authors.1.name is Grace, while a name steps into the first element. matrix.v passes through
    // two nested arrays that way.
    const std::vector<Case> cases = {
        {"Title", "  Moon  "},
        {"year", "1955"},
        {"nothing", std::nullopt},
        {"object", R"({"a":"x","b":[1,2]})"},
        {"authors.name", "Ada"},
        {"authors.1.name", "Grace"},
        {"authors.+1.name", "Grace"},
        {"authors.2.name", std::nullopt},
        // Not an index: steps into the first element without using up the part.
        {"authors.-1.name", std::nullopt},
        {"authors.99999999999999999999999.name", std::nullopt},
        {"authors.99999999999999999999999", std::nullopt},
        {"matrix.v", "deep"},
        {"empty_list.x", std::nullopt},
        {"a.b", "column a.b"},
        {"a.c", R"({"d":"inner d"})"},
        {"a.c.d", "inner d"},
        {"a.x", std::nullopt},
        {"text.more", std::nullopt},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {"Title.", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookup(record, c.path), c.value);
    }
    // The walk from "a.c" fails for "a.c.x" and falls back to the column a, which has no c.x
    // either.
    EXPECT_EQ(lookup(record, "a.c.x"), std::nullopt);
    // Here the column a.b exists but has no c, so the walk has to go back to the shorter column a
    // and find b.c there. Stopping at the first column that matches would give nothing.
    EXPECT_EQ(lookup(Record::parse(R"({"a.b":{"z":1},"a":{"b":{"c":"fallback"}}})"), "a.b.c"),
              "fallback");
}

// Trimming comes before the check for emptiness: "blank" is three spaces, trims to "" and then
// counts as missing unless empty_as_missing is off. A null stays missing even with that flag off,
// since there is no text to keep.
TEST(ValueFrom, ProducesTrimsAndDropsEmptyValues) {
    struct Case {
        std::string case_name;
        ValueFrom from;
        std::optional<std::string> value;
    };

    // Trimming applies to the finished template, not to each placeholder: "  Moon  " + "/" + "" +
    // "/" + "1955" loses its two leading spaces but keeps the two before the slash. A malformed
    // placeholder drops the whole value, whereas an unknown column just adds nothing.
    const std::vector<Case> cases = {
        {"trimmed", {.from = "Title"}, "Moon"},
        {"untrimmed", {.from = "Title", .trim = false}, "  Moon  "},
        {"spaces only", {.from = "blank"}, std::nullopt},
        {"spaces, trimmed, empty kept", {.from = "blank", .empty_as_missing = false}, ""},
        {"spaces, both flags off",
         {.from = "blank", .trim = false, .empty_as_missing = false},
         "   "},
        {"Unicode white space", {.from = "nbsp"}, "Sea"},
        {"null", {.from = "nothing", .empty_as_missing = false}, std::nullopt},
        {"neither from nor template", {}, std::nullopt},
        {"template", {.template_text = "{Title}/{missing}/{year}"}, "Moon  //1955"},
        {"template wins over from", {.from = "year", .template_text = "t:{text}"}, "t:plain"},
        {"unclosed placeholder voids", {.template_text = "{text} and {text"}, std::nullopt},
        {"stray closing brace", {.template_text = "a}b{text}"}, "a}bplain"},
        {"brace inside a placeholder", {.template_text = "{{text}"}, std::nullopt},
        {"no placeholders", {.template_text = "  fixed "}, "fixed"},
        {"only placeholder missing", {.template_text = "{missing}"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        EXPECT_EQ(c.from.value(record), c.value);
    }
}

// Wraps a single Test in a When. An argument passed as {} is an absent condition, which differs
// from "": the empty string is a condition that gets checked.
When test(std::string column,
          std::optional<std::string> equals,
          std::optional<std::string> contains,
          std::optional<std::string> matches) {
    Test t{
        .column = std::move(column), .equals = std::move(equals), .contains = std::move(contains)};
    if (matches) {
        t.matches.emplace(std::move(*matches));
    }
    return When{std::move(t)};
}

TEST(When, TestsColumnsAndCombinesConditions) {
    struct Case {
        std::string case_name;
        When when;
        bool matches;
    };

    // The conditions inside one Test must all hold, so "plain" with "lai" still fails on "^x". A
    // missing column is compared as empty text. A pattern that does not compile makes the test
    // false instead of throwing. With no members, All is true and Any is false.
    const std::vector<Case> cases = {
        {"equals", test("text", "plain", {}, {}), true},
        {"equals is exact", test("text", "Plain", {}, {}), false},
        {"no trimming", test("Title", "Moon", {}, {}), false},
        {"contains", test("Title", {}, "Moo", {}), true},
        {"matches anywhere", test("Title", {}, {}, "oo"), true},
        {"matches is case-sensitive", test("Title", {}, {}, "moon"), false},
        {"inline flag", test("Title", {}, {}, "(?i)moon"), true},
        {"Unicode classes", test("nbsp", {}, {}, "^\\s+Sea\\s+$"), true},
        {"all three must hold", test("text", "plain", "lai", "^x"), false},
        {"missing column equals empty", test("missing", "", {}, {}), true},
        {"missing column contains empty", test("missing", {}, "", {}), true},
        {"no conditions", test("missing", {}, {}, {}), true},
        {"pattern that does not compile", test("text", {}, {}, "[unclosed"), false},
        {"empty all", When{All{}}, true},
        {"empty any", When{Any{}}, false},
        {"all", When{All{{test("text", "plain", {}, {}), test("year", "1955", {}, {})}}}, true},
        {"all stops at false",
         When{All{{test("text", "no", {}, {}), test("year", "1955", {}, {})}}},
         false},
        {"any", When{Any{{test("text", "no", {}, {}), test("year", "1955", {}, {})}}}, true},
        {"catastrophic pattern gives up", test("long", {}, {}, "^(a+)+$"), false},
    };
    // The shared record is const, so the extra column goes into a copy. Forty letters a followed
    // by "!" cannot match "^(a+)+$", yet a backtracking matcher has about 2^39 ways to split the
    // run; the expected false therefore also depends on the matcher stopping early.
    Record with_long = record;
    with_long["long"] = std::string(40, 'a') + "!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        EXPECT_EQ(c.when.matches(with_long), c.matches);
    }
}

// The four digits must begin at the position and have no digit on either side. "19551" fails at 0
// because a fifth digit follows, and at 1 because a digit precedes.
TEST(YearIn, FindsFourDigitRunsOnly) {
    struct Case {
        std::string text;
        std::size_t position;
        std::optional<int> year;
    };

    // "0000" gives the year 0, which is a found value and not the same as nullopt, so callers
    // cannot use zero to mean no year.
    const std::vector<Case> cases = {
        {"1890-1955", 0, 1890},
        {"1890-1955", 5, 1955},
        {"1890-1955", 1, std::nullopt},
        {"19551", 0, std::nullopt},
        {"19551", 1, std::nullopt},
        {"c1890s", 1, 1890},
        {"0000", 0, 0},
        {"195", 0, std::nullopt},
        {"1955", 1, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.position));
        EXPECT_EQ(year_in(c.text, c.position), c.year);
    }
}

} // namespace
} // namespace import::mapping
