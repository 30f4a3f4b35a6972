// Releases, each against a baseline in the same run, on one library of 10,000 sendable works in
// one group:
//  - send_preview of the group against one count query over the group's items;
//  - sending the group to two places through the one writer (sendability, the release rows and
//    items, the two files staged, flushed and placed, the folder upkeep), against writing the same
//    two files' bytes through the project's atomic write (flushed to disk too, as a release file
//    must be) and copying the same item rows into release_items with COPY;
//  - promoting one title edit with the group live at both places (20,000 live items), against the
//    same edit with nothing live;
//  - the road of a reviewed send at museum size (40,000 works, a collection of 5,000 of them): the
//    review's plan against the plan of a withdrawal; the reviewed promote waiting behind an undo of
//    rights that holds 2,000 of the works, and refused after it; the review again; the promote
//    that writes, against the same send through the writer without a review;
//  - the review of a send of the 10,000 works staged before 2,000 of them are made restricted (and
//    500 works outside the collection), while another writer keeps promoting title edits: against
//    the review of the same rights changes without the send, and the send's own part against what
//    its line asked before (may_send_set over the collection's works as they stand).
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "catalog/library_db.hpp"
#include "common/files.hpp"
#include "common/id.hpp"
#include "common/pg_array.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/preview.hpp"
#include "release/writer.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/group_reads.hpp"
#include "rings/ring1/source_db.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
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
namespace ws = rings::workspace;

// Several places rest on this number besides the group's size. bench_road numbers its own works
// from `group_works + 1`, bench_review_figure reaches index 9,995 of `Library::works`, and the
// labels in the reports spell out 10,000 and 20,000 as plain text, so a new value here needs those
// changed with it.
constexpr int group_works = 10'000;
const std::string group_id = "0b000000-0000-4000-8000-0000000000b1";

// The result is always false, so a step can print its reason and leave in one return. The lambdas
// handed to `bench::median_ms` use it the same way, and their callers read a negative median as a
// run that failed.
bool failed(std::string_view step, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", step, text);
    return false;
}

// Sendable works `first` to `last` (public domain by the museum's record, with a licence).
std::string works_script(int last, int first = 1) {
    // A work's id is the md5 of 'w' and its number, so a later statement can name works by number
    // alone, as the undo in bench_road does. The setting and the advisory lock are bound to the
    // transaction and end at COMMIT. ANALYZE follows the commit so the planner has figures for the
    // freshly loaded rows before anything is timed. In the format string {0} is `last` and {1} is
    // `first`.
    return fmt::format(R"sql(
BEGIN;
SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
INSERT INTO art_works (id, title, source, source_id, license, rights)
SELECT md5('w' || g)::uuid, 'Work ' || g, 'museum', g::text, 'Public domain', 'public_domain'
FROM generate_series({1}, {0}) g;
INSERT INTO art_facts (work_id, field, value, source_type, layer)
SELECT md5('w' || g)::uuid, f.field, f.value, 'museum', 'bench'
FROM generate_series({1}, {0}) g
CROSS JOIN (VALUES ('rights', '"public_domain"'::jsonb), ('rights_basis', '"death year 1650"')) f(field, value);
COMMIT;
ANALYZE art_works; ANALYZE art_facts;)sql",
                       last,
                       first);
}

// The library folder, the writer's release steps and the group of every work.
struct Library {
    fs::path folder;
    // `releases` is given the address of this member in set_up, so a Library has to stay where it
    // is once set up. bench_all keeps it as one local and hands it on by reference.
    library::engine::OpenFolders folders;
    std::optional<release::WriterReleases> releases;
    std::optional<door::Pool> pool;
    // Ordered by the number in source_id, so index n holds the work titled 'Work n+1'. Steps that
    // pick works by index rely on this.
    std::vector<std::string> works;
};

