// What one correction costs in a large library, each against a baseline measured in the same run:
//
// - the commit of one work's change of each order's key (date, maker, arrival, changed, source),
//   when the jump blocks follow it, against the same commit for a change of its title;
// - one correction promoted through the single writer (facts, work row, search upkeep, jump
// blocks):
//   of the date against the same of the title;
// - one work's postings brought up to date, against the plain statements by that work's key;
// - the first page of works in no collection right after a large collection was written, against
//   the same page once more (the planner's statistics are current in both, or the first is far
//   slower).
//
// The library is generated in a fresh database of its own on the beside cluster of the tests
// (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD). Its size is the first
// argument, else TC_BENCH_CATALOG_WORKS, else 1,000,000 works.

#include "bench.hpp"
#include "catalog/filter.hpp"
#include "catalog/keyset.hpp"
#include "catalog/sql_pieces.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library_db.hpp"
#include "rings/ring1/apply_ops.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::catalog::failed;

// Keys that vary independently of each other (moduli without a common factor), so a slice's
// neighbour in an order is never far along that order's index; search text from the title and
// maker, and the jump blocks built once at the end.
std::string generator(int works) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060),
               set_config('trezzolane.catalog_skip_positions', '1', true);
        INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, rights, has_picture)
        SELECT md5('w' || g)::uuid, (ARRAY['museum', 'archive', 'library', 'loan', 'gift'])[1 + g % 5], g::text,
               (ARRAY['Harbour', 'Portrait', 'Still life', 'Landscape', 'Study', 'Sketch', 'View'])[1 + g % 7]
                   || ' of ' || (ARRAY['a lady', 'the river', 'flowers', 'Delft', 'a boy', 'ruins'])[1 + g % 11 % 6]
                   || ' ' || (g % 997),
               (ARRAY['Vermeer', 'Rembrandt', 'Hals', 'Steen', 'Ruisdael', 'Leyster', 'Ter Borch',
                      'Potter', 'Dou', 'Maes', 'Avercamp', 'Fabritius', NULL])[1 + g % 13],
               CASE WHEN g % 17 = 0 THEN 'undated' ELSE 'c. ' || (1500 + g % 401) END,
               (ARRAY['cc0', 'public_domain', 'restricted'])[1 + g % 3], g % 19 % 2 = 0
        FROM generate_series(1, {0}) g;
        UPDATE art_works SET cat_year = catalog_year_of(date_text),
                             cat_search = catalog_norm(concat_ws(' ', title, artist_display, date_text)),
                             cat_fields = '{{}}';
        COMMIT;
        SELECT catalog_rebuild_words();
        SELECT catalog_rebuild_positions();)sql",
                       works);
}

constexpr std::string_view edited = "md5('w4242')::uuid";

struct Measure {
    door::pg::Connection& client;
    door::Pool& pool;
    int works;

    // One work's change as a writer makes it, committed as far as the deferred jump blocks' flush
    // and then rolled back, so every run starts alike.
    double commit_of(std::string_view set) {
        const std::string script = fmt::format(
            "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
            "pg_advisory_xact_lock(7106060); UPDATE art_works SET {} WHERE id = {}; SET "
            "CONSTRAINTS ALL IMMEDIATE; ROLLBACK;",
            set,
            edited);
        return bench::median_ms(5, [&] {
            auto done = client.exec_script(script);
            return done ? true : failed("correction", done.error());
        });
    }

    bool corrections() {
        const double title = commit_of("title = 'Aardvark', updated_at = now()");
        const std::vector<std::pair<std::string_view, std::string>> keys{
            {"date", "date_text = 'c. 1111', cat_year = 1111, updated_at = now()"},
            {"maker", "artist_display = 'Aalst', updated_at = now()"},
            {"arrival", "seq = nextval('art_works_seq'), updated_at = now()"},
            {"changed", "updated_at = now() + interval '1 day'"},
            {"source", "source = 'archive', updated_at = now()"},
        };
        if (title < 0) {
            return false;
        }
        for (const auto& [key, set] : keys) {
            const double took = commit_of(set);
            if (took < 0) {
                return false;
            }
            bench::report(
                fmt::format("{} works, one correction of the {} with its jump blocks", works, key),
                took,
                "the same of the title",
                title);
        }
        return true;
    }

    // One correction of `field` through the single writer, alternating two values so each run
    // really changes the work.
    double promoted(std::string_view field, std::string_view first, std::string_view second) {
        const std::string work = id_of_edited();
        int run = 0;
        return bench::median_ms(5, [&] {
            const std::vector<rings::workspace::Change> changes{rings::workspace::UpsertFact{
                .work_id = work,
                .field = std::string(field),
                .value = std::string(run++ % 2 == 0 ? first : second)}};
            auto done = rings::ring1::apply_ops(
                pool, changes, "curator:curator", fmt::format("bench-{}", run));
            return done ? true : failed("promote", common::Failure(done.error().display()));
        });
    }

