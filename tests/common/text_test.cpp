/*
 * Pins the text helpers at their edges: UTF-8 repair and measuring, trimming, number and hex
 * parsing, calendar days, PostgreSQL array literals and labels. Most tests walk a table of inputs
 * and expected results, with bytes written as escapes so that broken sequences stay exact. Length
 * has several meanings here, and the tests keep them apart: bytes for a sequence, code points for
 * a name, user-perceived characters for a label.
 */
#include "common/civil_date.hpp"
#include "common/hex.hpp"
#include "common/label.hpp"
#include "common/pg_array.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(RepairedUtf8, ReplacesEachInvalidSubpartAndNulOnlyWhenAsked) {
    using common::Nul;

    // Some literals are split, as in "\xBD" "b", because a hex escape takes every hex digit that
    // follows and would swallow the b. A sequence cut short after a good start, such as E6 B5,
    // gives one replacement; ED A0 80 gives three, since A0 can never follow ED and each byte is
    // then invalid alone.
    const struct {
        std::string_view bytes;
        std::string text;   // with Nul::text
        std::string stored; // with Nul::invalid
    } cases[] = {
        {"plain ascii", "plain ascii", "plain ascii"},
        {"\xC3\xA9t\xC3\xA9 \xE6\xB5\xB7 \xF0\x9F\x99\x82",
         "\xC3\xA9t\xC3\xA9 \xE6\xB5\xB7 \xF0\x9F\x99\x82",
         "\xC3\xA9t\xC3\xA9 \xE6\xB5\xB7 \xF0\x9F\x99\x82"},
        {std::string_view("a\0b", 3),
         std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},
        {"\xFF"
         "A",
         "\xEF\xBF\xBD"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // stray continuations
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"\xED\xA0\x80",
         std::string(fffd) + std::string(fffd) + std::string(fffd),
         std::string(fffd) + std::string(fffd) + std::string(fffd)}, // surrogate
        {"\xE6\xB5", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},                // cut short at the end
        {"\xE6\xB5"
         "x",
         "\xEF\xBF\xBD"
         "x",
         "\xEF\xBF\xBD"
         "x"}, // cut short in the middle
        {"\xF4\x90\x80\x80",
         std::string(fffd) + std::string(fffd) + std::string(fffd) + std::string(fffd),
         std::string(fffd) + std::string(fffd) + std::string(fffd) +
             std::string(fffd)}, // above U+10FFFF
        // Long enough for the many-bytes-at-a-time paths, with the fault past them.
        {"0123456789abcdef0123456789abcdef\xFF",
         "0123456789abcdef0123456789abcdef\xEF\xBF\xBD",
         "0123456789abcdef0123456789abcdef\xEF\xBF\xBD"},
        {std::string_view("0123456789abcdef01234\0", 22),
         std::string("0123456789abcdef01234\0", 22),
         "0123456789abcdef01234\xEF\xBF\xBD"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(common::repaired_utf8(c.bytes), c.text);
        EXPECT_EQ(common::repaired_utf8(c.bytes, Nul::invalid), c.stored);
        // Text is valid exactly when repairing it changes nothing, so both functions must agree
        // under each treatment of NUL.
        EXPECT_EQ(common::is_utf8(c.bytes), c.text == c.bytes);
        EXPECT_EQ(common::is_utf8(c.bytes, Nul::invalid), c.stored == c.bytes);
        // Starting from "x" shows that the repair is added after the existing content instead of
        // replacing it.
        std::string appended = "x";
        common::append_repaired_utf8(appended, c.bytes, Nul::invalid);
        EXPECT_EQ(appended, "x" + c.stored);
    }
}

