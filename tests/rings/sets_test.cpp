/*
 * Runs staged change sets through their whole life against a test database: rows are staged, a
 * plan counts them and yields a hash, an apply takes that hash and writes works, facts, history
 * events and a receipt, and an undo takes the receipt's ID and puts the collection back. The tests
 * read the tables directly and compare snapshots of the collection taken before and after. Others
 * cover what is refused: stale plans, sets in the wrong state, trial sets, undos that later
 * changes block and calls outside the writer. The rest cover the paging of proposals and receipts,
 * the digests and the staging of bulk edits from a selection.
 */
#include "common/files.hpp"
#include "rings/archive.hpp"
#include "rings/origin.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/bulk.hpp"
#include "rings/sets/receipts.hpp"
#include "rings/sets/review.hpp"
#include "rings/sets/undo.hpp"
#include "rings/sets/undo_review.hpp"
#include "rings/workspace/workspace.hpp"
#include "sets_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using rings_test::SetsTest;
namespace sets = rings::sets;

// Fifty museum works with a museum title and date each.
constexpr std::string_view fifty_old_works = R"sql(
    INSERT INTO art_works (id, source, source_id, title)
    SELECT md5('old' || g)::uuid, 'museum', 'old-' || g, 'Old ' || g FROM generate_series(1, 50) g;
    INSERT INTO art_facts (work_id, field, value, source_type, layer, reference, added_at)
    SELECT md5('old' || g)::uuid, f.field, to_jsonb(f.field || ' ' || g), 'museum', 'museum', 'https://www.museum.example/' || g,
           '2020-01-01T00:00:00Z'
    FROM generate_series(1, 50) g CROSS JOIN (VALUES ('title'), ('date_text')) f (field))sql";

// An import of 1,000 rows: 100 new works with seven facts each (the first fifty list their title
// twice, the later value meant), and three facts on each old work, two of them overwriting.
std::string import_rows(const std::string& set_id) {
    // The row number n decides which of two rows of one shape is the later, so each part has its
    // own range. New work g takes g * 10 for itself, g * 10 + 1 to 7 for its facts and g * 10 + 8
    // for a second title; for g = 7 the titles are 71 and 78, and 78 wins. The old works start at
    // 5003, above the highest new number, 1007. In all that is 100 + 700 + 50 + 150 = 1,000 rows.
    return fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, source, source_id, field, value, source_type, layer, reference, confidence)
        SELECT '{0}'::uuid, g * 10, 'add_work', md5('new' || g)::uuid, 'museum', 'new-' || g, NULL, NULL, NULL, NULL,
               'export.csv', NULL
        FROM generate_series(1, 100) g
        UNION ALL
        SELECT '{0}', g * 10 + f.k, 'fact', md5('new' || g)::uuid, NULL, NULL, f.field,
               to_jsonb(f.field || ' of new ' || g), 'museum', 'museum', 'https://www.museum.example/new/' || g, 'high'
        FROM generate_series(1, 100) g
        CROSS JOIN (VALUES (1, 'title'), (2, 'artist_display'), (3, 'date_text'), (4, 'license'), (5, 'medium'),
                           (6, 'dimensions'), (7, 'credit_line')) f (k, field)
        UNION ALL
        SELECT '{0}', g * 10 + 8, 'fact', md5('new' || g)::uuid, NULL, NULL, 'title',
               to_jsonb('second title of new ' || g), 'museum', 'museum', NULL, 'high'
        FROM generate_series(1, 50) g
        UNION ALL
        SELECT '{0}', 5000 + g * 3 + f.k, 'fact', md5('old' || g)::uuid, NULL, NULL, f.field,
               to_jsonb('new ' || f.field || ' of old ' || g), 'museum', 'museum', 'export.csv', NULL
        FROM generate_series(1, 50) g
        CROSS JOIN (VALUES (0, 'title'), (1, 'date_text'), (2, 'medium')) f (k, field))sql",
                       set_id);
}

TEST_F(SetsTest, AnImportAppliesWithMatchingCountsAndItsUndoRestoresEveryRow) {
    // The seed gives each work row the title "Old g" but its title fact the value "title g". The
    // two differ, so a test can tell whether a row's title was put back from a saved copy or taken
    // anew from the facts.
    seed(fifty_old_works);
    const std::string before = collection();
    const std::string set_id = new_set();
    run(import_rows(set_id));
    // The later figures all rest on this total, so a slip in the row builder stops the test here
    // and does not show up as a wrong count in the apply.
    ASSERT_EQ(scalar(fmt::format(
                  "SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = '{}'",
                  set_id)),
              "1000");

    // The review counts works, and samples whole works: the first twelve, eight rows each.
    auto plan = sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    // All fifty old works count as changed because each gets a new title, a new date and a medium
    // it did not have. None of the staged values equals a stored one, hence no unchanged works.
    EXPECT_EQ(plan->works_added, 100);
    EXPECT_EQ(plan->works_changed, 50);
    EXPECT_EQ(plan->works_unchanged, 0);
    std::set<std::string> sampled;
    for (const auto& entry : plan->sample) {
        sampled.insert(entry.work_id);
    }
    EXPECT_EQ(sampled.size(), 12U);
    // Twelve works at eight rows each give 96. An old work has just three rows here, so the
    // sampled works must be new ones, whose own row and seven facts already make eight.
    EXPECT_EQ(plan->sample.size(), 96U);

    // The helper plans the set a second time before it applies it. Planning does not use up or
    // alter the set, so the hash it gets still matches.
    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->id.substr(0, 4), "set-");
    EXPECT_EQ(receipt->works_added, 100);
    // Written facts are counted by staged row, not by the values left in the end: 700 for the new
    // works, 50 second titles and 150 for the old works make 900.
    EXPECT_EQ(receipt->facts_written, 900);
    EXPECT_EQ(receipt->facts_removed, 0);
    EXPECT_EQ(receipt->works_withdrawn, 0);

    EXPECT_EQ(scalar("SELECT count(*) FROM art_works"), "150");
    // Facts are stored one to a shape, so this is less than the 900 written. The 100 seeded facts
    // are overwritten in place or kept, 50 mediums join them, and the new works bring 700; the 50
    // second titles replace the first ones and add no row.
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts"), "850");
    // The later of two rows of one shape wins, and the row copies follow the facts in use.
    EXPECT_EQ(scalar("SELECT title || '|' || license FROM art_works WHERE id = md5('new7')::uuid"),
              "second title of new 7|license of new 7");
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('new77')::uuid"),
              "title of new 77");
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old3')::uuid"),
              "new title of old 3");
    // The history has one event for each staged row: 100 for the added works and 900 for the
    // facts, with both titles of a work that lists two.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM archive_events WHERE promotion_id = '{}'",
                                 receipt->id)),
              "1000");
    EXPECT_EQ(
        scalar(fmt::format("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = '{}'",
                           set_id)),
        "applied");

    auto undone = sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(undone->id, "undo-" + receipt->id);
    // The snapshot includes the fact IDs, so equal text means that overwritten facts came back
    // under their old IDs and not as new rows with the same values.
    EXPECT_EQ(collection(), before);
    // Taking the works back is told in the history too: the events of the apply stay, and the undo
    // adds a retraction for each of the 100 works under its own ID.
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM archive_events WHERE promotion_id = 'undo-{}' "
                           "AND attribute = 'work' AND action = 'retract'",
                           receipt->id)),
        "100");

    // The first undo marked the receipt as undone. A second one must be refused by name, since the
    // copies it would put back may no longer fit the collection.
    auto again = sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              fmt::format("database error: receipt {} has already been undone", receipt->id));
    // An undo's own receipt holds no copies to put back.
    auto of_undo = sets::undo(upkeep_, pool(), undone->id, actor());
    ASSERT_FALSE(of_undo);
    EXPECT_EQ(
        of_undo.error().display(),
        fmt::format("database error: receipt {} records an undo, which cannot itself be undone",
                    undone->id));
    EXPECT_EQ(collection(), before);
}

