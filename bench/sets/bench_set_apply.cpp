// Applying and undoing a change set of 100,000 new works with ten facts each, against plain
// INSERT ... SELECT (and DELETE) of the same rows into the same tables with the same indexes, in
// one transaction each. Every side runs in a fresh database of its own on the same server, in the
// same run.
//
// The size is the first argument or TC_BENCH_SET_WORKS (default 100000), so the same lines can be
// measured at 1,000,000 works: `TC_BENCH_SET_WORKS=1000000 bash bench/run.sh set_apply`.
//
// Then a museum's own file, the road of a file brought in again right after its undo: works with
// real-length texts (titles, artists and inscriptions with accents, media, credit lines of 20 to 40
// words that repeat one another's words), applied, undone while the page reads the library (so
// the upkeep's vacuum after the undo records the emptied tables as empty without cutting off their
// pages), and applied again at once, against the first apply. TC_BENCH_SET_MUSEUM_WORKS sets its
// size (default 70000; 0 leaves the road out).
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "museum_rows.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/undo.hpp"
#include "rings/sets/undo_review.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

int works = 100'000;
constexpr int facts_per_work = 10;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool report_failure(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

struct Server {
    door::pg::ConnectParams admin;

    door::pg::ConnectParams of(const std::string& dbname) const {
        door::pg::ConnectParams params = admin;
        params.dbname = dbname;
        return params;
    }
};

// A fresh database with the schema scripts and the set's rows staged; dropped when it goes.
class Database {
public:
    Database(const Server& server, std::string name)
        : server_(server)
        , name_(std::move(name)) {}

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    ~Database() {
        if (auto admin = door::pg::Connection::connect(server_.admin)) {
            (void)admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
        }
    }

    // A fresh database with the schema scripts and, unless `museum_works` is given, the generated
    // set staged.
    bool create(std::string& set_id, int museum_works = 0) {
        auto admin = door::pg::Connection::connect(server_.admin);
        if (!admin) {
            return report_failure("connecting", admin.error());
        }
        for (const std::string& statement :
             {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_),
              fmt::format("CREATE DATABASE {}", name_)}) {
            if (auto made = admin->exec_script(statement); !made) {
                return report_failure("creating the database", made.error());
            }
        }
        auto connection = door::pg::Connection::connect(server_.of(name_));
        if (!connection) {
            return report_failure("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return report_failure(script.name, done.error());
            }
        }
        set_id = "5e7a0000-0000-4000-8000-000000000001";
        return museum_works > 0 ? stage_museum(*connection, set_id, museum_works)
                                : stage(*connection, set_id);
    }

    // A ready set of `works` new works with ten facts each under `set_id`.
    static bool stage(door::pg::Connection& connection, const std::string& set_id) {
        const std::string fill = fmt::format(R"sql(
            INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state)
            VALUES ('{0}', 'import', 'bench', 'bench', 'ready');
            INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id, reference)
            SELECT '{0}', g * 11, 'add_work', md5('w' || g)::uuid, 'museum', g::text, 'export.csv'
            FROM generate_series(1, {1}) g;
            INSERT INTO trezzolane_workspace.staged_set_rows
                (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence)
            SELECT '{0}', g * 11 + k, 'fact', md5('w' || g)::uuid,
                   (ARRAY['title', 'artist_display', 'date_text', 'license', 'rights', 'medium', 'dimensions',
                          'credit_line', 'inscription', 'provenance'])[k],
                   to_jsonb('value ' || k || ' of work ' || g), 'museum', 'museum', 'export.csv', 'high'
            FROM generate_series(1, {1}) g CROSS JOIN generate_series(1, {2}) k;
            ANALYZE trezzolane_workspace.staged_set_rows;)sql",
                                             set_id,
                                             works,
                                             facts_per_work);
        if (auto done = connection.exec_script(fill); !done) {
            return report_failure("staging the set", done.error());
        }
        return true;
    }

    // A ready set of `count` works of a museum's export under `set_id`, ten facts each.
    static bool
    stage_museum(door::pg::Connection& connection, const std::string& set_id, int count) {
        if (auto done = connection.exec_script(fmt::format(bench::museum_rows, set_id, count));
            !done) {
            return report_failure("staging the museum's set", done.error());
        }
        return true;
    }

    door::pg::ConnectParams params() const { return server_.of(name_); }

private:
    const Server& server_;
    std::string name_;
};

