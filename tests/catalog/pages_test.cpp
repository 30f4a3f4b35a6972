#include "catalog/counts.hpp"
#include "catalog/keyset.hpp"
#include "catalog/page_commands.hpp"
#include "catalog/pages.hpp"
#include "catalog/postings.hpp"
#include "catalog_fixture.hpp"
#include "commands/app_state.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/undo.hpp"
#include "support/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using catalog::Order;
using catalog_test::CatalogTest;
using nlohmann::json;

constexpr std::array<Order, 5> all_orders = {
    Order::arrival, Order::title, Order::artist, Order::date, Order::changed};

std::vector<std::string> ids_of(const std::vector<catalog::WorkCard>& cards) {
    std::vector<std::string> ids;
    for (const auto& card : cards) {
        ids.push_back(card.id);
    }
    return ids;
}

// Works whose every order key repeats and is often null: few titles, artists and years, three
// change times shared by many works, some withdrawn, arrival numbers out of id order.
class PagesTest : public CatalogTest {
protected:
    void add_works(int n) {
        as_writer(fmt::format(
            "INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, "
            "cat_year, cat_search, rights, has_picture, seq, updated_at, withdrawn_at) "
            "SELECT md5('r' || g)::uuid, (ARRAY['museum', 'archive', NULL])[1 + abs(hashint4(g)) % "
            "3], "
            "g::text, (ARRAY['Harbour', 'M', 'Oak tree', NULL, 'Street'])[1 + abs(hashint4(g + 1)) "
            "% 5], "
            "(ARRAY['Hals', NULL, 'Steen'])[1 + abs(hashint4(g + 2)) % 3], NULL, "
            "(ARRAY[1880, NULL, 1650, 1880])[1 + abs(hashint4(g + 3)) % 4], "
            "catalog_norm(concat_ws(' ', (ARRAY['harbour', 'm', 'oak tree', NULL, 'street'])"
            "[1 + abs(hashint4(g + 1)) % 5], (ARRAY['hals', NULL, 'steen'])[1 + abs(hashint4(g + "
            "2)) % 3])), "
            "(ARRAY['cc0', 'restricted'])[1 + abs(hashint4(g + 4)) % 2], g % 3 = 0, "
            "1000 + abs(hashint4(g + 5)) % 100000 * 10 + g % 10, "
            "(ARRAY['2020-01-01', '2021-06-01 12:00:00.000001', '1971-03-03'])[1 + abs(hashint4(g "
            "+ 6)) % 3]::timestamptz, "
            "CASE WHEN g % 11 = 0 THEN now() END "
            "FROM generate_series(1, {}) g",
            n));
        run("SELECT catalog_rebuild_words()");
    }

    // Applies a ready set of 2500 new museum works, each titled from the SQL array `titles` in turn
    // with its number, with the upkeep given.
    rings::RingResult<rings::sets::Receipt>
    bring_in(rings::maintenance::Upkeep& upkeep, std::string_view set_id, std::string_view titles) {
        as_writer(fmt::format(
            R"sql(INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state)
                  VALUES ('{0}', 'import', 'export', 'test', 'ready');
                  INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id)
                  SELECT '{0}', g * 3, 'add_work', md5('i' || g)::uuid, 'museum', 'i' || g
                  FROM generate_series(1, 2500) g;
                  INSERT INTO trezzolane_workspace.staged_set_rows
                      (set_id, n, op, work_id, field, value, source_type, layer)
                  SELECT '{0}', g * 3 + 1, 'fact', md5('i' || g)::uuid, 'title',
                         to_jsonb(({1})[1 + g % cardinality({1})] || ' ' || g), 'museum', 'museum'
                  FROM generate_series(1, 2500) g)sql",
            set_id,
            titles));
        const std::string planned =
            scalar(fmt::format("SELECT trezzolane_workspace.set_plan_record('{}')", set_id));
        return rings::sets::set_apply(upkeep, pool(), set_id, planned, "curator:curator");
    }

    // The ids of one plain ordered query over the filter's condition.
    std::vector<std::string> plain(const catalog::Filter& filter, Order order) {
        auto built = catalog::build_filter(db(), filter);
        EXPECT_TRUE(built) << built.failure_text();
        auto rows = db().exec(fmt::format("SELECT w.id::text FROM art_works w WHERE {} ORDER BY {}",
                                          built->sql,
                                          catalog::order_by(order)),
                              catalog::as_params(built->params));
        EXPECT_TRUE(rows) << rows.failure_text();
        std::vector<std::string> ids;
        for (int row = 0; row < rows->row_count(); ++row) {
            ids.emplace_back(rows->text(row, 0));
        }
        return ids;
    }

    // Every page of the filter in the order, following `next` to the end.
    std::vector<std::string> paged(const catalog::Filter& filter, Order order, std::int64_t limit) {
        std::vector<std::string> ids;
        std::optional<std::string> after;
        for (int pages = 0; pages < 10000; ++pages) {
            auto page = catalog::page(*pool(), filter, order, after, limit);
            EXPECT_TRUE(page) << page.failure_text();
            if (!page) {
                break;
            }
            EXPECT_LE(static_cast<std::int64_t>(page->value.works.size()), limit);
            for (auto& id : ids_of(page->value.works)) {
                ids.push_back(id);
            }
            if (!page->value.next) {
                break;
            }
            after = page->value.next;
        }
        return ids;
    }
};