// An undo empties the works and facts and the upkeep's vacuum records them empty; when a reader
// keeps the vacuum from cutting off the emptied pages, the planner reads every row added since as
// none. The next bring-in counts what it wrote before it plans on it: planned on no works, the key
// check of each new fact scanned a whole index of the works instead of probing their key, and a
// museum's file brought in again ran for hours where its first apply took two minutes.
TEST_F(SetsTest, ABringInAfterAnUndoPlansOnTheRowsItWroteNotOnTheFiguresOfTheEmptiedTables) {
    // Each of the 1,500 works has one title fact, so both tables reach 1,500 rows and fall back to
    // none after the undo. The test needs enough rows for a key lookup to be clearly cheaper than
    // a scan.
    auto first = plan_and_apply(staged_new_works(1500));
    ASSERT_TRUE(first) << first.error().display();
    auto undone = sets::undo(upkeep_, pool(), first->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    // The undo starts upkeep in the background. Its vacuum could still change the table figures
    // after the next statements set them, so the test waits until both kinds of work have ended.
    while (upkeep_.catching_up() || upkeep_.vacuuming()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // With TRUNCATE false the vacuum records no rows but leaves the emptied pages in the file,
    // which is the state a busy reader would cause. VACUUM cannot run inside a transaction block,
    // and several statements sent together form one, so each table gets a call of its own.
    run("VACUUM (ANALYZE, TRUNCATE false) art_works");
    run("VACUUM (ANALYZE, TRUNCATE false) art_facts");
    // Reads the planner's stored figures, not the tables: the estimated row count, and whether the
    // table still has pages. The boolean is joined to text and so reads "true", where a boolean
    // selected alone comes back as "t".
    constexpr std::string_view figures =
        "SELECT string_agg(c.relname || ' ' || c.reltuples::bigint || ' ' || (c.relpages > 0), "
        "', ' ORDER BY c.relname) FROM pg_class c WHERE c.relname IN ('art_facts', 'art_works')";
    // Guards the setup: if the pages had been cut off, the tables would look new to the planner
    // and the rest of the test would prove nothing.
    ASSERT_EQ(scalar(figures), "art_facts 0 true, art_works 0 true");

    // The same builder gives the same work IDs as before. They are free again because the undo
    // deleted the works.
    auto again = plan_and_apply(staged_new_works(1500));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->works_added, 1500);
    // The figures now match what was written, although the test itself ran no ANALYZE after this
    // apply. The count was therefore taken on the way, in the apply or in the upkeep that follows
    // it.
    EXPECT_EQ(scalar(figures), "art_facts 1500 true, art_works 1500 true");
    // The statement of the key check, planned once for every value as the check plans it.
    run("SET plan_cache_mode = force_generic_plan; PREPARE key_check (uuid) AS SELECT 1 FROM ONLY "
        "art_works x WHERE id = $1 FOR KEY SHARE OF x");
    const std::string plan = scalar("EXPLAIN (FORMAT JSON) EXECUTE key_check (md5('w1')::uuid)");
    // Naming some index is not enough, since a scan of a whole other index would name one as well.
    // The plan has to name the primary key, and it is printed when it does not.
    EXPECT_NE(plan.find("\"Index Name\": \"art_works_pkey\""), std::string::npos) << plan;
}

TEST_F(SetsTest, APlanTellsTheWorksItChangesFromThoseItLeavesAlone) {
    seed(fifty_old_works);
    const std::string set_id = new_set();
    // old1: its title again, from the same place; old2: a new title; old3: the removal of a value
    // it does not hold; old4: withdrawn.
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer,
                                                          reference)
        VALUES ('{0}', 1, 'fact', md5('old1')::uuid, 'title', '"title 1"', 'museum', 'museum',
                'https://www.museum.example/1'),
               ('{0}', 2, 'fact', md5('old2')::uuid, 'title', '"Dawn"', 'museum', 'museum', NULL),
               ('{0}', 3, 'fact', md5('old2')::uuid, 'date_text', '"date_text 2"', 'museum', 'museum',
                'https://www.museum.example/2'),
               ('{0}', 4, 'remove_fact', md5('old3')::uuid, 'medium', NULL, 'curator', 'curator', NULL),
               ('{0}', 5, 'withdraw_work', md5('old4')::uuid, NULL, NULL, NULL, NULL, NULL))sql",
                    set_id));
    auto plan = sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->works_added, 0);
    // The changed works are old2, through its title, and old4, which is withdrawn. A work counts
    // once, and one real change is enough: old2 also restages the date it already holds.
    EXPECT_EQ(plan->works_changed, 2);
    // These are old1, whose title matches in value and reference, and old3, where the removal
    // finds nothing to remove. A row that has no effect does not make its work a changed one.
    EXPECT_EQ(plan->works_unchanged, 2);
    // Three is the number of rows staged for the two changed works: two for old2, its unchanged
    // date among them, and one for old4.
    EXPECT_EQ(plan->sample.size(), 3U);
}

// The museum's file brought in again: every value of the fifty works again, five titles changed,
// one work listing its title twice (first another value, then the one it holds), one listing it
// twice the other way round, the removal of a value nobody holds and one new value. The apply
// writes, tells in the history and counts exactly the eight values its review counted; the works
// left as they are keep their rows and their facts untouched, and the undo takes back only what
// was written. The same file applied and undone again does the same.
std::string museum_file_again(const std::string& set_id) {
    // The base rows take g * 10 + 1 and + 2, and the extra rows are numbered around them. For
    // old7, 70 comes before the held title at 71, so the held title has the last word; for old8,
    // 83 comes after 81, so the new title does. With the four extra rows the set has 104.
    return fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, field, value, source_type, layer, reference)
        SELECT '{0}'::uuid, g * 10 + f.k, 'fact', md5('old' || g)::uuid, f.field,
               to_jsonb(CASE WHEN f.field = 'title' AND g <= 5 THEN 'Retitled ' || g ELSE f.field || ' ' || g END),
               'museum', 'museum', 'https://www.museum.example/' || g
        FROM generate_series(1, 50) g CROSS JOIN (VALUES (1, 'title'), (2, 'date_text')) f (k, field)
        UNION ALL
        VALUES ('{0}'::uuid, 70, 'fact', md5('old7')::uuid, 'title', '"A passing title"'::jsonb, 'museum', 'museum',
                'https://www.museum.example/7'),
               ('{0}', 83, 'fact', md5('old8')::uuid, 'title', '"Retitled 8"', 'museum', 'museum',
                'https://www.museum.example/8'),
               ('{0}', 94, 'remove_fact', md5('old9')::uuid, 'medium', NULL, NULL, NULL, NULL),
               ('{0}', 105, 'fact', md5('old10')::uuid, 'medium', '"Oil on canvas"', 'museum', 'museum',
                'https://www.museum.example/10'))sql",
                       set_id);
}