TEST(Utf8SequenceLength, CountsOneWholeCharacterOrNone) {
    // Only the first character is measured, so "a" followed by é gives 1. Zero means that no whole
    // valid character starts here: empty input, a cut or overlong sequence, a lone continuation
    // byte, or a lead byte above the Unicode range. NUL is a character of length 1.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"a\xC3\xA9", 1},
        {std::string_view("\0", 1), 1},
        {"\xC3\xA9!", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x8E\xA8", 4},
        {"\xC3", 0},
        {"\xE0\x80\x80", 0},
        {"\xBF", 0},
        {"\xF5\x80\x80\x80", 0},
    };
    for (const auto& [bytes, length] : cases) {
        SCOPED_TRACE(std::string(bytes));
        EXPECT_EQ(common::utf8_sequence_length(bytes), length);
    }
}

TEST(Trimmed, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // Trimming goes by whole characters: C2 A0 is a no-break space and is removed, but A0 alone
    // stays. Text made up of white space becomes empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"}, // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"}, // line separator, next line
        {"\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"}, // a zero-width space is not white space
        {"\xC3\xA9 ", "\xC3\xA9"},
        {" \xFF ", "\xFF"}, // a stray byte is not white space
        {"\xA0x", "\xA0x"}, // nor a lone continuation byte
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(common::trimmed(text), expected);
    }
}

TEST(ParseInt64, TakesOnlyAWholeDecimalNumberWithin64Bits) {
    // Leading zeros are fine, but a plus sign, spaces or trailing characters refuse the whole
    // text. INT64_MIN needs care in any rewrite: its digits without the sign are one too large for
    // an int64.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"-12", -12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // one past the top
        {"-9223372036854775809", std::nullopt}, // one past the bottom
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(common::parse_int64(text), expected);
    }
}

TEST(Hex, ReadsDigitsInEitherCase) {
    EXPECT_EQ(common::hex_value('0'), 0);
    EXPECT_EQ(common::hex_value('f'), 15);
    EXPECT_EQ(common::hex_value('F'), 15);
    EXPECT_EQ(common::hex_value('g'), -1);
    // The second argument is the exact length wanted: seven good digits fail against 8, and an
    // empty text passes against 0.
    EXPECT_TRUE(common::is_hex("00aAfF99", 8));
    EXPECT_FALSE(common::is_hex("00aAfF9", 8));
    EXPECT_FALSE(common::is_hex("00aAfF9g", 8));
    EXPECT_TRUE(common::is_hex("", 0));
}

TEST(CivilDate, ConvertsBothWaysAcrossEraAndLeapBoundaries) {
    // Day 0 is 1 January 1970 and earlier days are negative. From 30 December 1899 to 1 March 1900
    // is 2 + 31 + 28 = 61 days, -25569 to -25508, because 1900 has no leap day, while 2000 has
    // one. Year 0 exists and follows year -1 directly.
    const struct {
        common::CivilDate date;
        std::int64_t days;
    } cases[] = {
        {{.year = 1970, .month = 1, .day = 1}, 0},
        {{.year = 1969, .month = 12, .day = 31}, -1},
        {{.year = 2000, .month = 2, .day = 29}, 11016},
        {{.year = 2000, .month = 3, .day = 1}, 11017},
        {{.year = 1900, .month = 3, .day = 1}, -25508},
        {{.year = 1899, .month = 12, .day = 30}, -25569},
        {{.year = 1904, .month = 1, .day = 1}, -24107},
        {{.year = 9999, .month = 12, .day = 31}, 2932896},
        {{.year = 0, .month = 1, .day = 1}, -719528},
        {{.year = -1, .month = 12, .day = 31}, -719529},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(common::days_from_civil(c.date), c.days);
        EXPECT_EQ(common::civil_from_days(c.days), c.date);
    }
}

