#include "catalog_fixture.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/undo.hpp"
#include "rings/sets_fixture.hpp"
#include "schema/schema_scripts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using catalog_test::CatalogTest;

TEST_F(CatalogTest, SearchColumnsAndPostingsFollowTheFactsOfEveryChange) {
    add_bare_work("w1");
    put_fact("w1", "title", "La Nuit Étoilée");
    put_fact("w1", "artist_display", "Vincent");
    put_fact("w1", "date_text", "about 1889");
    put_fact("w1", "medium", "Öl auf Leinwand");
    put_fact("w1", "rights_statement", "Secret Words");

    // Row copies first, then every fact but the rights ones in (field, value) order; lower case,
    // accents gone.
    EXPECT_EQ(
        of_work("w.cat_search", "w1"),
        "la nuit etoilee vincent about 1889 vincent about 1889 ol auf leinwand la nuit etoilee");
    EXPECT_EQ(of_work("w.cat_year", "w1"), "1889");
    EXPECT_EQ(of_work("w.cat_fields", "w1"),
              "{artist_display,date_text,medium,rights_statement,title}");
    EXPECT_EQ(
        of_work(
            "w.cat_search = catalog_work_search(w.id) AND w.cat_fields = catalog_work_fields(w.id)",
            "w1"),
        "true");
    EXPECT_EQ(scalar("SELECT string_agg(c.word, ' ' ORDER BY c.word) FROM cat_words c "
                     "JOIN art_works w ON w.id = c.work_id AND w.seq = c.seq"),
              "1889 about auf etoilee la leinwand nuit ol vincent");
    EXPECT_EQ(scalar("SELECT string_agg(word, ' ' ORDER BY word) FROM cat_lexicon"),
              "1889 about auf etoilee la leinwand nuit ol vincent");
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=0 works=1");

    // A changed title takes its words out of the postings; the lexicon keeps them until its
    // rebuild.
    put_fact("w1", "title", "Sternennacht", "batch-2");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word IN ('nuit', 'etoilee')"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'sternennacht'"), "1");
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM cat_lexicon WHERE word IN ('nuit', 'etoilee', 'sternennacht')"),
        "3");
    EXPECT_EQ(scalar("SELECT catalog_rebuild_words()"), "7");
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM cat_lexicon WHERE word IN ('nuit', 'etoilee', 'sternennacht')"),
        "1");

    // Withdrawing moves the work between the ready counts.
    put_fact("w1", "withdrawn", "true", "batch-3");
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=1 works=0");
}

// Counting reads every work: a change that adds, removes or withdraws none leaves the counts as
// they stood, and one that does counts them in its own transaction.
TEST_F(CatalogTest, OnlyChangesThatMoveWorksInOrOutCountThemAgain) {
    const std::string work = scalar("SELECT md5('counted')::uuid::text");
    const std::vector<rings::ring1::Change> added = {
        rings::ring1::AddWork{.work_id = work,
                              .source = "museum",
                              .source_id = "C-1",
                              .fields = {{"title", "Gezicht op Delft"}},
                              .citation = std::nullopt}};
    auto receipt = rings::ring1::apply_ops(*pool(), added, "curator:curator", "count-add");
    ASSERT_TRUE(receipt) << receipt.error().display();
    const std::string counts = "SELECT string_agg(key || '=' || n || '@' || updated_at, ' ' ORDER "
                               "BY key) FROM library_counts";
    const std::string after_add = scalar(counts);
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=0 works=1");

    put_fact("counted", "title", "View of Delft", "count-title");
    put_fact("counted", "medium", "Oil on canvas", "count-medium");
    EXPECT_EQ(scalar(counts), after_add);

    put_fact("counted", "withdrawn", "true", "count-withdraw");
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=1 works=0");
}

// The one writer adds works and restores facts and work rows without archive_apply; those changes
// are searchable and counted too, the restored rows through the catch-up queue.
TEST_F(CatalogTest, WorksTheWriterAddsOrRestoresGetTheirSearchDataAndCounts) {
    using namespace rings::ring1;
    const std::string work = scalar("SELECT md5('added')::uuid::text");
    const std::vector<Change> added = {AddWork{.work_id = work,
                                               .source = "museum",
                                               .source_id = "A-1",
                                               .fields = {{"title", "Stilleven met bloemen"}},
                                               .citation = std::nullopt}};
    auto receipt = apply_ops(*pool(), added, "curator:curator", "add-batch");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(of_work("w.cat_search", "added"), "stilleven met bloemen stilleven met bloemen");
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=0 works=1");

    const std::vector<Change> restored = {
        RestoreFact{.work_id = work,
                    .field = "medium",
                    .value = "Olieverf",
                    .source_type = "curator",
                    .layer = "curator"},
        RestoreWork{.work_id = work, .title = "Bloemen", .rights = "unknown"}};
    receipt = apply_ops(*pool(), restored, "curator:curator", "restore-batch");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'olieverf'"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending WHERE work_id = md5('added')::uuid"),
              "1");
}

