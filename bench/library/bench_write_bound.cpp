// What holding a write to its bound costs the smallest write there is, a curator's correction
// staged into the workspace: the staging as a command that writes runs it (under
// library::layout::WritesWithin: the question whether a table of the library is held in a way that
// keeps writes waiting, lock_timeout set on the connection and reset when it goes back, and the
// watch of its waits), against a baseline measured in the same run: the same staging on the same
// pool with no bound.
//
// The library is a fresh database on the beside cluster of the tests (TC_TEST_PG_HOST,
// TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD), laid out once and dropped at the end
// (bench::catalog::with_library). The number of stagings of each kind is the first argument, else
// 400.

#include "bench.hpp"
#include "catalog/library_db.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/layout.hpp"
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using bench::catalog::failed;

// The work ids differ by their last digits; the correction of one work replaces its last one.
std::string work_of(int n) {
    return fmt::format("0b0e2a44-5d1c-4c8e-9a57-{:012d}", n % 1000);
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<door::pg::ConnectParams> admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const bool ok = bench::catalog::with_library(
        *admin,
        "tc_bench_write_bound",
        "SELECT 1",
        [&](door::pg::Connection&, const door::pg::ConnectParams& params) {
            const auto pool = std::make_shared<door::Pool>(params);
            const rings::workspace::LocalSchemaWorkspace workspace(pool, "default");
            int staged = 0;
            const auto stage = [&] {
                const int n = staged++;
                auto done = workspace.stage(rings::workspace::UpsertFact{
                    .work_id = work_of(n), .field = "title", .value = fmt::format("Title {}", n)});
                return done || failed("staging", done.error().to_failure());
            };
            return bench::compare_in_turns(
                runs,
                "a correction staged within the bound of a write",
                [&] {
                    const auto within = library::layout::WritesWithin::start(
                        *pool, library::layout::opening_wait_limit);
                    const bool done = stage();
                    return within->finish()
                               ? failed("staging", common::Failure("ended at the bound"))
                               : done;
                },
                "the same staging unbounded",
                stage);
        });
    return ok ? 0 : 1;
}