TEST_F(PagesTest, EveryOrderPagesThroughExactlyThePlainOrderedRows) {
    add_works(240);
    const std::vector<catalog::Filter> filters = {
        {},
        {.include_withdrawn = true},
        {.sources = std::vector<std::string>{"museum"}, .has_picture = false},
    };
    for (const auto& filter : filters) {
        for (const Order order : all_orders) {
            const auto expected = plain(filter, order);
            ASSERT_GT(expected.size(), 20u);
            for (const std::int64_t limit : {1, 7, 50}) {
                SCOPED_TRACE(fmt::format("{} limit {} filter {}",
                                         catalog::order_name(order),
                                         limit,
                                         catalog::to_json(filter).dump()));
                EXPECT_EQ(paged(filter, order, limit), expected);
            }
        }
    }
}

TEST_F(PagesTest, SearchPagesGiveTheWorksOfThePlainQuery) {
    add_works(240);
    for (const char* query : {"harbour", "oak tree", "tree hals", "stee", "hals oak tree"}) {
        const catalog::Filter filter{.query = query};
        auto built = catalog::build_filter(db(), filter);
        ASSERT_TRUE(built) << built.failure_text();
        auto words = catalog::postings_words(db(), built->terms);
        ASSERT_TRUE(words) << words.failure_text();
        EXPECT_TRUE(words->has_value()) << query << " is served from the postings";
        const auto expected = plain(filter, Order::arrival);
        ASSERT_FALSE(expected.empty()) << query;
        for (const std::int64_t limit : {1, 7, 50}) {
            SCOPED_TRACE(fmt::format("{} limit {}", query, limit));
            EXPECT_EQ(paged(filter, Order::arrival, limit), expected);
        }
    }
}

// A large import leaves its works' postings to the catch-up; a search right after it, while none
// of them is caught up yet, pages through every work its count holds.
TEST_F(PagesTest, ASearchRightAfterALargeImportHoldsEveryWorkItsCounts) {
    add_works(240);
    // No catch-up runs: every new work is still queued when the search comes.
    rings::maintenance::Upkeep upkeep;
    upkeep.stop();
    auto applied = bring_in(upkeep,
                            "5e7a0000-0000-4000-8000-0000000000aa",
                            "ARRAY['Harbour at dusk', 'Old street', 'Harbourmaster']");
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "2500");

    for (const char* query : {"harbour", "harbourmaster", "old street", "dusk"}) {
        SCOPED_TRACE(query);
        const catalog::Filter filter{.query = query};
        auto counted = catalog::count(*pool(), filter, true);
        ASSERT_TRUE(counted) << counted.failure_text();
        const auto expected = plain(filter, Order::arrival);
        EXPECT_EQ(static_cast<std::int64_t>(expected.size()), counted->value.n);
        EXPECT_EQ(paged(filter, Order::arrival, 400), expected);
    }
    // The import's works are among them, not only the older ones.
    EXPECT_GT(plain({.query = "harbourmaster"}, Order::arrival).size(), 800u);
}

// A misspelt word is corrected from the words of works still waiting for the catch-up, as from
// those caught up: the search reads their search texts already, so a correction that waits for
// their postings would answer nothing where the word finds works. Twice: a word new to the
// library, and the same words brought in again after the bring-in was undone, when the lexicon
// still knows them but no work has their postings.
TEST_F(PagesTest, AMisspeltWordIsCorrectedFromWorksWaitingForTheCatchUp) {
    add_works(240);
    rings::maintenance::Upkeep upkeep;
    upkeep.stop();
    const auto bring_in_stevedores = [&](std::string_view set_id) {
        auto applied = bring_in(upkeep, set_id, "ARRAY['Stevedores at the quay', 'Old street']");
        EXPECT_TRUE(applied) << applied.error().display();
        EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "2500");
        return applied ? applied->id : std::string();
    };
    const auto searched = [&](std::string_view road) {
        SCOPED_TRACE(road);
        EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'stevedores'"), "0");
        const catalog::Filter filter{.query = "stevadores"};
        auto counted = catalog::count(*pool(), filter, true);
        ASSERT_TRUE(counted) << counted.failure_text();
        EXPECT_EQ(counted->value.n, 1250);
        auto page = catalog::page(*pool(), filter, Order::arrival, std::nullopt, 50);
        ASSERT_TRUE(page) << page.failure_text();
        EXPECT_EQ(page->value.works.size(), 50u);
        EXPECT_EQ(page->value.showing_for, std::optional<std::string>("stevedores"));
    };

    const std::string receipt = bring_in_stevedores("5e7a0000-0000-4000-8000-0000000000ab");
    searched("new to the library");

    auto undone = rings::sets::undo(upkeep, pool(), receipt, "curator:curator");
    ASSERT_TRUE(undone) << undone.error().display();
    while (rings::maintenance::catch_up_batch(*pool()).value_or(0) > 0) {
    }
    bring_in_stevedores("5e7a0000-0000-4000-8000-0000000000ac");
    searched("brought in again after its undo");
}