TEST_F(CatalogTest, TheYearIsTheFirstRunOfFourDigits) {
    struct Case {
        const char* date;
        const char* year; // "" for NULL
    };

    const Case cases[] = {
        {"about 1890", "1890"},
        {"1890s to 1910", "1890"},
        {"c. 1650-1660", "1650"},
        {"12345", "1234"},
        {"", ""},
        {"undated", ""},
        {"ca. 90 BC", ""},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.date);
        auto rows = db().exec("SELECT catalog_year_of($1)", {one.date});
        ASSERT_TRUE(rows) << rows.failure_text();
        EXPECT_EQ(rows->text(0, 0), one.year);
        EXPECT_EQ(rows->is_null(0, 0), std::string_view(one.year).empty());
    }
    EXPECT_EQ(scalar("SELECT catalog_year_of(NULL) IS NULL"), "t");
}

TEST_F(CatalogTest, AFullRebuildGivesWorksWithoutFactsTheirRowTextAndEmptiesTheQueue) {
    as_writer("INSERT INTO art_works (id, source, title, artist_display, date_text) "
              "VALUES (md5('bare')::uuid, 'museum', 'Bare Hill', 'Anon', '1700s')");
    add_bare_work("faceted");
    put_fact("faceted", "title", "Harbour");
    as_writer("UPDATE art_works SET cat_search = NULL, cat_fields = NULL");
    run("INSERT INTO catalog_pending (work_id) VALUES (md5('bare')::uuid), (gen_random_uuid())");

    EXPECT_EQ(scalar("SELECT catalog_rebuild_search()"), "2");
    EXPECT_EQ(of_work("w.cat_search || '|' || w.cat_year || '|' || w.cat_fields::text", "bare"),
              "bare hill anon 1700s|1700|{}");
    EXPECT_EQ(of_work("w.cat_search || '|' || w.cat_fields::text", "faceted"),
              "harbour harbour|{title}");
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
    EXPECT_EQ(scalar("SELECT string_agg(word, ' ' ORDER BY word) FROM cat_words"),
              "1700s anon bare harbour hill");
}

// Works made with stale search data and touched by one set, whose receipt the upkeep is given.
class DeferTest : public CatalogTest {
protected:
    void touch_works(int n) {
        stage_works(n);
        as_writer("SELECT catalog_after_apply('set-plates')");
    }

    // The works and the receipt of the set that touched them, without the upkeep of the change.
    void stage_works(int n) {
        as_writer(fmt::format("INSERT INTO art_works (id, source, source_id, title, date_text) "
                              "SELECT md5('d' || g)::uuid, 'museum', 'd' || g, 'Plate ' || g, "
                              "'printed ' || (1800 + g % 100) "
                              "FROM generate_series(1, {}) g",
                              n));
        run(fmt::format(R"sql(
            INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state)
            VALUES ('00000000-0000-0000-0000-0000000000aa', 'bulk', 'plates', 'tester', 'applied');
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
            SELECT '00000000-0000-0000-0000-0000000000aa', g, 'fact', md5('d' || g)::uuid, 'medium', '"ink"',
                   'curator', 'curator'
            FROM generate_series(1, {}) g;
            INSERT INTO trezzolane_workspace.receipts (receipt, kind, set_id, actor)
            VALUES ('set-plates', 'set', '00000000-0000-0000-0000-0000000000aa', 'tester');)sql",
                        n));
    }
};

TEST_F(DeferTest, FewerThanTwoThousandWorksAreMadeCurrentAtOnce) {
    touch_works(1999);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE cat_search = 'plate 7 printed 1807' AND "
                     "cat_year = 1807"),
              "1");
    EXPECT_EQ(scalar("SELECT count(DISTINCT work_id) FROM cat_words"), "1999");
    EXPECT_EQ(scalar("SELECT n FROM library_counts WHERE key = 'works'"), "1999");
}

