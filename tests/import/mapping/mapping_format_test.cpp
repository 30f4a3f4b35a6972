/*
 * Feeds JSON text to Mapping::parse and checks the exact sentence of a refusal or the values of an
 * accepted mapping, then writes mappings out and reads them back. Cases start from one small
 * accepted file, or from a head left without its closing brace, and change or add a piece. The
 * sentences for JSON faults include line and column, so the length of those inputs matters. The
 * writing tests compare texts, which fixes key order, layout and which defaults are spelled out.
 */
#include "import/mapping/mapping.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace import::mapping {
namespace {

using Json = nlohmann::ordered_json;

// An accepted file with little in it: fields and rights, which it leaves out, are filled with
// defaults, and picture stays absent. Each call parses afresh, so no case sees another's change.
Json valid_file() {
    return Json::parse(R"({
        "format": "trezzolane.mapping/1",
        "id": "objects",
        "source": "museum_a",
        "name": "Objects",
        "reader": {"kind": "csv"},
        "identifier": {"from": "ObjectID"}
    })");
}

std::string with(const std::function<void(Json&)>& change) {
    Json file = valid_file();
    change(file);
    return file.dump();
}

struct Refusal {
    std::string case_name;
    std::string text;
    std::string sentence;
};

// Every refusal of the reader, in the order the checks run; each case also breaks every later check
// it can, so a check that ran too early would show up as the wrong sentence.
TEST(MappingParse, RefusesWithTheFirstFailingCheckInOrder) {
    const std::vector<Refusal> refusals = {
        {"syntax",
         R"({"format": )",
         "the mapping is not valid: EOF while parsing a value at line 1 column 12"},
        {"missing key",
         with([](Json& f) { f.erase("source"); }),
         "the mapping is not valid: missing field `source` at line 1 column 1"},
        {"wrong format version and an empty id",
         with([](Json& f) {
             f["format"] = "trezzolane.mapping/2";
             f["id"] = "";
         }),
         "unknown mapping format 'trezzolane.mapping/2'"},
        {"empty id and a bad source",
         with([](Json& f) {
             f["id"] = "";
             f["source"] = "";
         }),
         "the mapping id is empty"},
        {"id not a name",
         with([](Json& f) {
             f["id"] = "a b";
             f["source"] = "Bad";
         }),
         "the mapping id \"a b\" is not a name (letters, digits, - and _ only, at most 64)"},
        {"source key",
         with([](Json& f) {
             f["source"] = "Museum";
             f["reader"]["kind"] = "CSV";
         }),
         "the source key must be [a-z0-9_]+"},
        {"reader kind",
         with([](Json& f) {
             f["reader"]["kind"] = "CSV";
             // Doubled braces make an object with one key; a single pair would make an array of
             // the word and the number. 49 is one year below the lowest accepted term.
             f["rights"] = {{"term_years", 49}};
         }),
         "unknown reader kind 'CSV'"},
        {"term",
         with([](Json& f) {
             f["rights"] = {{"term_years", 151}};
             f["fields"] = {{"rights", {{"from", "R"}}}};
         }),
         "The rights term must be between 50 and 150 years after the creator's death."},
        {"reserved field",
         with([](Json& f) {
             // Reserved names are matched without regard to capitals, and the sentence says
             // 'rights' whichever reserved name was used.
             f["fields"] = {{"Rights_Statement", {{"from", "R"}}}};
             f["rights"] = {{"rules", {{{"when", {{"column", "c"}}}, {"rights", "free"}}}}};
         }),
         "The field 'rights' is decided by the rights rules, not mapped directly."},
        {"rule word",
         with([](Json& f) {
             // Rules are checked in list order: cc0 passes, Public_Domain fails because of its
             // capitals, and neither the later word free nor the default nobody is reached.
             f["rights"] = {{"rules",
                             {{{"when", {{"column", "c"}}}, {"rights", "cc0"}},
                              {{"when", {{"column", "c"}}}, {"rights", "Public_Domain"}},
                              {{"when", {{"column", "c"}}}, {"rights", "free"}}}},
                            {"default", "nobody"}};
         }),
         "rule gives unknown rights 'Public_Domain'"},
        {"default word",
         with([](Json& f) {
             f["rights"] = {{"default", ""}};
         }),
         "default rights '' is unknown"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.case_name);
        common::Result<Mapping> parsed = Mapping::parse(refusal.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.failure_text(), refusal.sentence);
    }
}

