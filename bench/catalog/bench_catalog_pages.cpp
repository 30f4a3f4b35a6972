// Catalogue pages and jumps over a generated library of 1,000,000 works, each against the plain
// indexed query it wraps, run on the same connection in the same run: the first page, a page deep
// in the list, and a jump to position 900,000; and the cost of one work's edit while the jump
// blocks are kept current, against the same UPDATE with the jump blocks' upkeep switched off. The
// library is generated in a fresh database of its own on the beside cluster of the tests
// (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD);
// TC_BENCH_CATALOG_WORKS picks another size.

#include "bench.hpp"
#include "catalog/keyset.hpp"
#include "catalog/pages.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library_db.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace {

using bench::catalog::failed;

// Five sources, four rights values, repeating titles and artists, a year for most works, one
// picture in three; the jump blocks are built once at the end (the pages measured here read no
// search data).
std::string generator(int works) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060),
               set_config('trezzolane.catalog_skip_positions', '1', true);
        INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, rights, has_picture)
        SELECT md5('w' || g)::uuid, (ARRAY['museum', 'archive', 'library', 'loan', 'gift'])[1 + g % 5], g::text,
               (ARRAY['Harbour', 'Portrait', 'Still life', 'Landscape', 'Study', 'Sketch', 'View'])[1 + g % 7]
                   || ' of ' || (ARRAY['a lady', 'the river', 'flowers', 'Delft', 'a boy', 'ruins'])[1 + g % 6]
                   || ' ' || (g % 997),
               (ARRAY['Vermeer', 'Rembrandt', 'Hals', 'Steen', 'Ruisdael', NULL])[1 + g % 6],
               CASE WHEN g % 10 = 0 THEN 'undated' ELSE 'c. ' || (1500 + g % 400) END,
               (ARRAY['cc0', 'public_domain', 'restricted', 'unknown'])[1 + g % 4], g % 3 = 0
        FROM generate_series(1, {0}) g;
        COMMIT;
        SELECT catalog_rebuild_positions();)sql",
                       works);
}

struct Measure {
    door::pg::Connection& client;
    door::Pool& pool;
    int works;

    // The page function against the page SQL it runs, on the same connection.
    bool page(catalog::Order order,
              const std::optional<std::string>& after,
              std::string_view what,
              double* took = nullptr) {
        const catalog::Filter live;
        auto built = catalog::build_filter(client, live);
        if (!built) {
            return failed(what, built.error());
        }
        auto page_sql = catalog::build_page_sql(built->sql, order, after, 50, built->params);
        if (!page_sql) {
            return failed(what, page_sql.error());
        }
        const auto values = catalog::as_params(page_sql->params);
        const double paged = bench::median_ms(7, [&] {
            auto out = catalog::page(pool, live, order, after, 50);
            return out ? true : failed(what, out.error());
        });
        const double plain = bench::median_ms(7, [&] {
            auto rows = client.exec(page_sql->sql, values);
            return rows ? true : failed(what, rows.error());
        });
        if (paged < 0 || plain < 0) {
            return false;
        }
        bench::report(fmt::format("{} works, {} ({})", works, what, catalog::order_name(order)),
                      paged,
                      "its page query",
                      plain);
        if (took != nullptr) {
            *took = paged;
        }
        return true;
    }

    bool jump(catalog::Order order, std::uint64_t position) {
        const catalog::Filter live;
        std::optional<std::string> cursor;
        const double jumped = bench::median_ms(7, [&] {
            auto out = catalog::page_at(pool, live, order, position, 50);
            if (out && !out->value.works.empty()) {
                cursor = out->value.next;
            }
            return out ? true : failed("jump", out.error());
        });
        const std::string offset = fmt::format("SELECT {} FROM art_works w WHERE w.withdrawn_at IS "
                                               "NULL ORDER BY {} OFFSET {} LIMIT 51",
                                               catalog::page_columns,
                                               catalog::order_by(order),
                                               position);
        const double by_offset = bench::median_ms(3, [&] {
            auto rows = client.exec(offset);
            return rows ? true : failed("offset", rows.error());
        });
        if (jumped < 0 || by_offset < 0) {
            return false;
        }
        bench::report(
            fmt::format("{} works, jump to {} ({})", works, position, catalog::order_name(order)),
            jumped,
            "the same rows by OFFSET",
            by_offset);
        double deep = 0;
        double first = 0;
        if (!page(order, std::nullopt, "first page", &first) ||
            !page(order, cursor, fmt::format("page after position {}", position), &deep)) {
            return false;
        }
        bench::report(fmt::format("{} works, deep page ({})", works, catalog::order_name(order)),
                      deep,
                      "the first page",
                      first);
        return true;
    }

    // One work's title edited as a writer does, rolled back so every run starts alike; the jump
    // blocks, which follow at commit, are brought up to date before the rollback.
    bool edit() {
        const auto once = [&](std::string_view skip) {
            const std::string script = fmt::format(
                "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
                "pg_advisory_xact_lock(7106060), set_config('trezzolane.catalog_skip_positions', "
                "'{}', true); UPDATE art_works SET title = 'Aardvark', updated_at = now() WHERE id "
                "= md5('w4242')::uuid; SET CONSTRAINTS ALL IMMEDIATE; ROLLBACK;",
                skip);
            auto done = client.exec_script(script);
            return done ? true : failed("edit", done.error());
        };
        // What the edit would cost if it rebuilt every slice of the work in all five orders.
        const double rebuilt = bench::median_ms(3, [&] {
            auto done = client.exec_script(
                "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
                "pg_advisory_xact_lock(7106060), set_config('trezzolane.catalog_skip_positions', "
                "'1', true); UPDATE art_works SET title = 'Aardvark', updated_at = now() WHERE id "
                "= md5('w4242')::uuid; SELECT set_config('trezzolane.catalog_skip_positions', '0', "
                "true); SELECT catalog_refresh_positions(ARRAY[md5('w4242')::uuid]); ROLLBACK;");
            return done ? true : failed("edit", done.error());
        });
        const double kept = bench::median_ms(5, [&] { return once("0"); });
        const double bare = bench::median_ms(5, [&] { return once("1"); });
        if (kept < 0 || bare < 0 || rebuilt < 0) {
            return false;
        }
        bench::report(fmt::format("{} works, one work's edit with jump blocks kept current", works),
                      kept,
                      "the same UPDATE without them",
                      bare);
        bench::report(
            fmt::format("{} works, one work's edit rebuilding its slices in every order", works),
            rebuilt,
            "the same UPDATE without them",
            bare);
        return true;
    }
};

bool run_size(const door::pg::ConnectParams& admin, int works) {
    return bench::catalog::with_vacuumed_library(
        admin,
        fmt::format("tc_bench_catalog_pages_{}", works),
        generator(works),
        [works](door::pg::Connection& connection, door::Pool& pool) {
            Measure measure{.client = connection, .pool = pool, .works = works};
            const auto deep = static_cast<std::uint64_t>(works) * 9 / 10;
            return measure.jump(catalog::Order::arrival, deep) &&
                   measure.jump(catalog::Order::title, deep) &&
                   measure.jump(catalog::Order::changed, deep) && measure.edit();
        });
}

} // namespace

int main() {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    const int works =
        std::atoi(bench::catalog::env("TC_BENCH_CATALOG_WORKS").value_or("1000000").c_str());
    return run_size(*admin, works) ? 0 : 1;
}