// The upkeep of a change large enough to analyse the works does not wait for a rebuild of their
// indexes, which itself waits for the change: the change and the rebuild both end.
TEST_F(DeferTest, ALargeChangeEndsWhileTheWorksIndexesAreRebuilt) {
    stage_works(5000);
    run("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
        "pg_advisory_xact_lock(7106060); LOCK TABLE art_works IN ROW EXCLUSIVE MODE");
    auto rebuilder = connect_again();
    std::optional<std::string> rebuild_failure;
    std::thread rebuild([&] {
        auto done = rebuilder.exec("REINDEX TABLE CONCURRENTLY art_works");
        if (!done) {
            rebuild_failure = done.failure_text();
        }
    });
    // The rebuild holds the table and waits for the open change.
    auto watcher = connect_again();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < give_up) {
        auto rows = watcher.exec(
            "SELECT trezzolane_workspace.index_build_running('art_works'::regclass)::text");
        waiting = rows && rows->row_count() == 1 && rows->text(0, 0) == "true";
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    auto upkeep = db().exec("SELECT catalog_after_apply('set-plates')");
    auto ended = db().exec(upkeep ? "COMMIT" : "ROLLBACK");
    rebuild.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(upkeep) << upkeep.failure_text();
    EXPECT_TRUE(ended) << ended.failure_text();
    EXPECT_FALSE(rebuild_failure) << rebuild_failure.value_or("");
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "5000");
}

TEST_F(DeferTest, TwoThousandWorksWaitForTheCatchUpWithTheirYearsCurrent) {
    touch_works(2000);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "2000");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE cat_year = 1800 + (substr(source_id, "
                     "2)::int % 100)"),
              "2000");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE cat_search IS NOT NULL"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words"), "0");
    EXPECT_EQ(scalar("SELECT n FROM library_counts WHERE key = 'works'"), "2000");

    // The catch-up takes the oldest first, in batches, until the queue is empty.
    for (const char* taken : {"500", "500", "500", "500", "0", "0"}) {
        EXPECT_EQ(scalar("SELECT catalog_catch_up(500)"), taken);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM art_works WHERE cat_search = 'plate ' || substr(source_id, 2) || "
            "' printed ' || cat_year"),
        "2000");
    EXPECT_EQ(scalar("SELECT count(DISTINCT work_id) FROM cat_words"), "2000");
}

// The upkeep of a large change puts the words of the works it queues in the lexicon; the catch-up
// adds those of every text it writes, and of every work queued by another road (a work row that an
// undo restored comes back with its text, whose words a full rebuild may have dropped since).
TEST_F(DeferTest, TheLexiconHoldsTheWordsOfEveryWorkTheCatchUpPosts) {
    touch_works(2000);
    while (scalar("SELECT catalog_catch_up(500)") != "0") {
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_lexicon WHERE word IN ('plate', '3', '1803')"), "3");

    const std::string third = "md5('d3')::uuid";
    run(fmt::format("DELETE FROM cat_words WHERE work_id = {}; DELETE FROM cat_lexicon WHERE word "
                    "= '3'; INSERT INTO catalog_pending (work_id) VALUES ({})",
                    third,
                    third));
    EXPECT_EQ(scalar("SELECT catalog_catch_up(500)"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_lexicon WHERE word = '3'"), "1");
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT string_agg(word, ' ' ORDER BY word) FROM cat_words WHERE work_id = {}", third)),
        "1803 3 plate printed");
}

// A batch starts where the last one ended, so a work queued with an earlier time (by a change that
// began before that batch) waits until nothing lies after it, and is then caught up.
TEST_F(DeferTest, AWorkQueuedBehindTheLastBatchIsCaughtUpWhenNothingFollows) {
    touch_works(2000);
    EXPECT_EQ(scalar("SELECT catalog_catch_up(500)"), "500");
    const std::string late =
        scalar("SELECT id FROM art_works WHERE cat_search IS NOT NULL ORDER BY id LIMIT 1");
    as_writer(fmt::format("UPDATE art_works SET title = 'Late plate' WHERE id = '{}'", late));
    run(fmt::format("INSERT INTO catalog_pending (work_id, queued_at) "
                    "VALUES ('{}', now() - interval '1 hour')",
                    late));
    for (const char* taken : {"500", "500", "500", "1", "0"}) {
        EXPECT_EQ(scalar("SELECT catalog_catch_up(500)"), taken);
    }
    EXPECT_EQ(scalar(fmt::format("SELECT (cat_search LIKE 'late plate %')::text FROM art_works "
                                 "WHERE id = '{}'",
                                 late)),
              "true");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM cat_words WHERE word = 'late' AND work_id "
                                 "= '{}'",
                                 late)),
              "1");
    // The work held postings of its old title: those are gone, and it holds its text's words alone.
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT ((SELECT string_agg(word, ' ' ORDER BY word) FROM cat_words WHERE "
            "work_id = w.id) = (SELECT string_agg(DISTINCT x, ' ' ORDER BY x) FROM "
            "regexp_split_to_table(w.cat_search, '\\s+') x WHERE x <> ''))::text FROM art_works w "
            "WHERE w.id = '{}'",
            late)),
        "true");
}

