// A wall of large masters asked for at once through thumb_path (TC_BENCH_WALL pictures, default
// 60, each a flat PNG of TC_BENCH_WALL_SIDE pixels a side, default 10,000), with catalog_count and
// catalog_page asked beside it through the same dispatcher and a pool of the program's size,
// against the same commands with nothing else running, in the same run. Prints beside it how the
// wall's requests were answered (made, busy, failed) and how long the last took.

#include "bench.hpp"
#include "catalog/commands.hpp"
#include "catalog/page_commands.hpp"
#include "common/temp_dir.hpp"
#include "flat_master.hpp"
#include "library_db.hpp"
#include "picture_commands.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// atoi gives 0 for text that holds no number, so a value that is unset, zero, negative or not
// numeric takes the fallback.
int from_env(const char* name, int fallback) {
    const auto value = bench::env(name);
    return value && std::atoi(value->c_str()) > 0 ? std::atoi(value->c_str()) : fallback;
}

// The first `pictured` of the `works` rows get a picture and a path, and the others keep a null
// path because the CASE has no ELSE. With 2000 and 60, rows 1 to 60 name master1.png to
// master60.png, so these names must match the files main writes.
std::string generator(int works, int pictured) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, source, source_id, title, has_picture, picture_path)
        SELECT md5('w' || g)::uuid, 'museum', g::text, 'Master ' || g, g <= {1},
               CASE WHEN g <= {1} THEN 'master' || g || '.png' END
        FROM generate_series(1, {0}) g;
        COMMIT;
        SELECT catalog_rebuild_search();
        ANALYZE;)sql",
                       works,
                       pictured);
}

} // namespace

int main(int, char** argv) {
    const int wall = from_env("TC_BENCH_WALL", 60);
    const int side = from_env("TC_BENCH_WALL_SIDE", 10000);
    const auto admin = bench::catalog::admin_from_env();
    // The image library has to be started before save_flat_master draws the first picture.
    if (!admin || vips_init(argv[0]) != 0) {
        return 1;
    }
    auto folder = common::TempDir::create("tc-bench-thumb-wall", fs::path("/var/tmp"));
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.failure_text());
        return 1;
    }
    const fs::path pictures = folder->path() / "pictures";
    // This also creates the pictures folder that the master is saved into, and it has to run
    // before the first command is asked, since the commands capture the support folder then.
    if (!bench::catalog::name_picture_folders(
            folder->path() / "support", pictures, folder->path() / "thumbs")) {
        return 1;
    }
    if (!bench::catalog::save_flat_master(pictures / "master1.png", side)) {
        return 1;
    }
    // Only the first master is drawn and compressed; the others are copies under the names the
    // generator stored. A wall of one needs no copy.
    for (int i = 2; i <= wall; ++i) {
        fs::copy_file(pictures / "master1.png", pictures / fmt::format("master{}.png", i));
    }

    // with_library calls this once the database is filled. Returning false makes the program exit
    // with 1, and the database is dropped either way.
    const auto measure = [&](door::pg::Connection& connection,
                             const door::pg::ConnectParams& params) {
        std::vector<std::string> ids;
        // The ids come from the same md5 expression as the generator's, so the first `wall` of
        // them are the works that have a picture.
        auto rows = connection.exec(
            "SELECT md5('w' || g)::uuid::text FROM generate_series(1, $1::int) g ORDER BY g",
            {std::to_string(wall)});
        if (!rows) {
            return bench::catalog::failed("the works' ids", rows.error());
        }
        for (int i = 0; i < rows->row_count(); ++i) {
            ids.emplace_back(rows->text(i, 0));
        }
        auto run = bench::catalog::CommandRun::start(
            {catalog::command_rows(), catalog::page_command_rows()},
            params,
            folder->path() / "log");
        if (!run) {
            return false;
        }
        using Reply = bench::catalog::CommandRun::Reply;
        // Returns a future without waiting, which lets the whole wall be queued at once, while
        // `answered` below blocks until its reply is there.
        const auto asked = [&](const std::string& name, json args) {
            return run->ask(name, std::move(args));
        };
        const auto answered = [&](const std::string& name, const json& args) {
            return run->answered(name, args);
        };
        const json count_args{{"filter", json::object()}, {"exact", true}};
        const json page_args{{"filter", json::object()}, {"order", "title"}, {"limit", 60}};

        // Both idle medians must be taken before the first thumbnail is asked, or the baseline
        // would already carry the wall's load.
        const double count_idle =
            bench::median_ms(9, [&] { return answered("catalog_count", count_args); });
        const double page_idle =
            bench::median_ms(9, [&] { return answered("catalog_page", page_args); });

        const auto started = std::chrono::steady_clock::now();
        std::vector<std::future<Reply>> thumbs;
        for (const std::string& id : ids) {
            thumbs.push_back(asked("thumb_path", json{{"workId", id}}));
        }
        // Gives the thumbnails a second to get under way before the commands beside them are
        // timed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Timed whether they answer or fail, so a wall that starves them shows as such.
        int commands_failed = 0;
        // Five rounds here and five of catalog_page below make the 10 written into the last
        // printed line, so a change to either number must be made there too.
        const double count_beside = bench::median_ms(5, [&] {
            commands_failed += answered("catalog_count", count_args) ? 0 : 1;
            return true;
        });
        const double page_beside = bench::median_ms(5, [&] {
            commands_failed += answered("catalog_page", page_args) ? 0 : 1;
            return true;
        });
        int made = 0;
        int busy = 0;
        int failed = 0;
        // The futures are drained in the order asked, whichever finishes first. An object counts
        // as busy and a string as a made thumbnail; a reply of another kind is counted in none of
        // the three.
        for (auto& one : thumbs) {
            const Reply reply = one.get();
            if (!reply) {
                ++failed;
            } else if (reply->is_object()) {
                ++busy;
            } else if (reply->is_string()) {
                ++made;
            }
        }
        // Read after the last future is drained, so the span also covers the one-second pause and
        // the ten commands timed beside the wall.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        run->finish();
        // A negative median stands for a failed idle round. It is checked only here, after the
        // wall is drained and the dispatcher finished, so that no command is still running on
        // return.
        if (count_idle < 0 || page_idle < 0) {
            return false;
        }
        bench::report(fmt::format("catalog_count beside a wall of {0} {1}x{1} masters", wall, side),
                      count_beside,
                      "catalog_count alone",
                      count_idle);
        bench::report(fmt::format("catalog_page beside a wall of {0} {1}x{1} masters", wall, side),
                      page_beside,
                      "catalog_page alone",
                      page_idle);
        fmt::print(
            "  the wall: {} made, {} busy, {} failed, the last answered after {:.1f} s; {} of "
            "the 10 commands beside it failed\n",
            made,
            busy,
            failed,
            took.count(),
            commands_failed);
        // Failed thumbnails and failed commands beside them are part of the printed result, so
        // they do not fail the run.
        return true;
    };
    // The library holds 2000 works whatever the wall's size, and `wall` is passed on so that the
    // rows with a picture match the files copied above.
    const bool ok =
        bench::catalog::with_library(*admin, "tc_bench_thumb_wall", generator(2000, wall), measure);
    return ok ? 0 : 1;
}