bool set_up(Library& library,
            door::pg::Connection& connection,
            const door::pg::ConnectParams& params) {
    // The folder carries the database's name, and whatever an earlier run left under that name is
    // cleared first, since bench_send counts the files it finds in there.
    library.folder = fs::temp_directory_path() / (params.dbname + "_library");
    fs::remove_all(library.folder);
    library::registry::LibraryFile file;
    file.id = "bench";
    file.name = "Bench";
    file.label = "bench";
    file.database = params.dbname;
    file.created_at = "2026-12-14T00:00:00Z";
    if (auto saved = library::registry::save_library_file(library.folder, file); !saved) {
        return failed("library.json", saved.failure_text());
    }
    // The name noted here must be the one the pool connects to, as it ties the database to the
    // folder. bench_send later looks for the release files under this same folder.
    library.folders.note(params.dbname, library.folder);
    library.releases.emplace(
        release::ReleaseSite{.open_folders = &library.folders, .settings_base = library.folder});
    library.pool.emplace(params);
    // source_id is text, so without the cast '10' would sort before '2' and the indexes of `works`
    // would no longer follow the works' numbers.
    auto listed = connection.exec("SELECT id::text FROM art_works ORDER BY source_id::int");
    if (!listed) {
        return failed("reading the works", listed.failure_text());
    }
    for (int row = 0; row < listed->row_count(); ++row) {
        library.works.emplace_back(listed->text(row, 0));
    }
    // Both changes go in as one list, the group ahead of the items that name it by its id.
    const std::vector<ws::Change> group{
        ws::GroupUpsert{.group = {.group_id = group_id,
                                  .kind = "collection",
                                  .slug = "bench",
                                  .title = "Bench",
                                  .cover_work_ids = {}}},
        ws::GroupSetItems{.group_id = group_id, .work_ids_in_order = library.works}};
    if (auto made = rings::ring1::apply_ops(*library.pool, group, "curator:curator", "group");
        !made) {
        return failed("the group", made.error().display());
    }
    return true;
}

// The preview of the group, against counting its items.
bool bench_preview(Library& library, door::pg::Connection& connection) {
    const auto db = rings::ring1::SourceDb::borrowing(*library.pool);
    const double preview_ms = bench::median_ms(5, [&] {
        auto preview = release::send_preview(
            db, *common::GroupId::parse(group_id), "strict", std::nullopt, 50);
        if (!preview) {
            return failed("the preview", preview.failure_text());
        }
        // The time counts only if all 10,000 works may be sent. A preview that found works held
        // back would be measuring another case than the one the report names.
        return preview->may == group_works ? true : failed("the preview", "a work may not be sent");
    });
    const double count_ms = bench::median_ms(5, [&] {
        auto counted = connection.exec(
            "SELECT count(*) FROM collection_group_items WHERE group_id = $1::uuid", {group_id});
        return counted ? true : failed("the count", counted.failure_text());
    });
    if (preview_ms < 0 || count_ms < 0) {
        return false;
    }
    bench::report("send_preview of 10,000 works", preview_ms, "one count over the group", count_ms);
    return true;
}

// One title edit promoted through the writer.
double promote_title_edit(Library& library, int& round) {
    // `round` belongs to the caller and runs on through both calls in bench_all, so each edit
    // carries a title not used before. Starting again from 1 would have the second series write
    // titles the first had already written. The edited work, index 7, is a member of the group, so
    // in the second series it stands among the live items.
    return bench::median_ms(9, [&] {
        const std::vector<ws::Change> edit{ws::UpsertFact{.work_id = library.works.at(7),
                                                          .field = "title",
                                                          .value = fmt::format("T {}", ++round)}};
        auto applied = rings::ring1::apply_ops(*library.pool,
                                               edit,
                                               "curator:curator",
                                               fmt::format("edit-{}", round),
                                               {},
                                               &*library.releases);
        return applied ? true : failed("the edit", applied.error().display());
    });
}