TEST_F(SetsTest, ABringInAgainWritesOnlyWhatItsReviewCountedAndItsUndoTakesBackOnlyThat) {
    seed(fifty_old_works);
    const std::string before = collection();
    const std::string untouched_row =
        "SELECT updated_at::text FROM art_works WHERE id = md5('old20')::uuid";
    // The snapshot of the collection leaves out updated_at, so a needless rewrite of a row would
    // not show there. This work is in no list of changes, and its timestamp is watched separately.
    const std::string untouched_updated_at = scalar(untouched_row);

    // The second round starts from the collection the first undo restored, and must give the same
    // figures. The history is not restored, only added to, which is why its size is read afresh in
    // each round.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::string set_id = new_set();
        run(museum_file_again(set_id));
        auto plan = sets::set_plan(*pool(), set_id);
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_EQ(plan->facts_added, 1);
        // Rows are judged by how their shape ends up. Five new titles make five; both title rows
        // of old8 count, because its last value is new, which makes seven. Both title rows of old7
        // count as unchanged, because its last value is the one already held.
        EXPECT_EQ(plan->facts_overwritten, 7);
        EXPECT_EQ(plan->facts_removed, 0);
        // What is left of the 104 rows after one added and seven overwritten, the removal that
        // finds no value among them.
        EXPECT_EQ(plan->unchanged, 96);
        // Works 1 to 5, 8 and 10. The passing title of old7 does not make it a changed work.
        EXPECT_EQ(plan->works_changed, 7);
        EXPECT_EQ(plan->works_unchanged, 43);

        const std::string events_before = scalar("SELECT count(*) FROM archive_events");
        auto receipt = sets::set_apply(upkeep_, pool(), set_id, plan->hash, actor());
        ASSERT_TRUE(receipt) << receipt.error().display();
        EXPECT_EQ(receipt->facts_written, plan->facts_added + plan->facts_overwritten);
        EXPECT_EQ(receipt->facts_removed, 0);
        // Reads as growth of the history, events of this receipt, distinct works. The first two
        // being equal shows that no event was written under another ID; eight events fall on seven
        // works because old8 has two.
        EXPECT_EQ(scalar(fmt::format(
                      "SELECT (SELECT count(*) FROM archive_events) - {} || ' ' || count(*) || ' ' "
                      "|| count(DISTINCT entity_id) FROM archive_events WHERE promotion_id = '{}'",
                      events_before,
                      receipt->id)),
                  "8 8 7");
        // A limit of one returns the newest receipt, which is the one just written, and shows that
        // the stored row has the same count as the reply.
        auto page = sets::receipts_page(*pool(), 1, std::nullopt);
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_EQ(page->rows.size(), 1U);
        EXPECT_EQ(page->rows[0].facts_written, 8);
        // Only the works written were put aside, and what was left as it is kept its row (old7
        // keeps the title its row had) and its facts.
        EXPECT_EQ(
            scalar(fmt::format(
                "SELECT (SELECT count(*) FROM trezzolane_workspace.set_undo_works WHERE receipt = "
                "'{0}') || ' ' || (SELECT count(*) FROM trezzolane_workspace.set_undo_facts WHERE "
                "receipt = '{0}') || ' ' || (SELECT count(*) FROM "
                "trezzolane_workspace.set_rows_kept)",
                receipt->id)),
            "7 7 0");
        EXPECT_EQ(scalar(untouched_row), untouched_updated_at);
        // The seed stamped its facts with the first moment of 2020, so a fact written again would
        // have a later time. The list names the seven changed works, and no other work may have
        // such a fact.
        EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE added_at > '2020-01-01T00:00:00Z' "
                         "AND work_id NOT IN (SELECT md5('old' || g)::uuid FROM unnest(ARRAY[1, 2, "
                         "3, 4, 5, 8, 10]) g)"),
                  "0");
        // The middle title is the telling one. Had the row of old7 been rebuilt from its facts, it
        // would read "title 7" and not the seeded "Old 7".
        EXPECT_EQ(scalar("SELECT string_agg(title, '|' ORDER BY source_id) FROM art_works WHERE "
                         "source_id IN ('old-1', 'old-7', 'old-8')"),
                  "Retitled 1|Old 7|Retitled 8");

        auto undone = sets::undo(upkeep_, pool(), receipt->id, actor());
        ASSERT_TRUE(undone) << undone.error().display();
        EXPECT_EQ(collection(), before);
        // An undo counts the fact shapes it takes back, not the rows the apply wrote, and it
        // includes those whose earlier value returns: six titles and one medium.
        EXPECT_EQ(undone->facts_removed, 7);
        // An event for a work outside the list would tell of a change that never took place, so
        // the undo has to be as sparing as the apply.
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM archive_events WHERE promotion_id = "
                                     "'undo-{}' AND entity_id NOT IN (SELECT md5('old' || g)::uuid "
                                     "FROM unnest(ARRAY[1, 2, 3, 4, 5, 8, 10]) g)",
                                     receipt->id)),
                  "0");
        EXPECT_EQ(scalar(untouched_row), untouched_updated_at);
    }
}

// A staged value is left as it is only when its shape already holds exactly its value, reference
// and confidence; any one of them, or the origin, different writes it. And a review that counted a
// value as it is no longer holds once that value's reference changed.
TEST_F(SetsTest, AValueIsLeftAsItIsOnlyWhenValueReferenceConfidenceAndOriginAllMatch) {
    seed("INSERT INTO art_works (id, source, source_id, title) "
         "VALUES (md5('solo')::uuid, 'museum', 'solo', 'T');"
         "INSERT INTO art_facts (work_id, field, value, source_type, layer, reference, confidence) "
         "VALUES (md5('solo')::uuid, 'title', '\"T\"', 'museum', 'museum', 'R', 'high')");
    const std::string before = collection();

    // The reference and the confidence hold complete SQL literals with their quotes, so that a
    // case can also pass a bare NULL. The value holds JSON text, which the statement puts in
    // quotes itself.
    struct Case {
        std::string_view what;
        std::string_view value, source_type, layer, reference, confidence;
        bool unchanged;
    };

    // The first case is the control; each of the others differs from the stored fact in one
    // respect. A missing reference or confidence counts as a difference, not as "no opinion".
    // Another origin or layer names a different shape, so the stored title stays and a second fact
    // joins it.
    const std::vector<Case> cases = {
        {"all the same", R"("T")", "museum", "museum", "'R'", "'high'", true},
        {"another value", R"("U")", "museum", "museum", "'R'", "'high'", false},
        {"another reference", R"("T")", "museum", "museum", "'S'", "'high'", false},
        {"no reference", R"("T")", "museum", "museum", "NULL", "'high'", false},
        {"another confidence", R"("T")", "museum", "museum", "'R'", "'low'", false},
        {"no confidence", R"("T")", "museum", "museum", "'R'", "NULL", false},
        {"another origin", R"("T")", "internet", "internet", "'R'", "'high'", false},
        {"another layer", R"("T")", "museum", "museum-extra", "'R'", "'high'", false},
    };
    // All the cases share one stored fact. Each ends with an undo and a comparison with the
    // snapshot, so the next one starts from the same state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string set_id = new_set();
        run(fmt::format("INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, "
                        "field, value, source_type, layer, reference, confidence) VALUES ('{}', 1, "
                        "'fact', md5('solo')::uuid, 'title', '{}', '{}', '{}', {}, {})",
                        set_id,
                        c.value,
                        c.source_type,
                        c.layer,
                        c.reference,
                        c.confidence));
        auto plan = sets::set_plan(*pool(), set_id);
        ASSERT_TRUE(plan) << plan.error().display();
        // One staged row is either written or left as it is, so the counts below are this number
        // or one minus it. Added and overwritten are summed because a new value overwrites while a
        // new origin adds.
        const std::int64_t written = c.unchanged ? 0 : 1;
        EXPECT_EQ(plan->unchanged, 1 - written);
        EXPECT_EQ(plan->facts_added + plan->facts_overwritten, written);
        EXPECT_EQ(plan->works_unchanged, 1 - written);
        // A set that changes nothing can still be applied. It gets a receipt with zero facts and
        // no events, and that receipt can be undone like another.
        auto receipt = sets::set_apply(upkeep_, pool(), set_id, plan->hash, actor());
        ASSERT_TRUE(receipt) << receipt.error().display();
        EXPECT_EQ(receipt->facts_written, written);
        EXPECT_EQ(
            scalar(fmt::format("SELECT count(*) FROM archive_events WHERE promotion_id = '{}'",
                               receipt->id)),
            std::to_string(written));
        auto undone = sets::undo(upkeep_, pool(), receipt->id, actor());
        ASSERT_TRUE(undone) << undone.error().display();
        EXPECT_EQ(collection(), before);
    }

    // Reviewed as left as it is; then the value's reference changes (as a writer does it, with its
    // event): the review no longer stands.
    const std::string set_id = new_set();
    run(fmt::format("INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, "
                    "field, value, source_type, layer, reference, confidence) VALUES ('{}', 1, "
                    "'fact', md5('solo')::uuid, 'title', '\"T\"', 'museum', 'museum', 'R', 'high')",
                    set_id));
    auto plan = sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->unchanged, 1);
    // The value itself stays "T" and only its reference moves from R to S. A plan that compared
    // values alone would still call the row unchanged, and the apply would then leave a fact that
    // differs from the staged one.
    seed(
        "UPDATE art_facts SET reference = 'S' WHERE work_id = md5('solo')::uuid;"
        "INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, "
        "action, actor, reference, confidence) VALUES ('work', md5('solo')::uuid, 'title', "
        "'museum', 'museum', '\"T\"', 'assert', 'test', 'S', 'high')");
    auto stale = sets::set_apply(upkeep_, pool(), set_id, plan->hash, actor());
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().display().find("is not the plan being applied"), std::string::npos)
        << stale.error().display();
    // The refusal leaves the set ready, so it can be planned again and applied under the new hash.
    EXPECT_EQ(scalar(fmt::format("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id "
                                 "= '{}'",
                                 set_id)),
              "ready");
}

