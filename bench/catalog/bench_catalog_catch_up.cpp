// The search catch-up after a large change, each against a baseline measured in the same run:
//
// - the catch-up of every work of a library whose works all wait in the queue (the program's own
//   background task, batch after batch), against catalog_rebuild_search() over the same works in a
//   copy of the same database;
// - a title correction promoted through the single writer while the catch-up runs (the median and
//   the longest of those promoted, one after another with a pause between), against the same
//   promote in the rebuilt copy, where nothing is queued.
//
// The works carry museum-like text: long titles, makers with accents, dates, media, dimensions and
// credit lines of 20 to 40 words, from a vocabulary of 6,000 words and 40 common ones, so words
// repeat within and across works. The works and their facts are written in the order of their ids,
// as a set apply writes them (their arrival numbers follow the ids, and so does the queue). The
// library is generated in a fresh database of its own on the
// beside cluster of the tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER,
// TC_TEST_PG_PASSWORD). Its size is the first argument, else TC_BENCH_CATALOG_WORKS, else 100,000
// works.

#include "bench.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library_db.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/apply_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::catalog::failed;
using bench::catalog::queued_museum_works;
using namespace std::chrono_literals;

constexpr std::string_view corrected = "md5('w4242')::uuid";

// One title correction of the corrected work through the single writer, alternating two titles so
// each really changes the work; its wall time in milliseconds, negative when it failed.
double promote_once(const door::Pool& pool, const std::string& work, int run) {
    const std::vector<rings::workspace::Change> changes{rings::workspace::UpsertFact{
        .work_id = work,
        .field = "title",
        .value = run % 2 == 0 ? "Harbour at dawn, with fishing boats" : "Gezicht op Delft"}};
    const auto started = std::chrono::steady_clock::now();
    auto done =
        rings::ring1::apply_ops(pool, changes, "curator:curator", fmt::format("bench-{}", run));
    if (!done) {
        (void)failed("promote", common::Failure(done.error().display()));
        return -1.0;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

double median_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? -1.0 : times[times.size() / 2];
}

std::optional<std::string> text_of(door::pg::Connection& connection, const std::string& sql) {
    auto rows = connection.exec(sql);
    if (!rows || rows->row_count() != 1) {
        (void)failed(sql, rows ? common::Failure("no row") : rows.error());
        return std::nullopt;
    }
    return std::string(rows->text(0, 0));
}

// The search columns and postings of every work but the corrected one, as one digest: a digest
// of each work's, so that a library of a million works never makes one text of all its postings.
const std::string digest_sql = fmt::format(
    "SELECT md5(coalesce((SELECT string_agg(md5(w.id || ':' || w.cat_search || ':' || w.cat_year "
    "|| ':' || w.cat_fields::text), '' ORDER BY w.id) FROM art_works w WHERE w.id <> {0}), '')) "
    "|| ' ' || md5(coalesce((SELECT string_agg(p.digest, '' ORDER BY p.work_id) FROM (SELECT "
    "c.work_id, md5(string_agg(c.word || ':' || c.seq, E'\\n' ORDER BY c.word)) AS digest FROM "
    "cat_words c WHERE c.work_id <> {0} GROUP BY c.work_id) p), ''))",
    corrected);

struct Library {
    door::pg::ConnectParams params;
    std::string work;
};

bool run_size(const door::pg::ConnectParams& admin, int works) {
    const std::string name = fmt::format("tc_bench_catalog_catch_up_{}", works);
    const std::string copy = name + "_rebuilt";
    auto server = door::pg::Connection::connect(admin);
    if (!server) {
        return failed("connecting", server.error());
    }
    const auto drop_both = [&] {
        for (const std::string& database : {name, copy}) {
            (void)server->exec_script(
                fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database));
        }
    };
    drop_both();
    if (auto made = server->exec_script(fmt::format("CREATE DATABASE {}", name)); !made) {
        return failed("creating the database", made.error());
    }
    door::pg::ConnectParams queued = admin;
    queued.dbname = name;
    door::pg::ConnectParams rebuilt = admin;
    rebuilt.dbname = copy;
    std::string work;
    {
        auto connection = door::pg::Connection::connect(queued);
        if (!connection) {
            return failed("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return failed(script.name, done.error());
            }
        }
        const auto started = std::chrono::steady_clock::now();
        if (auto done = connection->exec_script(queued_museum_works(works)); !done) {
            return failed("generating the works", done.error());
        }
        if (auto done = connection->exec_script("VACUUM ANALYZE"); !done) {
            return failed("vacuum", done.error());
        }
        fmt::print(
            stderr,
            "{} works generated in {:.0f} s\n",
            works,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        auto id = text_of(*connection, fmt::format("SELECT {}::text", corrected));
        if (!id) {
            return false;
        }
        work = *id;
    }
    // The copy holds the same pages as the original: both sides start from the same state.
    if (auto made = server->exec_script(fmt::format("CREATE DATABASE {} TEMPLATE {}", copy, name));
        !made) {
        drop_both();
        return failed("copying the database", made.error());
    }

    const bool ok = [&] {
        // The catch-up as the program runs it, with a correction promoted every so often.
        door::Pool queued_pool(queued, 4);
        rings::maintenance::Upkeep upkeep;
        std::vector<double> during;
        const auto started = std::chrono::steady_clock::now();
        (void)upkeep.start_catch_up(std::make_shared<door::Pool>(queued, 2));
        while (upkeep.catching_up()) {
            std::this_thread::sleep_for(700ms);
            if (!upkeep.catching_up()) {
                break;
            }
            const double took = promote_once(queued_pool, work, static_cast<int>(during.size()));
            if (took < 0) {
                return false;
            }
            during.push_back(took);
        }
        const double catch_up_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        upkeep.stop();

        // The caught-up library is compared by its digest and dropped before the rebuild, so the
        // two never take their full size on disk at once.
        std::optional<std::string> left;
        std::optional<std::string> caught_up;
        {
            auto queued_connection = door::pg::Connection::connect(queued);
            if (!queued_connection) {
                return failed("connecting", queued_connection.error());
            }
            left = text_of(*queued_connection, "SELECT count(*)::text FROM catalog_pending");
            caught_up = text_of(*queued_connection, digest_sql);
        }
        (void)server->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
        if (!left || !caught_up) {
            return false;
        }

        auto rebuilt_connection = door::pg::Connection::connect(rebuilt);
        if (!rebuilt_connection) {
            return failed("connecting", rebuilt_connection.error());
        }
        const double rebuild_ms = bench::median_ms(1, [&] {
            auto done = rebuilt_connection->exec("SELECT catalog_rebuild_search()");
            return done ? true : failed("rebuild", done.error());
        });
        if (rebuild_ms < 0) {
            return false;
        }
        door::Pool rebuilt_pool(rebuilt, 4);
        std::vector<double> idle;
        for (int run = 0; run < 9; ++run) {
            const double took = promote_once(rebuilt_pool, work, run);
            if (took < 0) {
                return false;
            }
            idle.push_back(took);
        }

        const auto full = text_of(*rebuilt_connection, digest_sql);
        if (!full) {
            return false;
        }
        if (*left != "0" || *caught_up != *full) {
            fmt::print(stderr,
                       "the catch-up left {} queued and its search data {} the rebuild's\n",
                       *left,
                       *caught_up == *full ? "equal to" : "different from");
            return false;
        }

        bench::report(fmt::format("{} works queued, the catch-up of them all", works),
                      catch_up_ms,
                      "the full rebuild of the same works",
                      rebuild_ms);
        bench::report(fmt::format("{} works, a title correction promoted during the catch-up "
                                  "(median of {})",
                                  works,
                                  during.size()),
                      median_of(during),
                      "the same with nothing queued",
                      median_of(idle));
        bench::report(fmt::format("{} works, the longest promote during the catch-up", works),
                      during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()),
                      "the median with nothing queued",
                      median_of(idle));
        return true;
    }();
    drop_both();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const auto admin = bench::catalog::admin_from_env();
    const auto works = bench::catalog::works_wanted(argc, argv, "100000", 10000);
    if (!admin || !works) {
        return 1;
    }
    return run_size(*admin, *works) ? 0 : 1;
}
