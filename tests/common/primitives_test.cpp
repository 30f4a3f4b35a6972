/*
 * Pins the exact text forms of UUIDs, typed ids, SHA-256 digests, hex and RFC 3339 times. Fixed
 * vectors cover the deterministic functions, while random ids are checked for shape and for not
 * repeating. The three UUID readers differ in what they accept, and the tables keep them apart:
 * is_uuid and canonical_uuid want the hyphenated form, parse_uuid takes further spellings. The
 * typed ids are then checked through one shared template, so that each kind obeys the same parsing
 * rule and differs in its refusal sentence.
 */
#include "common/id.hpp"
#include "common/sha256.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

namespace {

using namespace std::chrono_literals;

TEST(Uuid, Version5MatchesKnownVectors) {
    // The RFC 4122 example: the DNS namespace and "www.example.com".
    EXPECT_EQ(common::uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    // An upper-case namespace names the same namespace.
    EXPECT_EQ(common::uuid_v5("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "www.example.com"),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    // These ids are fixed values: the same two texts must keep giving the same id, so a change in
    // how they are joined or hashed shows up here. The second pair has characters outside ASCII.
    EXPECT_EQ(common::work_id("met", "12345"), "aa90444f-2729-5896-94a6-9cb25925deb6");
    EXPECT_EQ(common::work_id("Musée", "№ 7"), "9ee035b2-120a-56ad-8493-240821ab76d1");
}

TEST(Uuid, Version4IsRandomWithItsVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = common::uuid_v4();
        ASSERT_TRUE(common::is_uuid(id)) << id;
        // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen
        // come before it.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 opens the fourth group. The variant fixes its top two bits to 10, which leaves
        // the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // Comparing the id with a lowered copy of itself fails on any upper-case digit, which
        // is_uuid alone would let through. The cast to unsigned char keeps std::tolower within the
        // range it is defined for.
        EXPECT_EQ(id, [&] {
            std::string lower = id;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return lower;
        }());
        seen.insert(id);
    }
    // A set drops duplicates, so 64 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 64U);
}

TEST(Uuid, IsUuidTakesOnlyTheHyphenatedForm) {
    // The case with "2ed6657de-927" still has 36 characters and four hyphens, but the first hyphen
    // is one place late, so counting is not enough: positions matter.
    const std::pair<std::string, bool> cases[] = {
        {"2ed6657d-e927-568b-95e1-2665a8aea6a2", true},
        {"2ED6657D-E927-568B-95E1-2665A8AEA6A2", true},
        {"2ed6657de927568b95e12665a8aea6a2", false},
        {"{2ed6657d-e927-568b-95e1-2665a8aea6a2}", false},
        {"2ed6657d-e927-568b-95e1-2665a8aea6a", false},
        {"2ed6657d-e927-568b-95e1-2665a8aea6ag", false},
        {"2ed6657de-927-568b-95e1-2665a8aea6a2", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(common::is_uuid(text), expected) << text;
    }
}

TEST(Uuid, CanonicalUuidLowersOnlyTheHyphenatedForm) {
    EXPECT_EQ(common::canonical_uuid("2ED6657D-E927-568B-95E1-2665A8AEA6A2"),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    // The bare, braced and urn forms name a valid UUID and parse_uuid accepts them, yet
    // canonical_uuid returns nothing for them. Swapping one function for the other changes which
    // input is accepted.
    for (const char* text : {"2ed6657de927568b95e12665a8aea6a2",
                             "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
                             "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2",
                             ""}) {
        EXPECT_EQ(common::canonical_uuid(text), std::nullopt) << text;
    }
}

TEST(Uuid, ParseUuidTakesTheUsualTextForms) {
    const std::string lower = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
    for (const char* text : {"2ed6657d-e927-568b-95e1-2665a8aea6a2",
                             "2ED6657D-E927-568B-95E1-2665A8AEA6A2",
                             "2ed6657de927568b95e12665a8aea6a2",
                             "2ED6657DE927568B95E12665A8AEA6A2",
                             "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
                             "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2"}) {
        EXPECT_EQ(common::parse_uuid(text), lower) << text;
    }
    // Braces and the urn prefix are accepted around the hyphenated form but not around 32 bare
    // digits. The entry ending in a hyphen has 32 digits and four hyphens, 36 characters in all,
    // and fails because one hyphen is misplaced. The trailing space shows that nothing is trimmed.
    for (const char* text : {"",
                             "abc",
                             "{}",
                             "urn:uuid:",
                             "{2ed6657d",
                             "2ed6657d-e927-568b-95e1-2665a8aea6a2 ",
                             "2ed6657d-e927-568b-95e1-2665a8aea6ag",
                             "2ed6657d-e927568b-95e1-2665a8aea6a2-",
                             "{2ed6657de927568b95e12665a8aea6a2}",
                             "urn:uuid:2ed6657de927568b95e12665a8aea6a2"}) {
        EXPECT_EQ(common::parse_uuid(text), std::nullopt) << text;
    }
}

// A command's id is parsed once: any usual form gives the one lower-case text every later step
// uses; anything else is refused with the kind's own sentence naming the text exactly as given.
template <typename Kind>
void expect_parsed_once(common::Result<common::Id<Kind>> (*argument)(std::string_view),
                        std::string_view refusal) {
    // Kind is deduced from the function pointer, so a caller passes just the argument function and
    // its sentence. A failed ASSERT leaves this helper but not the calling test, which goes on
    // with the next kind.
    const std::string lower = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
    for (const char* text : {"2ED6657D-E927-568B-95E1-2665A8AEA6A2",
                             "2ed6657de927568b95e12665a8aea6a2",
                             "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",
                             "urn:uuid:2ED6657D-E927-568B-95E1-2665A8AEA6A2"}) {
        auto id = argument(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->text(), lower) << text;
        // The id made from another spelling must equal the one parsed from the lower-case text, so
        // ids can be compared without regard to how they were typed.
        EXPECT_EQ(*id, common::Id<Kind>::parse(lower)) << text;
        EXPECT_EQ(fmt::format("{}", *id), lower);
    }
    for (const char* text : {"", "abc", " 2ed6657d-e927-568b-95e1-2665a8aea6a2", "\"x\""}) {
        auto refused = argument(text);
        ASSERT_FALSE(refused) << text;
        // The sentence arrives as a parameter, and fmt wants fmt::runtime for a format that is not
        // known at compile time. The text goes in unescaped: "x" with its quotes inside "\"{}\" is
        // not a valid work ID" gives two quotes on each side.
        EXPECT_EQ(refused.failure_text(), fmt::format(fmt::runtime(refusal), text));
        EXPECT_EQ(common::Id<Kind>::parse(text), std::nullopt) << text;
    }
}

TEST(Ids, EachKindIsParsedOnceIntoTheLowerCaseTextOrRefusedWithItsSentence) {
    // Work and run ids share one sentence although they are different types; the wording for
    // groups and sets leaves out the quotes.
    expect_parsed_once(&common::work_id_argument, "\"{}\" is not a valid work ID");
    expect_parsed_once(&common::run_id_argument, "\"{}\" is not a valid work ID");
    expect_parsed_once(&common::group_id_argument, "{} is not a valid group id");
    expect_parsed_once(&common::set_id_argument, "{} is not a valid ID");
    // A fresh id is a version 4 UUID in the same text form, and a new one each time.
    const common::RunId fresh = common::RunId::fresh();
    EXPECT_EQ(common::RunId::parse(fresh.text()), fresh);
    EXPECT_EQ(fresh.text()[14], '4');
    EXPECT_NE(common::RunId::fresh(), fresh);
    // One kind never stands where another is wanted, and no text becomes an id but by the parse.
    static_assert(!std::is_convertible_v<common::WorkId, common::GroupId>);
    // These rules are checked while compiling: a new converting constructor would break the build
    // rather than fail a test run.
    static_assert(!std::is_constructible_v<common::RunId, common::ImportRunId>);
    static_assert(!std::is_constructible_v<common::SetId, std::string>);
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(common::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(common::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Feeding "a" as text and then "bc" as bytes must give the digest of "abc": how the input is
    // split, and which overload takes it, makes no difference.
    common::Sha256 hash;
    hash.update("a");
    const unsigned char rest[] = {'b', 'c'};
    hash.update(std::span<const unsigned char>(rest));
    EXPECT_EQ(hash.hex_digest(), common::sha256_hex("abc"));
    // The digest starts afresh.
    EXPECT_EQ(hash.hex_digest(), common::sha256_hex(""));
}

TEST(RandomBytes, GivesTheCountAsked) {
    auto bytes = common::random_bytes(100'000);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 100'000U);
    // Each byte gives two digits, so 0x00 and 0x0f keep their leading zeros and four bytes become
    // eight characters.
    EXPECT_EQ(common::to_hex(std::vector<unsigned char>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

// Builds a moment from a UTC day and the time elapsed since its midnight, so the cases need no
// time zone.
common::Timestamp at(std::chrono::sys_days day, std::chrono::microseconds since_midnight) {
    return common::Timestamp(day) + since_midnight;
}

TEST(Rfc3339, FormatsEachFormAndReadsItBack) {
    using common::Rfc3339Fraction;
    using common::Rfc3339Offset;
    const std::chrono::sys_days day = date::sys_days(date::year(2025) / 3 / 14);
    const auto moment = at(day, 9h + 26min + 53s + 589793us);

    struct Case {
        common::Timestamp time;
        Rfc3339Fraction fraction;
        Rfc3339Offset offset;
        std::string text;
    };

    // With as_needed the fraction has six digits, three or none, depending on the value: 589793us,
    // 589ms and a whole second show each. With milliseconds it has three digits even for zero, so
    // 5ms reads .005 and midnight .000.
    const Case cases[] = {
        {moment,
         Rfc3339Fraction::as_needed,
         Rfc3339Offset::numeric,
         "2025-03-14T09:26:53.589793+00:00"},
        {at(day, 9h + 26min + 53s + 589ms),
         Rfc3339Fraction::as_needed,
         Rfc3339Offset::numeric,
         "2025-03-14T09:26:53.589+00:00"},
        {at(day, 9h + 26min + 53s),
         Rfc3339Fraction::as_needed,
         Rfc3339Offset::numeric,
         "2025-03-14T09:26:53+00:00"},
        {at(day, 9h + 26min + 53s + 5ms),
         Rfc3339Fraction::milliseconds,
         Rfc3339Offset::letter_z,
         "2025-03-14T09:26:53.005Z"},
        {at(day, 0us),
         Rfc3339Fraction::milliseconds,
         Rfc3339Offset::letter_z,
         "2025-03-14T00:00:00.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::format_rfc3339(c.time, c.fraction, c.offset), c.text);
        // Reading back gives the same moment because none of these forms drops a part of its time.
        // The whole-second form below would lose .589793, so it stays out of the table.
        EXPECT_EQ(*common::parse_rfc3339(c.text), c.time);
    }
    // A fraction is cut to whole seconds, never rounded up.
    EXPECT_EQ(common::format_rfc3339(moment, Rfc3339Fraction::none, Rfc3339Offset::letter_z),
              "2025-03-14T09:26:53Z");
    EXPECT_EQ(common::format_utc(moment, "%Y%m%d-%H%M%S"), "20250314-092653");
}

TEST(Rfc3339, ReadsOffsetsAndRefusesWhatIsNotATime) {
    const auto utc = *common::parse_rfc3339("2025-03-14T09:26:53.5Z");
    // Each text names 09:26:53.5 UTC: 11:26 less two hours, and 04:56 plus four and a half hours.
    // Digits past the sixth are dropped, so .500000999 equals .5, and the letters t and z may be
    // lower case.
    const std::pair<std::string, common::Timestamp> same[] = {
        {"2025-03-14T11:26:53.5+02:00", utc},
        {"2025-03-14t04:56:53.500000999-04:30", utc},
        {"2025-03-14T09:26:53.500z", utc},
    };
    for (const auto& [text, expected] : same) {
        SCOPED_TRACE(text);
        auto parsed = common::parse_rfc3339(text);
        ASSERT_TRUE(parsed) << parsed.failure_text();
        EXPECT_EQ(*parsed, expected);
    }
    // 2025 is no leap year, so it has no 29 February. Hour 24 and second 60 are refused, as are a
    // space instead of T, a missing offset, a point without digits, an offset without its colon, a
    // one-digit month and a trailing space.
    for (const std::string text : {"2025-02-29T00:00:00Z",
                                   "2025-03-14T24:00:00Z",
                                   "2025-03-14T09:26:60Z",
                                   "2025-03-14 09:26:53Z",
                                   "2025-03-14T09:26:53",
                                   "2025-03-14T09:26:53.Z",
                                   "2025-03-14T09:26:53+0200",
                                   "2025-3-14T09:26:53Z",
                                   "2025-03-14T09:26:53Z ",
                                   ""}) {
        EXPECT_EQ(common::parse_rfc3339(text).failure_text(),
                  "'" + text + "' is not an RFC 3339 time");
    }
}

} // namespace
