/*
 * Checks the Change type by itself, without a database: its JSON form, the key of its target, and
 * the sentence that describes it to a reader. One test sends a sample list through writing and
 * reading, and the others walk tables of cases that pair an input with the exact text or value
 * expected. Those texts are compared in full, so a changed key, error message or sentence has to
 * be changed here too.
 */
#include "rings/workspace/change.hpp"

#include <gtest/gtest.h>

namespace rings::workspace {
namespace {

using nlohmann::json;

// Written in lower case, the form that reading produces. The reading test gives the same id in
// capitals and expects this one back.
constexpr const char* work = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
constexpr const char* group = "0b4f7a9e-55a1-4c1e-9d3b-6f2c8e1d4a77";

// One item is sent and has no reason, the other is held and has one, so the round trip meets the
// optional reason both empty and filled.
ReleaseLiveSnapshot live_release() {
    return ReleaseLiveSnapshot{
        .release_id = "9c1b2e5d-7f3a-4b8c-a1d2-e3f4a5b6c7d8",
        .sent_by = "Ada",
        .file = "spring.website.json",
        .file_sha256 = "ab12",
        .works_sent = 2,
        .works_held = 1,
        .rights_rule = "open",
        .receipt = "snap-1",
        .items = {{.work_id = work, .position = 0, .sent = true, .held_reason = std::nullopt},
                  {.work_id = work, .position = 1, .sent = false, .held_reason = "no licence"}},
    };
}

// Sample changes for the round trip. A new kind of change is covered there only once it is added
// to this list. Several samples are chosen for their edge cases: GroupSetItems holds the same work
// twice, which must not be merged, guide_slots carries nested JSON, and RestoreReleaseLive appears
// both with and without a prior release.
std::vector<Change> one_of_each() {
    return {
        UpsertFact{.work_id = work, .field = "date_text", .value = "1889", .citation = "cat. 12"},
        RemoveFact{.work_id = work, .field = "title"},
        SetActive{.work_id = work, .active = true},
        GroupUpsert{.group = {.group_id = group,
                              .kind = "theme",
                              .slug = "spring",
                              .title = "Spring",
                              .blurb = "Flowers",
                              .seed_mood = std::nullopt,
                              .cover_work_ids = {work},
                              .retracted = false}},
        GroupSetItems{.group_id = group, .work_ids_in_order = {work, work}},
        GroupSetPublication{.group_id = group,
                            .surface = "guide",
                            .guide_slug = "spring",
                            .guide_slots = json{{"a", json::array({1, 2})}},
                            .state = "published"},
        GroupRetractPublication{.group_id = group, .surface = "app"},
        SendRelease{.group_id = group, .places = {"website", "guides"}},
        WithdrawRelease{.group_id = group, .place = "apple_tv"},
        GroupDelete{.group_id = group, .purge_projection = true},
        WithdrawWork{.work_id = work, .reason = "duplicate"},
        AddWork{.work_id = work,
                .source = "curator",
                .source_id = "s1",
                .fields = {{"title", "Irises"}, {"date_text", "1889"}},
                .citation = std::nullopt},
        RestoreFact{.work_id = work,
                    .field = "title",
                    .value = "Irises",
                    .source_type = "museum",
                    .layer = "museum",
                    .reference = std::nullopt,
                    .confidence = "validated"},
        RestoreWork{.work_id = work,
                    .title = "Irises",
                    .artist_display = std::nullopt,
                    .date_text = "1889",
                    .license = std::nullopt,
                    .rights = "unknown",
                    .withdrawn_at = "2026-01-02 03:04:05+00",
                    .is_active = false},
        PurgeWork{.work_id = work},
        RestoreReleaseLive{.group_id = group, .place = "website", .prior = live_release()},
        RestoreReleaseLive{.group_id = group, .place = "website", .prior = std::nullopt},
    };
}

// Two comparisons, since each can miss something. Equality with the original shows that reading
// lost nothing that the type compares, and the second dump shows that writing the result again
// gives the same text.
TEST(ChangeJson, EveryVariantRoundTripsThroughItsJsonText) {
    for (const Change& change : one_of_each()) {
        SCOPED_TRACE(std::string(change.op()));
        const std::string text = change.to_json().dump();
        auto read = Change::from_json_text(text);
        ASSERT_TRUE(read) << read.failure_text();
        EXPECT_EQ(*read, change);
        EXPECT_EQ(read->to_json().dump(), text);
    }
}

// The default JSON object of the library keeps its members sorted by name, so "op" stands between
// "field" and "value" and not first. An empty citation is written as null and not left out.
TEST(ChangeJson, WritesEveryFieldInNameOrderWithNullForNone) {
    const Change change =
        UpsertFact{.work_id = work, .field = "title", .value = "Irises", .citation = std::nullopt};
    EXPECT_EQ(
        change.to_json().dump(),
        std::string(
            R"({"citation":null,"field":"title","op":"UpsertFact","value":"Irises","work_id":")") +
            work + "\"}");
}

TEST(ChangeJson, ReadingRules) {
    const std::string w = work;
    const std::string g = group;

    // One input text with either the change it should give or the complete failure sentence.
    struct Case {
        std::string text;
        std::optional<Change> expected; // none: the change does not read
        std::string failure = {};
    };

    // A missing citation reads like a null one, and a member that the kind does not have, such as
    // "value" on RemoveFact, is ignored. A missing purge_projection means false, but an explicit
    // null is refused. Kind names are case-sensitive. A fault inside "group" is reported with the
    // name of that member in front. The duplicate is reported by position, counted from 1: the
    // first 80 characters run up to the comma after "f", so column 81 is the opening quote of the
    // second "field".
    const std::vector<Case> cases = {
        {R"({"op":"UpsertFact","work_id":")" + w + R"(","field":"f","value":"v","citation":null})",
         UpsertFact{.work_id = w, .field = "f", .value = "v", .citation = std::nullopt}},
        {R"({"op":"UpsertFact","work_id":")" + w + R"(","field":"f","value":"v"})",
         UpsertFact{.work_id = w, .field = "f", .value = "v", .citation = std::nullopt}},
        {R"({"op":"RemoveFact","work_id":")" + w + R"(","field":"f","value":"dropped"})",
         RemoveFact{.work_id = w, .field = "f"}},
        {R"({"op":"GroupDelete","group_id":")" + g + R"("})",
         GroupDelete{.group_id = g, .purge_projection = false}},
        {R"({"op":"GroupDelete","group_id":")" + g + R"(","purge_projection":null})",
         std::nullopt,
         "the member \"purge_projection\" must not be null"},
        {R"({"op":"RemoveFact","work_id":")" + w + R"(","field":"f","field":"g"})",
         std::nullopt,
         "line 1, column 81: duplicate member \"field\""},
        {R"({"op":"removefact","work_id":")" + w + R"(","field":"f"})",
         std::nullopt,
         "\"removefact\" is not a kind of change"},
        {R"({"op":"Nothing"})", std::nullopt, "\"Nothing\" is not a kind of change"},
        {R"({"work_id":")" + w + R"(","field":"f"})",
         std::nullopt,
         "the change has no member \"op\""},
        {R"({"op":"RemoveFact","work_id":"12345","field":"f"})",
         std::nullopt,
         "the member \"work_id\" is not a UUID: \"12345\""},
        {R"({"op":"RemoveFact","work_id":")" + w + R"("})",
         std::nullopt,
         "the member \"field\" is missing"},
        {R"({"op":"SetActive","work_id":")" + w + R"(","active":"yes"})",
         std::nullopt,
         "the member \"active\" must be true or false"},
        {R"({"op":"GroupSetItems","group_id":")" + g + R"(","work_ids_in_order":["x"]})",
         std::nullopt,
         "the member \"work_ids_in_order\" is not a UUID: \"x\""},
        {R"({"op":"GroupUpsert","group":{"group_id":")" + g + R"(","kind":"k","slug":"s"}})",
         std::nullopt,
         "in the member \"group\": the member \"title\" is missing"},
        {R"({"op":"PurgeWork","work_id":"2ED6657D-E927-568B-95E1-2665A8AEA6A2"})",
         PurgeWork{.work_id = w}},
        {R"([1])", std::nullopt, "a change must be a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = Change::from_json_text(c.text);
        // An empty expectation means that the text must be refused, so the case never compares a
        // change by accident.
        if (c.expected) {
            ASSERT_TRUE(read) << read.failure_text();
            EXPECT_EQ(*read, *c.expected);
        } else {
            // Stops here if the text was read after all, since there would be no failure sentence
            // to compare.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.failure_text(), c.failure);
        }
    }
}

// Changes that set and undo the same thing share a key: UpsertFact and RemoveFact on one field, or
// GroupSetPublication and GroupRetractPublication on one surface. AddWork, WithdrawWork and
// PurgeWork on the same work keep separate keys.
TEST(ChangeKeys, SharedAndSeparateKeys) {
    const std::string w = work;
    const std::string g = group;

    struct Case {
        Change change;
        std::string key;
    };

    // Only the target goes into a key, so the value, the reason and the state are absent from it.
    // The places of a release are joined with commas in the order given, and an empty list leaves
    // the key ending in a colon.
    const std::vector<Case> cases = {
        {UpsertFact{.work_id = w, .field = "title", .value = "x", .citation = std::nullopt},
         "fact:" + w + ":title"},
        {RemoveFact{.work_id = w, .field = "title"}, "fact:" + w + ":title"},
        {AddWork{
             .work_id = w, .source = "s", .source_id = "i", .fields = {}, .citation = std::nullopt},
         "add-work:" + w},
        {WithdrawWork{.work_id = w, .reason = "r"}, "withdraw:" + w},
        {GroupDelete{.group_id = g, .purge_projection = false}, "group:" + g},
        {GroupSetPublication{.group_id = g,
                             .surface = "app",
                             .guide_slug = std::nullopt,
                             .guide_slots = std::nullopt,
                             .state = "draft"},
         "group-pub:" + g + ":app"},
        {GroupRetractPublication{.group_id = g, .surface = "app"}, "group-pub:" + g + ":app"},
        {SendRelease{.group_id = g, .places = {"website", "guides"}},
         "send-release:" + g + ":website,guides"},
        {SendRelease{.group_id = g, .places = {}}, "send-release:" + g + ":"},
        {PurgeWork{.work_id = w}, "work:" + w},
        {RestoreReleaseLive{.group_id = g, .place = "website", .prior = std::nullopt},
         "restore-release:" + g + ":website"},
    };
    for (const Case& c : cases) {
        // Names the kind of change in a failure message, as the table has no labels of its own.
        SCOPED_TRACE(std::string(c.change.op()));
        EXPECT_EQ(c.change.target_key(), c.key);
    }
}

TEST(ChangeDescribe, SentencesOfEachVariant) {
    const std::string w = work;
    const std::string g = group;
    // Only the title shows in the sentence for GroupUpsert. The other members are filled to make a
    // complete value.
    const GroupCore core{.group_id = g,
                         .kind = "k",
                         .slug = "s",
                         .title = "Spring",
                         .blurb = {},
                         .seed_mood = {},
                         .cover_work_ids = {},
                         .retracted = false};

    struct Case {
        Change change;
        std::string text;
    };

    // Field names lose their underscores and get a capital first letter: date_text becomes "Date
    // text". In "_x" the first character turns into a space, so the x stays small. Capitals follow
    // Unicode, not ASCII: the two bytes C3 9F, a sharp s, become "SS", and C3 A9 becomes C3 89.
    // Known places have names of their own, such as "the Apple TV app", while an unknown one like
    // Big_Screen only loses its underscore. Counts of works and details use the singular for 1 and
    // the plural for 0. An empty field or list of places leaves its part of the sentence blank.
    const std::vector<Case> cases = {
        {UpsertFact{.work_id = w, .field = "date_text", .value = "1889", .citation = {}},
         "Date text becomes 1889"},
        {UpsertFact{.work_id = w, .field = "_x", .value = "v", .citation = {}}, " x becomes v"},
        {UpsertFact{.work_id = w, .field = "\xC3\x9F_size", .value = "v", .citation = {}},
         "SS size becomes v"},
        {UpsertFact{.work_id = w, .field = "\xC3\xA9tat", .value = "v", .citation = {}},
         "\xC3\x89tat becomes v"},
        {RemoveFact{.work_id = w, .field = ""}, " is removed"},
        {SetActive{.work_id = w, .active = true}, "Marked as shown"},
        {SetActive{.work_id = w, .active = false}, "Marked as hidden"},
        {GroupUpsert{.group = core}, "Collection named \u201CSpring\u201D"},
        {GroupSetItems{.group_id = g, .work_ids_in_order = {w}},
         "1 work put in the collection, in this order"},
        {GroupSetItems{.group_id = g, .work_ids_in_order = {}},
         "0 works put in the collection, in this order"},
        {GroupSetPublication{.group_id = g,
                             .surface = "guide",
                             .guide_slug = {},
                             .guide_slots = {},
                             .state = "published"},
         "Marked published for guide"},
        {GroupRetractPublication{.group_id = g, .surface = "mobile_app"},
         "No longer marked for the Mobile app"},
        {SendRelease{.group_id = g, .places = {"website", "apple_tv"}},
         "Writes a release file for the Website, the Apple TV app"},
        {SendRelease{.group_id = g, .places = {"Big_Screen"}},
         "Writes a release file for Big Screen"},
        {SendRelease{.group_id = g, .places = {}}, "Writes a release file for "},
        {WithdrawRelease{.group_id = g, .place = "google_play"}, "No file for the Google Play app"},
        {GroupDelete{.group_id = g, .purge_projection = false},
         "The collection is taken down (nothing is deleted)"},
        {WithdrawWork{.work_id = w, .reason = "r"}, "Withdrawn (it stays in History)"},
        {AddWork{.work_id = w,
                 .source = "s",
                 .source_id = "i",
                 .fields = {{"title", "t"}},
                 .citation = {}},
         "A new work with 1 detail"},
        {AddWork{.work_id = w, .source = "s", .source_id = "i", .fields = {}, .citation = {}},
         "A new work with 0 details"},
        {RestoreFact{.work_id = w,
                     .field = "license",
                     .value = "v",
                     .source_type = "c",
                     .layer = "c",
                     .reference = {},
                     .confidence = {}},
         "License goes back to what it was"},
        {RestoreWork{.work_id = w}, "Goes back to what it was"},
        {PurgeWork{.work_id = w}, "The work this change added is taken out again"},
        {RestoreReleaseLive{.group_id = g, .place = "guides", .prior = {}},
         "Puts back the file for Guides"},
    };
    for (const Case& c : cases) {
        // The expected sentence labels the case, because several cases share one kind of change.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.change.describe(), c.text);
    }
}

} // namespace
} // namespace rings::workspace
