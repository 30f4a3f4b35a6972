/*
 * These tests pin what the groups functions accept and the refusal text they give for what they
 * turn down. Each check hands over literal inputs and reads either the returned value or
 * failure_text(). Texts are mostly compared whole, so rewording a refusal means changing it here
 * too. The tests share no state beyond the two helpers for building kind refusals and repeated
 * text.
 */
#include "groups/groups.hpp"

#include <gtest/gtest.h>

#include <string>

namespace groups {
namespace {

constexpr std::string_view kinds_refusal =
    "unknown group kind '{}'; the kinds are one constant (assumption A1): museum, artist, "
    "collection, movement";

// Swaps the two-character placeholder for the kind. The template must keep its "{}": without it
// find returns npos and replace throws std::out_of_range.
std::string refusal_for(std::string_view kind) {
    std::string text(kinds_refusal);
    text.replace(text.find("{}"), 2, kind);
    return text;
}

TEST(GroupKinds, OnlyTheFourExactKindsPass) {
    for (std::string_view kind : GROUP_KINDS) {
        EXPECT_TRUE(check_kind(kind)) << kind;
    }
    // Matching is exact: another case, a leading space, an empty text and a plural are each
    // refused, and the refusal quotes the input unchanged.
    for (std::string_view kind : {"Museum", " museum", "", "museums"}) {
        auto checked = check_kind(kind);
        ASSERT_FALSE(checked) << kind;
        EXPECT_EQ(checked.failure_text(), refusal_for(kind));
    }
}

// Works on whole strings because std::string(n, c) repeats a single byte and so cannot repeat a
// two-byte character such as "é".
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(UniqueSlug, SuffixesIgnoreCaseAndKeepWithinFortyEightCharacters) {
    const std::string sixty(60, 'a');
    // Holds the base and its suffixes -2 to -9, which makes -10 the first free one.
    std::set<std::string> up_to_nine{sixty};
    for (int n = 2; n <= 9; ++n) {
        up_to_nine.insert(std::string(46, 'a') + "-" + std::to_string(n));
    }

    struct Case {
        const char* why;
        std::string base;
        std::set<std::string> taken;
        std::string expected;
    };

    // The limit of 48 applies once a suffix is added: 46 characters plus "-2", or 45 plus "-10". A
    // free base of 60 is returned uncut. Trailing hyphens are dropped before the suffix, so "---"
    // shrinks to nothing and gives "-2". For "é" the result is 46 characters but 92 bytes before
    // its suffix.
    const std::vector<Case> cases{
        {"free", "Lake", {}, "Lake"},
        {"taken in another case", "Lake", {"lake"}, "Lake-2"},
        {"first suffix taken too", "Lake", {"lake", "LAKE-2"}, "Lake-3"},
        {"trailing hyphen goes before the suffix", "dutch-", {"dutch-"}, "dutch-2"},
        {"long taken base is cut", sixty, {sixty}, std::string(46, 'a') + "-2"},
        {"a two-digit suffix cuts one more", sixty, up_to_nine, std::string(45, 'a') + "-10"},
        {"long free base stays whole", sixty, {"other"}, sixty},
        {"only hyphens", "---", {"---"}, "-2"},
        {"cut counts characters, not bytes",
         repeat("é", 60),
         {repeat("é", 60)},
         repeat("é", 46) + "-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(unique_slug(c.base, c.taken), c.expected);
    }
}

TEST(GroupsCursor, RoundTripsAnyTitleAndRefusesOtherTexts) {
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Quotes, backslashes and line breaks need JSON escaping, so these titles would come back
    // changed if either direction skipped it.
    for (std::string title : {"plain", "with \"quotes\" and \\", "line\nbreak", "Ærø café"}) {
        const std::string cursor = encode_groups_cursor(title, id);
        auto decoded = decode_groups_cursor(cursor);
        ASSERT_TRUE(decoded) << decoded.failure_text();
        EXPECT_EQ(decoded->first, title);
        EXPECT_EQ(decoded->second, id);
    }
    EXPECT_EQ(encode_groups_cursor("A", id), R"(["A","7c9e6679-7425-40de-944b-e07fc1f90ae7"])");
    // Wrong shape, wrong length, a non-string member and text after a complete array share one
    // refusal.
    for (std::string_view bad : {"",
                                 "[]",
                                 R"(["a","b","c"])",
                                 R"({"a":"b"})",
                                 "12",
                                 R"(["a",1])",
                                 R"(["a","7c9e6679-7425-40de-944b-e07fc1f90ae7"] x)"}) {
        auto decoded = decode_groups_cursor(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.failure_text(), "the page cursor is not one this tool handed out");
    }
    // A well-formed pair whose second member is no UUID gets its own message, which names the
    // value.
    auto not_uuid = decode_groups_cursor(R"(["a","nope"])");
    ASSERT_FALSE(not_uuid);
    EXPECT_EQ(not_uuid.failure_text(), "nope is not a valid group id in the page cursor");
}

TEST(GroupsGuard, NamesTheMissingTargetFirstThenTheDoorsRefusal) {
    const common::Environment environment({});
    auto neither = groups_guard(environment, std::nullopt, std::nullopt);
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.failure_text(),
              "no database target is set; the groups commands run through the door (target "
              "'local', a database name)");
    auto no_name = groups_guard(environment, std::string("local"), std::nullopt);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.failure_text(),
              "no database name is set; the groups commands run through the door (target "
              "'local', a database name)");
    auto bad_name = groups_guard(environment, std::string("local"), std::string("Bad-Name"));
    ASSERT_FALSE(bad_name);
    // rfind with start 0 matches only at the beginning, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(bad_name.failure_text().rfind("REFUSING TO CONNECT: ", 0), 0U)
        << bad_name.failure_text();
    EXPECT_TRUE(groups_guard(environment, std::string("local"), std::string("library_1")));
}

TEST(FileNameParts, OnlyKnownKindsAndPlainSlugsMayNameAFile) {
    struct Case {
        const char* kind;
        std::string slug;
        const char* refusal; // empty: accepted
    };

    const std::vector<Case> cases{
        {"collection", "spring_2024-a", ""},
        {"collection", "../../etc", "the group's slug '../../etc' cannot name a file"},
        {"collection", "a/b", "the group's slug 'a/b' cannot name a file"},
        {"collection", "", "the group's slug '' cannot name a file"},
        {"collection", std::string(201, 'a'), "long"},
        {"../x", "spring", "the group's kind '../x' cannot name a file"},
        {"Museum", "spring", "the group's kind 'Museum' cannot name a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug);
        auto checked = check_file_name_parts(c.kind, c.slug);
        // The string_view makes this a comparison of text; comparing the const char* values would
        // compare addresses.
        if (std::string_view(c.refusal).empty()) {
            EXPECT_TRUE(checked) << checked.failure_text();
        } else {
            ASSERT_FALSE(checked);
            // "long" is a marker for the 201-character slug: it must be refused, but its message
            // is not compared.
            if (std::string_view(c.refusal) != "long") {
                EXPECT_EQ(checked.failure_text(), c.refusal);
            }
        }
    }
}

} // namespace
} // namespace groups