TEST_F(PagesTest, CardsNextCursorsAndRefusedCursors) {
    add_works(30);
    const catalog::Filter live;
    const auto expected = plain(live, Order::title);
    const auto n = static_cast<std::int64_t>(expected.size());

    auto exact = catalog::page(*pool(), live, Order::title, std::nullopt, n);
    ASSERT_TRUE(exact) << exact.failure_text();
    EXPECT_EQ(exact->value.works.size(), expected.size());
    EXPECT_FALSE(exact->value.next) << "exactly limit works leave no next page";
    auto short_by_one = catalog::page(*pool(), live, Order::title, std::nullopt, n - 1);
    ASSERT_TRUE(short_by_one);
    EXPECT_TRUE(short_by_one->value.next);
    auto tiny = catalog::page(*pool(), live, Order::title, std::nullopt, -5);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->value.works.size(), 1u);

    for (const auto& card : exact->value.works) {
        EXPECT_EQ(card.thumb, card.has_picture ? std::optional(card.id + ".jpg") : std::nullopt);
    }

    const std::string title_cursor = *short_by_one->value.next;

    const struct {
        const char* why;
        std::string cursor;
        Order order;
        const char* sentence;
    } refused[] = {
        {"empty", "", Order::title, "bad cursor"},
        {"odd length", "7b2", Order::title, "bad cursor"},
        {"not hex", "7g", Order::title, "bad cursor"},
        {"not ASCII", "7b\xc3\xa9", Order::title, "bad cursor"},
        {"not JSON", "6869", Order::title, "bad cursor"},
        {"no k", "7b226f223a227469746c65222c2273223a317d", Order::title, "bad cursor"},
        {"fractional s",
         "7b226b223a6e756c6c2c226f223a227469746c65222c2273223a342e357d",
         Order::title,
         "bad cursor"},
        {"order in other case",
         "7b226b223a6e756c6c2c226f223a225469746c65222c2273223a317d",
         Order::title,
         "bad cursor"},
        {"another order", title_cursor, Order::artist, "cursor belongs to a different order"},
        {"date key as text",
         "7b226b223a2231383830222c226f223a2264617465222c2273223a317d",
         Order::date,
         "bad cursor key"},
        {"title key as number",
         "7b226b223a372c226f223a227469746c65222c2273223a317d",
         Order::title,
         "bad cursor key"},
    };

    // A key nested 120,000 deep (within the length a cursor may have), the hex of
    // {"k":[[[...]]],"o":"title","s":1}: refused unread.
    std::string deep = "7b226b223a";
    for (int i = 0; i < 120000; ++i) {
        deep += "5b";
    }
    for (int i = 0; i < 120000; ++i) {
        deep += "5d";
    }
    deep += "2c226f223a227469746c65222c2273223a317d";
    {
        auto page = catalog::page(*pool(), live, Order::title, deep, 10);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.failure_text(), "bad cursor");
    }
    for (const auto& row : refused) {
        SCOPED_TRACE(row.why);
        auto page = catalog::page(*pool(), live, row.order, row.cursor, 10);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.failure_text(), row.sentence);
    }
    // Upper-case digits are read as well.
    std::string upper = title_cursor;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto same = catalog::page(*pool(), live, Order::title, upper, 10);
    ASSERT_TRUE(same) << same.failure_text();
}

TEST_F(PagesTest, CursorTextAndContinuationPlaceholders) {
    auto row = db().exec("SELECT 'x' AS id, 42::bigint AS seq, 'Sunrise' AS title");
    ASSERT_TRUE(row) << row.failure_text();
    const auto cursor = catalog::cursor_of(*row, 0, Order::title);
    EXPECT_EQ(cursor, "7b226b223a2253756e72697365222c226f223a227469746c65222c2273223a34327d");

    catalog::Params params = {catalog::int_param(1), catalog::int_param(2), catalog::int_param(3)};
    const std::string arrival =
        "7b226b223a22616e79222c226f223a22617272697661" // {"k":"any","o":"arriva
        "6c222c2273223a3930307d";                      // l","s":900}
    auto sql = catalog::keyset_sql("w.id", 2, "TRUE", Order::arrival, arrival, 0, 51, params);
    ASSERT_TRUE(sql) << sql.failure_text();
    EXPECT_EQ(*sql,
              "SELECT w.id FROM art_works w WHERE TRUE AND w.seq > $4 ORDER BY w.seq, w.id "
              "OFFSET 0 LIMIT 51");
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[3]->value(), "900");
}

