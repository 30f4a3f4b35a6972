// The road a curator takes with a museum's export, at the size of a real one (69,202 works with ten
// facts each; the first argument or TC_BENCH_ROAD_WORKS sets it): the file applied, undone and
// applied again, then another library made and opened and this one opened again while the upkeep
// those changes started (search catch-up, index rebuild, vacuum) still runs. An opening that meets
// a running rebuild of the works' indexes does not wait for it (the rebuild gives way, and goes
// again once the library is open): its time is reported against an opening of the same library
// with the upkeep idle. The road must end with no failure of the upkeep in the
// error log, no deadlock counted by the server in either database and no invalid index. A backup
// (pg_dump, TC_BENCH_PG_DUMP names another) is made right after the opening, as the curator did.
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "errlog/errlog.hpp"
#include "library/layout.hpp"
#include "museum_rows.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "rings/sets/undo.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool failed(std::string_view step, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", step, text);
    return false;
}

// One step, its time printed at once; negative when it fails.
double timed(std::string_view what, const std::function<bool()>& work) {
    const double ms = bench::median_ms(1, work);
    fmt::print(stderr, "  {}: {:.1f} ms\n", what, ms);
    std::fflush(stderr);
    return ms;
}

// Waits, up to the bound, until `done` holds; gives whether it did.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class Road {
public:
    Road(door::pg::ConnectParams admin, std::string prefix)
        : admin_(std::move(admin))
        , prefix_(std::move(prefix)) {}

    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    ~Road() {
        upkeep_.stop();
        if (auto admin = door::pg::Connection::connect(admin_)) {
            for (const char* side : {"_a", "_b"}) {
                (void)admin->exec_script(
                    fmt::format("DROP DATABASE IF EXISTS {}{} WITH (FORCE)", prefix_, side));
            }
        }
    }

    // A fresh database made and opened as a library, and the catch-up pointed at it as the shell
    // does when it takes a library into use.
    std::shared_ptr<door::Pool> make(std::string_view side) {
        auto admin = door::pg::Connection::connect(admin_);
        if (!admin) {
            return (void)failed("connecting", admin.error().text()), nullptr;
        }
        const std::string name = prefix_ + std::string(side);
        if (auto made = admin->exec_script(fmt::format("CREATE DATABASE {}", name)); !made) {
            return (void)failed("creating a library", made.error().text()), nullptr;
        }
        door::pg::ConnectParams params = admin_;
        params.dbname = name;
        auto pool = std::make_shared<door::Pool>(params, 4);
        return open(pool) ? pool : nullptr;
    }

    bool open(const std::shared_ptr<door::Pool>& pool) {
        if (auto opened = library::layout::upgrade(*pool, "bench"); !opened) {
            return failed("opening a library", opened.failure_text());
        }
        (void)upkeep_.start_catch_up(pool);
        return true;
    }

    // The museum's file staged as a new set and applied with the plan the page showed; the
    // receipt.
    std::string bring_in(const std::shared_ptr<door::Pool>& pool, int works, int round) {
        const std::string set_id = fmt::format("5e7a0000-0000-4000-8000-00000000000{}", round);
        {
            auto lease = pool->get();
            if (!lease) {
                return (void)failed("connecting", lease.failure_text()), std::string();
            }
            if (auto staged = (*lease)->exec_script(fmt::format(bench::museum_rows, set_id, works));
                !staged) {
                return (void)failed("staging the file", staged.error().text()), std::string();
            }
        }
        std::string receipt;
        (void)timed(fmt::format("bring-in {}", round), [&] {
            auto plan = rings::sets::set_plan(*pool, set_id);
            if (!plan) {
                return failed("planning", plan.error().display());
            }
            auto applied = rings::sets::set_apply(upkeep_, pool, set_id, plan->hash, "curator");
            if (!applied) {
                return failed("applying", applied.error().display());
            }
            receipt = applied->id;
            return true;
        });
        return receipt;
    }

    bool undo(const std::shared_ptr<door::Pool>& pool, const std::string& receipt) {
        return timed("undo", [&] {
                   auto undone = rings::sets::undo(upkeep_, pool, receipt, "curator");
                   return undone ? true : failed("undoing", undone.error().display());
               }) >= 0;
    }

    rings::maintenance::Upkeep& upkeep() { return upkeep_; }

private:
    door::pg::ConnectParams admin_;
    std::string prefix_;
    rings::maintenance::Upkeep upkeep_;
};

std::string scalar(const door::Pool& pool, std::string_view sql) {
    auto lease = pool.get();
    if (!lease) {
        return "?";
    }
    auto rows = (*lease)->exec(sql);
    return rows && rows->row_count() == 1 ? std::string(rows->text(0, 0)) : "?";
}

constexpr std::string_view rebuild_running_sql =
    "SELECT count(*) FROM pg_stat_progress_create_index WHERE datid = (SELECT oid FROM pg_database "
    "WHERE datname = current_database())";
constexpr std::string_view invalid_sql =
    "SELECT count(*) || ' ' || coalesce(string_agg(indexrelid::regclass::text, ', '), '') FROM "
    "pg_index WHERE NOT indisvalid";
