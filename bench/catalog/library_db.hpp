#pragma once

// The catalogue benchmarks' library: a fresh database of its own on the beside cluster of the
// tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD), laid out with
// every schema script and filled by a generator script, dropped again when the run ends.

#include "door/door.hpp"
#include "door/pg.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace bench::catalog {

inline std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Prints "step: cause" on standard error and gives false.
inline bool failed(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

// The server's maintenance database as the tests' user, or none (with a line saying what to set).
inline std::optional<door::pg::ConnectParams> admin_from_env() {
    const auto host = env("TC_TEST_PG_HOST");
    const auto user = env("TC_TEST_PG_USER");
    if (!host || !user) {
        fmt::print(
            stderr,
            "set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and TC_TEST_PG_PASSWORD\n");
        return std::nullopt;
    }
    return door::pg::ConnectParams{.host = *host,
                                   .port = static_cast<std::uint16_t>(
                                       std::atoi(env("TC_TEST_PG_PORT").value_or("5432").c_str())),
                                   .user = *user,
                                   .password = env("TC_TEST_PG_PASSWORD").value_or(""),
                                   .dbname = "postgres"};
}

// The number of works: the program's first argument, else TC_BENCH_CATALOG_WORKS, else `fallback`;
// none (with a line saying so) when it is below `least`.
inline std::optional<int> works_wanted(int argc, char** argv, const char* fallback, int least) {
    const std::string size =
        argc > 1 ? std::string(argv[1]) : env("TC_BENCH_CATALOG_WORKS").value_or(fallback);
    const int works = std::atoi(size.c_str());
    if (works < least) {
        fmt::print(stderr, "give at least {} works\n", least);
        return std::nullopt;
    }
    return works;
}

// A generator of `works` works with museum-like text and their facts, their years current and their
// search data empty, every one queued for the catch-up as a large change leaves them: long titles,
// makers with accents, dates, media, dimensions and credit lines of 20 to 40 words, from a
// vocabulary of 6,000 words and 40 common ones, written in the order of their ids as a set apply
// writes them.
inline std::string queued_museum_works(int works) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060),
               set_config('trezzolane.catalog_skip_positions', '1', true);
        CREATE TEMP TABLE texts ON COMMIT DROP AS
        WITH words AS (
            SELECT array_agg(s[1 + abs(hashint4(i * 3 + 1)) % 24] || s[1 + abs(hashint4(i * 3 + 2)) % 24]
                             || CASE WHEN i % 3 = 0 THEN '' ELSE s[1 + abs(hashint4(i * 3 + 3)) % 24] END
                             ORDER BY i) AS rare,
                   ARRAY['of', 'the', 'and', 'gift', 'purchase', 'fund', 'collection', 'museum', 'bequest',
                         'memory', 'in', 'by', 'with', 'from', 'foundation', 'trust', 'acquired', 'through',
                         'donor', 'family', 'estate', 'anonymous', 'partial', 'promised', 'society', 'friends',
                         'art', 'council', 'support', 'generous', 'honor', 'his', 'her', 'their', 'late',
                         'director', 'curator', 'of', 'the', 'and'] AS common
            FROM generate_series(0, 5999) i,
                 (SELECT ARRAY['ba', 'ré', 'lo', 'mæ', 'ün', 'ka', 'tor', 'vi', 'el', 'sø', 'gra', 'ñe', 'du',
                               'pé', 'rin', 'ho', 'za', 'lu', 'mi', 'çe', 'stra', 'ven', 'ål', 'quo'] AS s) x
        )
        SELECT g,
               (SELECT string_agg(CASE WHEN k % 3 = 1
                                       THEN initcap(rare[1 + abs(hashint8(g::bigint * 100 + k)) % 6000])
                                       ELSE rare[1 + abs(hashint8(g::bigint * 100 + k)) % 6000] END, ' ')
                FROM generate_series(1, 4 + abs(hashint4(g)) % 9) k) AS title,
               initcap(rare[1 + abs(hashint8(g::bigint * 100 + 50)) % 600]) || ' '
                 || initcap(rare[1 + abs(hashint8(g::bigint * 100 + 51)) % 6000])
                 || ' (' || (ARRAY['Dutch', 'Français', 'Español', 'Deutsch', 'Italiano', 'Český'])[1 + g % 6]
                 || ', ' || (1500 + g % 400) || '–' || (1560 + g % 400) || ')' AS maker,
               CASE WHEN g % 23 = 0 THEN 'undated'
                    ELSE 'c. ' || (1520 + g % 401) || '–' || (1530 + g % 401) END AS dated,
               (ARRAY['Oil on canvas', 'Huile sur toile', 'Tempera and gold leaf on panel', 'Bronze, patinated',
                      'Watercolour and gouache over graphite on laid paper', 'Gelatin silver print',
                      'Étching and drypoint'])[1 + g % 7]
                 || ', ' || (SELECT string_agg(rare[1 + abs(hashint8(g::bigint * 100 + 60 + k)) % 6000], ' ')
                             FROM generate_series(1, 2 + g % 5) k) AS medium,
               (20 + g % 170) || '.' || (g % 10) || ' × ' || (15 + g % 130) || '.' || (g % 7) || ' cm ('
                 || (8 + g % 60) || ' × ' || (6 + g % 50) || ' in.)' AS dims,
               (SELECT string_agg(CASE WHEN abs(hashint8(g::bigint * 1000 + k)) % 5 < 2
                                       THEN common[1 + abs(hashint8(g::bigint * 1000 + k + 500)) % 40]
                                       ELSE rare[1 + abs(hashint8(g::bigint * 1000 + k + 700)) % 6000] END, ' ')
                FROM generate_series(1, 20 + abs(hashint4(g + 7)) % 21) k) AS credit
        FROM generate_series(1, {0}) g, words;
        INSERT INTO art_works (id, source, source_id, title, artist_display, date_text, rights, has_picture)
        SELECT md5('w' || g)::uuid, 'museum', g::text, t.title, t.maker, t.dated,
               (ARRAY['cc0', 'public_domain', 'restricted'])[1 + g % 3], g % 19 % 2 = 0
        FROM texts t ORDER BY md5('w' || g)::uuid;
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
        SELECT md5('w' || t.g)::uuid, f.field, to_jsonb(f.value), 'museum', 'source'
        FROM texts t
        CROSS JOIN LATERAL (VALUES ('title', t.title), ('artist_display', t.maker), ('date_text', t.dated),
                                   ('medium', t.medium), ('dimensions', t.dims), ('credit_line', t.credit),
                                   ('classification',
                                    (ARRAY['Painting', 'Print', 'Sculpture', 'Photograph'])[1 + t.g % 4]),
                                   ('rights_statement', 'Public domain')) AS f (field, value)
        ORDER BY md5('w' || t.g)::uuid, f.field;
        UPDATE art_works SET cat_year = catalog_year_of(date_text);
        INSERT INTO catalog_pending (work_id) SELECT id FROM art_works ORDER BY id;
        COMMIT;
        SELECT catalog_refresh_counts();
        SELECT catalog_rebuild_positions();)sql",
                       works);
}