// Enough works for jump blocks in the slices of all and of the live works.
class JumpTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        add_works(2700);
        run("SELECT catalog_rebuild_positions()");
        // The places of slices' orders where a jump lands on another work than OFFSET: the first
        // place of every block, the place before it and the ends.
        run(R"sql(
            CREATE FUNCTION pg_temp.jump_faults(p_slices text[]) RETURNS text LANGUAGE plpgsql AS $$
            DECLARE
                v_slice text;
                v_ord   text;
                v_ids   uuid[];
                v_place bigint;
                v_faults text := '';
            BEGIN
                FOREACH v_slice IN ARRAY p_slices LOOP
                    FOREACH v_ord IN ARRAY catalog_position_orders() LOOP
                        EXECUTE format('SELECT coalesce(array_agg(w.id ORDER BY %s), ''{}'') FROM art_works w WHERE %s',
                                       catalog_ord_order_sql(v_ord), catalog_slice_where_sql(v_slice))
                        INTO v_ids;
                        FOR v_place IN
                            SELECT DISTINCT p.place
                            FROM (SELECT sum(b.n) OVER (ORDER BY b.fence) - b.n AS first
                                  FROM cat_order_blocks b WHERE b.slice = v_slice AND b.ord = v_ord
                                  UNION ALL SELECT 0 UNION ALL SELECT cardinality(v_ids)) f
                            CROSS JOIN LATERAL (VALUES (f.first - 1), (f.first)) AS p (place)
                            WHERE p.place >= 0
                            ORDER BY 1
                        LOOP
                            IF catalog_jump_work(v_slice, v_ord, v_place) IS DISTINCT FROM v_ids[v_place + 1] THEN
                                v_faults := v_faults || format('%s %s at %s; ', v_slice, v_ord, v_place);
                            END IF;
                        END LOOP;
                    END LOOP;
                END LOOP;
                RETURN v_faults;
            END
            $$)sql");
    }

    // Blocks of `size` works in place of the library's, so the fixture holds many of them.
    void cut_blocks_at(int size) {
        run(fmt::format("CREATE OR REPLACE FUNCTION catalog_jump_block_size() RETURNS int LANGUAGE "
                        "sql IMMUTABLE AS $$ SELECT {} $$; SELECT catalog_rebuild_positions()",
                        size));
    }

    // The blocks whose count is not the number of their slice's works after their fence and up
    // to the next fence, with that number.
    std::string miscounted() {
        return scalar(R"sql(
            WITH actual AS (
                SELECT s.slice, o.ord, b.fence, count(*) AS n
                FROM art_works w
                CROSS JOIN LATERAL unnest(catalog_work_slices(w)) AS s (slice)
                CROSS JOIN unnest(catalog_position_orders()) AS o (ord)
                CROSS JOIN LATERAL (
                    SELECT c.fence FROM cat_order_blocks c
                    WHERE c.slice = s.slice AND c.ord = o.ord
                      AND c.fence < catalog_fence_of(o.ord, w.seq, w.id, w.title, w.artist_display, w.cat_year,
                                                     w.updated_at)
                    ORDER BY c.fence DESC LIMIT 1) b
                GROUP BY 1, 2, 3)
            SELECT coalesce(string_agg(format('%s %s %s: %s not %s', slice, ord, fence, c.n, a.n), '; '), '')
            FROM cat_order_blocks c
            FULL JOIN actual a USING (slice, ord, fence)
            WHERE coalesce(c.n, 0) <> coalesce(a.n, 0))sql");
    }

    std::string misplaced() {
        return scalar("SELECT pg_temp.jump_faults(ARRAY['all', 'src:museum', 'r:cc0', "
                      "'src:archive|r:restricted'])");
    }

    // The ids at `position` .. position + 4 of the plain query by OFFSET.
    std::vector<std::string>
    by_offset(const catalog::Filter& filter, Order order, std::int64_t position) {
        auto all = plain(filter, order);
        std::vector<std::string> ids;
        for (auto i = position; i < position + 5 && i < static_cast<std::int64_t>(all.size());
             ++i) {
            ids.push_back(all[static_cast<std::size_t>(i)]);
        }
        return ids;
    }
};