    std::string id_of_edited() {
        auto rows = client.exec(fmt::format("SELECT {}::text", edited));
        return rows && rows->row_count() == 1 ? std::string(rows->text(0, 0)) : std::string();
    }

    bool promotions() {
        const double title = promoted("title", "Aardvark", "Zebra");
        const double date = promoted("date_text", "c. 1111", "c. 1899");
        if (title < 0 || date < 0) {
            return false;
        }
        bench::report(fmt::format("{} works, one date correction promoted", works),
                      date,
                      "the same of the title",
                      title);
        return true;
    }

    // The postings of one work whose title changed, kept by the search upkeep, against the plain
    // statements by the work's key that replace them.
    bool postings() {
        const std::string setup = fmt::format(
            "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
            "pg_advisory_xact_lock(7106060), set_config('trezzolane.catalog_skip_positions', '1', "
            "true); UPDATE art_works SET title = 'Aardvark on the ice' WHERE id = {0}; ",
            edited);
        const double kept = bench::median_ms(7, [&] {
            auto done = client.exec_script(
                setup +
                fmt::format(
                    "CREATE TEMP TABLE IF NOT EXISTS catalog_touch (work_id uuid "
                    "PRIMARY KEY) ON COMMIT DROP; INSERT INTO catalog_touch "
                    "VALUES ({}); ANALYZE catalog_touch; SELECT catalog_recompute_touched(); "
                    "ROLLBACK;",
                    edited));
            return done ? true : failed("postings", done.error());
        });
        const double plain = bench::median_ms(7, [&] {
            auto done = client.exec_script(
                setup +
                fmt::format("UPDATE art_works SET cat_search = catalog_norm(concat_ws(' ', title, "
                            "artist_display, date_text)) WHERE id = {0}; DELETE FROM cat_words "
                            "WHERE work_id = {0}; INSERT INTO cat_words (work_id, word, seq) "
                            "SELECT DISTINCT w.id, x.word, w.seq FROM art_works w CROSS JOIN "
                            "LATERAL regexp_split_to_table(w.cat_search, '\\s+') AS x (word) WHERE "
                            "w.id = {0} AND x.word <> ''; ROLLBACK;",
                            edited));
            return done ? true : failed("postings", done.error());
        });
        if (kept < 0 || plain < 0) {
            return false;
        }
        bench::report(fmt::format("{} works, one work's postings kept current", works),
                      kept,
                      "the plain statements by its key",
                      plain);
        return true;
    }

    // A collection of half the works written while the planner still believes the items few;
    // then the first page of works in no collection, and the same page again.
    bool outside_collections() {
        const std::string group = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        if (auto done = client.exec_script(fmt::format(
                "ANALYZE collection_group_items; SELECT group_apply('{0}', 'group', "
                "'{{\"kind\": \"collection\", \"slug\": \"half\", \"title\": \"Half\"}}', "
                "'assert', 'bench'); SELECT group_apply('{0}', 'items', (SELECT jsonb_agg(id "
                "ORDER BY seq) FROM (SELECT id, seq FROM art_works ORDER BY seq LIMIT {1}) x), "
                "'assert', 'bench');",
                group,
                works / 2));
            !done) {
            return failed("collection", done.error());
        }
        catalog::Filter outside;
        outside.not_in_any_collection = true;
        auto built = catalog::build_filter(client, outside);
        if (!built) {
            return failed("filter", built.error());
        }
        auto page = catalog::build_page_sql(
            built->sql, catalog::Order::arrival, std::nullopt, 50, built->params);
        if (!page) {
            return failed("page", page.error());
        }
        const auto values = catalog::as_params(page->params);
        const auto once = [&] {
            auto rows = client.exec(page->sql, values);
            return rows ? true : failed("page", rows.error());
        };
        const double first = bench::median_ms(1, once);
        const double again = bench::median_ms(5, once);
        if (first < 0 || again < 0) {
            return false;
        }
        bench::report(
            fmt::format("{} works, first page outside collections after a collection of {}",
                        works,
                        works / 2),
            first,
            "the same page again",
            again);
        return true;
    }
};

bool run_size(const door::pg::ConnectParams& admin, int works) {
    return bench::catalog::with_vacuumed_library(
        admin,
        fmt::format("tc_bench_catalog_corrections_{}", works),
        generator(works),
        [works](door::pg::Connection& connection, door::Pool& pool) {
            Measure measure{.client = connection, .pool = pool, .works = works};
            return measure.corrections() && measure.promotions() && measure.postings() &&
                   measure.outside_collections();
        });
}

} // namespace

int main(int argc, char** argv) {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    const std::string size =
        argc > 1 ? std::string(argv[1])
                 : bench::catalog::env("TC_BENCH_CATALOG_WORKS").value_or("1000000");
    const int works = std::atoi(size.c_str());
    if (works < 10000) {
        fmt::print(stderr, "give at least 10000 works\n");
        return 1;
    }
    return run_size(*admin, works) ? 0 : 1;
}