// Makes the database `name` afresh, lays it out, runs `generator` in it and hands a connection and
// its parameters to `measure`; drops the database afterwards. False when a step failed.
template <typename Measure>
bool with_library(const door::pg::ConnectParams& admin,
                  const std::string& name,
                  const std::string& generator,
                  Measure&& measure) {
    auto server = door::pg::Connection::connect(admin);
    if (!server) {
        return failed("connecting", server.error());
    }
    for (const std::string& statement :
         {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name),
          fmt::format("CREATE DATABASE {}", name)}) {
        if (auto made = server->exec_script(statement); !made) {
            return failed("creating the database", made.error());
        }
    }
    door::pg::ConnectParams params = admin;
    params.dbname = name;
    bool ok = true;
    {
        auto connection = door::pg::Connection::connect(params);
        if (!connection) {
            return failed("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return failed(script.name, done.error());
            }
        }
        if (auto done = connection->exec_script(generator); !done) {
            return failed("generating the works", done.error());
        }
        ok = measure(*connection, params);
    }
    (void)server->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    return ok;
}

// with_library, vacuumed and analysed once generated, with a pool of two connections beside the
// one that generated it: `measure(connection, pool)`.
template <typename Measure>
bool with_vacuumed_library(const door::pg::ConnectParams& admin,
                           const std::string& name,
                           const std::string& generator,
                           Measure&& measure) {
    return with_library(
        admin,
        name,
        generator,
        [&measure](door::pg::Connection& connection, const door::pg::ConnectParams& params) {
            // One statement of its own: VACUUM refuses to run inside the generator's block.
            if (auto done = connection.exec_script("VACUUM ANALYZE"); !done) {
                return failed("vacuum", done.error());
            }
            door::Pool pool(params, 2);
            return measure(connection, pool);
        });
}

} // namespace bench::catalog