// One transaction under the writer token and lock, committed.
bool as_writer(door::pg::Connection& connection, std::string_view sql) {
    const std::string script = fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'bench', "
                                           "true), pg_advisory_xact_lock(7106060); "
                                           "{}; COMMIT;",
                                           sql);
    if (auto done = connection.exec_script(script); !done) {
        return report_failure("baseline", done.error());
    }
    return true;
}

constexpr std::string_view insert_select = R"sql(
    INSERT INTO art_works (id, source, source_id)
    SELECT work_id, source, source_id FROM trezzolane_workspace.staged_set_rows WHERE op = 'add_work' ORDER BY work_id;
    INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer)
    SELECT work_id, field, value, source_type, reference, confidence, layer
    FROM trezzolane_workspace.staged_set_rows WHERE op = 'fact' ORDER BY work_id, field)sql";

constexpr std::string_view events_insert_select = R"sql(
    INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action, actor,
                                promotion_id, reference, confidence)
    SELECT 'work', work_id, coalesce(field, 'work'), coalesce(source_type, 'curator'), coalesce(layer, 'curator'),
           coalesce(value, jsonb_build_object('source', source, 'source_id', source_id)), 'assert', 'bench', 'bench',
           reference, confidence
    FROM trezzolane_workspace.staged_set_rows ORDER BY work_id, field)sql";

constexpr std::string_view delete_rows = R"sql(
    DELETE FROM art_facts WHERE work_id IN (SELECT work_id FROM trezzolane_workspace.staged_set_rows WHERE op = 'add_work');
    DELETE FROM art_works WHERE id IN (SELECT work_id FROM trezzolane_workspace.staged_set_rows WHERE op = 'add_work'))sql";

// One run of `work`; its time is printed at once, so a long run that is stopped still tells
// what it measured so far.
double timed(std::string_view what, const std::function<bool()>& work) {
    const double ms = bench::median_ms(1, work);
    fmt::print(stderr, "  {}: {:.1f} ms\n", what, ms);
    std::fflush(stderr);
    return ms;
}

// One timed apply of the set with the plan the page showed; its receipt goes to `receipt` when
// given. Negative when it fails.
double timed_apply(std::string_view what,
                   rings::maintenance::Upkeep& upkeep,
                   const std::shared_ptr<door::Pool>& pool,
                   const std::string& set_id,
                   const std::string& hash,
                   std::string* receipt = nullptr) {
    return timed(what, [&] {
        auto applied = rings::sets::set_apply(upkeep, pool, set_id, hash, "curator:curator");
        if (!applied) {
            fmt::print(stderr, "{}: {}\n", what, applied.error().display());
            return false;
        }
        if (receipt != nullptr) {
            *receipt = applied->id;
        }
        return true;
    });
}

// One timed undo of the receipt. Negative when it fails.
double timed_undo(std::string_view what,
                  rings::maintenance::Upkeep& upkeep,
                  const std::shared_ptr<door::Pool>& pool,
                  const std::string& receipt) {
    return timed(what, [&] {
        auto undone = rings::sets::undo(upkeep, pool, receipt, "curator:curator");
        if (!undone) {
            fmt::print(stderr, "{}: {}\n", what, undone.error().display());
            return false;
        }
        return true;
    });
}

// The plan of a staged set as the page records it; empty when it fails.
std::string recorded_plan(const door::Pool& pool, const std::string& set_id) {
    auto lease = pool.get();
    if (!lease) {
        return (void)report_failure("connecting", lease.error()), std::string();
    }
    auto rows = (*lease)->exec("SELECT trezzolane_workspace.set_plan_record($1)", {set_id});
    if (!rows) {
        return (void)report_failure("plan", rows.error()), std::string();
    }
    return std::string(rows->text(0, 0));
}