// An enrichment run that added two facts to each of three works and overwrote a museum date: after
// its undo, the museum's file of changes and each field's history show every added value asserted
// and then retracted by the undo, and the overwritten date asserted again as it was.
TEST_F(SetsTest, AnUndoRetractsWhatItTakesBackInTheHistoryAndTheChangesFile) {
    seed(fifty_old_works);
    const std::string set_id = new_set("runner");
    // Six values are new to their works, numbered 11 and 12 up to 31 and 32. Row 100 overwrites
    // the seeded date of old1 in the museum's own shape. The undo must treat the two kinds
    // differently: the first are retracted, the second is asserted again.
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence)
        SELECT '{0}'::uuid, g * 10 + f.k, 'fact', md5('old' || g)::uuid, f.field,
               to_jsonb(f.field || ' found for ' || g), 'internet', 'internet', 'https://found.example/' || g, 'low'
        FROM generate_series(1, 3) g CROSS JOIN (VALUES (1, 'medium'), (2, 'credit_line')) f (k, field)
        UNION ALL
        SELECT '{0}', 100, 'fact', md5('old1')::uuid, 'date_text', '"1890"', 'museum', 'museum', NULL, NULL)sql",
                    set_id));
    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    auto undone = sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    // Six added facts and the one overwritten date make seven, as the count takes in each shape
    // the undo touched.
    EXPECT_EQ(undone->facts_removed, 7);

    support::TempFolder folder;
    auto exported = rings::origin::changes_export(*pool(), std::nullopt, folder.path());
    ASSERT_TRUE(exported) << exported.failure_text();
    auto text = common::read_file(exported->path);
    ASSERT_TRUE(text) << text.failure_text();
    // Per work and field, the actions and values in the file's order.
    std::map<std::string, std::vector<std::string>> told;
    // The exported file holds one JSON object to a line, so it is read and parsed line by line.
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_FALSE(event["actor"].get<std::string>().empty()) << line;
        EXPECT_FALSE(event["changed_at"].get<std::string>().empty()) << line;
        // For the added medium of old-1 the key is "old-1 medium" and the entries are "assert
        // medium found for 1", then "retract -", where the dash stands for a null value. Keeping
        // the file's order lets the test check the sequence as well as the content.
        told[event["source_id"].get<std::string>() + " " + event["field"].get<std::string>()]
            .push_back(event["action"].get<std::string>() + " " +
                       (event["value"].is_null() ? "-" : event["value"].get<std::string>()));
    }
    for (int g = 1; g <= 3; ++g) {
        for (const std::string field : {"medium", "credit_line"}) {
            EXPECT_EQ(told[fmt::format("old-{} {}", g, field)],
                      (std::vector<std::string>{fmt::format("assert {} found for {}", field, g),
                                                "retract -"}))
                << field << " of old-" << g;
        }
    }
    // The date existed before the set, so its undo is told as a new assertion of the old value and
    // not as a retraction. The seed writes facts without events, which is why the list starts with
    // the set's own value.
    EXPECT_EQ(told["old-1 date_text"],
              (std::vector<std::string>{"assert 1890", "assert date_text 1"}));

    // The field's history names who took the value back, when, and with which receipt.
    auto history = rings::archive::history(
        *pool(), common::WorkId::parse(scalar("SELECT md5('old2')::uuid")).value(), "medium");
    ASSERT_TRUE(history) << history.error().display();
    // The entries come oldest first: the apply, then the undo. The undo does not erase the first
    // entry but adds its own.
    ASSERT_EQ(history->size(), 2U);
    EXPECT_EQ((*history)[0].promotion_id, receipt->id);
    EXPECT_EQ((*history)[1].action, "retract");
    EXPECT_EQ((*history)[1].promotion_id, "undo-" + receipt->id);
    // The name is compared with the one on the undo's receipt, so the history and the receipts
    // cannot disagree on who took the value back.
    EXPECT_EQ((*history)[1].actor,
              scalar(fmt::format(
                  "SELECT actor FROM trezzolane_workspace.receipts WHERE receipt = 'undo-{}'",
                  receipt->id)));
    // A retraction has no value of its own; the value taken back is read from the assertion before
    // it.
    EXPECT_EQ((*history)[1].value, std::nullopt);
    EXPECT_FALSE((*history)[1].event_time.empty());
}

TEST_F(SetsTest, AnApplyRefusesAStaleReviewAndASetThatIsNotReady) {
    seed(fifty_old_works);
    const std::string set_id = new_set();
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, "
        "source_type, layer) VALUES ('{}', 1, 'fact', md5('old1')::uuid, 'title', '\"Dawn\"', "
        "'museum', 'museum')",
        set_id));
    auto plan = sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->facts_overwritten, 1);
    EXPECT_EQ(plan->summary,
              "0 facts added, 1 overwritten, 0 removed, 0 works withdrawn, 0 works added");

    // Someone changes the title the set overwrites after the review.
    const std::string other = new_set();
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, "
        "source_type, layer) VALUES ('{}', 1, 'fact', md5('old1')::uuid, 'title', '\"Dusk\"', "
        "'museum', 'museum')",
        other));
    // The other set overwrites the same shape, so what the first plan described, "title 1"
    // becoming "Dawn", is no longer what an apply would do.
    ASSERT_TRUE(plan_and_apply(other));

    auto stale = sets::set_apply(upkeep_, pool(), set_id, plan->hash, actor());
    ASSERT_FALSE(stale);
    // Computed afresh from the collection as it is now. The refusal quotes both hashes, the
    // confirmed one first, so the test needs this one to build the exact text.
    const std::string current =
        scalar(fmt::format("SELECT trezzolane_workspace.set_plan_hash('{}')", set_id));
    EXPECT_NE(current, plan->hash);
    EXPECT_EQ(stale.error().display(),
              fmt::format(
                  "refusing to promote: the confirmed plan ({}) is not the plan being applied ({})",
                  plan->hash,
                  current));
    EXPECT_EQ(
        scalar(fmt::format("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = '{}'",
                           set_id)),
        "ready");
    // The refused apply wrote nothing: the title is still the one the other set gave.
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old1')::uuid"), "Dusk");

    // A set applied once is refused with its state named, even under its current plan.
    const std::string fresh =
        scalar(fmt::format("SELECT trezzolane_workspace.set_plan_record('{}')", other));
    auto twice = sets::set_apply(upkeep_, pool(), other, fresh, actor());
    ASSERT_FALSE(twice);
    EXPECT_EQ(
        twice.error().display(),
        fmt::format("database error: set {} is applied, not ready: only a ready set is applied",
                    other));
    // Both refused applies left no receipt behind; the one here belongs to the other set.
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.receipts"), "1");
}