// With the library's blocks (only the two long slices have any) and with small ones (every slice
// of the filters has many).
TEST_F(JumpTest, AJumpToAnyPositionGivesTheRowsOfOffset) {
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT slice, ' ') FROM cat_order_blocks"), "all live");
    const std::vector<catalog::Filter> filters = {
        {},
        {.include_withdrawn = true},
        {.sources = std::vector<std::string>{"museum"}},
        {.rights = std::vector<std::string>{"cc0"}},
        {.has_picture = true},
        {.query = "harbour"},
    };
    for (const int size : {1024, 40}) {
        if (size != 1024) {
            cut_blocks_at(size);
            ASSERT_EQ(scalar("SELECT count(DISTINCT slice) > 8 FROM cat_order_blocks"), "t");
        }
        for (const auto& filter : filters) {
            const auto total = static_cast<std::int64_t>(plain(filter, Order::arrival).size());
            for (const Order order : all_orders) {
                for (const std::int64_t position : {std::int64_t{0},
                                                    std::int64_t{1},
                                                    std::int64_t{39},
                                                    std::int64_t{40},
                                                    std::int64_t{1023},
                                                    std::int64_t{1024},
                                                    std::int64_t{1025},
                                                    std::int64_t{2047},
                                                    std::int64_t{2048},
                                                    std::int64_t{2100},
                                                    total - 1,
                                                    total,
                                                    total + 3}) {
                    SCOPED_TRACE(fmt::format("blocks of {}, {} at {} of {} filter {}",
                                             size,
                                             catalog::order_name(order),
                                             position,
                                             total,
                                             catalog::to_json(filter).dump()));
                    auto page = catalog::page_at(
                        *pool(),
                        filter,
                        order,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(position, 0)),
                        5);
                    ASSERT_TRUE(page) << page.failure_text();
                    EXPECT_EQ(page->value.position, position);
                    EXPECT_EQ(ids_of(page->value.works), by_offset(filter, order, position));
                    EXPECT_EQ(page->value.next.has_value(), position + 5 < total);
                    if (page->value.next) {
                        auto following = catalog::page(*pool(), filter, order, page->value.next, 5);
                        ASSERT_TRUE(following) << following.failure_text();
                        EXPECT_EQ(ids_of(following->value.works),
                                  by_offset(filter, order, position + 5));
                    }
                }
            }
        }
    }
}

// The full rebuild writes blocks only for slices of twice the block size or more: a thousand
// works each with rights of their own add no block.
TEST_F(JumpTest, TheRebuildWritesNoBlockForShortSlices) {
    as_writer("INSERT INTO art_works (id, source, source_id, title, rights) SELECT md5('own' || "
              "g)::uuid, 'museum', 'own' || g, 'Own ' || g, 'own-' || g FROM generate_series(1, "
              "1000) g");
    run("SELECT catalog_rebuild_positions()");
    // pic:false now holds 2,636 works; src:museum 1,801 and each rights value one.
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT slice, ' ') FROM cat_order_blocks"),
              "all live pic:false");
    EXPECT_EQ(scalar("SELECT string_agg(n::text, ' ' ORDER BY fence) FROM cat_order_blocks WHERE "
                     "slice = 'pic:false' AND ord = 'title'"),
              "1024 1024 588");
    EXPECT_EQ(miscounted(), "");
}