TEST(MappingParse, ChecksIdsSourcesTermsAndReservedNamesAtTheirEdges) {
    struct Case {
        std::string case_name;
        std::function<void(Json&)> change;
        std::string sentence; // empty: accepted
    };

    const std::string not_a_name = " is not a name (letters, digits, - and _ only, at most 64)";
    const std::vector<Case> cases = {
        {"64 characters", [](Json& f) { f["id"] = std::string(64, 'a'); }, ""},
        {"65 characters",
         [](Json& f) { f["id"] = std::string(65, 'a'); },
         "the mapping id \"" + std::string(65, 'a') + "\"" + not_a_name},
        {"dot", [](Json& f) { f["id"] = "a.b"; }, "the mapping id \"a.b\"" + not_a_name},
        {"slash", [](Json& f) { f["id"] = "a/b"; }, "the mapping id \"a/b\"" + not_a_name},
        {"non-ASCII letter",
         [](Json& f) { f["id"] = "caf\u00e9"; },
         "the mapping id \"caf\u00e9\"" + not_a_name},
        {"escapes",
         [](Json& f) { f["id"] = "q\"\\\t\n\x7f"; },
         "the mapping id \"q\\\"\\\\\\t\\n\\u{7f}\"" + not_a_name},
        {"capital in source",
         [](Json& f) { f["source"] = "museumA"; },
         "the source key must be [a-z0-9_]+"},
        {"term 50",
         [](Json& f) {
             f["rights"] = {{"term_years", 50}};
         },
         ""},
        {"term 150",
         [](Json& f) {
             f["rights"] = {{"term_years", 150}};
         },
         ""},
        {"negative term",
         [](Json& f) {
             // A negative number still reads as a 32-bit integer, so it gets the sentence of the
             // range check and not a JSON fault with a column.
             f["rights"] = {{"term_years", -70}};
         },
         "The rights term must be between 50 and 150 years after the creator's death."},
        {"rights with spaces",
         [](Json& f) {
             // Spaces around the name are dropped before it is compared with the reserved ones, so
             // this counts as rights itself.
             f["fields"] = {{" rights ", {{"from", "R"}}}};
         },
         "The field 'rights' is decided by the rights rules, not mapped directly."},
        {"rights_basis",
         [](Json& f) {
             f["fields"] = {{"rights_basis", {{"from", "R"}}}};
         },
         "The field 'rights' is decided by the rights rules, not mapped directly."},
        {"names that only begin with rights",
         [](Json& f) {
             // The whole name must equal a reserved one; a shared beginning is not enough, so
             // rightsholder and rights_note stay free for mapping.
             f["fields"] = {{"rightsholder", {{"from", "R"}}}, {"rights_note", {{"from", "N"}}}};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        common::Result<Mapping> parsed = Mapping::parse(with(c.change));
        if (c.sentence.empty()) {
            EXPECT_TRUE(parsed) << parsed.failure_text();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.failure_text(), c.sentence);
        }
    }
}

// The JSON reading rules: faults name the fault and where it is, before any validation runs.
TEST(MappingParse, ReadsJsonByTheRulesOfEachRecordType) {
    // Unlike the cases above, each holds the whole file as text, because repeated keys, a
    // byte-order mark and trailing content cannot be made by changing a Json object.
    struct Case {
        std::string case_name;
        std::string text;
        std::string sentence; // empty: accepted
    };

    // Ends before the closing brace so that a case can add keys. It is 116 characters long, so
    // added text starts at column 117; in ,"fields":null the value starts at column 127, the place
    // the sentence names.
    const std::string head = R"({"format":"trezzolane.mapping/1","id":"m","source":"s","name":"n",)"
                             R"("reader":{"kind":"csv"},"identifier":{"from":"id"})";
    // A repeated key is refused in the mapping object when it is known and ignored when it is
    // unknown, while in fields the later one wins. Null counts as absent for picture and
    // statement_from but is refused for fields, trim and rights. For nesting, the outer object is
    // level 1 and the first bracket stands at column 122, so the 128th, at column 249, opens level
    // 129. In the UTF-8 case name is also repeated, yet the bad byte is what gets reported.
    const std::vector<Case> cases = {
        {"duplicate top-level key",
         head + R"(,"id":"again"})",
         "the mapping is not valid: duplicate field `id` at line 1 column 123"},
        {"later fields key wins",
         head + R"(,"fields":{"title":{"from":"A"},"title":{"from":"B"}}})",
         ""},
        {"unknown keys ignored", head + R"(,"note":1,"note":2,"reader2":{}})", ""},
        {"null for a none key", head + R"(,"picture":null,"rights":{"statement_from":null}})", ""},
        {"null fields",
         head + R"(,"fields":null})",
         "the mapping is not valid: invalid type for `fields`: null, expected a map at line 1 "
         "column 127"},
        {"null trim",
         R"({"format":"trezzolane.mapping/1","id":"m","source":"s","name":"n",)"
         R"("reader":{"kind":"csv"},"identifier":{"trim":null}})",
         "the mapping is not valid: invalid type for `trim`: null, expected a boolean at line 1 "
         "column 112"},
        {"null rights",
         head + R"(,"rights":null})",
         "the mapping is not valid: invalid type: null, expected struct RightsCfg at line 1 column "
         "127"},
        {"fractional term",
         head + R"(,"rights":{"term_years":70.5}})",
         "the mapping is not valid: invalid type for `term_years`: floating point `70.5`, expected "
         "a 32-bit "
         "integer at line 1 column 141"},
        {"term beyond 32 bits",
         head + R"(,"rights":{"term_years":2147483648}})",
         "the mapping is not valid: invalid value for `term_years`: integer `2147483648`, expected "
         "a 32-bit "
         "integer at line 1 column 141"},
        {"condition of no form",
         head + R"(,"rights":{"rules":[{"when":{"equals":"x"},"rights":"cc0"}]}})",
         "the mapping is not valid: data did not match any variant of untagged enum When at line 1 "
         "column 145"},
        {"byte-order mark",
         "\xEF\xBB\xBF" + head + "}",
         "the mapping is not valid: expected value at line 1 column 1"},
        {"trailing content",
         head + "} {}",
         "the mapping is not valid: trailing characters at line 1 column 119"},
        {"nesting",
         head + R"(,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "the mapping is not valid: nesting deeper than 128 levels at line 1 column 249"},
        {"text that is not UTF-8",
         head + ",\"name\":\"\xff\"}",
         "the mapping is not valid: invalid UTF-8 in a string at line 1 column 126"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        common::Result<Mapping> parsed = Mapping::parse(c.text);
        if (c.sentence.empty()) {
            EXPECT_TRUE(parsed) << parsed.failure_text();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.failure_text(), c.sentence);
        }
    }
}

TEST(MappingParse, FillsDefaultsAndKeepsTheLastFieldOfARepeatedName) {
    std::string head = valid_file().dump();
    // Dropping the closing brace leaves room for raw text: a Json object holds one value for a
    // name, so it could not carry title twice.
    head.pop_back();
    common::Result<Mapping> parsed =
        Mapping::parse(head + R"(,"fields":{"title":{"from":"A"},"title":{"from":"B"}}})");
    ASSERT_TRUE(parsed) << parsed.failure_text();
    EXPECT_EQ(parsed->rights, default_rights());
    EXPECT_EQ(default_rights(),
              (RightsCfg{.rules = {}, .default_word = "unknown", .term_years = 70}));
    ASSERT_EQ(parsed->fields.size(), 1U);
    EXPECT_EQ(parsed->fields.at("title").from, "B");
    // The file gives from alone; trim and empty_as_missing are both true when left out.
    EXPECT_EQ(parsed->identifier,
              (ValueFrom{.from = "ObjectID", .trim = true, .empty_as_missing = true}));
    EXPECT_FALSE(parsed->picture);
}

TEST(MappingParse, ReadsTheThreeConditionFormsInTheirOrder) {
    std::string head = valid_file().dump();
    head.pop_back();
    // A condition with a column is read as a Test even when any is also there, and the extra key
    // is dropped. Trying the forms in another order could turn the first rule into an Any.
    common::Result<Mapping> parsed = Mapping::parse(head + R"(,"rights":{"rules":[
        {"when":{"column":"c","any":[{"column":"x"}]},"rights":"cc0"},
        {"when":{"any":[]},"rights":"restricted"},
        {"when":{"all":[{"column":"a","equals":"1"},{"any":[{"column":"b","matches":"^x"}]}]},"rights":"attribution"}
    ]}})");
    ASSERT_TRUE(parsed) << parsed.failure_text();
    const std::vector<Rule>& rules = parsed->rights.rules;
    ASSERT_EQ(rules.size(), 3U);
    EXPECT_EQ(rules[0].when, (When{mapping::Test{.column = "c"}}));
    EXPECT_EQ(rules[1].when, (When{Any{}}));
    EXPECT_EQ(
        rules[2].when,
        (When{All{{When{mapping::Test{.column = "a", .equals = "1"}},
                   When{Any{{When{mapping::Test{.column = "b", .matches = Pattern("^x")}}}}}}}}));
}

