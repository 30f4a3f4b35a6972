// What bounding an opening's waits costs an opening of an up-to-date library: the opening as the
// program runs it (library::layout::upgrade, each of its four steps under lock_timeout and a watch
// of its waits), against a baseline measured in the same run: the same statements on the same
// kind of fresh pool with no bound (the level check's two reads, the access check, the three
// advisory locks, the scripts, the leftovers' query and the level record).
//
// The library is a fresh database on the beside cluster of the tests (TC_TEST_PG_HOST,
// TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD), laid out once and dropped at the end. The
// number of openings of each kind is the first argument, else 40.

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/layout.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

bool failed(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

// The opening as it ran before its waits were bounded, beyond the three advisory locks.
common::Result<void> unbounded_opening(const door::Pool& pool) {
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_TRY(lease->exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL"));
        TC_TRY(lease->exec("SELECT max(level) FROM collection_library_level"));
    }
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_TRY(library::layout::close_to_others(*lease));
    }
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_ASSIGN_OR_RETURN(std::vector<library::layout::AdvisoryHold> held,
                            library::layout::hold_for_opening(*lease, pool.database(), {}));
        for (const schema::SchemaScript& script : schema::schema_scripts()) {
            TC_TRY(lease->exec_script(script.text));
        }
        held.pop_back();
        TC_TRY(library::layout::drop_works_index_leftovers(*lease));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_TRY(lease->exec(
        R"sql(INSERT INTO collection_library_level AS l (level, written_by) VALUES ($1::int4, $2)
ON CONFLICT (level) DO UPDATE SET written_by = EXCLUDED.written_by, written_at = now()
WHERE l.written_by <> EXCLUDED.written_by)sql",
        {library::layout::library_level, "bench"}));
    return common::ok();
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
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    door::pg::ConnectParams admin{.host = *host,
                                  .port = static_cast<std::uint16_t>(std::atoi(
                                      bench::env("TC_TEST_PG_PORT").value_or("5432").c_str())),
                                  .user = *user,
                                  .password = bench::env("TC_TEST_PG_PASSWORD").value_or(""),
                                  .dbname = "postgres"};
    const std::string database = "tc_bench_opening_bound";
    auto maintenance = door::pg::Connection::connect(admin);
    if (!maintenance) {
        failed("connecting", maintenance.error());
        return 1;
    }
    (void)maintenance->exec_script("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    if (auto made = maintenance->exec_script("CREATE DATABASE " + database); !made) {
        failed("creating the database", made.error());
        return 1;
    }
    door::pg::ConnectParams params = admin;
    params.dbname = database;
    bool ok = true;
    if (auto laid = library::layout::upgrade(door::Pool(params), "bench"); !laid) {
        ok = failed("laying the library out", laid.error());
    }
    // Each opening makes its pool afresh, as the program does.
    ok = ok && bench::compare_in_turns(
                   runs,
                   "opening with its waits bounded",
                   [&] {
                       auto opened = library::layout::upgrade(door::Pool(params), "bench");
                       return opened || failed("opening", opened.error());
                   },
                   "the same opening unbounded",
                   [&] {
                       auto opened = unbounded_opening(door::Pool(params));
                       return opened || failed("opening without the bound", opened.error());
                   });
    (void)maintenance->exec_script("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    return ok ? 0 : 1;
}
