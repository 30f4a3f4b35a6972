// The look at which works' picture files are there, over a generated library of 100,000 works that
// all name a picture, against the least such a look can cost (the same rows read in the same
// batches and one plain stat of each file, nothing written), in the same run. Three picture
// folders: the museum's usual state (300 of the files there), every file there, and a folder of
// 100,000 other names beside the same 300. A curator's write is timed while the first look writes,
// against the same write with nothing else running. The library is generated in a fresh database of
// its own on the beside cluster of the tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER,
// TC_TEST_PG_PASSWORD); TC_BENCH_PICTURE_WORKS picks another size.

#include "bench.hpp"
#include "catalog/picture_check.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library_db.hpp"
#include "rings/claim_writer.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::catalog::failed;
using Clock = std::chrono::steady_clock;

constexpr int present_every = 333; // about 300 files of 100,000

std::string generator(int works) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, source, source_id, title, rights, picture_path, has_picture)
        SELECT md5('w' || g)::uuid, 'museum', g::text, 'Study of a harbour ' || g,
               (ARRAY['cc0', 'public_domain', 'restricted', 'unknown'])[1 + g % 4],
               'scans/obj-' || g || '.jpg', true
        FROM generate_series(1, {0}) g;
        COMMIT;)sql",
                       works);
}