constexpr std::string_view deadlocks_sql =
    "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()";

} // namespace

int main(int argc, char** argv) {
    const int works = std::atoi(
        (argc > 1 ? std::string(argv[1]) : bench::env("TC_BENCH_ROAD_WORKS").value_or("69202"))
            .c_str());
    const auto host = bench::env("TC_TEST_PG_HOST");
    const auto user = bench::env("TC_TEST_PG_USER");
    const auto password = bench::env("TC_TEST_PG_PASSWORD");
    if (works <= 0 || !host || !user || !password) {
        fmt::print(stderr,
                   "upkeep_road: give a positive size and set TC_TEST_PG_HOST, TC_TEST_PG_PORT, "
                   "TC_TEST_PG_USER and TC_TEST_PG_PASSWORD\n");
        return 1;
    }
    const door::pg::ConnectParams admin{
        .host = *host,
        .port = static_cast<std::uint16_t>(
            std::atoi(bench::env("TC_TEST_PG_PORT").value_or("5432").c_str())),
        .user = *user,
        .password = *password,
        .dbname = "postgres"};
    // The newest entry of the error log before the road, so the road's own are told apart.
    const auto newest_before = errlog::recent_in(errlog::default_dir(), 1);
    // For the backup's dump, which reads the password from its environment.
    setenv("PGPASSWORD", password->c_str(), 1);

    Road road(admin, fmt::format("tc_bench_road_{}", getpid()));
    auto library = road.make("_a");
    if (!library) {
        return 1;
    }
    const std::string first = road.bring_in(library, works, 1);
    if (first.empty() || !road.undo(library, first) || road.bring_in(library, works, 2).empty()) {
        return 1;
    }
    // The curator goes on while the upkeep works: once the rebuild the changes asked for runs, a
    // second library is made and opened, and this one opened again.
    const bool met = wait_until([&] { return scalar(*library, rebuild_running_sql) != "0"; },
                                std::chrono::seconds(900));
    fmt::print(
        stderr, "  the rebuild {} when the other library was made\n", met ? "ran" : "had ended");
    std::shared_ptr<door::Pool> other;
    (void)timed("making and opening a second library",
                [&] { return (other = road.make("_b")) != nullptr; });
    if (!other) {
        return 1;
    }
    const bool still = scalar(*library, rebuild_running_sql) != "0";
    const double busy_ms = timed("opening the library again", [&] { return road.open(library); });
    fmt::print(stderr,
               "  the rebuild {} when the library was opened again\n",
               still ? "ran" : "had ended");
    const bool idle = wait_until(
        [&] {
            return !road.upkeep().rebuilding() && !road.upkeep().vacuuming() &&
                   !road.upkeep().catching_up();
        },
        std::chrono::seconds(1800));
    // The backup the curator makes next: a dump of the whole library, which holds one snapshot
    // and the tables for as long as it reads.
    const std::string dump =
        fmt::format("{} -Fc --no-sync -f /dev/null -h {} -p {} -U {} {}",
                    bench::env("TC_BENCH_PG_DUMP").value_or("/usr/lib/postgresql/15/bin/pg_dump"),
                    *host,
                    admin.port,
                    *user,
                    library->database());
    const bool still_busy = road.upkeep().rebuilding() || road.upkeep().vacuuming();
    if (timed("a backup of the library (pg_dump)", [&] { return std::system(dump.c_str()) == 0; }) <
        0) {
        return (void)failed("backing up", "pg_dump failed"), 1;
    }
    fmt::print(stderr,
               "  the upkeep {} when the backup started\n",
               still_busy ? "still ran" : "had ended");
    const double idle_ms =
        timed("opening it again with the upkeep idle", [&] { return road.open(library); });
    if (busy_ms < 0 || idle_ms < 0 || !idle) {
        return 1;
    }
    // Idle sessions hand their counts to the server's statistics within ten seconds.
    std::this_thread::sleep_for(12s);
    const std::string invalid = scalar(*library, invalid_sql);
    const std::string deadlocks =
        scalar(*library, deadlocks_sql) + " and " + scalar(*other, deadlocks_sql);
    const auto logged = errlog::recent_in(errlog::default_dir(), 200);
    std::size_t new_entries = 0;
    while (new_entries < logged.size() &&
           (newest_before.empty() || logged[new_entries] != newest_before.front())) {
        ++new_entries;
    }
    fmt::print(stderr, "  works: {}\n", scalar(*library, "SELECT count(*) FROM art_works"));
    fmt::print(stderr, "  invalid indexes: {}\n", invalid);
    fmt::print(stderr, "  deadlocks counted in the two databases: {}\n", deadlocks);
    fmt::print(stderr, "  new error log entries: {}\n", new_entries);
    for (std::size_t i = 0; i < new_entries; ++i) {
        fmt::print(stderr, "    {} {}: {}\n", logged[i].at, logged[i].place, logged[i].message);
    }
    bench::report(
        fmt::format("opening a library of {}k works while its index rebuild runs", works / 1000),
        busy_ms,
        "opening it with the upkeep idle",
        idle_ms);
    return invalid.starts_with("0 ") && deadlocks == "0 and 0" && new_entries == 0 ? 0 : 1;
}