// Each edit, as a writer commits it, against the works: every block counts its works, no block
// holds more than twice the size, and a jump to each block's first place, the place before it
// and the ends gives the work of OFFSET. Moves within a block and across many, to the first and
// last place, into and out of slices, onto keys equal to a fence's or to a fence's own key, null
// keys, infinite and early change times, and statements of many works that cut blocks and empty
// them.
TEST_F(JumpTest, BlocksFollowEveryEdit) {
    cut_blocks_at(32);
    const std::string first_live = "(SELECT id FROM art_works WHERE withdrawn_at IS NULL ORDER BY "
                                   "seq, id LIMIT 1)";
    const std::string last_live = "(SELECT id FROM art_works WHERE withdrawn_at IS NULL ORDER BY "
                                  "seq DESC, id DESC LIMIT 1)";
    // The fence of the fifth block of all works in an order.
    const auto fence = [](std::string_view ord) {
        return fmt::format("(SELECT fence FROM cat_order_blocks WHERE slice = 'all' AND ord = "
                           "'{}' ORDER BY fence OFFSET 4 LIMIT 1)",
                           ord);
    };
    const std::vector<std::string> edits = {
        // Within a block, and across every block to the end and back to the front.
        "UPDATE art_works SET seq = seq + 1 WHERE id = md5('r100')::uuid",
        "UPDATE art_works SET seq = (SELECT max(seq) + 1 FROM art_works), updated_at = now() "
        "WHERE id = " +
            first_live,
        "UPDATE art_works SET seq = 0 WHERE id = " + last_live,
        "UPDATE art_works SET title = 'A', updated_at = '1900-01-01' WHERE id = " + last_live,
        "UPDATE art_works SET title = NULL, artist_display = 'Zz', cat_year = NULL WHERE id = " +
            first_live,
        // Out of and into the live works and their slices.
        "UPDATE art_works SET withdrawn_at = now() WHERE id = " + first_live,
        "UPDATE art_works SET withdrawn_at = NULL WHERE id = (SELECT id FROM art_works WHERE "
        "withdrawn_at IS NOT NULL ORDER BY seq, id LIMIT 1)",
        "UPDATE art_works SET source = 'archive', rights = 'restricted', has_picture = NOT "
        "has_picture WHERE id IN (md5('r20')::uuid, md5('r21')::uuid)",
        "INSERT INTO art_works (id, source, source_id, title) VALUES (md5('new')::uuid, "
        "'museum', 'new', 'B')",
        "DELETE FROM art_works WHERE id = md5('r40')::uuid",
        // The key of a fence with another id, the fence's own work moved away and back onto its
        // key, and a null key's fence.
        fmt::format("UPDATE art_works SET title = ({0}).k_text, seq = ({0}).k_seq WHERE id = "
                    "md5('r7')::uuid",
                    fence("title")),
        fmt::format("UPDATE art_works SET seq = seq + 5000000 WHERE id = ({}).k_id",
                    fence("arrival")),
        fmt::format("UPDATE art_works SET seq = ({0}).k_seq WHERE id = ({0}).k_id",
                    fence("arrival")),
        fmt::format("UPDATE art_works SET cat_year = NULL, seq = ({0}).k_seq WHERE id = "
                    "md5('r9')::uuid",
                    "(SELECT fence FROM cat_order_blocks WHERE slice = 'all' AND ord = 'date' "
                    "AND (fence).k_null ORDER BY fence LIMIT 1)"),
        // The changed order's ends, a time before 1970 and the time of a fence.
        "UPDATE art_works SET updated_at = 'infinity' WHERE id = md5('r50')::uuid",
        "UPDATE art_works SET updated_at = '-infinity' WHERE id = md5('r51')::uuid",
        "UPDATE art_works SET updated_at = '1960-05-05 10:00:00.123456' WHERE id = "
        "md5('r52')::uuid",
        fmt::format("UPDATE art_works SET updated_at = catalog_time_of_key(({}).k_int) WHERE id = "
                    "md5('r53')::uuid",
                    fence("changed")),
        // Many works in one statement: into one block, cutting it again and again; out of it.
        "INSERT INTO art_works (id, source, source_id, title, rights, seq) SELECT md5('pad' || "
        "g)::uuid, 'museum', 'pad' || g, 'M', 'cc0', 5 FROM generate_series(1, 300) g",
        "UPDATE art_works SET title = 'Oak tree', cat_year = 1700 + seq % 7 WHERE id IN (SELECT id "
        "FROM art_works ORDER BY id LIMIT 400)",
        "DELETE FROM art_works WHERE source_id LIKE 'pad%'",
        "DELETE FROM art_works WHERE id IN (SELECT id FROM art_works ORDER BY seq, id LIMIT 100)",
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit);
        const std::string before = scalar("SELECT md5(string_agg(slice || ord || fence::text || "
                                          "n, ',' ORDER BY slice, ord, fence)) FROM "
                                          "cat_order_blocks");
        as_writer(edit);
        EXPECT_NE(scalar("SELECT md5(string_agg(slice || ord || fence::text || n, ',' ORDER BY "
                         "slice, ord, fence)) FROM cat_order_blocks"),
                  before);
        ASSERT_EQ(miscounted(), "");
        EXPECT_EQ(scalar("SELECT count(*) FROM cat_order_blocks WHERE n > 64"), "0");
        ASSERT_EQ(misplaced(), "");
    }
    // A date fact as the single writer writes it: the year follows in the upkeep after the change.
    put_fact("r5", "date_text", "c. 1000", "batch-d1");
    ASSERT_EQ(of_work("w.cat_year", "r5"), "1000");
    EXPECT_EQ(miscounted(), "");
    EXPECT_EQ(misplaced(), "");
}

// A slice gets blocks when works joining it make it twice the block size, and keeps them while
// it shrinks; jumps in it give the rows of OFFSET throughout.
// Titles and makers of thousands of characters that neither compress nor break at white space,
// alike in their first 400 characters: the title and maker orders sort them by arrival, and
// pages, jumps and the blocks' counts agree on it, after an edit too.
TEST_F(JumpTest, LongTitlesAndMakersPageJumpAndCountInOneOrder) {
    as_writer(
        "INSERT INTO art_works (id, source, source_id, title, artist_display, rights, seq) "
        "SELECT md5('long' || g)::uuid, 'museum', 'long' || g, "
        "(SELECT string_agg(md5(i::text), '') FROM generate_series(1, 100) i) || (100 - g), "
        "repeat(U&'\\00E9', 1500) || (100 - g), 'cc0', 5000000 + g FROM generate_series(1, 60) g");
    cut_blocks_at(40);
    std::vector<std::string> by_arrival;
    auto rows =
        db().exec("SELECT id::text FROM art_works WHERE source_id LIKE 'long%' ORDER BY seq");
    ASSERT_TRUE(rows) << rows.failure_text();
    for (int row = 0; row < rows->row_count(); ++row) {
        by_arrival.emplace_back(rows->text(row, 0));
    }
    for (const Order order : {Order::title, Order::artist}) {
        SCOPED_TRACE(catalog::order_name(order));
        std::vector<std::string> long_ones;
        const std::vector<std::string> pages = paged({}, order, 50);
        for (const std::string& id : pages) {
            if (std::find(by_arrival.begin(), by_arrival.end(), id) != by_arrival.end()) {
                long_ones.push_back(id);
            }
        }
        EXPECT_EQ(long_ones, by_arrival);
        EXPECT_EQ(pages, plain({}, order));
    }
    EXPECT_EQ(miscounted(), "");
    EXPECT_EQ(misplaced(), "");

    as_writer("UPDATE art_works SET title = title || 'x', artist_display = 'Hals' "
              "WHERE source_id IN ('long3', 'long30')");
    EXPECT_EQ(miscounted(), "");
}

