// Releases, each against a baseline in the same run:
//  - sending a group of 10,000 works to two places through the one writer (may_send for every
//    work, the release rows and items, the two files staged and placed, the folder upkeep), against
//    writing the same two files' bytes with plain stream writes;
//  - the check for works that may no longer be sent after an apply, over 100,000 works sent in a
//    live release, against the same may_send query over those works alone.
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "catalog/library_db.hpp"
#include "common/files.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/writer.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/source_db.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ws = rings::workspace;

constexpr int group_works = 10'000;
constexpr int checked_works = 100'000;
const std::string group_id = "0b000000-0000-4000-8000-0000000000b1";

bool failed(std::string_view step, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", step, text);
    return false;
}

// `works` sendable works (public domain by the museum's record, with a licence).
std::string works_script(int works) {
    return fmt::format(R"sql(
BEGIN;
SELECT set_config('trezzolane.writer', 'bench', true), pg_advisory_xact_lock(7106060);
INSERT INTO art_works (id, title, source, source_id, license, rights)
SELECT md5('w' || g)::uuid, 'Work ' || g, 'museum', g::text, 'Public domain', 'public_domain'
FROM generate_series(1, {0}) g;
INSERT INTO art_facts (work_id, field, value, source_type, layer)
SELECT md5('w' || g)::uuid, f.field, f.value, 'museum', 'bench'
FROM generate_series(1, {0}) g
CROSS JOIN (VALUES ('rights', '"public_domain"'::jsonb), ('rights_basis', '"death year 1650"')) f(field, value);
COMMIT;
ANALYZE art_works; ANALYZE art_facts;)sql",
                       works);
}

// Sending the group to two places, against writing its two files plainly.
bool bench_send(door::pg::Connection& connection, const door::pg::ConnectParams& params) {
    const fs::path library = fs::temp_directory_path() / (params.dbname + "_library");
    fs::remove_all(library);
    library::registry::LibraryFile file;
    file.id = "bench";
    file.name = "Bench";
    file.label = "bench";
    file.database = params.dbname;
    file.created_at = "2026-12-14T00:00:00Z";
    if (auto saved = library::registry::save_library_file(library, file); !saved) {
        return failed("library.json", saved.failure_text());
    }
    library::engine::OpenFolders folders;
    folders.note(params.dbname, library);
    const release::WriterReleases releases(
        release::ReleaseSite{.open_folders = &folders, .settings_base = library});
    const door::Pool pool(params);

    auto listed = connection.exec("SELECT id::text FROM art_works ORDER BY source_id::int");
    if (!listed) {
        return failed("reading the works", listed.failure_text());
    }
    std::vector<std::string> items;
    for (int row = 0; row < listed->row_count(); ++row) {
        items.emplace_back(listed->text(row, 0));
    }
    const std::vector<ws::Change> group{
        ws::GroupUpsert{.group = {.group_id = group_id,
                                  .kind = "collection",
                                  .slug = "bench",
                                  .title = "Bench",
                                  .cover_work_ids = {}}},
        ws::GroupSetItems{.group_id = group_id, .work_ids_in_order = items}};
    if (auto made = rings::ring1::apply_ops(pool, group, "group"); !made) {
        return failed("the group", made.error().display());
    }

    int round = 0;
    const double send_ms = bench::median_ms(3, [&] {
        const std::vector<ws::Change> send{
            ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv"}}};
        auto sent =
            rings::ring1::apply_ops(pool, send, fmt::format("send-{}", ++round), {}, &releases);
        return sent ? true : failed("sending", sent.error().display());
    });
    std::vector<std::string> bytes;
    for (const auto& entry : fs::directory_iterator(library / "releases")) {
        if (entry.is_regular_file() && entry.path().filename() != "index.json") {
            auto read = common::read_file(entry.path());
            if (!read) {
                return failed("reading a release file", read.failure_text());
            }
            bytes.push_back(std::move(*read));
        }
    }
    if (bytes.size() != 2) {
        return failed("sending", fmt::format("{} release files, not 2", bytes.size()));
    }
    const fs::path plain = library / "plain";
    fs::create_directories(plain);
    const double plain_ms = bench::median_ms(3, [&] {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::ofstream out(plain / fmt::format("{}.json", i),
                              std::ios::binary | std::ios::trunc);
            out << bytes[i];
            if (!out.good()) {
                return failed("plain write", "the stream failed");
            }
        }
        return true;
    });
    fs::remove_all(library);
    if (send_ms < 0 || plain_ms < 0) {
        return false;
    }
    bench::report("send a group of 10,000 works to two places", send_ms, "plain writes", plain_ms);
    return true;
}

// The no-longer-sendable check of an apply, against may_send over the same works alone.
bool bench_check(door::pg::Connection& connection, const door::pg::ConnectParams& /*params*/) {
    const std::string live = fmt::format(R"sql(
BEGIN;
SELECT set_config('trezzolane.release_apply', 'bench', true);
INSERT INTO releases (id, group_id, place, state, sent_by, file, file_sha256, works_sent,
                      works_held, rights_rule, receipt)
VALUES ('0c000000-0000-4000-8000-000000000001', '{0}', 'website', 'live', 'bench', 'bench.json',
        '', {1}, 0, 'strict', 'bench');
INSERT INTO release_items (release_id, position, work_id, sent)
SELECT '0c000000-0000-4000-8000-000000000001', g, md5('w' || g)::uuid, true
FROM generate_series(1, {1}) g;
COMMIT;
ANALYZE releases; ANALYZE release_items;)sql",
                                         group_id,
                                         checked_works);
    if (auto done = connection.exec_script(live); !done) {
        return failed("the live release", done.failure_text());
    }
    library::engine::OpenFolders folders;
    const release::ReleaseSite site{.open_folders = &folders, .settings_base = {}};
    const double check_ms = bench::median_ms(3, [&] {
        auto transaction = connection.begin();
        if (!transaction) {
            return failed("begin", transaction.failure_text());
        }
        auto ended =
            release::end_unsendable_in_live_releases(connection, site, "bench", "bench", "bench");
        if (!ended) {
            return failed("the check", ended.failure_text());
        }
        return ended->empty() ? true : failed("the check", "found works to end");
    });
    const double alone_ms = bench::median_ms(3, [&] {
        auto counted = connection.exec(R"sql(SELECT count(*) FROM art_works w
CROSS JOIN LATERAL may_send(w.id, 'strict') m WHERE NOT m.allowed)sql");
        return counted ? true : failed("may_send alone", counted.failure_text());
    });
    if (check_ms < 0 || alone_ms < 0) {
        return false;
    }
    bench::report("no-longer-sendable check over 100,000 sent works",
                  check_ms,
                  "may_send over them alone",
                  alone_ms);
    return true;
}

} // namespace

int main() {
    const auto admin = bench::catalog::admin_from_env();
    if (!admin) {
        return 1;
    }
    const std::string prefix = fmt::format("tc_bench_release_{}", getpid());
    const bool sent = bench::catalog::with_library(
        *admin, prefix + "_send", works_script(group_works), bench_send);
    const bool checked = bench::catalog::with_library(
        *admin, prefix + "_check", works_script(checked_works), bench_check);
    return sent && checked ? 0 : 1;
}