const char* const full_mapping = R"({
  "format": "trezzolane.mapping/1",
  "id": "museum-objects_2",
  "source": "museum_2",
  "name": "Objets d’art \"export\"\n\t\u0001",
  "reader": {
    "kind": "sqlite",
    "table": "objects",
    "record_json_column": "extra",
    "where": {
      "column": "type",
      "equals": "painting"
    }
  },
  "identifier": {
    "template": "{prefix}-{id}",
    "trim": false,
    "empty_as_missing": true
  },
  "fields": {
    "artist_display": {
      "from": "maker.name",
      "trim": true,
      "empty_as_missing": false
    },
    "title": {
      "from": "title",
      "trim": true,
      "empty_as_missing": true
    }
  },
  "picture": {
    "from": "image",
    "trim": true,
    "empty_as_missing": true
  },
  "rights": {
    "rules": [
      {
        "when": {
          "column": "credit",
          "equals": "x",
          "contains": "y",
          "matches": "(?i)z"
        },
        "rights": "restricted"
      },
      {
        "when": {
          "all": [
            {
              "any": []
            },
            {
              "column": "c"
            }
          ]
        },
        "rights": "cc0"
      }
    ],
    "default": "public_domain",
    "statement_from": "rights.text",
    "death_year_from": "maker.died",
    "term_years": 100
  }
})";