// Sending the group to two places, against writing its two files plainly and copying its item
// rows.
bool bench_send(Library& library, door::pg::Connection& connection) {
    int round = 0;
    // The runs send the same group to the same two places again and again, so from the second run
    // on a send finds the releases of the one before it still standing. What the last run leaves
    // live is what the second series of title edits in bench_all is measured against.
    const double send_ms = bench::median_ms(5, [&] {
        const std::vector<ws::Change> send{
            ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv"}}};
        auto sent = rings::ring1::apply_ops(*library.pool,
                                            send,
                                            "curator:curator",
                                            fmt::format("send-{}", ++round),
                                            {},
                                            &*library.releases);
        return sent ? true : failed("sending", sent.error().display());
    });
    std::vector<std::string> bytes;
    // The index is skipped because the baseline is to write just the two release files. They are
    // read into memory here, ahead of the timing, so that the plain write is not charged for
    // reading them.
    for (const auto& entry : fs::directory_iterator(library.folder / "releases")) {
        if (entry.is_regular_file() && entry.path().filename() != "index.json") {
            auto read = common::read_file(entry.path());
            if (!read) {
                return failed("reading a release file", read.failure_text());
            }
            bytes.push_back(std::move(*read));
        }
    }
    // Five sends have run by now, yet exactly two files are expected, one for each place. With
    // more of them the baseline would write more bytes than a single send does, and the comparison
    // would flatter the send.
    if (bytes.size() != 2) {
        return failed("sending", fmt::format("{} release files, not 2", bytes.size()));
    }
    // Beside the releases folder rather than in it, and still under the library folder, so
    // bench_all's final removal takes it along. Each run overwrites the same 0.json and 1.json.
    const fs::path plain = library.folder / "plain";
    fs::create_directories(plain);
    int copies = 0;
    const double plain_ms = bench::median_ms(5, [&] {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (auto written =
                    common::write_atomically(plain / fmt::format("{}.json", i), bytes[i]);
                !written) {
                return failed("plain write", written.failure_text());
            }
        }
        // The same rows into the same table, under two ended release rows of their own, in one
        // committed transaction.
        ++copies;
        // Each run needs two ids of its own, as the rows of earlier runs stay committed. The first
        // run ends its ids in 1 and 2, the second in 3 and 4, padded with zeros to twelve digits
        // to keep the shape of a uuid.
        const std::vector<std::string> releases{
            fmt::format("0c000000-0000-4000-8000-{:012}", 2 * copies - 1),
            fmt::format("0c000000-0000-4000-8000-{:012}", 2 * copies)};
        // The transaction opened here stays open on `connection` through the COPY until the COMMIT
        // below, and the setting, local to the transaction, lasts just as long. The release rows
        // are written as withdrawn, so that their items do not add to the live ones when bench_all
        // times the second series of title edits. Their group ids are random and do not touch the
        // group being measured.
        if (auto began = connection.exec_script(fmt::format(
                R"sql(BEGIN;
SELECT set_config('trezzolane.release_apply', 'bench', true);
INSERT INTO releases (id, group_id, place, state, sent_by, file, file_sha256, works_sent,
                      works_held, rights_rule, receipt)
SELECT r::uuid, gen_random_uuid(), 'website', 'withdrawn', 'bench', 'copy.json', '', 0, 0,
       'strict', 'bench'
FROM unnest(ARRAY['{}', '{}']) r;)sql",
                releases[0],
                releases[1]));
            !began) {
            return failed("copy", began.failure_text());
        }
        auto copy = connection.copy_from(
            "COPY release_items (release_id, position, work_id, sent, held_reason) FROM STDIN");
        if (!copy) {
            return failed("copy", copy.failure_text());
        }
        for (const std::string& release : releases) {
            // Positions count from 1 while the vector counts from 0. Two releases of 10,000 works
            // give 20,000 rows, as many as a send to two places records.
            for (std::size_t n = 0; n < library.works.size(); ++n) {
                const std::string position = std::to_string(n + 1);
                if (auto row =
                        copy->write_row({release, position, library.works[n], "t", std::nullopt});
                    !row) {
                    return failed("copy", row.failure_text());
                }
            }
        }
        // The COPY has to be ended before the connection can take another command, so this comes
        // ahead of the COMMIT. The commit is inside the timed part because the send it is compared
        // with commits as well.
        if (auto copied = copy->finish(); !copied) {
            return failed("copy", copied.failure_text());
        }
        auto committed = connection.exec("COMMIT");
        return committed ? true : failed("copy", committed.failure_text());
    });
    if (send_ms < 0 || plain_ms < 0) {
        return false;
    }
    bench::report("send a group of 10,000 works to two places",
                  send_ms,
                  "writing its two files and COPY of its items",
                  plain_ms);
    return true;
}

double ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// The road of a reviewed send at museum size.
bool bench_road(Library& library,
                door::pg::Connection& connection,
                const door::pg::ConnectParams& params) {
    // Works 1 to 10,000 are there already, so 10,001 to 40,000 are added. The collection takes
    // 10,001 to 15,000, and the undo strikes 10,001 to 12,000, which all lie within it. The works
    // from 15,001 on belong to no group, and bench_review_figure draws on some of them.
    constexpr int all_works = 40'000;
    constexpr int first = group_works + 1;
    constexpr int last = group_works + 5'000;
    constexpr int undone = 2'000;
    if (auto added = connection.exec_script(works_script(all_works, first)); !added) {
        return failed("the museum's works", added.failure_text());
    }
    const std::string museum_group = "0b000000-0000-4000-8000-0000000000b2";
    auto listed = connection.exec(
        "SELECT id::text FROM art_works WHERE source_id::int BETWEEN $1::int AND $2::int "
        "ORDER BY source_id::int",
        {std::to_string(first), std::to_string(last)});
    if (!listed) {
        return failed("reading the works", listed.failure_text());
    }
    std::vector<std::string> members;
    for (int row = 0; row < listed->row_count(); ++row) {
        members.emplace_back(listed->text(row, 0));
    }
    const std::vector<ws::Change> group{
        ws::GroupUpsert{.group = {.group_id = museum_group,
                                  .kind = "collection",
                                  .slug = "museum",
                                  .title = "Museum",
                                  .cover_work_ids = {}}},
        ws::GroupSetItems{.group_id = museum_group, .work_ids_in_order = members}};
    if (auto made = rings::ring1::apply_ops(*library.pool, group, "curator:curator", "museum");
        !made) {
        return failed("the museum's collection", made.error().display());
    }

    // A second pool, since the workspace and the promotion take a shared pointer while the library
    // holds its pool by value.
    const auto pool = std::make_shared<door::Pool>(params);
    // Each review gets a workspace id of its own, so the send and the withdrawal are planned apart
    // and neither shows up in the other's plan. The promotion keeps hold of the library's release
    // steps by pointer, so the library has to outlive it.
    const auto review = [&](const std::string& workspace_id, const ws::Change& change) {
        auto workspace = std::make_shared<ws::LocalSchemaWorkspace>(pool, workspace_id);
        (void)workspace->stage(change);
        return rings::promotion::Promotion(workspace, pool, &*library.releases);
    };
    const ws::SendRelease send{.group_id = museum_group, .places = {"website", "apple_tv"}};
    const auto promotion = review("default", send);
    const auto withdrawal =
        review("base", ws::WithdrawRelease{.group_id = museum_group, .place = "website"});
    // Keeps the hash of the last plan made before the undo. It is handed to `apply` further down,
    // once the rights have changed, to stand for a review that has gone stale.
    std::string reviewed;
    const double plan_ms = bench::median_ms(5, [&] {
        auto plan = promotion.plan();
        if (!plan) {
            return failed("the review", plan.error().display());
        }
        reviewed = plan->hash;
        return true;
    });
    const double withdrawal_ms = bench::median_ms(5, [&] {
        auto plan = withdrawal.plan();
        return plan ? true : failed("the withdrawal's review", plan.error().display());
    });
    if (plan_ms < 0 || withdrawal_ms < 0) {
        return false;
    }
    bench::report("review of a send of 5,000 works in 40,000",
                  plan_ms,
                  "the review of a withdrawal",
                  withdrawal_ms);

    // An undo of a rights bring-in under the writer's lock: 2,000 of the works lose their rights.
    auto other = door::pg::Connection::connect(params);
    if (!other) {
        return failed("the undo's connection", other.failure_text());
    }
    const auto undo_started = std::chrono::steady_clock::now();
    // This runs on a connection of its own because the transaction must stay open, lock and all,
    // while `connection` watches for the waiter and the promotion writes through the pool. The
    // lock has the same key works_script takes, and goes only with the COMMIT below. The last work
    // struck is 10,001 + 2,000 - 1 = 12,000.
    if (auto held = other->exec_script(fmt::format(
            R"sql(BEGIN;
SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
DELETE FROM art_facts WHERE field = 'rights' AND source_type = 'museum'
  AND work_id IN (SELECT md5('w' || g)::uuid FROM generate_series({}, {}) g);)sql",
            first,
            first + undone - 1));
        !held) {
        return failed("the undo", held.failure_text());
    }
    const auto promote_started = std::chrono::steady_clock::now();
    // The promote blocks on the lock, so it needs a thread of its own. `std::launch::async`
    // matters: a deferred call would first run at `get()`, after the undo had committed, and would
    // wait for nothing. The end time is taken in that thread as soon as `apply` returns, so it
    // does not depend on when this thread collects the result.
    auto refused = std::async(std::launch::async, [&] {
        auto outcome = promotion.apply(reviewed, "curator:curator");
        return std::make_pair(std::move(outcome), std::chrono::steady_clock::now());
    });
    // The undo may commit only once the promote is seen waiting, or the run would not show a
    // promote caught behind it. pg_locks covers the whole server, hence the filter on this
    // database. The loop gives up after 2,000 tries with 5 ms between them, some ten seconds, and
    // the commit then goes ahead regardless.
    for (int tries = 0; tries < 2'000; ++tries) {
        auto waiting =
            connection.exec("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                            "l.database WHERE d.datname = current_database() AND "
                            "l.locktype = 'advisory' AND NOT l.granted");
        if (waiting && waiting->text(0, 0) != "0") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (auto committed = other->exec("COMMIT"); !committed) {
        return failed("the undo's commit", committed.failure_text());
    }
    const auto undo_ended = std::chrono::steady_clock::now();
    auto [outcome, answered] = refused.get();
    // Success is the error here. The hash comes from a plan made when the 2,000 works still had
    // their rights, so a promote that goes through has written something other than what was
    // reviewed.
    if (outcome) {
        return failed("the stale promote", "it was written");
    }
    const double refused_ms =
        std::chrono::duration<double, std::milli>(answered - promote_started).count();
    const double after_undo_ms =
        std::chrono::duration<double, std::milli>(answered - undo_ended).count();
    // The time the lock was held is worked out backwards: the time from the undo's start until
    // now, less the time from its commit to the refusal. If the undo began at 0, committed at 100
    // ms and the refusal came at 130 ms, printing at once gives 130 - 30 = 100 ms.
    fmt::print("undo of rights ({} works) held the lock {:.1f} ms; the reviewed promote was "
               "refused {:.1f} ms after it asked, {:.1f} ms after the undo committed: {}\n",
               undone,
               ms_since(undo_started) - after_undo_ms,
               refused_ms,
               after_undo_ms,
               outcome.error().display().substr(0, 48));

    const auto again_started = std::chrono::steady_clock::now();
    // The same promotion is planned again, as the send is still staged after the refusal. The new
    // hash fits the works as they stand after the undo, which is what lets the `apply` below go
    // through.
    auto again = promotion.plan();
    const double again_ms = ms_since(again_started);
    if (!again) {
        return failed("the review again", again.error().display());
    }
    fmt::print("reviewed again in {:.1f} ms: {}\n", again_ms, again->entries.at(0).description);
    // Timed once rather than as a median, like the send it is compared with. That second send
    // repeats the first, same group and same places, so it runs with the first one's releases
    // already there.
    const auto write_started = std::chrono::steady_clock::now();
    auto written = promotion.apply(again->hash, "curator:curator");
    const double write_ms = ms_since(write_started);
    if (!written) {
        return failed("the reviewed send", written.error().display());
    }
    const std::vector<ws::Change> plain{send};
    const auto plain_started = std::chrono::steady_clock::now();
    auto through = rings::ring1::apply_ops(
        *library.pool, plain, "curator:curator", "plain-send", {}, &*library.releases);
    const double plain_ms = ms_since(plain_started);
    if (!through) {
        return failed("the send without a review", through.error().display());
    }
    bench::report("the reviewed promote of a send of 5,000 works to two places",
                  write_ms,
                  "the same send through the writer without a review",
                  plain_ms);
    return true;
}