// An undo deletes the fact shapes its set made without writing events: a plan recorded between the
// apply and the undo must not pass for current afterwards.
TEST_F(SetsTest, AnUndoInvalidatesPlansRecordedBeforeIt) {
    seed(fifty_old_works);
    auto medium_of_old1 = [&](const std::string& set_id, std::string_view value) {
        run(fmt::format(
            "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, "
            "value, "
            "source_type, layer) VALUES ('{}', 1, 'fact', md5('old1')::uuid, 'medium', '\"{}\"', "
            "'museum', 'museum')",
            set_id,
            value));
    };
    // The two sets stage the same shape, a museum medium for old1, which the seed does not hold.
    // The first creates it, so the plan of the second counts an overwrite, which is true only
    // while the first stays applied.
    const std::string first = new_set();
    medium_of_old1(first, "Oil");
    auto applied = plan_and_apply(first);
    ASSERT_TRUE(applied) << applied.error().display();

    const std::string second = new_set();
    medium_of_old1(second, "Tempera");
    auto reviewed = sets::set_plan(*pool(), second);
    ASSERT_TRUE(reviewed) << reviewed.error().display();
    EXPECT_EQ(reviewed->facts_overwritten, 1);

    auto undone = sets::undo(upkeep_, pool(), applied->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    // With the medium gone, the second set would now add a fact and not overwrite one. Applied
    // under the old plan, it would do something other than what was confirmed.
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE field = 'medium'"), "0");
    const std::string current =
        scalar(fmt::format("SELECT trezzolane_workspace.set_plan_hash('{}')", second));
    ASSERT_NE(current, reviewed->hash);
    // The database has its own check for whether a plan still stands. It has to agree with the
    // hash comparison, or a caller asking it would be told the old plan is good.
    EXPECT_EQ(scalar(fmt::format("SELECT trezzolane_workspace.set_plan_current('{}', '{}')",
                                 second,
                                 reviewed->hash)),
              "f");

    auto stale = sets::set_apply(upkeep_, pool(), second, reviewed->hash, actor());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(),
              fmt::format(
                  "refusing to promote: the confirmed plan ({}) is not the plan being applied ({})",
                  reviewed->hash,
                  current));
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE field = 'medium'"), "0");

    // Reviewed again, the set applies.
    auto again = plan_and_apply(second);
    ASSERT_TRUE(again) << again.error().display();
    // The path operator with an empty path turns the JSON string into plain text, so the result
    // has no quotes around it.
    EXPECT_EQ(scalar("SELECT value #>> '{}' FROM art_facts WHERE field = 'medium'"), "Tempera");
}

TEST_F(SetsTest, AnUndoWaitsUntilWhatWasBuiltOnItIsUndone) {
    seed(fifty_old_works);
    std::vector<std::string> receipts;
    // Both sets write the same shape in turn: "title 1" becomes "Dawn", then "Dusk". The second
    // receipt is therefore built on the first, and the two must be undone in reverse order.
    for (const std::string_view title : {"Dawn", "Dusk"}) {
        const std::string set_id = new_set();
        run(fmt::format(
            "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, "
            "value, "
            "source_type, layer) VALUES ('{}', 1, 'fact', md5('old1')::uuid, 'title', '\"{}\"', "
            "'museum', 'museum')",
            set_id,
            title));
        auto receipt = plan_and_apply(set_id);
        ASSERT_TRUE(receipt) << receipt.error().display();
        receipts.push_back(receipt->id);
    }
    // Putting back "title 1" now would silently drop "Dusk". The refusal counts three sorts of
    // obstacle, and just the first applies here: one field changed later.
    auto blocked = sets::undo(upkeep_, pool(), receipts[0], actor());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              fmt::format("database error: undo of {} needs a conflict review: 1 field(s) changed "
                          "later, 0 work(s) "
                          "written to release files since, 0 work(s) now in a collection",
                          receipts[0]));
    // With the newer receipt undone the title is back to what the first set wrote. Nothing later
    // stands on it any more, so the undo refused above now goes through.
    ASSERT_TRUE(sets::undo(upkeep_, pool(), receipts[1], actor()));
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old1')::uuid"), "Dawn");
    auto first = sets::undo(upkeep_, pool(), receipts[0], actor());
    ASSERT_TRUE(first) << first.error().display();
    // The row copy as it stood before the first apply.
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old1')::uuid"), "Old 1");

    auto missing = sets::undo(upkeep_, pool(), "set-nothing", actor());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "database error: no receipt set-nothing");
}

// An apply keeps on its receipt where its events lie; the review trusts it while the receipt's
// first and last event are still those and counts its events again once it wrote more since.
TEST_F(SetsTest, TheReviewGivesTheSameAnswerFromTheSpanAnApplyKeptAndFromACount) {
    seed(fifty_old_works);
    const std::string set_id = new_set();
    run(import_rows(set_id));
    auto applied = plan_and_apply(set_id);
    ASSERT_TRUE(applied) << applied.error().display();
    const std::string receipt = applied->id;
    // Checks the kept span against the history itself: the first and last event ID and their
    // number must be what a full count finds for this receipt.
    EXPECT_EQ(scalar(fmt::format("SELECT first_event || ' ' || last_event || ' ' || events "
                                 "FROM trezzolane_workspace.receipts WHERE receipt = '{}'",
                                 receipt)),
              scalar(fmt::format("SELECT min(id) || ' ' || max(id) || ' ' || count(*) "
                                 "FROM archive_events WHERE promotion_id = '{}'",
                                 receipt)));

    const std::string later_set = new_set();
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, "
        "source_type, layer) VALUES ('{}', 1, 'fact', md5('new1')::uuid, 'title', '\"Later\"', "
        "'museum', 'museum')",
        later_set));
    auto later = plan_and_apply(later_set);
    ASSERT_TRUE(later) << later.error().display();
    // One conflict is expected: the later set changed the title of new1, which the import had
    // written. The title shown is the present one, and "by" names the receipt that made the
    // change, so a reader knows what to undo first.
    const std::vector<sets::UndoConflict> expected{{.work_id = scalar("SELECT md5('new1')::uuid"),
                                                    .title = "Later",
                                                    .field = "title",
                                                    .kind = "changed_later",
                                                    .by = later->id}};
    // The first of three readings. The kept span is complete here, so the events of the later set
    // lie after it.
    auto kept = sets::undo_review(*pool(), receipt);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, expected);

    // Without the kept span the count decides.
    seed(fmt::format("UPDATE trezzolane_workspace.receipts SET first_event = NULL, last_event = "
                     "NULL, events = NULL WHERE receipt = '{}'",
                     receipt));
    auto counted = sets::undo_review(*pool(), receipt);
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(*counted, expected);

    // A span that no longer holds: an event of the receipt written after the later set's, so
    // the later set's events now lie within the receipt's. Its count is taken again.
    seed(fmt::format("UPDATE trezzolane_workspace.receipts r SET first_event = s.first, "
                     "last_event = s.last, events = s.events FROM (SELECT min(id) AS first, "
                     "max(id) AS last, count(*) AS events FROM archive_events WHERE promotion_id "
                     "= '{0}') s WHERE r.receipt = '{0}'",
                     receipt));
    // This change is written under the receipt's own ID, so its event comes after those of the
    // later set while the receipt still names the old last event. Were the old span used, the
    // receipt's own new event would look like someone else's later change.
    const std::vector<rings::ring1::Change> more{
        rings::ring1::UpsertFact{.work_id = scalar("SELECT md5('old2')::uuid"),
                                 .field = "medium",
                                 .value = std::string("Oil"),
                                 .citation = std::nullopt}};
    ASSERT_TRUE(rings::ring1::apply_ops(*pool(), more, actor(), receipt));
    auto moved = sets::undo_review(*pool(), receipt);
    ASSERT_TRUE(moved) << moved.error().display();
    // The medium of old2 is not listed, since the receipt itself wrote it. The later title is
    // still found although its event now lies between two events of the receipt.
    EXPECT_EQ(*moved, expected);
}