TEST(PgArray, QuotesEveryElementSoNoneReadsAsNullOrASeparator) {
    EXPECT_EQ(common::text_array({}), "{}");
    // The text "NULL" is quoted and so stays a string; the bare NULL below is the null value.
    // Quotes and backslashes inside an element get a backslash.
    EXPECT_EQ(common::text_array({"a", "NULL", "", "b,c", "{d}", "say \"hi\"", "back\\slash"}),
              R"({"a","NULL","","b,c","{d}","say \"hi\"","back\\slash"})");
    std::string literal = "{";
    // The caller writes the braces, and append_array_element adds the comma before a later
    // element: "{" grows to "{NULL" and then to "{NULL,"x"".
    common::append_array_element(literal, std::nullopt);
    common::append_array_element(literal, std::string("x"));
    literal += '}';
    EXPECT_EQ(literal, R"({NULL,"x"})");
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// A label keeps 200 user-perceived characters and ends with "…"; a cut never falls inside a UTF-8
// sequence, a combining sequence or a joined emoji, and a text of 200 or fewer stays as it is.
TEST(LabelText, CutsAfterTwoHundredCharactersOnACharacterBoundary) {
    const std::string e_acute = "\xC3\xA9";      // é, two bytes
    const std::string e_combining = "e\xCC\x81"; // e and a combining acute accent
    // Eleven bytes and three code points, yet one perceived character.
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl

    struct Case {
        std::string name;
        std::string text;
        std::string label;
    };

    // In "joined emoji" the leading a takes one place, leaving 199 for the families. In "a
    // megabyte" each piece holds two characters, so 100 pieces fill the label. The 6400 accents
    // kept are 12,800 bytes, or 200 times 64.
    const std::vector<Case> cases = {
        {"short", "Harbour at dusk", "Harbour at dusk"},
        {"exactly two hundred", repeated(e_acute, 200), repeated(e_acute, 200)},
        {"two-byte characters", repeated(e_acute, 201), repeated(e_acute, 200) + "…"},
        {"combining sequences", repeated(e_combining, 300), repeated(e_combining, 200) + "…"},
        {"joined emoji", "a" + repeated(family, 250), "a" + repeated(family, 199) + "…"},
        {"a megabyte", repeated("x\xE2\x82\xAC", 300'000), repeated("x\xE2\x82\xAC", 100) + "…"},
        // Endless accents on one letter count as a character every 64 bytes, cut at a code point.
        {"endless accents",
         "e" + repeated("\xCC\x81", 10'000),
         "e" + repeated("\xCC\x81", 6400) + "…"},
        {"invalid bytes kept", "ab\xFF", "ab\xFF"},
        {"invalid bytes cut", repeated("\xFF", 201), repeated(fffd, 200) + "…"},
    };
    for (const Case& c : cases) {
        const std::string label = common::label_text(c.text);
        EXPECT_EQ(label, c.label) << c.name;
        // A short text comes back untouched, even with invalid bytes, so a label may be invalid
        // UTF-8 only when it equals its text. Once cut, stray bytes are replaced.
        EXPECT_TRUE(common::is_utf8(label) || label == c.text) << c.name;
    }
    // The second argument replaces the limit of 200, and the ellipsis comes on top of it.
    EXPECT_EQ(common::label_text("abcdef", 3), "abc…");
    EXPECT_EQ(common::long_value_reason("title"),
              "a value of title longer than 1,048,576 bytes (1 MiB)");
}

// A name's length is counted in code points; a byte that starts no sequence counts as one, so
// invalid bytes cannot slip a long name past the bound.
TEST(CharacterCount, CountsCodePointsAndEachStrayByte) {
    EXPECT_EQ(common::character_count(""), 0U);
    EXPECT_EQ(common::character_count("Harbour"), 7U);
    EXPECT_EQ(common::character_count(repeated("\xC3\xA9", 200)), 200U);
    // The accent counts separately here, though a label takes the same pair as one character.
    EXPECT_EQ(common::character_count("e\xCC\x81"), 2U);
    EXPECT_EQ(common::character_count(repeated("\x80", 300)), 300U);
    // The caller passes the count, and the sentence repeats it beside the limit.
    EXPECT_EQ(common::long_name_text("a library's name", 201),
              "a library's name is at most 200 characters long, and this one has 201");
}

} // namespace
