// Six requests at once through thumb_path for one work's large master (a flat PNG of
// TC_BENCH_WALL_SIDE pixels a side, default 10,000), against one request alone for another work's
// copy of the same master, in the same run. Prints beside it how many times the master was decoded
// (each run of the thumbnail tool writes a temporary file of its own in the thumbnail folder, seen
// here through inotify) and how the six were answered.

#include "bench.hpp"
#include "catalog/commands.hpp"
#include "common/temp_dir.hpp"
#include "common/unique_fd.hpp"
#include "flat_master.hpp"
#include "library_db.hpp"
#include "picture_commands.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `atoi` gives 0 for text that is no number, so an unset variable, plain words, zero and a
// negative number all end in the fallback.
int from_env(const char* name, int fallback) {
    const auto value = bench::env(name);
    return value && std::atoi(value->c_str()) > 0 ? std::atoi(value->c_str()) : fallback;
}

constexpr int asked_at_once = 6;

// The temporary files made in `folder` since `watch` started: one per run of the tool.
int temporaries_made(int watch) {
    // Reading takes the events out of the queue, so each call counts what came since the call
    // before it. The count relies on `watch` being non-blocking: once the queue is empty, `read`
    // returns -1 and the loop ends, where a blocking descriptor would wait for the next file.
    int made = 0;
    // The bytes are read in place as `inotify_event`, so the buffer needs that type's alignment.
    alignas(inotify_event) std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(watch, buffer.data(), buffer.size());
        if (got <= 0) {
            return made;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // `len` is 0 for an event without a name, so it is tested before the first character
            // is read. Names without a leading dot are passed over.
            if ((event->mask & IN_CREATE) != 0 && event->len > 0 && event->name[0] == '.') {
                ++made;
            }
            // Records vary in length: `len` covers the name with its padding. A 16-byte header
            // with a `len` of 32 moves `at` on by 48, to the next header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

int main(int, char** argv) {
    const int side = from_env("TC_BENCH_WALL_SIDE", 10000);
    const auto admin = bench::catalog::admin_from_env();
    if (!admin || vips_init(argv[0]) != 0) {
        return 1;
    }
    auto folder = common::TempDir::create("tc-bench-thumb-one", fs::path("/var/tmp"));
    if (!folder) {
        fmt::print(stderr, "{}\n", folder.failure_text());
        return 1;
    }
    const fs::path pictures = folder->path() / "pictures";
    const fs::path thumbs = folder->path() / "thumbs";
    if (!bench::catalog::name_picture_folders(folder->path() / "support", pictures, thumbs)) {
        return 1;
    }
    // `inotify_add_watch` fails on a path that does not exist, so the folder is made before it is
    // watched.
    fs::create_directories(thumbs);
    if (!bench::catalog::save_flat_master(pictures / "master1.png", side)) {
        return 1;
    }
    // The same bytes under a second path give each work a file of its own, so the lone request
    // costs a like decode without touching the work the six ask for.
    fs::copy_file(pictures / "master1.png", pictures / "master2.png");
    const common::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || ::inotify_add_watch(watch.get(), thumbs.c_str(), IN_CREATE) < 0) {
        fmt::print(stderr, "watching {}: {}\n", thumbs.string(), std::strerror(errno));
        return 1;
    }

    const auto measure = [&](door::pg::Connection& connection,
                             const door::pg::ConnectParams& params) {
        // The same `md5('w' || g)` as in the generator gives the ids back; the order puts work 1,
        // asked for six times, in row 0 and work 2, asked for once, in row 1.
        auto rows = connection.exec(
            "SELECT md5('w' || g)::uuid::text FROM generate_series(1, 2) g ORDER BY g");
        if (!rows) {
            return bench::catalog::failed("the works' ids", rows.error());
        }
        const std::string shared(rows->text(0, 0));
        const std::string alone(rows->text(1, 0));
        auto run = bench::catalog::CommandRun::start(
            {catalog::command_rows()}, params, folder->path() / "log");
        if (!run) {
            return false;
        }
        using Reply = bench::catalog::CommandRun::Reply;
        const auto asked = [&](const std::string& id) {
            return run->ask("thumb_path", json{{"workId", id}});
        };

        const auto timed = [](auto&& work) {
            const auto started = std::chrono::steady_clock::now();
            work();
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            return took.count();
        };
        bool one_made = false;
        const double one_ms = timed([&] {
            const Reply reply = asked(alone).get();
            one_made = reply && reply->is_string();
        });
        // Empties the queue of the lone request's events; without this they would be counted among
        // those of the six.
        const int one_decodes = temporaries_made(watch.get());

        int made = 0;
        int busy = 0;
        int failed = 0;
        const double six_ms = timed([&] {
            std::vector<std::future<Reply>> replies;
            // All six are sent before the first answer is waited for. A `get()` in this loop would
            // make them run one after another.
            for (int i = 0; i < asked_at_once; ++i) {
                replies.push_back(asked(shared));
            }
            for (auto& one : replies) {
                const Reply reply = one.get();
                // No reply counts as failed, an object as busy, a string as made. Any other JSON
                // value is counted nowhere, so the three may add up to less than six.
                if (!reply) {
                    ++failed;
                } else if (reply->is_object()) {
                    ++busy;
                } else if (reply->is_string()) {
                    ++made;
                }
            }
        });
        const int six_decodes = temporaries_made(watch.get());
        run->finish();
        // Without a thumbnail from the lone request the baseline means nothing, so the run fails.
        // Failures among the six are printed but leave the result true.
        if (!one_made) {
            fmt::print(stderr, "the lone request made no thumbnail\n");
            return false;
        }
        bench::report(
            fmt::format("{0} requests at once for one {1}x{1} master", asked_at_once, side),
            six_ms,
            "one request alone",
            one_ms);
        fmt::print("  the six: {} made, {} busy, {} failed; the master decoded {} times (the lone "
                   "request's: {})\n",
                   made,
                   busy,
                   failed,
                   six_decodes,
                   one_decodes);
        return true;
    };
    // The setting is local to its transaction and the lock is held until `COMMIT`, so both must
    // share one transaction with the insert. The picture paths, `master1.png` and `master2.png`,
    // must match the files saved above.
    const std::string generator = R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, source, source_id, title, has_picture, picture_path)
        SELECT md5('w' || g)::uuid, 'museum', g::text, 'Master ' || g, true,
               'master' || g || '.png'
        FROM generate_series(1, 2) g;
        COMMIT;
        ANALYZE;)sql";
    const bool ok =
        bench::catalog::with_library(*admin, "tc_bench_thumb_one_master", generator, measure);
    return ok ? 0 : 1;
}
