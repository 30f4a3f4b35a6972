/*
 * Pins how the regex wrapper treats Unicode, reports groups and failures, and bounds its work. A
 * pattern is compiled first, and the compiled value then serves any number of searches. match
 * separates three outcomes, a match, no match and a failure, while search folds the last two into
 * false.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

common::Regex compiled(std::string_view pattern, common::RegexOptions options = {}) {
    auto regex = common::Regex::compile(pattern, options);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // fit a function that returns one. Pass patterns that compile, since the result is
    // dereferenced next.
    EXPECT_TRUE(regex) << regex.failure_text();
    return std::move(*regex);
}

TEST(Regex, WordClassesAndCaseFollowUnicode) {
    struct Case {
        std::string pattern;
        common::RegexCase letter_case;
        std::string subject;
        bool matches;
    };

    // The é counts as a word character, so no boundary follows "caf" in "café" and the second
    // pattern finds nothing. \d takes Arabic-Indic digits and \s takes the no-break space.
    const Case cases[] = {
        {R"(\bcafé\b)", common::RegexCase::sensitive, "un café noir", true},
        {R"(\bcaf\b)", common::RegexCase::sensitive, "un café noir", false},
        {R"(^\w+$)", common::RegexCase::sensitive, "Müller", true},
        {R"(^\d+$)", common::RegexCase::sensitive, "١٢٣", true},
        {R"(\s)", common::RegexCase::sensitive, "a\u00A0b", true},
        {"école", common::RegexCase::insensitive, "ÉCOLE", true},
        {"école", common::RegexCase::sensitive, "ÉCOLE", false},
        // Bytes that are not UTF-8 match nothing and stop nothing.
        {"b+", common::RegexCase::sensitive, "a\xFF\xFE bb", true},
        {".", common::RegexCase::sensitive, "\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.subject);
        const auto regex = compiled(c.pattern, {.letter_case = c.letter_case});
        EXPECT_EQ(regex.search(c.subject), c.matches);
    }
}

TEST(Regex, MatchGivesGroupsAndTheirPlaces) {
    const auto regex = compiled(R"((?<year>\d{4})(?:-(\d{2}))?(x)?)");
    // group_count leaves out the whole match, which sits in groups[0], so three groups give four
    // entries.
    EXPECT_EQ(regex.group_count(), 3U);
    EXPECT_EQ(regex.group_number("year"), 1U);
    EXPECT_EQ(regex.group_number("month"), std::nullopt);

    const std::string subject = "dated 1889-07 and 1890";
    auto first = regex.match(subject);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->has_value());
    const common::RegexMatch& m = **first;
    // "dated " takes offsets 0 to 5 and "1889-07" seven more, so end is 13, one past the match.
    EXPECT_EQ(m.start, 6U);
    EXPECT_EQ(m.end, 13U);
    ASSERT_EQ(m.groups.size(), 4U);
    EXPECT_EQ(m.groups[0], "1889-07");
    EXPECT_EQ(m.groups[1], "1889");
    EXPECT_EQ(m.groups[2], "07");
    EXPECT_EQ(m.groups[3], std::nullopt);

    // Starting at the end of the first match finds the next one. "1890" has no month, so group 2
    // is empty rather than "".
    auto second = regex.match(subject, m.end);
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->groups[0], "1890");
    EXPECT_EQ((*second)->groups[2], std::nullopt);

    // Finding nothing is a success that holds no match; a failure is kept for a search that could
    // not finish.
    auto none = regex.match(subject, subject.size());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(Regex, CompileErrorsNameTheOffset) {
    // Offsets count from 0 and tell how far the compiler had read: 4 is the end of "(abc", and 5
    // comes just after the 1 in "a{2,1}".
    const std::pair<std::string, std::string> cases[] = {
        {"(abc", "The regular expression is not valid at offset 4: missing closing parenthesis."},
        {"a{2,1}",
         "The regular expression is not valid at offset 5: numbers out of order in {} "
         "quantifier."},
        {"\xFF",
         "The regular expression is not valid at offset 0: UTF-8 error: illegal byte (0xfe "
         "or 0xff)."},
    };
    for (const auto& [pattern, sentence] : cases) {
        EXPECT_EQ(common::Regex::compile(pattern).failure_text(), sentence);
    }
}

TEST(Regex, RunawayBacktrackingIsStoppedAndReported) {
    const auto regex = compiled("^(a+)+$", {.match_limit = 10'000});
    // The final b makes every attempt fail, and 40 letters can be split among the nested repeats
    // in 2^39 ways, far past the limit of 10,000.
    const std::string subject = std::string(40, 'a') + "b";
    auto found = regex.match(subject);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.failure_text(), "The regular expression took too long on this text.");
    EXPECT_FALSE(regex.search(subject));
}

} // namespace