TEST(MappingWrite, ReadWrittenAndReadAgainIsTheSameMapping) {
    common::Result<Mapping> first = Mapping::parse(full_mapping);
    ASSERT_TRUE(first) << first.failure_text();
    // The pretty form is the file's own layout.
    EXPECT_EQ(to_pretty_text(*first), full_mapping);
    for (const std::string& written : {to_pretty_text(*first), to_compact_text(*first)}) {
        common::Result<Mapping> again = Mapping::parse(written);
        ASSERT_TRUE(again) << again.failure_text();
        EXPECT_EQ(*again, *first);
    }
    std::string compact = to_compact_text(*first);
    // Objets has six letters, so the space after it is at that offset. The line break in the name
    // is written as a backslash and an n, so it is not found here.
    EXPECT_EQ(compact.find_first_of(" \n"),
              compact.find("Objets d") + 6); // the only space is in the name
    // 32 characters up to the end of the format value, 7 for the comma, the id key and the opening
    // quote, and the first 13 of the id make 52.
    EXPECT_EQ(compact.substr(0, 52), R"({"format":"trezzolane.mapping/1","id":"museum-object)");
}

TEST(MappingWrite, WritesDefaultsAndLeavesAbsentValuesOut) {
    common::Result<Mapping> parsed = Mapping::parse(valid_file().dump());
    ASSERT_TRUE(parsed) << parsed.failure_text();
    // Empty fields and rules are written as {} and [], and trim, default and term_years appear
    // though the file gave none. Picture, statement_from and death_year_from have no value and get
    // no key.
    EXPECT_EQ(
        to_compact_text(*parsed),
        R"({"format":"trezzolane.mapping/1","id":"objects","source":"museum_a","name":"Objects",)"
        R"("reader":{"kind":"csv"},"identifier":{"from":"ObjectID","trim":true,"empty_as_missing":true},)"
        R"("fields":{},"rights":{"rules":[],"default":"unknown","term_years":70}})");
}

// Capitals and surrounding spaces count here, unlike in the check for reserved field names. A word
// that is not known gives an empty result, not Rights::unknown, so a caller can tell a bad word
// from the word unknown.
TEST(Rights, ParsesExactWordsOnly) {
    EXPECT_EQ(parse_rights("public_domain"), Rights::public_domain);
    EXPECT_EQ(parse_rights("unknown"), Rights::unknown);
    EXPECT_FALSE(parse_rights("Public_Domain"));
    EXPECT_FALSE(parse_rights(" cc0"));
    EXPECT_EQ(word_of(Rights::attribution), "attribution");
}

} // namespace
} // namespace import::mapping