TEST_F(CatalogTest, AReceiptThatNamesNothingOnlyRefreshesTheCounts) {
    add_bare_work("w1");
    run("DELETE FROM library_counts");
    as_writer("SELECT catalog_after_apply('no-such-receipt')");
    EXPECT_EQ(scalar("SELECT string_agg(key || '=' || n, ' ' ORDER BY key) FROM library_counts"),
              "withdrawn=0 works=1");
    EXPECT_EQ(of_work("w.cat_search IS NULL", "w1"), "true");
}

// The script runs at every opening: a second run over the same layout rebuilds no index and refills
// no table, also when it runs in full (its version mark removed).
// A library whose works were laid out before the catalogue had search data gets them queued once
// for the background catch-up, which makes them searchable.
TEST_F(CatalogTest, WorksFromBeforeTheCatalogueAreQueuedOnceForTheCatchUp) {
    add_bare_work("old");
    as_writer("UPDATE art_works SET title = 'Vergeten landschap' WHERE id = md5('old')::uuid");
    run("DELETE FROM catalog_pending; DELETE FROM layout_steps WHERE step = 'cat_search_backfill' "
        "OR step "
        "LIKE 'catalog.sql %'");
    const auto script = schema::schema_script("catalog");
    ASSERT_TRUE(script);
    run(*script);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending WHERE work_id = md5('old')::uuid"), "1");
    EXPECT_EQ(scalar("SELECT catalog_catch_up(500)"), "1");
    EXPECT_EQ(of_work("w.cat_search", "old"), "vergeten landschap");

    // Done once: a later run queues nothing.
    as_writer("UPDATE art_works SET cat_search = NULL");
    run("DELETE FROM layout_steps WHERE step LIKE 'catalog.sql %'");
    run(*script);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
}

TEST_F(CatalogTest, RunningTheScriptAgainChangesNothing) {
    add_bare_work("w1");
    put_fact("w1", "title", "Harbour at dusk");
    const auto layout = [this] {
        return scalar(
                   "SELECT string_agg(c.relname || ':' || c.oid || ':' || c.relfilenode, ' ' ORDER "
                   "BY c.relname) "
                   "FROM pg_class c WHERE c.relname LIKE 'cat\\_%' OR c.relname LIKE 'catalog\\_%' "
                   "OR c.relname = 'library_counts'") +
               "|" +
               scalar("SELECT string_agg(xmin::text, ' ' ORDER BY work_id, word) FROM cat_words") +
               "|" + scalar("SELECT string_agg(xmin::text, ' ' ORDER BY word) FROM cat_lexicon");
    };
    const std::string before = layout();
    const auto script = schema::schema_script("catalog");
    ASSERT_TRUE(script);
    run(*script);
    EXPECT_EQ(layout(), before);
    run("DELETE FROM layout_steps WHERE step LIKE 'catalog.sql %'");
    run(*script);
    EXPECT_EQ(layout(), before);

    // An index whose definition differs is made again as the script defines it.
    run("DROP INDEX cat_idx_year; CREATE INDEX cat_idx_year ON art_works (cat_year);"
        "DELETE FROM layout_steps WHERE step LIKE 'catalog.sql %'");
    run(*script);
    EXPECT_EQ(scalar("SELECT indexdef FROM pg_indexes WHERE indexname = 'cat_idx_year'"),
              "CREATE INDEX cat_idx_year ON public.art_works USING btree (cat_year, seq, id) WHERE "
              "(withdrawn_at IS NULL)");
}

TEST_F(CatalogTest, PostingsMadeBeforeTheyCarriedArrivalNumbersAreLoadedAgainOnce) {
    add_bare_work("w1");
    put_fact("w1", "title", "Harbour at dusk");
    run("UPDATE cat_words SET seq = NULL; DELETE FROM layout_steps WHERE step = 'cat_words_seq' OR "
        "step LIKE 'catalog.sql %'");
    run(*schema::schema_script("catalog"));
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words c JOIN art_works w ON w.id = c.work_id AND "
                     "w.seq = c.seq"),
              "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM layout_steps WHERE step = 'cat_words_seq'"), "1");
}

