/*
 * Checks the strict JSON reader, the file reader that reports its errors, and the tree reader that
 * records positions. The refusal table feeds each text to parse_json_strict and compares the whole
 * error sentence, so a shift of one column or a changed word fails a case. The tree tests check
 * offsets, lines and columns against the same text the tree was read from, because functions such
 * as key_end need that text again beside the tree.
 */
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Line and column count from 1. For a repeated member they name the opening quote of the second
// name: in {"a": 1, "a": 2} that quote is the tenth character.
struct Refusal {
    std::string text;
    std::size_t line;
    std::size_t column;
    std::string message;
};

TEST(ParseJsonStrict, RefusalsNameLineAndColumn) {
    const Refusal cases[] = {
        {"\xEF\xBB\xBF{}", 1, 1, "the text begins with a byte-order mark"},
        {R"({"a": 1, "a": 2})", 1, 10, R"(duplicate member "a")"},
        {"{\n  \"outer\": {\n    \"x\": 1,\n    \"x\": 2\n  }\n}", 4, 5, R"(duplicate member "x")"},
        // Columns count characters, not bytes: "é" is two bytes.
        {"{\"é\": 1, \"é\": 2}", 1, 10, R"(duplicate member "é")"},
        {R"({"a\"b": 1, "a\"b": 2})", 1, 13, R"(duplicate member "a\"b")"},
        {R"([{"k": 1}, {"k": 2, "k": 3}])", 1, 21, R"(duplicate member "k")"},
        {"{} x",
         1,
         4,
         "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of "
         "input"},
        {"[1, 2]\n]",
         2,
         1,
         "syntax error while parsing value - unexpected ']'; expected end of input"},
        {"{\"a\": tru}",
         1,
         10,
         "syntax error while parsing value - invalid literal; last read: '\"a\": tru}'"},
        {"[1,\n 2,\n",
         3,
         1,
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"",
         1,
         1,
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.text);
        auto parsed = common::parse_json_strict(refusal.text);
        ASSERT_FALSE(parsed);
        // Both sides go through JsonParseError::text(), so this pins the place and the message but
        // not the wording around them; the ReadJsonFile test pins that.
        EXPECT_EQ(parsed.error().text(),
                  (common::JsonParseError{refusal.line, refusal.column, refusal.message}.text()));
    }
}

TEST(ParseJsonStrict, ReadsWhatItDoesNotRefuse) {
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so the two parsers must
    // also agree past the signed range.
    auto parsed = common::parse_json_strict(" {\"a\": [1, -2, 3.5, \"x\\\"y\", null, true], \"b\": "
                                            "{\"a\": {}}, \"c\": 18446744073709551615}\n");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a": [1, -2, 3.5, "x\"y", null, true],
                                              "b": {"a": {}}, "c": 18446744073709551615})"));
    // The same name in different objects is no repetition.
    EXPECT_TRUE(common::parse_json_strict(R"([{"a": 1}, {"a": 2}])"));
}

TEST(ReadJsonFile, NamesThePathAndThePlace) {
    support::TempFolder folder;
    const auto path = folder.path() / "settings.json";
    ASSERT_TRUE(common::write_atomically(path, "{\n  \"a\": 1,\n  \"a\": 2\n}\n"));
    auto read = common::read_json_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.failure_text(),
              "reading " + path.string() + ": line 3, column 3: duplicate member \"a\"");
}

namespace jt = common::json_tree;

TEST(JsonTree, AFaultInTheTextKeepsWhatWasReadBeforeIt) {
    // The text stops after the key "d", 25 characters in. The array under "a" is closed and so not
    // cut; the root, the object under "c" and the value that "d" never got are cut.
    const std::string text = R"({"a": [1, "b"], "c": {"d")";
    const jt::Tree tree = jt::read_tree(text, jt::Faults::as_read);
    ASSERT_TRUE(tree.fault);
    EXPECT_EQ(tree.fault->text(), "EOF while parsing an object at line 1 column 25");
    EXPECT_TRUE(tree.root.cut);
    ASSERT_EQ(tree.root.members.size(), 2U);
    const jt::Node& a = tree.root.members[0].value;
    EXPECT_FALSE(a.cut);
    ASSERT_EQ(a.items.size(), 2U);
    EXPECT_EQ(a.items[1].text, "b");
    const jt::Node& c = tree.root.members[1].value;
    EXPECT_TRUE(c.cut);
    ASSERT_EQ(c.members.size(), 1U);
    EXPECT_EQ(c.members[0].key, "d");
    EXPECT_TRUE(c.members[0].value.cut);
    EXPECT_EQ(jt::key_end(text, c.members[0]), text.size());

    // Placed at the character, the same text is told where the colon is missing.
    EXPECT_EQ(jt::read_tree(text, jt::Faults::at_character).fault->text(),
              "expected `:` at line 1 column 26");
    // parse_tree places the fault as at_character does: column 26 is one past the text, where
    // as_read named column 25, the last character read.
    EXPECT_EQ(jt::parse_tree(text).failure_text(), "expected `:` at line 1 column 26");
}

TEST(JsonTree, AValueKnowsWhereItAndItsKeyEnd) {
    const std::string text = "{\"k\" :\n  1.5e3}";
    const jt::Tree tree = jt::read_tree(text, jt::Faults::as_read);
    ASSERT_FALSE(tree.fault);
    const jt::Member& k = tree.root.members.at(0);
    // Offset 4 is just past the key's closing quote, before the space and the colon.
    EXPECT_EQ(jt::key_end(text, k), 4U);
    EXPECT_EQ(text.substr(k.value.start, k.value.end - k.value.start), "1.5e3");
    EXPECT_EQ(k.value.at.line, 2U);
    EXPECT_EQ(k.value.at.column, 3U);
    // The value fills columns 3 to 7 of its line, so the position after it is the column of its
    // last character, not the one following.
    EXPECT_EQ(jt::position_after(text, k.value.end).column, 7U);
}

} // namespace
