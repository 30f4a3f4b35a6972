/*
 * Checks which later events stand in the way of undoing an earlier change, and the sentence given
 * when something does. Each test writes changes through apply_ops under a batch name, then asks
 * undo_review about one of those names and gets a list of conflicts: a field changed later, a work
 * now in a collection, or a work sent in a release since. refuse_if_conflicts turns such a list
 * into an error. The order of the apply calls is part of each test, since only what came after the
 * reviewed change can count.
 */
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/undo_review.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using rings::sets::UndoConflict;
using namespace rings::ring1;

constexpr std::string_view work_a = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view work_b = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view group = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class UndoReviewTest : public rings_test::WriterTest {
protected:
    // The batch name is stored as the promotion_id of the events written, and it is the same name
    // that review later takes as its receipt.
    void apply(const std::vector<Change>& changes, std::string_view batch) {
        auto receipt = apply_ops(*pool(), changes, actor(), batch);
        ASSERT_TRUE(receipt) << receipt.error().display();
    }

    void add(std::string_view work, std::string_view batch) {
        apply({AddWork{.work_id = std::string(work),
                       .source = "museum",
                       .source_id = std::string(work.substr(0, 4)),
                       .fields = {{"title", "T"}},
                       .citation = std::nullopt}},
              batch);
    }

    void set_title(std::string_view work, std::string_view value, std::string_view batch) {
        apply({UpsertFact{.work_id = std::string(work),
                          .field = "title",
                          .value = std::string(value),
                          .citation = std::nullopt}},
              batch);
    }

    // A failed review is recorded as a test failure and returned as an empty list. An empty result
    // therefore means "no conflicts" only when that check has passed.
    std::vector<UndoConflict> review(std::string_view receipt) {
        auto found = rings::sets::undo_review(*pool(), receipt);
        EXPECT_TRUE(found) << found.error().display();
        return found ? *found : std::vector<UndoConflict>{};
    }

    // The braces of the JSON are doubled because the text goes through fmt::format. The title
    // "Blue" is what an in_collection conflict reports in its by field.
    void make_collections() {
        run(fmt::format(R"(SELECT group_apply('{}', 'group',
                                              '{{"kind": "collection", "slug": "blue", "title": "Blue"}}',
                                              'assert', 'test'))",
                        group));
    }
};

TEST_F(UndoReviewTest, LaterChangesCountUnlessTheyUndoOrWereUndone) {
    // Added under a batch of its own, so that snap-a is a plain change of a title and not the
    // change that created the work.
    add(work_a, "setup");
    set_title(work_a, "First", "snap-a");
    EXPECT_TRUE(review("snap-a").empty());

    // Undos and rollbacks never block.
    set_title(work_a, "Back", "rollback-snap-x");
    // The prefix of the batch name marks an undo; rollback- and undo- are both passed over,
    // although each of them did write the title after snap-a.
    set_title(work_a, "Back", "undo-set-x");
    EXPECT_TRUE(review("snap-a").empty());

    set_title(work_a, "Second", "snap-b");
    const std::vector<UndoConflict> conflicts = review("snap-a");
    ASSERT_EQ(conflicts.size(), 1U);
    // The title in a conflict is the work's present one, "Second", not the title that snap-a had
    // set.
    EXPECT_EQ(conflicts[0],
              (UndoConflict{.work_id = std::string(work_a),
                            .title = "Second",
                            .field = "title",
                            .kind = "changed_later",
                            .by = "snap-b"}));
    // The members come out in this fixed order, not sorted by name as in a default json object.
    EXPECT_EQ(conflicts[0].to_json().dump(),
              R"({"work_id":"11111111-1111-4111-8111-111111111111","title":"Second",)"
              R"("field":"title","kind":"changed_later","by":"snap-b"})");
    auto refused = rings::sets::refuse_if_conflicts("snap-a", conflicts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "database error: undo of snap-a needs a conflict review: 1 field(s) changed later, 0 "
              "work(s) written to release files since, 0 work(s) now in a collection");

    // Once the later apply is undone, the earlier one is free again.
    run("UPDATE trezzolane_workspace.receipts SET undone_at = now() WHERE receipt = 'snap-b'");
    EXPECT_TRUE(review("snap-a").empty());
    // An empty list is the way through: it gives success, whatever the receipt.
    EXPECT_TRUE(rings::sets::refuse_if_conflicts("snap-a", {}));
}