// A museum's file of `count` works applied, undone while a reader of the page holds the library,
// and applied again at once; the two applies' times, or false.
bool museum_road(const Server& server,
                 const std::string& name,
                 int count,
                 double& first_ms,
                 double& again_ms,
                 double& on_top_ms) {
    Database database(server, name);
    std::string set_id;
    if (!database.create(set_id, count)) {
        return false;
    }
    auto pool = std::make_shared<door::Pool>(database.params(), 4);
    rings::maintenance::Upkeep upkeep;
    std::string receipt;
    std::string hash = recorded_plan(*pool, set_id);
    first_ms = timed_apply("museum: set apply", upkeep, pool, set_id, hash, &receipt);
    if (first_ms < 0) {
        return false;
    }
    // The page reads the library while the undo runs; its snapshot keeps the upkeep's vacuum from
    // taking the emptied pages away, so it records the tables empty on pages that stay.
    auto reader = door::pg::Connection::connect(database.params());
    if (!reader ||
        !reader->exec_script("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM "
                             "art_works; SELECT count(*) FROM art_facts")) {
        return report_failure("the page's reader", common::Failure("cannot read"));
    }
    if (timed_undo("museum: set undo", upkeep, pool, receipt) < 0) {
        return false;
    }
    while (upkeep.vacuuming()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!reader->exec_script("COMMIT")) {
        return report_failure("the page's reader", common::Failure("cannot end"));
    }
    {
        auto lease = pool->get();
        if (!lease) {
            return report_failure("connecting", lease.error());
        }
        auto figures = (*lease)->exec("SELECT string_agg(c.relname || ' ' || c.reltuples::bigint "
                                      "|| ' rows on ' || c.relpages "
                                      "|| ' pages', ', ' ORDER BY c.relname) FROM pg_class c WHERE "
                                      "c.relname IN ('art_works', "
                                      "'art_facts')");
        if (figures) {
            fmt::print(stderr, "  recorded after the undo's upkeep: {}\n", figures->text(0, 0));
        }
    }
    // The same file read and planned again (not timed), while the catch-up the undo started runs.
    const std::string again_id = "5e7a0000-0000-4000-8000-000000000002";
    {
        auto lease = pool->get();
        if (!lease || !Database::stage_museum(**lease, again_id, count)) {
            return false;
        }
    }
    hash = recorded_plan(*pool, again_id);
    again_ms =
        timed_apply("museum: set apply of the same file again", upkeep, pool, again_id, hash);
    if (again_ms < 0) {
        return false;
    }
    // The next night's export: the same file over what it brought in, 50 titles changed (and a
    // column nobody maps, which stages nothing). Only the 50 are written and told in the history.
    const std::string night_id = "5e7a0000-0000-4000-8000-000000000003";
    {
        auto lease = pool->get();
        if (!lease || !Database::stage_museum(**lease, night_id, count) ||
            !(*lease)->exec_script(fmt::format(
                "UPDATE trezzolane_workspace.staged_set_rows SET value = to_jsonb('Retitled ' || "
                "n) "
                "WHERE set_id = '{0}' AND op = 'fact' AND field = 'title' AND n IN (SELECT n FROM "
                "trezzolane_workspace.staged_set_rows WHERE set_id = '{0}' AND op = 'fact' AND "
                "field = 'title' ORDER BY n LIMIT 50)",
                night_id))) {
            return report_failure("staging the next night's file", common::Failure("cannot stage"));
        }
    }
    hash = recorded_plan(*pool, night_id);
    std::string night_receipt;
    on_top_ms =
        timed_apply("museum: set apply of the same file on top of itself, 50 titles changed",
                    upkeep,
                    pool,
                    night_id,
                    hash,
                    &night_receipt);
    if (on_top_ms < 0) {
        return false;
    }
    auto lease = pool->get();
    if (lease) {
        auto events = (*lease)->exec(
            "SELECT facts_written::text || ' facts written, ' || (SELECT count(*) FROM "
            "archive_events e WHERE e.promotion_id = $1) || ' events' FROM "
            "trezzolane_workspace.receipts WHERE receipt = $1",
            {night_receipt});
        if (events && events->row_count() == 1) {
            fmt::print(stderr, "  the next night's apply: {}\n", events->text(0, 0));
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::string size =
        argc > 1 ? std::string(argv[1]) : env("TC_BENCH_SET_WORKS").value_or("100000");
    works = std::atoi(size.c_str());
    if (works <= 0) {
        fmt::print(stderr, "set_apply: the size is a positive number of works, not {}\n", size);
        return 1;
    }
    const auto host = env("TC_TEST_PG_HOST");
    const auto user = env("TC_TEST_PG_USER");
    const auto password = env("TC_TEST_PG_PASSWORD");
    if (!host || !user || !password) {
        fmt::print(stderr,
                   "set_apply: set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and "
                   "TC_TEST_PG_PASSWORD to a server where that role may create databases\n");
        return 1;
    }
    Server server{.admin = {.host = *host,
                            .port = static_cast<std::uint16_t>(
                                std::atoi(env("TC_TEST_PG_PORT").value_or("5432").c_str())),
                            .user = *user,
                            .password = *password,
                            .dbname = "postgres"}};
    const std::string prefix = fmt::format("tc_bench_sets_{}", getpid());
    std::string set_id;

    // Baselines: plain rows in, plain rows out.
    double insert_ms = -1;
    double insert_events_ms = -1;
    double delete_ms = -1;
    {
        Database database(server, prefix + "_plain");
        if (!database.create(set_id)) {
            return 1;
        }
        auto connection = door::pg::Connection::connect(database.params());
        if (!connection) {
            return (void)report_failure("connecting", connection.error()), 1;
        }
        insert_ms = timed("INSERT ... SELECT of works and facts",
                          [&] { return as_writer(*connection, insert_select); });
        delete_ms = timed("DELETE of the facts and works",
                          [&] { return as_writer(*connection, delete_rows); });
        if (auto done = connection->exec_script("VACUUM ANALYZE art_works, art_facts"); !done) {
            return (void)report_failure("vacuum", done.error()), 1;
        }
        insert_events_ms = timed("INSERT ... SELECT of works, facts and events", [&] {
            return as_writer(*connection,
                             std::string(insert_select) + ";" + std::string(events_insert_select));
        });
    }

    double apply_ms = -1;
    double undo_ms = -1;
    double review_ms = -1;
    double again_ms = -1;
    {
        Database database(server, prefix + "_set");
        if (!database.create(set_id)) {
            return 1;
        }
        auto pool = std::make_shared<door::Pool>(database.params(), 4);
        {
            auto lease = pool->get();
            if (!lease) {
                return (void)report_failure("connecting", lease.error()), 1;
            }
        }
        std::string hash = recorded_plan(*pool, set_id);
        if (hash.empty()) {
            return 1;
        }
        // The catch-up and index rebuild tasks the apply starts are stopped and joined before the
        // database is dropped.
        rings::maintenance::Upkeep upkeep;
        std::string receipt;
        apply_ms = timed_apply("set apply", upkeep, pool, set_id, hash, &receipt);
        review_ms = timed("conflict review", [&] {
            auto review = rings::sets::undo_review(*pool, receipt);
            if (!review) {
                fmt::print(stderr, "review: {}\n", review.error().display());
                return false;
            }
            return true;
        });
        undo_ms = timed_undo("set undo", upkeep, pool, receipt);
        // The same rows brought in again as a new set and applied after the undo, on the
        // statistics the undo left. The index rebuild and the vacuum the undo may have started run
        // first: an apply that drops the indexes while the rebuild runs is refused for a deadlock.
        const auto waited_from = std::chrono::steady_clock::now();
        while (upkeep.rebuilding() || upkeep.catching_up() || upkeep.vacuuming()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        fmt::print(
            stderr,
            "  waited for the upkeep the undo started: {:.1f} s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - waited_from).count());
        const std::string again_id = "5e7a0000-0000-4000-8000-000000000002";
        {
            auto lease = pool->get();
            if (!lease || !Database::stage(**lease, again_id)) {
                return 1;
            }
        }
        hash = recorded_plan(*pool, again_id);
        again_ms = timed_apply("set apply of the same rows again", upkeep, pool, again_id, hash);
    }
    if (insert_ms < 0 || delete_ms < 0 || apply_ms < 0 || undo_ms < 0) {
        return 1;
    }
    const std::string line = fmt::format("set apply, {}k new works x 10 facts", works / 1000);
    bench::report(line, apply_ms, "INSERT ... SELECT of works and facts", insert_ms);
    bench::report(line, apply_ms, "INSERT ... SELECT of works, facts and events", insert_events_ms);
    bench::report("set undo of that set", undo_ms, "DELETE of its facts and works", delete_ms);
    bench::report("  its conflict review alone (run once by an undo, under its lock)",
                  review_ms,
                  "DELETE of its facts and works",
                  delete_ms);
    if (again_ms < 0) {
        return 1;
    }
    bench::report(
        "set apply of the same rows again after the undo", again_ms, "the first apply", apply_ms);

    const int museum_works = std::atoi(env("TC_BENCH_SET_MUSEUM_WORKS").value_or("70000").c_str());
    if (museum_works > 0) {
        double first_ms = -1;
        double museum_again_ms = -1;
        double on_top_ms = -1;
        if (!museum_road(
                server, prefix + "_museum", museum_works, first_ms, museum_again_ms, on_top_ms)) {
            return 1;
        }
        bench::report(fmt::format("set apply of a museum's file of {}k works again right after its "
                                  "undo",
                                  museum_works / 1000),
                      museum_again_ms,
                      "its first apply",
                      first_ms);
        bench::report(fmt::format("set apply of a museum's file of {}k works on top of itself, 50 "
                                  "titles changed",
                                  museum_works / 1000),
                      on_top_ms,
                      "its first apply",
                      first_ms);
    }
    return 0;
}