// The review of a send staged before a rights change of many works, beside other writes.
bool bench_review_figure(Library& library,
                         door::pg::Connection& connection,
                         const door::pg::ConnectParams& params) {
    constexpr std::size_t restricted = 2'000;
    // These works exist only because bench_road added them, so that step has to come first.
    // Numbers 20,001 to 20,500 lie outside both the group of 10,000 and the museum's collection of
    // 10,001 to 15,000.
    auto outside = connection.exec(
        "SELECT id::text FROM art_works WHERE source_id::int BETWEEN 20001 AND 20500");
    if (!outside) {
        return failed("reading the works outside", outside.failure_text());
    }
    std::vector<ws::Change> rights;
    // Every fifth work of the group is restricted, which spreads the changes over its whole
    // length: indexes 0, 5, 10 and so on to 1,999 * 5 = 9,995. With the 500 works outside, that
    // makes the 2,500 changes the report speaks of.
    for (std::size_t n = 0; n < restricted; ++n) {
        rights.emplace_back(ws::UpsertFact{
            .work_id = library.works.at(n * 5), .field = "rights", .value = "restricted"});
    }
    for (int row = 0; row < outside->row_count(); ++row) {
        rights.emplace_back(ws::UpsertFact{.work_id = std::string(outside->text(row, 0)),
                                           .field = "rights",
                                           .value = "restricted"});
    }
    // A place bench_send did not use, so the group has no release there yet. The send is planned
    // and never applied, so each run of a review starts from the same state.
    const ws::SendRelease send{.group_id = group_id, .places = {"mobile_app"}};
    const auto pool = std::make_shared<door::Pool>(params);
    const auto staged = [&](const std::string& workspace_id, bool with_send, bool with_rights) {
        auto workspace = std::make_shared<ws::LocalSchemaWorkspace>(pool, workspace_id);
        // The send is staged ahead of the rights changes. That order is the case being measured, a
        // send whose works change after it was staged, and it also makes the send the plan's first
        // entry, which `review` reads below.
        if (with_send) {
            (void)workspace->stage(send);
        }
        if (with_rights) {
            for (const ws::Change& change : rights) {
                (void)workspace->stage(change);
            }
        }
        return rings::promotion::Promotion(workspace, pool, &*library.releases);
    };
    const auto both = staged("figure", true, true);
    const auto rights_only = staged("rights", false, true);
    const auto send_only = staged("send", true, false);

    // Title edits of other works promoted one after another for as long as the reviews run.
    std::atomic<bool> stop = false;
    std::atomic<int> edits = 0;
    // A plain string shared with the writer thread. It is read only after `join()`, which puts the
    // thread's write before the read.
    std::string writer_failure;
    // From here to the `join()` there must be no return: a std::thread destroyed while still
    // joinable ends the program. That is why the medians below are checked only after the join.
    std::thread writer([&] {
        while (!stop) {
            // Counting happens before the edit, so n starts at 1 and picks row 1 first. With 500
            // rows, n = 500 comes round to row 0, and the titles go on changing because n itself
            // is part of them.
            const int n = ++edits;
            const std::vector<ws::Change> edit{
                ws::UpsertFact{.work_id = std::string(outside->text(n % outside->row_count(), 0)),
                               .field = "title",
                               .value = fmt::format("Edited {}", n)}};
            // The release steps are not passed, unlike in promote_title_edit. The edited works are
            // in neither of the two groups, so no release holds them.
            if (auto applied = rings::ring1::apply_ops(
                    *library.pool, edit, "curator:curator", fmt::format("beside-{}", n));
                !applied) {
                writer_failure = applied.error().display();
                return;
            }
        }
    });
    std::string figure;
    // `read` is set just for the review with both kinds of change, whose first entry is the send,
    // so that `figure` ends up with the send's line and not with that of a rights change.
    const auto review = [&](const rings::promotion::Promotion& promotion, bool read) {
        return bench::median_ms(3, [&] {
            auto plan = promotion.plan();
            if (!plan) {
                return failed("the review", plan.error().display());
            }
            if (read) {
                figure = plan->entries.at(0).description;
            }
            return true;
        });
    };
    const double both_ms = review(both, true);
    const double rights_ms = review(rights_only, false);
    const double send_ms = review(send_only, false);
    // The items are fetched outside the timed part, so the baseline pays for the question alone.
    // The rule asked about is 'strict', as in bench_preview.
    const auto items = rings::ring1::read_items(rings::ring1::SourceDb(pool), group_id);
    const double asked_ms = bench::median_ms(3, [&] {
        auto asked = connection.exec("SELECT count(*) FILTER (WHERE allowed) FROM "
                                     "may_send_set($1::uuid[], 'strict')",
                                     {common::text_array(*items)});
        return asked ? true : failed("may_send_set", asked.failure_text());
    });
    // The writer looks at the flag between edits, so the join waits for the edit in hand to
    // finish. The medians above were thus all taken with the writer still at work, unless it
    // stopped on an error, which is checked next.
    stop = true;
    writer.join();
    if (!writer_failure.empty()) {
        return failed("the writes beside", writer_failure);
    }
    if (both_ms < 0 || rights_ms < 0 || send_ms < 0 || asked_ms < 0) {
        return false;
    }
    fmt::print(
        "{} title edits promoted beside the reviews; the send's line: {}\n", edits.load(), figure);
    bench::report("review of a send of 10,000 works with 2,500 rights changes after it",
                  both_ms,
                  "the review of the rights changes alone",
                  rights_ms);
    // The baseline is a sum of two medians, not a run of its own: with 100 ms for the rights
    // changes and 20 ms for may_send_set, the review is set against 120 ms.
    bench::report("that review",
                  both_ms,
                  "the same review counted as a send's line was before (the rights changes "
                  "alone and may_send_set over the send's works)",
                  rights_ms + asked_ms);
    bench::report("review of the send alone", send_ms, "may_send_set over its works", asked_ms);
    return true;
}