TEST_F(SetsTest, AnUndoOfAPromotionRollsItBack) {
    seed(fifty_old_works);
    auto workspace = std::make_shared<rings::workspace::LocalSchemaWorkspace>(pool(), "default");
    // Staged in the workspace and not as set rows: a promotion has its own plan and apply, yet its
    // result is undone through the same function as a set.
    ASSERT_TRUE(
        workspace->stage(rings::workspace::UpsertFact{.work_id = scalar("SELECT md5('old4')::uuid"),
                                                      .field = "title",
                                                      .value = "Noon",
                                                      .citation = std::nullopt}));
    const rings::promotion::Promotion promotion(workspace, pool());
    auto plan = promotion.plan();
    ASSERT_TRUE(plan) << plan.error().display();
    auto promoted = promotion.apply(plan->hash, actor());
    ASSERT_TRUE(promoted) << promoted.error().display();
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old4')::uuid"), "Noon");

    // The snapshot ID serves as the receipt ID. The function has to tell a promotion from a set by
    // itself, since the call is the same.
    auto undone = sets::undo(upkeep_, pool(), promoted->snapshot_id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    // The reply names the promotion that was rolled back, where the undo of a set answers with an
    // "undo-" ID of its own.
    EXPECT_EQ(undone->id, promoted->snapshot_id);
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old4')::uuid"), "Old 4");
    // The receipt is kept and marked with the time of the undo, and the next call is refused.
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT undone_at IS NOT NULL FROM trezzolane_workspace.receipts WHERE receipt = '{}'",
            promoted->snapshot_id)),
        "t");
    EXPECT_FALSE(sets::undo(upkeep_, pool(), promoted->snapshot_id, actor()));
    // The rollback's own receipt records an undo: it has no saved copy to go back to, and says so.
    const std::string rollback = "rollback-" + promoted->snapshot_id;
    // The kind is "changes", as for no undo of a set, so the refusal below has to recognise a
    // rollback by something other than a kind reserved for undos.
    ASSERT_EQ(scalar(fmt::format(
                  "SELECT kind FROM trezzolane_workspace.receipts WHERE receipt = '{}'", rollback)),
              "changes");
    auto of_rollback = sets::undo(upkeep_, pool(), rollback, actor());
    ASSERT_FALSE(of_rollback);
    EXPECT_EQ(
        of_rollback.error().display(),
        fmt::format("database error: receipt {} records an undo, which cannot itself be undone",
                    rollback));
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old4')::uuid"), "Old 4");
}

TEST_F(SetsTest, TheDatabaseFunctionsRefuseOutsideTheWriter) {
    const std::string set_id = new_set();
    // The second call passes a set ID where a receipt is expected. It gets the same answer as the
    // first, so the writer is checked before the argument is looked up.
    for (const std::string_view call : {"SELECT trezzolane_workspace.set_apply('{}', 'a', 'set-x')",
                                        "SELECT trezzolane_workspace.set_undo('{}', 'a')"}) {
        SCOPED_TRACE(call);
        // The format strings come from a loop variable and are not known at compile time, so fmt
        // needs them marked as runtime strings. The SQLSTATE 42501 is PostgreSQL's code for
        // insufficient privilege.
        const auto error = error_of(fmt::format(fmt::runtime(call), set_id));
        EXPECT_EQ(error.sqlstate, "42501");
        EXPECT_EQ(error.text(),
                  "staged sets are applied and undone only by the single writer (rings/ring1)");
    }
}

TEST_F(SetsTest, ATrialRunsSetIsRefusedAndSoIsAnySetSplitOffIt) {
    run(R"sql(
        INSERT INTO trezzolane_workspace.selections (selection_id, filter, n)
        VALUES ('00000000-0000-4000-8000-000000000001', '{"trial": false}', 5))sql");
    seed(fifty_old_works);
    const std::string set_id = new_set("runner");
    const std::string run_id = common::uuid_v4();
    // The set and the run name each other, and the run's scope names the selection of five works
    // above. That chain is how the set can be traced to a trial, as its own rows say nothing of
    // it. The braces of the JSON are doubled because the text goes through fmt.
    run(fmt::format(R"sql(
        UPDATE trezzolane_workspace.staged_sets SET run_id = '{1}' WHERE set_id = '{0}';
        INSERT INTO runner_runs (id, runner, runner_version, scope, state, set_id, network)
        VALUES ('{1}', 'describer', '1', '{{"selection_id": "00000000-0000-4000-8000-000000000001"}}', 'ready', '{0}', 'replay');
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
        SELECT '{0}', g, 'fact', md5('old' || g)::uuid, 'mood', '"calm"', 'internet', 'runner' FROM generate_series(1, 4) g)sql",
                    set_id,
                    run_id));
    auto trial = plan_and_apply(set_id);
    ASSERT_FALSE(trial);
    EXPECT_EQ(
        trial.error().display(),
        "These changes come from a five-work trial, so they cannot be added to the collection.");

    // Rows 2 and 3 exist and 99 does not; the missing number is passed over and the split still
    // makes a new set.
    auto split = sets::set_split_rows(*pool(), set_id, {2, 3, 99});
    ASSERT_TRUE(split) << split.error().display();
    ASSERT_FALSE(split->empty());
    // The split set has an ID the run does not name, yet it is refused with the same text.
    // Otherwise splitting would be a way to bring trial values into the collection.
    auto split_apply = plan_and_apply(*split);
    ASSERT_FALSE(split_apply);
    EXPECT_EQ(split_apply.error().display(), std::string(sets::trial_set_text));
    auto ready = sets::ready_sets(*pool());
    ASSERT_TRUE(ready) << ready.error().display();
    // Neither set is offered for applying, although the first was staged as ready.
    EXPECT_TRUE(ready->empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM archive_events"), "0");
}

TEST_F(SetsTest, RemovalsWithdrawalsAndTheirUndo) {
    seed(fifty_old_works);
    // The curator's title is added beside the museum's, and the seed sets the title of the work
    // row to match, because the row repeats the value in use. Leaving the row at "Old 2" would
    // make the snapshot differ from what an undo restores.
    seed("INSERT INTO art_facts (work_id, field, value, source_type, layer) "
         "VALUES (md5('old2')::uuid, 'title', '\"Curated\"', 'curator', 'curator');"
         "UPDATE art_works SET title = 'Curated' WHERE id = md5('old2')::uuid");
    const std::string before = collection();

    const std::string refused = new_set();
    // Museum values come from the source, so a set may overwrite them but not remove them. The row
    // names an existing fact, which shows that the refusal is about its origin and not about a
    // missing value.
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, "
        "source_type, "
        "layer) VALUES ('{}', 1, 'remove_fact', md5('old1')::uuid, 'title', 'museum', 'museum')",
        refused));
    auto museum = plan_and_apply(refused);
    ASSERT_FALSE(museum);
    EXPECT_EQ(museum.error().display(),
              "database error: a set removes only a correction (the curator's value); a "
              "remove_fact naming "
              "another origin's shape is refused");

    const std::string set_id = new_set("bulk");
    // The removal names no origin, and the curator's value is the one taken. The withdrawal
    // carries its reason in the reference column.
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, reference)
        VALUES ('{0}', 1, 'remove_fact', md5('old2')::uuid, 'title', NULL),
               ('{0}', 2, 'withdraw_work', md5('old3')::uuid, NULL, 'a duplicate'))sql",
                    set_id));
    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->facts_removed, 1);
    EXPECT_EQ(receipt->works_withdrawn, 1);
    EXPECT_EQ(receipt->facts_written + receipt->works_added, 0);
    // With the correction gone the museum's fact is in use again, and the work row follows it.
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old2')::uuid"), "title 2");
    // A withdrawn work is marked with a time and its row stays in the table, unlike a work whose
    // addition is undone.
    EXPECT_EQ(scalar("SELECT withdrawn_at IS NOT NULL FROM art_works WHERE id = md5('old3')::uuid"),
              "t");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE source_type = 'curator'"), "0");

    auto undone = sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    // The removed correction comes back as a new row: compare everything but the fact ids.
    auto without_ids = [](std::string text) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            const auto id = text.find("\"id\": ", at);
            if (id == std::string::npos) {
                out += text.substr(at);
                break;
            }
            out += text.substr(at, id - at);
            at = text.find(',', id);
        }
        return out;
    };
    EXPECT_EQ(without_ids(collection()), without_ids(before));
}

