// The search catch-up of a library whose works all wait in the queue while the library is opened
// again and again beside it, as a curator does who chooses the picture folder, makes a second
// library and comes back to the first, each against a baseline measured in the same run:
//
// - an opening's scripts at the current level with the upkeep idle, taking their turn under the
//   writers' lock as every opening now does (library::layout::apply_layout), against the same
//   scripts sent as they are;
// - the catch-up of every work with a library opening every fifth of a second beside it, against
//   the same catch-up alone in a copy of the database. The scripts sent as they are meet the
//   batches in deadlocks now and then; those are counted as the server counts them, and a copy with
//   such openings beside its catch-up is measured too.
//
// The works are the museum-like works of the catch-up's benchmark, on the beside cluster of the
// tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD). Their number is
// the first argument, else TC_BENCH_CATALOG_WORKS, else 40,000.

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/layout.hpp"
#include "library_db.hpp"
#include "rings/maintenance.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using bench::catalog::failed;
using namespace std::chrono_literals;

// How an opening sends its scripts: as every opening now does (library::layout::apply_layout), or
// as an opening did before they took their turn: under the works' upkeep lock, each script sent as
// it is, then the leftovers of an interrupted rebuild dropped.
enum class Scripts {
    in_turn,
    as_they_are
};

common::Result<void> open_library(const door::Pool& pool, Scripts how) {
    if (how == Scripts::in_turn) {
        return library::layout::apply_layout(pool);
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(const auto held,
                        library::layout::AdvisoryHold::take(*lease, [] { return true; }));
    for (const schema::SchemaScript& script : schema::schema_scripts()) {
        TC_TRY(lease->exec_script(script.text));
    }
    TC_TRY(library::layout::drop_works_index_leftovers(*lease));
    return common::ok();
}

double ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

std::string deadlocks(door::pg::Connection& connection) {
    auto rows = connection.exec(
        "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()");
    return rows && rows->row_count() == 1 ? std::string(rows->text(0, 0)) : "?";
}

struct Beside {
    double catch_up_ms = -1;
    int openings = 0;
    int failed = 0;
    double median_open_ms = 0;
    double longest_open_ms = 0;
};

// The catch-up of the whole queue as the program runs it, with an opening every fifth of a second
// beside it when `openings` is given; the counts of the openings and their failures (each printed).
Beside catch_up(const door::pg::ConnectParams& params, std::optional<Scripts> openings) {
    Beside seen;
    auto pool = std::make_shared<door::Pool>(params, 4);
    rings::maintenance::Upkeep upkeep;
    std::vector<double> times;
    const auto started = std::chrono::steady_clock::now();
    (void)upkeep.start_catch_up(pool);
    while (upkeep.catching_up()) {
        std::this_thread::sleep_for(200ms);
        if (!openings || !upkeep.catching_up()) {
            continue;
        }
        const auto opening = std::chrono::steady_clock::now();
        auto sent = open_library(*pool, *openings);
        times.push_back(ms_since(opening));
        ++seen.openings;
        if (!sent) {
            ++seen.failed;
            fmt::print(stderr, "  an opening failed: {}\n", sent.failure_text());
        }
    }
    seen.catch_up_ms = ms_since(started);
    upkeep.stop();
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        seen.median_open_ms = times[times.size() / 2];
        seen.longest_open_ms = times.back();
    }
    return seen;
}