TEST_F(JumpTest, ASliceGrowingPastTwiceTheSizeGetsBlocks) {
    cut_blocks_at(16);
    const auto blocks = [this] {
        return scalar("SELECT count(*) FROM cat_order_blocks WHERE slice = 'src:loan'");
    };
    const auto jumps = [this] {
        return scalar("SELECT pg_temp.jump_faults(ARRAY['src:loan'])");
    };
    as_writer("INSERT INTO art_works (id, source, source_id, title, seq) SELECT md5('loan' || "
              "g)::uuid, 'loan', 'loan' || g, 'Loan ' || g % 5, g FROM generate_series(1, 31) g");
    EXPECT_EQ(blocks(), "0");
    EXPECT_EQ(jumps(), "");
    as_writer("UPDATE art_works SET source = 'loan' WHERE id = md5('r3')::uuid");
    EXPECT_EQ(blocks(), "10");
    EXPECT_EQ(miscounted(), "");
    EXPECT_EQ(jumps(), "");
    as_writer("INSERT INTO art_works (id, source, source_id, title, seq) SELECT md5('more' || "
              "g)::uuid, 'loan', 'more' || g, 'Loan', 7 FROM generate_series(1, 40) g");
    EXPECT_EQ(miscounted(), "");
    EXPECT_EQ(jumps(), "");
    as_writer("DELETE FROM art_works WHERE source = 'loan' AND title <> 'Loan 1'");
    EXPECT_NE(blocks(), "0");
    EXPECT_EQ(miscounted(), "");
    EXPECT_EQ(jumps(), "");
    run("SELECT catalog_rebuild_positions()");
    EXPECT_EQ(blocks(), "0");
    EXPECT_EQ(jumps(), "");
}

class SelectionsTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        add_works(60);
        bench_.state.adopt(commands::OpenLibrary{.pool = pool(),
                                                 .workspace = nullptr,
                                                 .target = "local",
                                                 .database = "x",
                                                 .library = nullptr,
                                                 .opened_ms = 1});
    }

    support::Bench bench_{{catalog::page_command_rows()}};
};

TEST_F(SelectionsTest, AMisspeltWordStoresTheCorrectedSelection) {
    const std::string harbours =
        scalar("SELECT count(*) FROM art_works w WHERE w.withdrawn_at IS NULL AND w.cat_search "
               "LIKE '%harbour%'");
    ASSERT_NE(harbours, "0");
    auto reply = bench_.call("catalog_select", {{"filter", {{"query", "habour"}}}});
    ASSERT_TRUE(reply) << reply.failure_text();
    EXPECT_EQ(reply->begin().key(), "selection_id");
    const std::string id = (*reply)["selection_id"];
    EXPECT_EQ(std::to_string((*reply)["n"].get<std::int64_t>()), harbours);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM trezzolane_workspace.selection_works sw "
                                 "JOIN art_works w ON w.id = sw.work_id WHERE sw.selection_id = "
                                 "'{}' AND w.cat_search LIKE '%harbour%'",
                                 id)),
              harbours);
    EXPECT_EQ(scalar(fmt::format("SELECT n || ' ' || (filter->>'query') || ' ' || "
                                 "(filter->'sources')::text FROM trezzolane_workspace.selections "
                                 "WHERE selection_id = '{}'",
                                 id)),
              harbours + " habour null");

    // A page of the misspelt word says which word it shows; one found as typed says nothing.
    for (const char* command : {"catalog_page", "catalog_page_at"}) {
        json args{{"filter", {{"query", "habour"}}}, {"order", "title"}, {"limit", 2}};
        if (std::string_view(command) == "catalog_page_at") {
            args["position"] = 0;
        }
        auto page = bench_.call(command, args);
        ASSERT_TRUE(page) << page.failure_text();
        EXPECT_EQ((*page)["value"].value("showing_for", ""), "harbour") << command;
        EXPECT_FALSE((*page)["value"]["works"].empty()) << command;
        args["filter"] = {{"query", "harbour"}};
        auto typed = bench_.call(command, args);
        ASSERT_TRUE(typed) << typed.failure_text();
        EXPECT_FALSE((*typed)["value"].contains("showing_for")) << command;
    }

    auto nothing = bench_.call("catalog_select", {{"filter", {{"sources", {"nowhere"}}}}});
    ASSERT_TRUE(nothing) << nothing.failure_text();
    EXPECT_EQ((*nothing)["n"], 0);
}

