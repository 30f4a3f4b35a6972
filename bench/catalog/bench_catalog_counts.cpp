// Counts and facets of ten catalogue filters over a generated library of 100,000 and 1,000,000
// works, against a plain SELECT count(*) and a plain GROUP BY with the same conditions on the same
// connection, in the same run. The library is generated in a fresh database of its own on the
// beside cluster of the tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER,
// TC_TEST_PG_PASSWORD); TC_BENCH_CATALOG_WORKS picks one size instead of both.

#include "bench.hpp"
#include "catalog/counts.hpp"
#include "catalog/filter.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library_db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using bench::catalog::failed;

// Works of five sources and four rights values, titles and artists from small word lists (so words
// repeat as in a real catalogue), a year in most date texts, and two to four facts each.
std::string generator(int works) {
    // The moduli set how often each value occurs and which values meet. For g = 12 the work is a
    // library work titled "Sketch of a lady 12" by Vermeer, dated "c. 1512", cc0 and with a
    // picture. As 12 divides by 4, it gets all four facts, each with the reference "card 12". The
    // setting and the advisory lock last only for the transaction, so both inserts must stay
    // between BEGIN and COMMIT. ANALYZE comes last so that the planner's statistics cover the
    // finished tables.
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, rights, has_picture)
        SELECT md5('w' || g)::uuid, (ARRAY['museum', 'archive', 'library', 'loan', 'gift'])[1 + g % 5], g::text,
               (ARRAY['Harbour', 'Portrait', 'Still life', 'Landscape', 'Study', 'Sketch', 'View'])[1 + g % 7]
                   || ' of ' || (ARRAY['a lady', 'the river', 'flowers', 'Delft', 'a boy', 'ruins'])[1 + g % 6]
                   || ' ' || (g % 997),
               (ARRAY['Vermeer', 'Rembrandt', 'Hals', 'Steen', 'Ruisdael', 'Anonymous'])[1 + g % 6],
               CASE WHEN g % 10 = 0 THEN 'undated' ELSE 'c. ' || (1500 + g % 400) END,
               (ARRAY['cc0', 'public_domain', 'restricted', 'unknown'])[1 + g % 4], g % 3 = 0
        FROM generate_series(1, {0}) g;
        INSERT INTO art_facts (work_id, field, value, source_type, layer, reference)
        SELECT md5('w' || g)::uuid, f.field, to_jsonb(f.field || ' ' || (g % 50)), 'museum', 'museum',
               CASE WHEN g % 13 = 0 THEN NULL ELSE 'card ' || g END
        FROM generate_series(1, {0}) g
        CROSS JOIN (VALUES ('medium'), ('dimensions'), ('inscription'), ('provenance')) f (field)
        WHERE f.field IN ('medium', 'dimensions') OR g % 4 = 0;
        COMMIT;
        SELECT catalog_rebuild_search();
        ANALYZE;)sql",
                       works);
}

// A filter in the JSON form that read_filter takes, with the label used for it in reports and
// failures.
struct Case {
    const char* name;
    nlohmann::json filter;
};

bool run_size(const door::pg::ConnectParams& admin, int works) {
    // The plain statements run on the connection, while the catalogue functions go through a pool
    // opened on the same parameters, so both sides read the same library.
    const auto measure = [works](door::pg::Connection& connection,
                                 const door::pg::ConnectParams& params) {
        bool ok = true;
        const door::Pool pool(params, 2);
        // The filters differ widely in how much they match. "of" stands in every title, the two
        // rights cover half the works and "inscription" a quarter. Portrait needs g % 7 = 1 and
        // Vermeer g % 6 = 0, which meet once in 42 works (g = 36, 78 and so on). Delft from the
        // museum comes once in 30.
        const std::vector<Case> cases = {
            {"one word", {{"query", "harbour"}}},
            {"two words", {{"query", "portrait vermeer"}}},
            {"three words", {{"query", "still life flowers"}}},
            {"one-letter word", {{"query", "a"}}},
            {"two-letter word", {{"query", "of"}}},
            {"source", {{"sources", {"archive"}}}},
            {"rights", {{"rights", {"cc0", "public_domain"}}}},
            {"date", {{"date_from", 1600}, {"date_to", 1700}}},
            {"has field", {{"has_field", {"inscription"}}}},
            {"word and source", {{"query", "delft"}, {"sources", {"museum"}}}},
        };
        for (const Case& one : cases) {
            const catalog::Filter filter = *catalog::read_filter(one.filter);
            // Built once, outside the timings: the baselines pay only for running their SQL, while
            // count and facets are handed the filter itself.
            auto built = catalog::build_filter(connection, filter);
            if (!built) {
                ok = failed(one.name, built.error());
                break;
            }
            const std::vector<door::pg::Param> values = catalog::as_params(built->params);
            // The conditions refer to the table as w, so each baseline must keep that alias. The
            // text added around them has no parameters, so one list of values serves all three
            // statements.
            const std::string plain_count = "SELECT count(*) FROM art_works w WHERE " + built->sql;
            const std::string plain_group =
                "SELECT w.source, count(*) FROM art_works w WHERE " + built->sql + " GROUP BY 1";
            const std::string plain_rights =
                "SELECT w.rights, count(*) FROM art_works w WHERE " + built->sql + " GROUP BY 1";
            const double count_ms = bench::median_ms(5, [&] {
                auto counted = catalog::count(pool, filter, true);
                return counted ? true : failed(one.name, counted.error());
            });
            const double plain_count_ms = bench::median_ms(5, [&] {
                auto rows = connection.exec(plain_count, values);
                return rows ? true : failed(one.name, rows.error());
            });
            const double facets_ms = bench::median_ms(5, [&] {
                auto divided = catalog::facets(pool, filter);
                return divided ? true : failed(one.name, divided.error());
            });
            // Both groupings run within one timed sample, so the baseline for the facets is the
            // sum of the two.
            const double plain_group_ms = bench::median_ms(5, [&] {
                auto sources = connection.exec(plain_group, values);
                auto rights = connection.exec(plain_rights, values);
                // When both statements fail, the error of the sources is the one reported.
                return sources && rights
                           ? true
                           : failed(one.name, sources ? rights.error() : sources.error());
            });
            // A negative median marks a failed measurement. The check precedes both reports, so a
            // case is reported whole or not at all, though earlier cases have already been
            // printed.
            if (count_ms < 0 || plain_count_ms < 0 || facets_ms < 0 || plain_group_ms < 0) {
                ok = false;
                break;
            }
            bench::report(fmt::format("{} works, {}: exact count", works, one.name),
                          count_ms,
                          "SELECT count(*)",
                          plain_count_ms);
            bench::report(fmt::format("{} works, {}: facets", works, one.name),
                          facets_ms,
                          "two GROUP BY",
                          plain_group_ms);
        }
        return ok;
    };
    // The size is part of the database name, so the two default runs use separate databases.
    return bench::catalog::with_library(
        admin, fmt::format("tc_bench_catalog_{}", works), generator(works), measure);
}

} // namespace

int main() {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    std::vector<int> sizes = {100'000, 1'000'000};
    // A size from the environment replaces both defaults: 50000 gives a single run of 50,000
    // works.
    if (auto one = bench::catalog::env("TC_BENCH_CATALOG_WORKS")) {
        sizes = {std::atoi(one->c_str())};
    }
    for (const int works : sizes) {
        // The first failure ends the program with status 1, so the larger library is not generated
        // after the smaller one has failed.
        if (!run_size(*admin, works)) {
            return 1;
        }
    }
    return 0;
}