// No collection is made and no release is written before the review. It must still answer with a
// value, which the check inside the review helper covers.
TEST_F(UndoReviewTest, WithoutCollectionOrReleaseTablesOnlyLaterChangesAreAsked) {
    add(work_a, "snap-a");
    EXPECT_TRUE(review("snap-a").empty());
}

TEST_F(UndoReviewTest, AddedWorksInACollectionAndWorksSentSince) {
    make_collections();
    add(work_a, "snap-a");
    add(work_b, "set-b");
    // The set's undo copy marks work_b as one it added.
    run(fmt::format("INSERT INTO trezzolane_workspace.set_undo_works (receipt, work_id, existed) "
                    "VALUES ('set-b', '{}', false)",
                    work_b));
    // The item list is passed whole, so both works enter the collection in one step.
    run(fmt::format(R"(SELECT group_apply('{0}', 'items', '["{1}", "{2}"]', 'assert', 'test'))",
                    group,
                    work_a,
                    work_b));

    // Both works are in the collection, but work_b was added by set-b, so a review of snap-a must
    // name work_a alone.
    const std::vector<UndoConflict> by_event = review("snap-a");
    ASSERT_EQ(by_event.size(), 1U);
    // The field is empty because the conflict concerns the work as a whole, not one of its values.
    EXPECT_EQ(by_event[0],
              (UndoConflict{.work_id = std::string(work_a),
                            .title = "T",
                            .field = std::nullopt,
                            .kind = "in_collection",
                            .by = "Blue"}));
    // When the conflicts are collection ones only, the sentence says what to do; the counting
    // sentence appears once kinds are mixed, as the end of this test shows.
    auto refused = rings::sets::refuse_if_conflicts("snap-a", by_event);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "database error: A work this change added is now in a collection; take it out of the "
              "collection before undoing the change.");
    // Found both through the undo copy and through the add event, it is named once.
    EXPECT_EQ(review("set-b").size(), 1U);

    // With more collection items than the receipt wrote events, each item's work is looked up
    // among its own events instead of reading the receipt's: the same answer.
    const int events =
        std::stoi(scalar("SELECT count(*) FROM archive_events WHERE promotion_id = 'snap-a'"));
    std::string items = fmt::format(R"("{}", "{}")", work_a, work_b);
    std::string more;
    // Adds as many further works as the receipt wrote events, so that with work_a and work_b the
    // collection always holds two items more: 3 events would give 5 items. The loop number is
    // padded to twelve digits to complete a valid UUID. The rows gathered in more are kept for the
    // last release below, with positions counted from 1.
    for (int i = 0; i < events; ++i) {
        const std::string other = fmt::format("33333333-3333-4333-8333-{:012}", i);
        add(other, "other");
        items += fmt::format(R"(, "{}")", other);
        more += fmt::format("{}('dddddddd-dddd-4ddd-8ddd-dddddddddddd', {}, '{}', true)",
                            i == 0 ? "" : ", ",
                            i + 1,
                            other);
    }
    run(fmt::format(
        R"(SELECT group_apply('{0}', 'items', '[{1}]', 'assert', 'test'))", group, items));
    // Holds the premise of the next check. If the collection were not larger than the number of
    // events, the comparison would pass without having reached the other way of looking up.
    ASSERT_GT(std::stoi(scalar("SELECT count(*) FROM collection_group_items")), events);
    EXPECT_EQ(review("snap-a"), by_event);

    // A release sent before the apply does not count; one sent after does, by its place.
    run(fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.release_apply', 'test', true);
        INSERT INTO releases (id, group_id, place, state, sent_at, sent_by, file, file_sha256,
                              works_sent, works_held, rights_rule, receipt)
        VALUES
            ('aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa', '{0}', 'website', 'live', now() - interval '1 day',
             'curator:curator', 'a.json', 'x', 1, 0, 'strict', ''),
            ('bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb', '{0}', 'guides', 'live', now() + interval '1 hour',
             'curator:curator', 'b.json', 'x', 1, 0, 'strict', ''),
            ('cccccccc-cccc-4ccc-8ccc-cccccccccccc', '{0}', 'apple_tv', 'withdrawn', now() + interval '1 hour',
             'curator:curator', 'c.json', 'x', 1, 0, 'strict', '');
        INSERT INTO release_items (release_id, position, work_id, sent) VALUES
            ('aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa', 1, '{1}', true),
            ('bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb', 1, '{1}', true),
            ('cccccccc-cccc-4ccc-8ccc-cccccccccccc', 1, '{1}', true);
        COMMIT;)sql",
                    group,
                    work_a));
    // Of the three releases holding work_a, the first was sent a day before the apply and the
    // third is withdrawn, so only the second counts. Its sent_at lies an hour ahead, which puts it
    // after the apply without any waiting.
    const std::vector<UndoConflict> with_sent = review("snap-a");
    ASSERT_EQ(with_sent.size(), 2U);
    // The list is in a fixed order, with the collection conflict first and the sent one after it.
    EXPECT_EQ(with_sent[1].kind, "sent");
    EXPECT_EQ(with_sent[1].by, "guides");
    // Releases since that hold more items than the receipt wrote events are read from the
    // receipt's side instead: the same answer.
    run(fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.release_apply', 'test', true);
        INSERT INTO releases (id, group_id, place, state, sent_at, sent_by, file, file_sha256,
                              works_sent, works_held, rights_rule, receipt)
        VALUES ('dddddddd-dddd-4ddd-8ddd-dddddddddddd', '{0}', 'apple_tv', 'live', now() + interval '1 hour',
                'curator:curator', 'd.json', 'x', {1}, 0, 'strict', '');
        INSERT INTO release_items (release_id, position, work_id, sent) VALUES {2};
        COMMIT;)sql",
                    group,
                    events,
                    more));
    // The new release holds one item per event, and the live release before it adds one more,
    // which takes the total just over the number of events: with 3 events, 4 items. None of the
    // new items is work_a, so the answer must not change.
    EXPECT_EQ(review("snap-a"), with_sent);
    // With two kinds present the general sentence is used, and each kind is counted apart: 0
    // changed later, 1 sent, 1 in a collection.
    auto mixed = rings::sets::refuse_if_conflicts("snap-a", with_sent);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().display(),
              "database error: undo of snap-a needs a conflict review: 0 field(s) changed later, 1 "
              "work(s) written to release files since, 1 work(s) now in a collection");
}

// For a work that already existed, the conflict above was on the very field the receipt had set.
// Here the set added the work, so undoing it would take the whole work away, and a later change to
// any field has to count.
TEST_F(UndoReviewTest, ChangesOfAWorkASetAddedCountOnAnyAttribute) {
    add(work_b, "set-b");
    run(fmt::format("INSERT INTO trezzolane_workspace.set_undo_works (receipt, work_id, existed) "
                    "VALUES ('set-b', '{}', false)",
                    work_b));
    // The add wrote only a title, so date_text is a field that set-b itself did not touch.
    apply({UpsertFact{.work_id = std::string(work_b),
                      .field = "date_text",
                      .value = "1889",
                      .citation = std::nullopt}},
          "snap-c");
    const std::vector<UndoConflict> conflicts = review("set-b");
    ASSERT_EQ(conflicts.size(), 1U);
    EXPECT_EQ(conflicts[0].field, "date_text");
    EXPECT_EQ(conflicts[0].by, "snap-c");
}

} // namespace