TEST_F(CatalogTest, PostingsKeyedByWorkAndWordKeepTheirRowsAndLoseTheKey) {
    add_bare_work("w1");
    put_fact("w1", "title", "Harbour at dusk");
    run("DROP INDEX cat_idx_words_work; ALTER TABLE cat_words ADD PRIMARY KEY (work_id, word); "
        "DELETE FROM layout_steps WHERE step LIKE 'catalog.sql %'");
    run(*schema::schema_script("catalog"));
    EXPECT_EQ(scalar("SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE "
                     "tablename = 'cat_words'"),
              "cat_idx_words_postings cat_idx_words_work");
    EXPECT_EQ(scalar("SELECT string_agg(word, ' ' ORDER BY word) FROM cat_words"),
              "at dusk harbour");
}

// A library laid out with jump anchors at fixed places loses their table and gets its jump blocks
// once, at the opening that brings the blocks; later openings leave them alone.
TEST_F(CatalogTest, AnchorsAtFixedPlacesGiveWayToJumpBlocksOnce) {
    as_writer("INSERT INTO art_works (id, source, source_id, title) SELECT md5('w' || g)::uuid, "
              "'museum', 'w' || g, 'Work ' || g FROM generate_series(1, 2100) g");
    run("DELETE FROM cat_order_blocks; CREATE TABLE cat_order_positions (slice text, ord text, "
        "pos bigint, work_id uuid, PRIMARY KEY (slice, ord, pos)); DELETE FROM layout_steps WHERE "
        "step = 'cat_order_blocks' OR step LIKE 'catalog.sql %'");
    const auto script = schema::schema_script("catalog");
    ASSERT_TRUE(script);
    run(*script);
    EXPECT_EQ(scalar("SELECT to_regclass('cat_order_positions') IS NULL"), "t");
    // all, live, pic:false, r:unknown, src:museum and src:museum|r:unknown in five orders.
    EXPECT_EQ(scalar("SELECT count(DISTINCT (slice, ord)) FROM cat_order_blocks"), "30");
    const std::string blocks = scalar("SELECT string_agg(xmin::text, ' ') FROM cat_order_blocks");
    run("DELETE FROM layout_steps WHERE step LIKE 'catalog.sql %'");
    run(*script);
    EXPECT_EQ(scalar("SELECT string_agg(xmin::text, ' ') FROM cat_order_blocks"), blocks);
}

// The set apply writes new works with their search columns and posts their words; the undo of the
// set hands the upkeep "undo-" and the receipt, whose works lose their postings with their rows.
class CatalogSetsTest : public rings_test::SetsTest {};

TEST_F(CatalogSetsTest, ASetAndItsUndoKeepTheSearchDataInStep) {
    const std::string set_id = new_set();
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, source, source_id, field, value, source_type, layer, reference, confidence)
        SELECT '{0}'::uuid, g * 10, 'add_work', md5('new' || g)::uuid, 'museum', 'new-' || g, NULL, NULL, NULL, NULL,
               'export.csv', NULL
        FROM generate_series(1, 3) g
        UNION ALL
        SELECT '{0}', g * 10 + f.k, 'fact', md5('new' || g)::uuid, NULL, NULL, f.field, to_jsonb(f.v || g),
               'museum', 'museum', 'export.csv', 'high'
        FROM generate_series(1, 3) g
        CROSS JOIN (VALUES (1, 'title', 'Étude '), (2, 'date_text', 'c. 190'), (3, 'rights', 'cc')) f (k, field, v))sql",
                    set_id));
    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();

    EXPECT_EQ(scalar("SELECT string_agg(cat_search || '|' || cat_year || '|' || cat_fields::text, "
                     "' / ' ORDER BY title) "
                     "FROM art_works"),
              "etude 1 c. 1901 c. 1901 etude 1|1901|{date_text,rights,title} / "
              "etude 2 c. 1902 c. 1902 etude 2|1902|{date_text,rights,title} / "
              "etude 3 c. 1903 c. 1903 etude 3|1903|{date_text,rights,title}");
    // Arrival numbers follow the work ids.
    EXPECT_EQ(
        scalar("SELECT bool_and(a.seq < b.seq) FROM art_works a JOIN art_works b ON a.id < b.id"),
        "t");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words c JOIN art_works w ON w.id = c.work_id AND "
                     "w.seq = c.seq"),
              "12");
    EXPECT_EQ(scalar("SELECT n FROM library_counts WHERE key = 'works'"), "3");

    auto undone = rings::sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words"), "0");
    EXPECT_EQ(scalar("SELECT n FROM library_counts WHERE key = 'works'"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_lexicon WHERE word = 'etude'"), "1");
}

} // namespace
