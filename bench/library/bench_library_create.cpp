// A library's creation as library_create runs it (LibraryEngine::create_filled in the "beside"
// mode: the folder, the database made from template0, the schema scripts at the opening, the
// registry), against a baseline measured in the same run: the statements it wraps on their own,
// a database made the way earlier versions made it (copied from template1) and the schema scripts
// run on it. A third line gives the same statements with the database made from template0, so the
// cost of the template alone shows.
//
// The server is the beside cluster of the tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT,
// TC_TEST_PG_USER, TC_TEST_PG_PASSWORD); every database made here is dropped again. The number
// of creations of each kind is the first argument, else 7.

#include "bench.hpp"
#include "common/temp_dir.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool failed(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

// The database made with `statement` and laid out with the schema scripts.
bool statements_alone(const door::pg::ConnectParams& admin,
                      const std::string& name,
                      const std::string& statement) {
    auto server = door::pg::Connection::connect(admin);
    if (!server) {
        return failed("connecting", server.error());
    }
    if (auto made = server->exec_script(statement); !made) {
        return failed("creating the database", made.error());
    }
    door::pg::ConnectParams params = admin;
    params.dbname = name;
    {
        auto library = door::pg::Connection::connect(params);
        if (!library) {
            return failed("connecting to the new database", library.error());
        }
        for (const schema::SchemaScript& script : schema::schema_scripts()) {
            if (auto ran = library->exec_script(script.text); !ran) {
                return failed("running the schema scripts", ran.error());
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const auto host = bench::env("TC_TEST_PG_HOST");
    const auto user = bench::env("TC_TEST_PG_USER");
    if (!host || !user) {
        fmt::print(
            stderr,
            "set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and TC_TEST_PG_PASSWORD\n");
        return 1;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string password = bench::env("TC_TEST_PG_PASSWORD").value_or("");
    const door::pg::ConnectParams admin{
        .host = *host,
        .port = static_cast<std::uint16_t>(
            std::atoi(bench::env("TC_TEST_PG_PORT").value_or("5432").c_str())),
        .user = *user,
        .password = password,
        .dbname = "postgres"};
    // The program's own connections to the beside server sign in as libpq's defaults.
    ::setenv("PGUSER", user->c_str(), 1);
    ::setenv("PGPASSWORD", password.c_str(), 1);

    auto scratch = common::TempDir::create("tc-bench-create");
    if (!scratch) {
        return (void)failed("making a scratch folder", scratch.error()), 1;
    }
    const std::string prefix = fmt::format("tc_bench_create_{}_", getpid());
    library::registry::Settings settings;
    settings.database.mode = "beside";
    if (auto saved = library::registry::save_settings(scratch->path() / "support", settings);
        !saved) {
        return (void)failed("saving the settings", saved.error()), 1;
    }
    auto engine = library::engine::LibraryEngine::with_prefix(
        scratch->path() / "support",
        prefix,
        library::engine::Surroundings{
            .door = door::Setup{.real_app_support_dir = scratch->path() / "support",
                                .environment = {{"PATH", "/usr/bin:/bin"}},
                                .app_password = {}},
            .share_folder = scratch->path() / "share",
            .probe_port = 0,
            .error_log_dir = scratch->path() / "logs",
            .build_stamp = std::nullopt});

    // The three kinds take turns, so a machine that grows busier slows each alike.
    std::vector<double> created;
    std::vector<double> from_template1;
    std::vector<double> from_template0;
    std::vector<std::string> databases;
    const auto timed = [](std::vector<double>& times, auto&& work) {
        const auto started = std::chrono::steady_clock::now();
        const bool done = work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        return done;
    };
    bool going = true;
    for (int run = 0; going && run < runs; ++run) {
        going = timed(from_template1,
                      [&] {
                          const std::string name = fmt::format("{}t1_{}", prefix, run);
                          databases.push_back(name);
                          return statements_alone(admin, name, "CREATE DATABASE " + name);
                      }) &&
                timed(created,
                      [&] {
                          const auto opened =
                              engine->create_filled(fmt::format("Bench {}", run),
                                                    scratch->path() / fmt::format("lib{}", run),
                                                    std::nullopt,
                                                    std::nullopt);
                          if (!opened) {
                              return failed("library_create", opened.error());
                          }
                          databases.push_back(opened->info.database);
                          return true;
                      }) &&
                timed(from_template0, [&] {
                    const std::string name = fmt::format("{}t0_{}", prefix, run);
                    databases.push_back(name);
                    return statements_alone(
                        admin, name, "CREATE DATABASE " + name + " TEMPLATE template0");
                });
    }
    engine->close();
    const auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    if (auto server = door::pg::Connection::connect(admin)) {
        for (const std::string& database : databases) {
            static_cast<void>(server->exec_script(
                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database)));
        }
    }
    if (!going) {
        return 1;
    }
    const double created_ms = median(created);
    const double template1_ms = median(from_template1);
    const double template0_ms = median(from_template0);
    bench::report("library_create (from template0)",
                  created_ms,
                  "CREATE DATABASE from template1 and the schema scripts",
                  template1_ms);
    bench::report("CREATE DATABASE from template0 and the schema scripts",
                  template0_ms,
                  "CREATE DATABASE from template1 and the schema scripts",
                  template1_ms);
    return 0;
}
