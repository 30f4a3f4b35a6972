/*
 * Sends snapshot rows through JSON text and back, and pins the sentences given for rows that
 * cannot be read. The first test builds a list of typed rows, writes it with rows_to_json, dumps
 * it and expects rows_from_json_text to return an equal list. The second starts from hand-written
 * JSON, because the reader must also cope with rows that have missing, extra or repeated members.
 * The last one fixes the exact JSON text of SnapshotMeta.
 */
#include "rings/workspace/snapshot.hpp"

#include <gtest/gtest.h>

namespace rings::workspace {
namespace {

using nlohmann::json;
namespace row = snapshot_row;

// The raw JSON texts below spell this id out again, since a raw string cannot splice in a
// constant. Change both together: the last check of ReadingRules compares a row read from such a
// text with one built from this constant.
constexpr const char* work = "2ed6657d-e927-568b-95e1-2665a8aea6a2";
constexpr const char* group = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(SnapshotRow, EveryKindReadsBackEqualWithAbsentFieldsKeptAbsent) {
    // The order matters, because the checks below index the written array: 0 is the fact without a
    // value and 10 is the work with only its id and existed set. Fact, Group and GroupPublication
    // each appear with and without their optional part, so both states make the trip.
    const std::vector<SnapshotRow> rows{
        row::Fact{.work_id = work, .field = "title", .value = std::nullopt},
        row::Fact{.work_id = work, .field = "title", .value = "Irises"},
        row::Active{.work_id = work, .active = true},
        row::Group{.group_id = group, .group = std::nullopt},
        row::Group{.group_id = group,
                   .group = GroupCore{.group_id = group,
                                      .kind = "theme",
                                      .slug = "blue",
                                      .title = "Blue",
                                      .blurb = std::nullopt,
                                      .seed_mood = "calm",
                                      .cover_work_ids = {work},
                                      .retracted = false}},
        row::GroupItems{.group_id = group, .work_ids_in_order = {}},
        row::GroupPublication{.group_id = group,
                              .surface = "guide",
                              .publication = PublicationCore{.guide_slug = "g",
                                                             .guide_slots = json{{"a", 1}},
                                                             .state = "draft"}},
        row::GroupPublication{.group_id = group, .surface = "app", .publication = std::nullopt},
        row::ReleaseLive{.group_id = group,
                         .place = "website",
                         .live = ReleaseLiveSnapshot{.release_id = group,
                                                     .sent_by = "curator:Ada",
                                                     .file = "blue.website.json",
                                                     .file_sha256 = "ab",
                                                     .works_sent = 1,
                                                     .works_held = 0,
                                                     .rights_rule = "r",
                                                     .receipt = "snap-1",
                                                     .items = {ReleaseItemSnapshot{
                                                         .work_id = work,
                                                         .position = 0,
                                                         .sent = true,
                                                         .held_reason = std::nullopt}}}},
        row::FactShape{.work_id = work,
                       .field = "title",
                       .source_type = "curator",
                       .layer = "curator",
                       .reference = std::nullopt,
                       .confidence = std::nullopt,
                       .value = std::nullopt},
        row::Work{.work_id = work, .existed = false},
        row::Work{.work_id = work,
                  .existed = true,
                  .title = "Irises",
                  .withdrawn_at = "2024-01-02 03:04:05+00",
                  .is_active = false,
                  .source = "museum",
                  .source_id = "M-1"},
    };
    const json written = rows_to_json(rows);
    // Absent optional fields are written as null, never left out.
    EXPECT_TRUE(written[0].contains("value"));
    EXPECT_TRUE(written[0]["value"].is_null());
    // Row 10 sets two fields, yet 12 members are written: kind plus eleven fields, the unset ones
    // included.
    EXPECT_EQ(written[10].size(), 12U);
    EXPECT_EQ(written[10]["kind"], "Work");
    // Going through dump makes the trip cover real text and its parsing, not just the json value
    // in memory.
    auto read = rows_from_json_text(written.dump());
    ASSERT_TRUE(read) << read.failure_text();
    EXPECT_EQ(*read, rows);
}

TEST(SnapshotRow, ReadingRules) {
    struct Case {
        const char* text;
        const char* failure; // nullptr: reads
    };

    // The first three rows are read: optional members may be absent or null, and the unknown
    // member x is passed over. A refusal names one reason; the FactShape text, for example, also
    // lacks reference, confidence and value, but the sentence names source_type. A GroupItems row
    // without its list is refused rather than read as an empty list.
    const std::vector<Case> cases{
        {R"({"kind":"Work","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","existed":false})",
         nullptr},
        {R"({"kind":"Fact","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","field":"f","value":null})",
         nullptr},
        {R"({"kind":"Active","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","active":true,"x":1})",
         nullptr},
        {R"({"kind":"Active","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2"})",
         "row 1: the member \"active\" is missing"},
        {R"({"kind":"FactShape","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","field":"f","layer":"l"})",
         "row 1: the member \"source_type\" is missing"},
        {R"({"kind":"Facts","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2"})",
         "row 1: \"Facts\" is not a kind of snapshot row"},
        {R"({"work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2"})",
         "row 1: the snapshot row has no member \"kind\""},
        {R"("Fact")", "row 1: a snapshot row must be a JSON object"},
        {R"({"kind":"GroupItems","group_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})",
         "row 1: the member \"work_ids_in_order\" is missing"},
        {R"({"kind":"Work","work_id":"nope","existed":true})",
         "row 1: the member \"work_id\" is not a UUID: \"nope\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The reader takes a list, so each row is wrapped into an array of one. The sentences
        // count rows from 1, hence "row 1" for index 0.
        auto read = rows_from_json_text(std::string("[") + c.text + "]");
        if (c.failure == nullptr) {
            EXPECT_TRUE(read) << read.failure_text();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.failure_text(), c.failure);
        }
    }
    // A member given twice spoils the whole list.
    auto twice = rows_from_json_text(
        R"([{"kind":"Active","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","active":true,"active":false}])");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.failure_text().find("duplicate"), std::string::npos) << twice.failure_text();

    // An explicit null title has to read the same as no title member at all: the expected row
    // leaves title at its default.
    auto work_row = rows_from_json_text(
        R"([{"kind":"Work","work_id":"2ed6657d-e927-568b-95e1-2665a8aea6a2","existed":false,"title":null}])");
    ASSERT_TRUE(work_row);
    EXPECT_EQ((*work_row)[0], SnapshotRow(row::Work{.work_id = work, .existed = false}));
}

TEST(SnapshotMeta, NeverRolledBackIsNull) {
    // The expected text has its keys in alphabetical order, as nlohmann::json sorts them by
    // default, so the order of the struct's fields does not show in it.
    const SnapshotMeta meta{
        .id = "snap-1", .created_at = "t", .plan_hash = "h", .row_count = 0, .rolled_back_at = {}};
    EXPECT_EQ(
        meta.to_json().dump(),
        R"({"created_at":"t","id":"snap-1","plan_hash":"h","rolled_back_at":null,"row_count":0})");
}

} // namespace
} // namespace rings::workspace