// The order of the steps carries the measurements. The first series of title edits has to run
// before bench_send, while nothing is live, and the second right after it, with 2 * 10,000 items
// live. bench_road comes later because its 30,000 further works would otherwise weigh on one
// series and not on the other, and bench_review_figure needs those works.
bool bench_all(door::pg::Connection& connection, const door::pg::ConnectParams& params) {
    Library library;
    if (!set_up(library, connection, params)) {
        return false;
    }
    bool done = bench_preview(library, connection);
    int round = 0;
    const double none_ms = promote_title_edit(library, round);
    // The call stands to the left of `&&`, so it runs even when an earlier step has failed. Turned
    // round, the first failure would skip the steps after it.
    done = bench_send(library, connection) && done;
    const double live_ms = promote_title_edit(library, round);
    if (none_ms < 0 || live_ms < 0) {
        done = false;
    } else {
        bench::report("promote one title edit with 20,000 live items",
                      live_ms,
                      "the same edit with none live",
                      none_ms);
    }
    done = bench_road(library, connection, params) && done;
    done = bench_review_figure(library, connection, params) && done;
    fs::remove_all(library.folder);
    return done;
}

} // namespace

int main() {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    // The process id in the name keeps two runs on the same server from using each other's
    // database.
    const std::string prefix = fmt::format("tc_bench_release_{}", getpid());
    return bench::catalog::with_library(*admin, prefix, works_script(group_works), bench_all) ? 0
                                                                                              : 1;
}
