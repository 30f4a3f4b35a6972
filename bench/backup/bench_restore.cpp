// The restore of a plain custom-format dump of a library of 20,000 works with text of real length
// (a title, an artist, and a description of about 800 characters as a fact of each work), while
// another library on the same server takes writes all the while, against pg_restore of the same
// dump into an empty database in one transaction, under the same writes, in the same run. The
// restore also makes and ends its own role and scratch database, lays out the program's schema,
// reads the dump in a read-only transaction and copies the rows across.
//
//   bench_restore [works]     a smaller library for a quick run
//
// The server is the beside cluster of the tests (bench_server.hpp).

#include "backup/restore.hpp"
#include "backup/tool_runs.hpp"
#include "bench.hpp"
#include "bench_server.hpp"
#include "common/temp_dir.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/packed.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int default_works = 20'000;
constexpr int runs = 3;

bool report_failure(std::string_view step, const common::Failure& failure) {
    return bench_server::report_failure("restore", step, failure);
}

// Runs the statements as the admin in the database.
bool run_in(door::pg::ConnectParams params, const std::string& database, const std::string& sql) {
    params.dbname = database;
    auto connection = door::pg::Connection::connect(params);
    if (!connection) {
        return report_failure(database, connection.error());
    }
    if (auto done = connection->exec_script(sql); !done) {
        return report_failure(database, done.error());
    }
    return true;
}

// The database dropped if it is there and made anew, empty.
bool remade(const door::pg::ConnectParams& admin, const std::string& name) {
    return run_in(
               admin, "postgres", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name)) &&
           run_in(admin, "postgres", fmt::format("CREATE DATABASE {}", name));
}

// A new library database with the schema scripts and `works` works with long text.
bool make_library(const door::pg::ConnectParams& admin, const std::string& name, int works) {
    if (!remade(admin, name)) {
        return false;
    }
    for (const auto& script : schema::schema_scripts()) {
        if (!run_in(admin, name, std::string(script.text))) {
            return false;
        }
    }
    return run_in(admin,
                  name,
                  fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title, artist_display, source, source_id)
            SELECT md5('w' || g)::uuid,
                   'Study of a harbour at dusk with fishing boats, number ' || g,
                   'Workshop of a painter of the northern school ' || (g % 700), 'museum', g::text
            FROM generate_series(1, {0}) g;
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
            SELECT md5('w' || g)::uuid, f.field,
                   to_jsonb(CASE f.field WHEN 'title'
                            THEN 'Study of a harbour at dusk with fishing boats, number ' || g
                            ELSE repeat('Oil on canvas, laid down on panel; the harbour seen from '
                                        || 'the east pier at low tide, ' || md5(g::text) || '. ', 8)
                            END), 'museum', 'museum'
            FROM generate_series(1, {0}) g, (VALUES ('title'), ('description')) f(field);
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer,
                                    value, action, actor)
            SELECT 'work', md5('w' || g)::uuid, 'title', 'museum', 'museum',
                   to_jsonb('Work ' || g), 'assert', 'bench'
            FROM generate_series(1, {0}, 10) g;
        COMMIT;)sql",
                              works)) &&
           run_in(admin, name, "VACUUM ANALYZE");
}

} // namespace

int main(int argc, char** argv) {
    const int works = argc > 1 ? std::atoi(argv[1]) : default_works;
    auto prepared = bench_server::server("restore", works > 0);
    if (!prepared) {
        return 1;
    }
    const door::pg::ConnectParams& admin = prepared->admin;
    const fs::path& bin = prepared->bin;
    const backup::restore::Place place{
        .door = door::Setup{.real_app_support_dir = prepared->scratch.path() / "support",
                            .environment = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", prepared->home.string()}},
                            .app_password = {}},
        .programs_folder = bin,
        .error_log_dir = prepared->scratch.path() / "logs"};

    const std::string source = fmt::format("tc_bench_restore_source_{}", getpid());
    const std::string busy = fmt::format("tc_bench_restore_busy_{}", getpid());
    const std::string into = fmt::format("tc_bench_restore_into_{}", getpid());
    const auto drop_all = [&] {
        for (const std::string& name : {source, busy, into}) {
            static_cast<void>(run_in(
                admin, "postgres", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name)));
        }
    };
    if (!make_library(admin, source, works) || !make_library(admin, busy, 1000)) {
        drop_all();
        return 1;
    }
    const fs::path dump_file = prepared->scratch.path() / "library.dump";
    {
        auto dump = door::pg_tool(place.door, bin, "pg_dump", "local", source);
        if (!dump) {
            drop_all();
            return (void)report_failure("pg_dump", dump.error()), 1;
        }
        dump->command.args.insert(dump->command.args.end(),
                                  {"-Fc", "-f", dump_file.string(), source});
        if (auto dumped = backup::run(dump->command, "pg_dump"); !dumped) {
            drop_all();
            return (void)report_failure("pg_dump", dumped.error()), 1;
        }
    }

    std::optional<bench_server::OtherWrites> writes;
    writes.emplace("restore", admin, busy);
    const auto fresh = [&] {
        return remade(admin, into);
    };
    const double baseline_ms = bench::median_ms(runs, [&] {
        if (!fresh()) {
            return false;
        }
        auto restore = door::pg_tool(place.door, bin, "pg_restore", "local", into);
        if (!restore) {
            return report_failure("pg_restore", restore.error());
        }
        restore->command.args.insert(restore->command.args.end(),
                                     {"--no-owner",
                                      "--no-acl",
                                      "--exit-on-error",
                                      "--single-transaction",
                                      "-d",
                                      into,
                                      dump_file.string()});
        if (auto done = backup::run(restore->command, "pg_restore"); !done) {
            return report_failure("pg_restore", done.error());
        }
        return true;
    });
    const long written_before = writes->count();
    const double restore_ms = bench::median_ms(runs, [&] {
        if (!fresh()) {
            return false;
        }
        if (auto done =
                backup::restore::restore_into(place, "local", into, dump_file, std::nullopt);
            !done) {
            return report_failure("restore_into", done.error());
        }
        if (auto dropped = backup::restore::drop_unfinished(place, "local", into); !dropped) {
            return report_failure("dropping the restored database", dropped.error());
        }
        return true;
    });
    const long written = writes->count();
    writes.reset();
    drop_all();
    if (baseline_ms < 0 || restore_ms < 0) {
        return 1;
    }
    bench::report(fmt::format("plain dump restore of {} works, another library writing", works),
                  restore_ms,
                  "pg_restore --single-transaction",
                  baseline_ms);
    fmt::print("the other library's writes: {} during the baseline, {} during the restores\n",
               written_before,
               written - written_before);
    return 0;
}