bool run_size(const door::pg::ConnectParams& admin, int works) {
    const std::string name = fmt::format("tc_bench_catch_up_openings_{}", works);
    const std::vector<std::string> copies = {name + "_alone", name + "_in_turn", name + "_as_is"};
    auto server = door::pg::Connection::connect(admin);
    if (!server) {
        return failed("connecting", server.error());
    }
    const auto drop_all = [&] {
        for (const std::string& database : {name, copies[0], copies[1], copies[2]}) {
            (void)server->exec_script(
                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database));
        }
    };
    drop_all();
    if (auto made = server->exec_script(fmt::format("CREATE DATABASE {}", name)); !made) {
        return failed("creating the database", made.error());
    }
    const auto database = [&](const std::string& which) {
        door::pg::ConnectParams params = admin;
        params.dbname = which;
        return params;
    };

    const bool ok = [&] {
        {
            auto connection = door::pg::Connection::connect(database(name));
            if (!connection) {
                return failed("connecting", connection.error());
            }
            for (const schema::SchemaScript& script : schema::schema_scripts()) {
                if (auto done = connection->exec_script(script.text); !done) {
                    return failed(script.name, done.error());
                }
            }
            const auto started = std::chrono::steady_clock::now();
            for (const std::string& step :
                 {bench::catalog::queued_museum_works(works), std::string("VACUUM ANALYZE")}) {
                if (auto done = connection->exec_script(step); !done) {
                    return failed("generating the works", done.error());
                }
            }
            fmt::print(stderr, "{} works generated in {:.0f} s\n", works, ms_since(started) / 1000);

            // The openings at the current level, the queue still waiting but no batch running.
            const door::Pool pool(database(name), 2);
            const auto opening = [&](Scripts how) {
                return bench::median_ms(7, [&] {
                    auto opened = open_library(pool, how);
                    return opened ? true : failed("an opening", opened.error());
                });
            };
            const double as_is_ms = opening(Scripts::as_they_are);
            const double in_turn_ms = opening(Scripts::in_turn);
            if (as_is_ms < 0 || in_turn_ms < 0) {
                return false;
            }
            bench::report(fmt::format("{} works, the schema scripts of an opening taking their "
                                      "turn under the writers' lock (median of 7)",
                                      works),
                          in_turn_ms,
                          "the same scripts sent as they are",
                          as_is_ms);
        }
        for (const std::string& copy : copies) {
            if (auto made =
                    server->exec_script(fmt::format("CREATE DATABASE {} TEMPLATE {}", copy, name));
                !made) {
                return failed("copying the database", made.error());
            }
        }
        const Beside alone = catch_up(database(copies[0]), std::nullopt);
        const Beside in_turn = catch_up(database(copies[1]), Scripts::in_turn);
        const Beside as_is = catch_up(database(copies[2]), Scripts::as_they_are);
        if (alone.catch_up_ms < 0 || in_turn.catch_up_ms < 0 || as_is.catch_up_ms < 0) {
            return false;
        }
        // Idle sessions hand their counts to the server's statistics within ten seconds.
        std::this_thread::sleep_for(12s);
        std::vector<std::string> counted;
        for (const std::string& copy : {copies[1], copies[2]}) {
            auto connection = door::pg::Connection::connect(database(copy));
            counted.push_back(connection ? deadlocks(*connection) : "?");
        }
        for (const auto& [what, seen, deadlocked] :
             {std::tuple("in turn", in_turn, counted[0]), std::tuple("as is", as_is, counted[1])}) {
            fmt::print(stderr,
                       "  openings {}: {} during the catch-up, {} failed, median {:.1f} ms, "
                       "longest {:.1f} ms; deadlocks counted by the server: {}\n",
                       what,
                       seen.openings,
                       seen.failed,
                       seen.median_open_ms,
                       seen.longest_open_ms,
                       deadlocked);
        }
        bench::report(fmt::format("{} works queued, the catch-up with an opening every 200 ms "
                                  "beside it, scripts in turn",
                                  works),
                      in_turn.catch_up_ms,
                      "the same catch-up alone",
                      alone.catch_up_ms);
        bench::report(fmt::format("{} works queued, the catch-up with an opening every 200 ms "
                                  "beside it, scripts as they are",
                                  works),
                      as_is.catch_up_ms,
                      "the same catch-up alone",
                      alone.catch_up_ms);
        return in_turn.failed == 0 && counted[0] == "0";
    }();
    drop_all();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const auto admin = bench::catalog::admin_from_env();
    const auto works = bench::catalog::works_wanted(argc, argv, "40000", 1000);
    if (!admin || !works) {
        return 1;
    }
    return run_size(*admin, *works) ? 0 : 1;
}