TEST_F(SetsTest, DigestsAndTheRecordedPlan) {
    const std::string empty = new_set();
    // A set without rows still has a digest: the text hashed ends in the row count, here zero,
    // with nothing before the colons.
    EXPECT_EQ(scalar(fmt::format("SELECT trezzolane_workspace.staged_set_digest('{}')", empty)),
              scalar("SELECT md5('::0')"));

    const std::string one = new_set();
    const std::string twice = new_set();
    const std::string reversed = new_set();
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
        VALUES ('{0}', 1, 'fact', md5('a')::uuid, 'title', '"A"', 'museum', 'museum'),
               ('{0}', 2, 'fact', md5('b')::uuid, 'title', '"B"', 'museum', 'museum'),
               ('{1}', 1, 'fact', md5('a')::uuid, 'title', '"A"', 'museum', 'museum'),
               ('{1}', 2, 'fact', md5('b')::uuid, 'title', '"B"', 'museum', 'museum'),
               ('{1}', 3, 'fact', md5('b')::uuid, 'title', '"B"', 'museum', 'museum'),
               ('{2}', 1, 'fact', md5('b')::uuid, 'title', '"B"', 'museum', 'museum'),
               ('{2}', 2, 'fact', md5('a')::uuid, 'title', '"A"', 'museum', 'museum'))sql",
                    one,
                    twice,
                    reversed));
    auto digest = [&](const std::string& id) {
        return scalar(fmt::format("SELECT trezzolane_workspace.staged_set_digest('{}')", id));
    };
    // The first and third sets have the same rows in another order, and their digests agree. The
    // second repeats one row and differs, so repeated rows are counted and do not collapse into
    // one.
    EXPECT_EQ(digest(one), digest(reversed));
    EXPECT_NE(digest(one), digest(twice));

    auto plan = sets::set_plan(*pool(), one);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->hash.size(), 32U);
    // No works were seeded, so both facts are for works the collection does not hold. The plan
    // counts them all the same, and the sample takes the work's name from the staged title "A".
    EXPECT_EQ(plan->facts_added, 2);
    ASSERT_EQ(plan->sample.size(), 2U);
    EXPECT_EQ(plan->sample[0].work, "A");
    EXPECT_EQ(plan->sample[0].kind, "added");
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT trezzolane_workspace.set_plan_current('{}', '{}')", one, plan->hash)),
              "t");
    // Changing a staged row after the plan must cancel the plan. Otherwise the confirmed hash
    // would stand for content that nobody had seen.
    run(fmt::format("UPDATE trezzolane_workspace.staged_set_rows SET value = '\"C\"' WHERE set_id "
                    "= '{}' AND n = 2",
                    one));
    // Joins the hash and the event ID so that one comparison covers both: if either were still
    // set, the text would be something other than "forgotten".
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT coalesce(plan_hash, 'forgotten') || coalesce(plan_event_id::text, '') "
                  "FROM trezzolane_workspace.staged_sets WHERE set_id = '{}'",
                  one)),
              "forgotten");
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT trezzolane_workspace.set_plan_current('{}', '{}')", one, plan->hash)),
              "f");

    // The ID is a well-formed UUID, so the refusal comes from the lookup and not from reading the
    // ID.
    auto missing = sets::set_plan(*pool(), "00000000-0000-4000-8000-00000000abcd");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "database error: no staged set 00000000-0000-4000-8000-00000000abcd");
}

TEST_F(SetsTest, ProposalsArePagedSplitRejectedAndDiscarded) {
    const std::string set_id = new_set("runner");
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer, reference)
        VALUES ('{0}', 1, 'fact', md5('a')::uuid, 'mood', '"calm"', 'internet', 'runner', 'https://www.wiki.example/a/b'),
               ('{0}', 2, 'fact', md5('b')::uuid, 'mood', '"dark"', 'internet', 'runner', 'catalogue/1990'),
               ('{0}', 3, 'fact', md5('c')::uuid, 'mood', '"wild"', 'internet', 'runner', NULL))sql",
                    set_id));
    auto first = sets::set_proposals(*pool(), set_id, 2, std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->total, 3);
    ASSERT_EQ(first->rows.size(), 2U);
    EXPECT_EQ(first->rows[0].source, "wiki.example");
    EXPECT_EQ(first->rows[1].source, "catalogue");
    // The cursor is the number n of the last row shown, and passing it back continues after that
    // row.
    EXPECT_EQ(first->next, 2);
    // The counts cover all three sources of the set, though this page shows two rows. They come
    // with the first page alone, as the check on the second page shows.
    EXPECT_EQ(first->source_counts.size(), 3U);
    auto second = sets::set_proposals(*pool(), set_id, 2, 2);
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_EQ(second->rows.size(), 1U);
    EXPECT_EQ(second->rows[0].source, "internet");
    EXPECT_FALSE(second->next);
    EXPECT_TRUE(second->source_counts.empty());

    // No row has the number 7, so no set is made and the returned ID is empty. A caller has to
    // test for that before using it.
    auto none = sets::set_split_rows(*pool(), set_id, {7});
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(*none, "");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.staged_sets"), "1");
    auto left = sets::set_reject_rows(*pool(), set_id, {1});
    ASSERT_TRUE(left) << left.error().display();
    // The result is the number of rows left in the set, not the number rejected.
    EXPECT_EQ(*left, 2);
    // Rejecting a row changes the content, so the stored digest has to be renewed in the same
    // step; it is compared with one computed now.
    EXPECT_EQ(
        scalar(fmt::format("SELECT digest = trezzolane_workspace.staged_set_digest(set_id) FROM "
                           "trezzolane_workspace.staged_sets WHERE set_id = '{}'",
                           set_id)),
        "t");

    ASSERT_TRUE(sets::set_discard(*pool(), set_id));
    // The list is empty, so there would be nothing to reject, and the call is refused all the
    // same: the state of the set is checked whatever the rows.
    auto after_discard = sets::set_reject_rows(*pool(), set_id, {});
    ASSERT_FALSE(after_discard);
    EXPECT_EQ(after_discard.error().display(),
              fmt::format("database error: set {} is discarded; only a set waiting for review can "
                          "have rows rejected",
                          set_id));
}