double ms_since(Clock::time_point started) {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

void touch(const fs::path& path) {
    std::ofstream(path) << 'x';
}

// A folder `root`/scans holding obj-N.jpg for the chosen N and `others` files of other names.
void fill(const fs::path& root, int works, bool all, int others) {
    fs::remove_all(root);
    fs::create_directories(root / "scans");
    for (int n = 1; n <= works; ++n) {
        if (all || n % present_every == 0) {
            touch(root / "scans" / fmt::format("obj-{}.jpg", n));
        }
    }
    for (int n = 1; n <= others; ++n) {
        touch(root / "scans" / fmt::format("other-{}.jpg", n));
    }
}

// The least a look costs: every row read in the look's batches, one stat of each file.
bool plain_look(const door::Pool& pool, const fs::path& root) {
    std::string after = "00000000-0000-0000-0000-000000000000";
    for (;;) {
        auto lease = pool.get();
        if (!lease) {
            return failed("lease", lease.error());
        }
        auto rows = (*lease)->exec(
            "SELECT id::text, picture_path, has_picture FROM art_works "
            "WHERE picture_path IS NOT NULL AND id > $1::uuid ORDER BY id LIMIT $2::int",
            {after, std::to_string(catalog::picture_check_batch)});
        if (!rows) {
            return failed("plain read", rows.error());
        }
        if (rows->row_count() == 0) {
            return true;
        }
        for (int row = 0; row < rows->row_count(); ++row) {
            struct stat status {};

            (void)::stat((root / std::string(rows->text(row, 1))).c_str(), &status);
        }
        after = std::string(rows->text(rows->row_count() - 1, 0));
    }
}

// One curator's write: the writer token and lock, one title, committed.
bool one_write(const door::Pool& pool) {
    auto lease = pool.get();
    if (!lease) {
        return failed("lease", lease.error());
    }
    door::pg::Connection& connection = **lease;
    auto transaction = connection.begin();
    if (!transaction) {
        return failed("begin", transaction.error());
    }
    if (auto claimed = rings::claim_writer(connection, "bench"); !claimed) {
        return failed("claim", claimed.error());
    }
    if (auto locked = rings::take_writer_lock(connection); !locked) {
        return failed("lock", locked.error());
    }
    if (auto written =
            connection.exec("UPDATE art_works SET title = title || '.' WHERE id = md5('w7')::uuid");
        !written) {
        return failed("write", written.error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return failed("commit", committed.error());
    }
    return true;
}

struct Pass {
    double ms = -1;
    catalog::PictureCheckCounts counts;
};

Pass look(const door::Pool& pool, const fs::path& root) {
    auto opened = rings::ring0::Originals::open(root);
    if (!opened) {
        fmt::print(stderr, "opening {}\n", root.string());
        return {};
    }
    const std::vector<rings::ring0::Originals> roots{*opened};
    const auto started = Clock::now();
    auto counted = catalog::check_pictures(pool, roots);
    if (!counted) {
        (void)failed("look", counted.error());
        return {};
    }
    return Pass{.ms = ms_since(started), .counts = *counted};
}

void report_pass(std::string_view name, const Pass& pass, double plain_ms) {
    bench::report(fmt::format("{} ({} looked, {} found, {} written found, {} written missing)",
                              name,
                              pass.counts.looked,
                              pass.counts.found,
                              pass.counts.gained,
                              pass.counts.lost),
                  pass.ms,
                  "read and stat only",
                  plain_ms);
}

bool run(const door::pg::ConnectParams& admin, int works) {
    const fs::path base = fs::path(bench::env("TMPDIR").value_or("/tmp")) /
                          fmt::format("tc-bench-pictures-{}", getpid());
    const auto measure = [&](door::pg::Connection&, door::Pool& pool) {
        const fs::path museum = base / "museum";
        const fs::path every = base / "every";
        const fs::path crowded = base / "crowded";
        fill(museum, works, false, 0);

        // The museum's folder, every work counted as pictured by its name: the first look writes
        // almost every work, while a curator writes every 20 ms.
        const double write_idle_ms = bench::median_ms(21, [&] { return one_write(pool); });
        std::atomic<bool> done{false};
        std::vector<double> waits;
        std::thread writer([&] {
            while (!done.load()) {
                const auto started = Clock::now();
                if (!one_write(pool)) {
                    return;
                }
                waits.push_back(ms_since(started));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const Pass first = look(pool, museum);
        done = true;
        writer.join();
        if (first.ms < 0 || waits.empty()) {
            return false;
        }
        const double plain_museum_ms =
            bench::median_ms(3, [&] { return plain_look(pool, museum); });
        report_pass(
            fmt::format("{} works, 300 files there, first look", works), first, plain_museum_ms);
        std::sort(waits.begin(), waits.end());
        bench::report(fmt::format("{} works, a curator's write during that look, slowest of {}",
                                  works,
                                  waits.size()),
                      waits.back(),
                      "the same write alone",
                      write_idle_ms);
        bench::report(fmt::format("{} works, a curator's write during that look, median", works),
                      waits[waits.size() / 2],
                      "the same write alone",
                      write_idle_ms);
        report_pass(fmt::format("{} works, 300 files there, nothing changed", works),
                    look(pool, museum),
                    plain_museum_ms);

        // Every file there: the look writes them all back as found, then finds nothing to change.
        fill(every, works, true, 0);
        const double plain_every_ms = bench::median_ms(3, [&] { return plain_look(pool, every); });
        report_pass(fmt::format("{} works, every file there, all arrived", works),
                    look(pool, every),
                    plain_every_ms);
        report_pass(fmt::format("{} works, every file there, nothing changed", works),
                    look(pool, every),
                    plain_every_ms);

        // A folder of 100,000 other names beside the 300.
        fill(crowded, works, false, 100'000);
        const double plain_crowded_ms =
            bench::median_ms(3, [&] { return plain_look(pool, crowded); });
        report_pass(fmt::format("{} works, 300 files among 100,000 other names, first look", works),
                    look(pool, crowded),
                    plain_crowded_ms);
        report_pass(
            fmt::format("{} works, 300 files among 100,000 other names, nothing changed", works),
            look(pool, crowded),
            plain_crowded_ms);
        fs::remove_all(base);
        return true;
    };
    return bench::catalog::with_vacuumed_library(
        admin, fmt::format("tc_bench_pictures_{}", works), generator(works), measure);
}

} // namespace

int main() {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    int works = 100'000;
    if (auto size = bench::env("TC_BENCH_PICTURE_WORKS")) {
        works = std::atoi(size->c_str());
    }
    return run(*admin, works) ? 0 : 1;
}
