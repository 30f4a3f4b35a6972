// An apply of a museum's export (works with real-length texts, ten facts each) on the program's own
// sessions, which the server asks every second, while a statement runs, whether the program is
// still there (client_connection_check_interval, set when the door connects), against the same
// apply on sessions without that check. Each apply runs in a fresh database of its own, the two
// alternately, twice, in the same run, while another session of the server keeps writing to a
// database of its own.
//
// The size is the first argument or TC_BENCH_CHECK_WORKS (default 100000).
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "museum_rows.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view set_id = "5e7a0000-0000-4000-8000-0000000000c1";

bool failed(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

door::pg::ConnectParams with_database(door::pg::ConnectParams params, const std::string& name) {
    params.dbname = name;
    return params;
}

// A fresh database holding the schema and the museum's set; dropped when it goes.
class Database {
public:
    Database(door::pg::ConnectParams admin, std::string name)
        : admin_(std::move(admin))
        , name_(std::move(name)) {}

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    ~Database() {
        if (auto admin = door::pg::Connection::connect(admin_)) {
            (void)admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
        }
    }

    bool create(int works) {
        auto admin = door::pg::Connection::connect(admin_);
        if (!admin) {
            return failed("connecting", admin.error());
        }
        for (const std::string& statement :
             {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_),
              fmt::format("CREATE DATABASE {} TEMPLATE template0", name_)}) {
            if (auto made = admin->exec_script(statement); !made) {
                return failed("creating the database", made.error());
            }
        }
        auto connection = door::pg::Connection::connect(params());
        if (!connection) {
            return failed("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return failed(script.name, done.error());
            }
        }
        if (works == 0) {
            return true;
        }
        if (auto done = connection->exec_script(fmt::format(bench::museum_rows, set_id, works));
            !done) {
            return failed("staging the museum's set", done.error());
        }
        return true;
    }

    [[nodiscard]] door::pg::ConnectParams params() const { return with_database(admin_, name_); }

private:
    door::pg::ConnectParams admin_;
    std::string name_;
};

// Every connection of the pool made now, with the server's check of the client at `interval`
// milliseconds (0: none).
bool sessions_with_check(door::Pool& pool, int connections, int interval) {
    std::vector<door::Lease> leases;
    for (int made = 0; made < connections; ++made) {
        auto lease = pool.get();
        if (!lease) {
            return failed("connecting", lease.error());
        }
        if (auto set = (*lease)->exec_script(
                fmt::format("SET client_connection_check_interval = {}", interval));
            !set) {
            return failed("setting the check", set.error());
        }
        leases.push_back(std::move(*lease));
    }
    return true;
}

// One apply of the set in a fresh database, on sessions whose check runs every `interval` ms; its
// milliseconds, or negative.
double
apply_once(const door::pg::ConnectParams& admin, const std::string& name, int works, int interval) {
    Database database(admin, name);
    if (!database.create(works)) {
        return -1;
    }
    constexpr int connections = 4;
    auto pool = std::make_shared<door::Pool>(database.params(), connections);
    if (!sessions_with_check(*pool, connections, interval)) {
        return -1;
    }
    std::string hash;
    {
        auto lease = pool->get();
        if (!lease) {
            return (void)failed("connecting", lease.error()), -1;
        }
        auto rows = (*lease)->exec("SELECT trezzolane_workspace.set_plan_record($1)",
                                   {std::string(set_id)});
        if (!rows) {
            return (void)failed("plan", rows.error()), -1;
        }
        hash = std::string(rows->text(0, 0));
    }
    // The catch-up and the index rebuild the apply starts are joined before the database goes.
    rings::maintenance::Upkeep upkeep;
    const double ms = bench::median_ms(1, [&] {
        auto applied =
            rings::sets::set_apply(upkeep, pool, std::string(set_id), hash, "curator:curator");
        if (!applied) {
            fmt::print(stderr, "set apply: {}\n", applied.error().display());
            return false;
        }
        return true;
    });
    fmt::print(stderr,
               "  set apply, check {}: {:.1f} ms\n",
               interval == 0 ? std::string("off") : fmt::format("every {} ms", interval),
               ms);
    std::fflush(stderr);
    upkeep.stop();
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    const std::string size =
        argc > 1 ? std::string(argv[1]) : bench::env("TC_BENCH_CHECK_WORKS").value_or("100000");
    const int works = std::atoi(size.c_str());
    if (works <= 0) {
        fmt::print(stderr, "session_check: the size is a positive number of works, not {}\n", size);
        return 1;
    }
    const auto host = bench::env("TC_TEST_PG_HOST");
    const auto user = bench::env("TC_TEST_PG_USER");
    const auto password = bench::env("TC_TEST_PG_PASSWORD");
    if (!host || !user || !password) {
        fmt::print(stderr,
                   "session_check: set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and "
                   "TC_TEST_PG_PASSWORD to a server where that role may create databases\n");
        return 1;
    }
    const door::pg::ConnectParams admin{
        .host = *host,
        .port = static_cast<std::uint16_t>(
            std::atoi(bench::env("TC_TEST_PG_PORT").value_or("5432").c_str())),
        .user = *user,
        .password = *password,
        .dbname = "postgres"};
    const std::string prefix = fmt::format("tc_bench_check_{}", ::getpid());

    // The other writes of the server: rows committed one small transaction after another.
    Database elsewhere(admin, prefix + "_other");
    if (!elsewhere.create(0)) {
        return 1;
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto connection = door::pg::Connection::connect(elsewhere.params());
        if (!connection ||
            !connection->exec_script("CREATE TABLE other_writes (n bigint, note text)")) {
            return;
        }
        for (std::int64_t n = 0; !done.load(); ++n) {
            (void)connection->exec("INSERT INTO other_writes SELECT g, repeat('x', 200) FROM "
                                   "generate_series($1::int8, "
                                   "$1::int8 + 499) g",
                                   {n * 500});
        }
    });

    double checked_ms = 0;
    double unchecked_ms = 0;
    bool ok = true;
    for (int round = 0; round < 2 && ok; ++round) {
        // The order changes each round, so neither side always meets the warmer server.
        for (const bool checked : {round == 0, round != 0}) {
            const double ms =
                apply_once(admin,
                           fmt::format("{}_{}_{}", prefix, round, checked),
                           works,
                           checked ? static_cast<int>(door::pg::client_check_interval.count()) : 0);
            if (ms < 0) {
                ok = false;
                break;
            }
            (checked ? checked_ms : unchecked_ms) += ms;
        }
    }
    done.store(true);
    writer.join();
    if (!ok) {
        return 1;
    }
    bench::report(fmt::format("set apply of {}k museum works on the program's sessions (the "
                              "server checks the client every second), two rounds",
                              works / 1000),
                  checked_ms,
                  "the same apply on sessions without the check",
                  unchecked_ms);
    return 0;
}