TEST_F(SetsTest, BulkStagingUsesUpTheSelection) {
    seed(fifty_old_works);
    // The selection says three works, but the third is not in the collection. The two others are
    // listed with old2 first, so that the order of the staged rows can be told from the order of
    // the selection.
    run(R"sql(
        INSERT INTO trezzolane_workspace.selections (selection_id, filter, n)
        VALUES ('00000000-0000-4000-8000-000000000002', '{}', 3);
        INSERT INTO trezzolane_workspace.selection_works (selection_id, work_id)
        VALUES ('00000000-0000-4000-8000-000000000002', md5('old2')::uuid),
               ('00000000-0000-4000-8000-000000000002', md5('old1')::uuid),
               ('00000000-0000-4000-8000-000000000002', md5('gone')::uuid))sql");

    struct Case {
        nlohmann::json change;
        std::string outcome; // the label, or the refusal
    };

    // A value that is not a string is read as an empty one, as the 3 shows. Withdrawing wins over
    // a field named beside it, while "withdraw" set to false asks for nothing and is refused like
    // a change without a field. The rights field takes listed words only; rights_statement is free
    // text.
    const std::vector<Case> cases = {
        {{{"field", "title"}, {"value", "A"}}, "bulk: title = A"},
        {{{"field", "title"}, {"value", 3}}, "bulk: title = "},
        {{{"withdraw", true}, {"field", "title"}}, "bulk: withdraw works"},
        {{{"withdraw", false}}, std::string(sets::bulk_needs_text)},
        {{{"value", "A"}}, std::string(sets::bulk_needs_text)},
        {nlohmann::json::array(), std::string(sets::bulk_needs_text)},
        // Rights come only from the vocabulary: the words a curator might type are refused.
        {{{"field", "rights"}, {"value", "public_domain"}}, "bulk: rights = public_domain"},
        {{{"field", "rights"}, {"value", "Public domain"}},
         "Rights are one of “unknown”, “cc0”, “public_domain”, “attribution” or “restricted”; "
         "“Public domain” is not one of them, so nothing was changed."},
        {{{"field", "rights"}, {"value", ""}},
         "Rights are one of “unknown”, “cc0”, “public_domain”, “attribution” or “restricted”; "
         "“” is not one of them, so nothing was changed."},
        {{{"field", "rights_statement"}, {"value", "Public domain"}},
         "bulk: rights_statement = Public domain"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.change.dump());
        auto change = sets::bulk_change_of(item.change);
        // One outcome column serves both results. Should a change that ought to be refused pass,
        // the code below builds a label from it, and that cannot equal the refusal text.
        if (!change) {
            EXPECT_EQ(change.failure_text(), item.outcome);
            continue;
        }
        EXPECT_EQ(std::holds_alternative<sets::FieldEdit>(*change)
                      ? fmt::format("bulk: {} = {}",
                                    std::get<sets::FieldEdit>(*change).field,
                                    std::get<sets::FieldEdit>(*change).value)
                      : std::string("bulk: withdraw works"),
                  item.outcome);
    }

    ASSERT_TRUE(sets::ensure_set_layout(*pool()));
    auto staged =
        sets::stage_bulk(*pool(),
                         "00000000-0000-4000-8000-000000000002",
                         sets::FieldEdit{.field = "title", .value = "A", .citation = std::nullopt},
                         "curator:curator");
    ASSERT_TRUE(staged) << staged.error().display();
    // The missing work is left out without an error, so the count can be lower than the number the
    // selection was made with.
    EXPECT_EQ(staged->n, 2);
    // Rows are numbered by work ID and not in the order of the selection. Which of the two hashes
    // is smaller is left to the database, so the expected text is built there for both cases. The
    // confidence "validated" marks the values as a curator's decision.
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT string_agg(n || ':' || (work_id = md5('old1')::uuid) || ':' || value::text "
            "|| ':' || confidence, ',' ORDER BY n) FROM trezzolane_workspace.staged_set_rows "
            "WHERE set_id = '{}'",
            staged->set_id)),
        scalar("SELECT CASE WHEN md5('old1')::uuid < md5('old2')::uuid "
               "THEN '1:true:\"A\":validated,2:false:\"A\":validated' "
               "ELSE '1:false:\"A\":validated,2:true:\"A\":validated' END"));
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT state || label FROM trezzolane_workspace.staged_sets WHERE set_id = '{}'",
                  staged->set_id)),
              "readybulk: title = A");
    // The two counts are strings joined together, so "00" means that both tables are empty. A
    // selection is good for one staging; staging again needs a new one.
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.selections") +
                  scalar("SELECT count(*) FROM trezzolane_workspace.selection_works"),
              "00");
    auto receipt = plan_and_apply(staged->set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(scalar("SELECT title FROM art_works WHERE id = md5('old1')::uuid"), "A");
}

// The apply of a runner's set is told from other applies by its kind; the undo of that apply is
// not, so the newest not-undone "runner" receipt is always an apply that can still be undone.
TEST_F(SetsTest, TheApplyOfARunnersSetReadsAsARunnerReceipt) {
    seed(fifty_old_works);
    std::vector<std::string> receipts;
    // The kind also serves as the staged value, so the import overwrites the runner's medium with
    // a different one and builds on it. That is why the import is undone first below.
    for (const std::string_view kind : {"runner", "import"}) {
        const std::string set_id = new_set(kind);
        run(fmt::format("INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, "
                        "field, value, source_type, layer) VALUES ('{}', 1, 'fact', "
                        "md5('old2')::uuid, 'medium', '\"{}\"', 'museum', 'museum')",
                        set_id,
                        kind));
        auto receipt = plan_and_apply(set_id);
        ASSERT_TRUE(receipt) << receipt.error().display();
        receipts.push_back(receipt->id);
    }
    ASSERT_TRUE(sets::undo(upkeep_, pool(), receipts[1], actor()));
    ASSERT_TRUE(sets::undo(upkeep_, pool(), receipts[0], actor()));
    auto page = sets::receipts_page(*pool(), 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().display();
    std::vector<std::string> kinds;
    // The two applies are recognised by their IDs and get a readable name; the undos are told by
    // their label, which names the receipt they took back.
    for (const sets::ReceiptRow& row : page->rows) {
        kinds.push_back(row.receipt == receipts[0]   ? "runner apply " + row.kind
                        : row.receipt == receipts[1] ? "import apply " + row.kind
                                                     : row.label.value_or("") + " " + row.kind);
    }
    // Newest first, so the undo done last, that of the runner's set, leads. Its kind is "set" and
    // not "runner", even though the set it took back came from a runner.
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"undo of " + receipts[0] + " set",
                                        "undo of " + receipts[1] + " set",
                                        "import apply set",
                                        "runner apply runner"}));
}

TEST_F(SetsTest, ReceiptsArePagedNewestFirst) {
    run(R"sql(
        INSERT INTO trezzolane_workspace.receipts (receipt, kind, actor, applied_at, elapsed_ms)
        VALUES ('r1', 'set', 'a', '2026-01-01', 900), ('r2', 'set', 'a', '2026-01-02', 0),
               ('r3', 'set', 'a', '2026-01-02', 0))sql");
    auto first = sets::receipts_page(*pool(), 2, std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->rows.size(), 2U);
    // r2 and r3 have the same time, so the receipt ID breaks the tie, the higher one first.
    // Without a fixed order among equals a page could repeat or skip a receipt.
    EXPECT_EQ(first->rows[0].receipt, "r3");
    EXPECT_EQ(first->rows[1].receipt, "r2");
    EXPECT_EQ(first->next, "r2");
    EXPECT_EQ(first->total, 3);
    // Starting after r2 gives r1 and does not return r3, although r3 has the same time as the
    // cursor's receipt. The cursor therefore compares both the time and the ID.
    auto second = sets::receipts_page(*pool(), 2, std::string("r2"));
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_EQ(second->rows.size(), 1U);
    EXPECT_EQ(second->rows[0].receipt, "r1");
    EXPECT_FALSE(second->next);
    auto exact = sets::receipts_page(*pool(), 3, std::nullopt);
    ASSERT_TRUE(exact);
    // A full page alone is not a sign that more follows: three receipts at a limit of three leave
    // nothing after them, so there is no next cursor.
    EXPECT_FALSE(exact->next);
    // An unknown cursor with a limit of zero is not an error. The page is empty, and the total
    // still counts all the receipts.
    auto unknown = sets::receipts_page(*pool(), 0, std::string("nothing"));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->rows.empty());
    EXPECT_EQ(unknown->total, 3);

    // The third argument is the time the caller measured, and it stands in only when the receipt
    // has none: r1 keeps its stored 900, while r2 has 0 stored and answers with the 120 passed in.
    auto read = sets::read_receipt(*pool(), "r1", 120);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->elapsed_ms, 900);
    auto measured = sets::read_receipt(*pool(), "r2", 120);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->elapsed_ms, 120);
    auto missing = sets::read_receipt(*pool(), "r9", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "database error: no receipt r9");
}

} // namespace