// All of a filter but the works unticked: those are left out of the saved works and of n, a work
// the filter does not hold changes nothing, and a bad id is refused before anything is kept.
TEST_F(SelectionsTest, AllButTheWorksLeftOut) {
    const std::string all = scalar("SELECT count(*) FROM art_works WHERE withdrawn_at IS NULL");
    const std::string one = scalar("SELECT md5('r1')::uuid::text");
    const std::string two = scalar("SELECT upper(md5('r2')::uuid::text)");
    auto reply = bench_.call("catalog_select",
                             {{"filter", json::object()},
                              {"except", {one, two, "00000000-0000-0000-0000-000000000000"}}});
    ASSERT_TRUE(reply) << reply.failure_text();
    const std::string id = (*reply)["selection_id"];
    EXPECT_EQ((*reply)["n"].get<std::int64_t>(), std::stoll(all) - 2);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) || ' ' || count(*) FILTER (WHERE work_id IN "
                                 "(md5('r1')::uuid, md5('r2')::uuid)) FROM "
                                 "trezzolane_workspace.selection_works WHERE selection_id = '{}'",
                                 id)),
              std::to_string(std::stoll(all) - 2) + " 0");
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT n FROM trezzolane_workspace.selections WHERE selection_id = '{}'", id)),
              std::to_string(std::stoll(all) - 2));

    const std::string kept = scalar("SELECT count(*) FROM trezzolane_workspace.selections");
    auto refused =
        bench_.call("catalog_select", {{"filter", json::object()}, {"except", {one, "oops"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), "not a work id: oops");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.selections"), kept);
}

TEST_F(SelectionsTest, PickedSelectionsAndDropping) {
    as_writer("UPDATE art_works SET withdrawn_at = now() WHERE id = md5('r2')::uuid");
    const std::string one = scalar("SELECT md5('r1')::uuid::text");
    auto picked = bench_.call("catalog_select_ids",
                              {{"ids",
                                {one,
                                 one,
                                 scalar("SELECT md5('r2')::uuid::text"),
                                 "00000000-0000-0000-0000-000000000000"}}});
    ASSERT_TRUE(picked) << picked.failure_text();
    EXPECT_EQ((*picked)["n"], 1);
    const std::string id = (*picked)["selection_id"];
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT filter::text FROM trezzolane_workspace.selections WHERE selection_id = '{}'",
            id)),
        R"({"picked": true})");

    auto refused = bench_.call("catalog_select_ids", {{"ids", {one, "oops"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), "not a work id: oops");

    const std::string trial = "11111111-2222-3333-4444-555555555555";
    run(fmt::format("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) VALUES "
                    "('{0}', '{{\"trial\": true}}', 1); INSERT INTO "
                    "trezzolane_workspace.selection_works VALUES ('{0}', md5('r1')::uuid)",
                    trial));
    for (const std::string& dropped : {id, id, trial}) {
        auto reply = bench_.call("selection_drop", {{"selectionId", dropped}});
        ASSERT_TRUE(reply) << reply.failure_text();
        EXPECT_TRUE(reply->is_null());
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.selections"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.selection_works"), "0");
    auto bad = bench_.call("selection_drop", {{"selectionId", "nope"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.failure_text(), "bad selection id");
}

TEST_F(SelectionsTest, PageRepliesKeepTheirDeclaredKeyOrder) {
    auto page =
        bench_.call("catalog_page", {{"filter", json::object()}, {"order", "title"}, {"limit", 2}});
    ASSERT_TRUE(page) << page.failure_text();
    EXPECT_EQ(page->dump().substr(0, 19), R"({"value":{"works":[)");
    std::string keys;
    for (const auto& [key, value] : (*page)["value"]["works"][0].items()) {
        keys += key + " ";
    }
    EXPECT_EQ(keys,
              "id seq source source_id title artist_display date_text rights has_picture thumb "
              "image_width_px image_height_px withdrawn hidden ");
    auto jumped =
        bench_.call("catalog_page_at",
                    {{"filter", json::object()}, {"order", "date"}, {"position", 3}, {"limit", 2}});
    ASSERT_TRUE(jumped) << jumped.failure_text();
    std::string page_keys;
    for (const auto& [key, value] : (*jumped)["value"].items()) {
        page_keys += key + " ";
    }
    EXPECT_EQ(page_keys, "works position next ");
    auto wrong =
        bench_.call("catalog_page", {{"filter", json::object()}, {"order", "Title"}, {"limit", 2}});
    ASSERT_FALSE(wrong);
}

} // namespace
