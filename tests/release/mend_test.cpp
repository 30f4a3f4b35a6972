// What a live release publishes after rebuilds, undos, a send reviewed with a rights change, a
// crash, a slug change and links planted in the releases folder.

#include "commands_fixture.hpp"
#include "common/files_at.hpp"
#include "release/live_where.hpp"
#include "rings/claim_writer.hpp"
#include "rings/promotion/promotion.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace release_test {
namespace {

const std::string w3 = "33333333-3333-4333-8333-333333333333";
const std::string w4 = "44444444-4444-4444-8444-444444444444";
const std::string guides_group = "9a9e6679-7425-40de-944b-e07fc1f90ae9";
const ws::GroupCore vermeer{.group_id = guides_group,
                            .kind = "artist",
                            .slug = "vermeer",
                            .title = "Vermeer",
                            .cover_work_ids = {}};

// Every regular file under `folder` (links not followed), relative to it, with its bytes.
std::map<std::string, std::string> files_with_bytes(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            found.emplace(fs::relative(entry.path(), folder).string(),
                          common::read_file(entry.path()).value_or(""));
        }
    }
    return found;
}

// A process id that no longer runs: a child that ended at once.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class ReleaseMendTest : public WriterReleasesTest {
protected:
    void SetUp() override {
        WriterReleasesTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        add_work({.id = w3, .title = "Three"});
        add_work({.id = w4, .title = "Four"});
    }

    void send(const std::string& group, std::vector<std::string> places, std::string batch) {
        auto sent = apply({ws::SendRelease{.group_id = group, .places = std::move(places)}}, batch);
        ASSERT_TRUE(sent) << sent.error().display();
    }

    // The works of the live release at the place as its file lists them, in order.
    std::vector<std::string> live_file_works(const std::string& place) {
        const std::string file = scalar(
            fmt::format("SELECT file FROM releases WHERE state = 'live' AND place = '{}'", place));
        auto parsed = common::read_json_file(releases_folder() / file);
        EXPECT_TRUE(parsed) << parsed.failure_text();
        std::vector<std::string> works;
        if (parsed) {
            for (const auto& work : (*parsed)["works"]) {
                works.push_back(work["work_id"].get<std::string>());
            }
        }
        return works;
    }

    // The live release at the place is listed in index.json, its file is in place with the id
    // of its row inside, and the check the page shows reads "ok".
    void expect_live_and_whole(const std::string& place, const std::string& release_id) {
        EXPECT_EQ(scalar(fmt::format(
                      "SELECT id FROM releases WHERE state = 'live' AND place = '{}'", place)),
                  release_id);
        const std::string file =
            scalar(fmt::format("SELECT file FROM releases WHERE id = '{}'", release_id));
        auto parsed = common::read_json_file(releases_folder() / file);
        ASSERT_TRUE(parsed) << parsed.failure_text();
        EXPECT_EQ((*parsed)["release_id"], release_id);
        const nlohmann::json releases = index()["releases"];
        bool listed = false;
        for (const auto& entry : releases) {
            listed = listed || entry["release_id"] == release_id;
        }
        EXPECT_TRUE(listed) << releases.dump();
        auto page = release::live_where_for(source(), std::nullopt, 50);
        ASSERT_TRUE(page) << page.failure_text();
        release::live_where_checked(*page, releases_folder());
        ASSERT_FALSE(page->rows.empty());
        for (const auto& row : page->rows) {
            EXPECT_EQ(row.file_state, "ok") << row.file;
        }
    }
};

TEST_F(ReleaseMendTest, ARebuildSendsTheReleasesOwnWorksInItsOrderAndNothingNeverSent) {
    add_group({.group_id = group_id,
               .kind = "collection",
               .slug = "dutch masters",
               .title = "Dutch Masters",
               .cover_work_ids = {w1}},
              {w1, w2, w3});
    send(group_id, {"website"}, "snap-1");
    // The group changes without a send: w4 comes in, w2 goes out.
    auto regrouped = apply(
        {ws::GroupSetItems{.group_id = group_id, .work_ids_in_order = {w4, w3, w1}}}, "snap-2");
    ASSERT_TRUE(regrouped) << regrouped.error().display();

    auto hidden =
        apply({ws::UpsertFact{.work_id = w1, .field = "rights", .value = "restricted"}}, "snap-3");
    ASSERT_TRUE(hidden) << hidden.error().display();
    EXPECT_EQ(live_file_works("website"), (std::vector<std::string>{w2, w3}));
    EXPECT_EQ(scalar("SELECT string_agg(i.work_id || ':' || i.sent, ', ' ORDER BY i.position) "
                     "FROM releases r JOIN release_items i ON i.release_id = r.id "
                     "WHERE r.state = 'live'"),
              fmt::format("{}:false, {}:true, {}:true", w1, w2, w3));
}

TEST_F(ReleaseMendTest, UndoingASendOrAWithdrawalPutsTheLiveFileBackWithItsOwnId) {
    auto workspace = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
    const rings::promotion::Promotion promotion(workspace, pool(), &*releases_);
    const auto promote = [&](const ws::Change& change) {
        EXPECT_TRUE(workspace->stage(change));
        auto plan = promotion.plan();
        EXPECT_TRUE(plan) << plan.error().display();
        auto promoted = promotion.apply(plan->hash, actor());
        EXPECT_TRUE(promoted) << promoted.error().display();
        return promoted ? promoted->snapshot_id : std::string();
    };

    promote(ws::SendRelease{.group_id = group_id, .places = {"website"}});
    const std::string first = scalar("SELECT id FROM releases WHERE state = 'live'");
    const std::string second_send =
        promote(ws::SendRelease{.group_id = group_id, .places = {"website"}});
    ASSERT_NE(scalar("SELECT id FROM releases WHERE state = 'live'"), first);
    auto undone = promotion.rollback(second_send, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    expect_live_and_whole("website", first);

    const std::string withdrawal =
        promote(ws::WithdrawRelease{.group_id = group_id, .place = "website"});
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "0");
    auto back = promotion.rollback(withdrawal, actor());
    ASSERT_TRUE(back) << back.error().display();
    expect_live_and_whole("website", first);

    // A file no longer whole is not put back: a new one is built from the release's own works.
    const std::string file = scalar("SELECT file FROM releases WHERE state = 'live'");
    const std::string again =
        promote(ws::WithdrawRelease{.group_id = group_id, .place = "website"});
    ASSERT_TRUE(common::write_atomically(releases_folder() / "ended" / file, "{}"));
    ASSERT_TRUE(promotion.rollback(again, actor()));
    const std::string rebuilt = scalar("SELECT id FROM releases WHERE state = 'live'");
    EXPECT_NE(rebuilt, first);
    expect_live_and_whole("website", rebuilt);
    EXPECT_EQ(live_file_works("website"), (std::vector<std::string>{w1, w2}));
}

// A send reviewed while both works could be sent, promoted while another writer holds the lock and
// takes their licences away: the promote, let in after that writer commits, finds that the send
// would now hold both, and writes nothing.
TEST_F(ReleaseMendTest, ASendWaitingBehindAnotherWriterIsCheckedAgainAfterTheWait) {
    auto workspace = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
    const rings::promotion::Promotion promotion(workspace, pool(), &*releases_);
    ASSERT_TRUE(workspace->stage(ws::SendRelease{.group_id = group_id, .places = {"website"}}));
    auto reviewed = promotion.plan();
    ASSERT_TRUE(reviewed) << reviewed.error().display();
    EXPECT_EQ(reviewed->entries.at(0).description,
              "Writes a release file for the Website · 2 written · 0 held");

    door::pg::Connection other = connect_again();
    ASSERT_TRUE(other.exec_script(
        fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true); "
                    "SELECT pg_advisory_xact_lock(7106060); "
                    "UPDATE art_works SET license = NULL WHERE id IN ('{}', '{}');",
                    w1,
                    w2)));
    auto promoted =
        std::async(std::launch::async, [&] { return promotion.apply(reviewed->hash, actor()); });
    // The send first tries the writers' lock for a few milliseconds and then waits for it in its
    // queue; other advisory waits of the library come and go meanwhile. The loop looks for the
    // send's lasting wait: one wait for the writers' lock, seen again a moment later.
    const std::string waiting = fmt::format(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE "
        "d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted AND "
        "l.classid = 0 AND l.objid = {} AND l.objsubid = 1",
        rings::writer_lock_key);
    const auto waits_on = [&] {
        if (scalar(waiting) != "1") {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return scalar(waiting) == "1";
    };
    bool waits = false;
    for (int tries = 0; tries < 2400 && !waits; ++tries) {
        waits = waits_on();
        if (!waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    EXPECT_TRUE(waits);
    ASSERT_TRUE(other.exec_script("COMMIT"));

    auto refused = promoted.get();
    ASSERT_FALSE(refused);
    auto now = promotion.plan();
    ASSERT_TRUE(now) << now.error().display();
    EXPECT_EQ(refused.error().display(),
              fmt::format("refusing to promote: the confirmed plan ({}) is not the plan being "
                          "applied ({})",
                          reviewed->hash,
                          now->hash));
    EXPECT_EQ(now->entries.at(0).description,
              "Writes a release file for the Website · 0 written · 2 held");
    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_EQ(files_with_bytes(releases_folder()), (std::map<std::string, std::string>{}));
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.snapshots"), "0");
}

TEST_F(ReleaseMendTest, ASendReviewedWithARightsChangeNeverWritesTheForbiddenWork) {
    auto applied = apply({ws::UpsertFact{.work_id = w1, .field = "rights", .value = "restricted"},
                          ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv"}}},
                         "snap-1");
    ASSERT_TRUE(applied) << applied.error().display();
    for (const auto& [name, bytes] : files_with_bytes(releases_folder())) {
        EXPECT_EQ(bytes.find(w1), std::string::npos) << name;
    }
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM release_items WHERE work_id = '{}' AND sent", w1)),
        "0");
    EXPECT_EQ(live_file_works("website"), (std::vector<std::string>{w2}));
}

TEST_F(ReleaseMendTest, TheNextOpenFinishesOrRemovesWhatAKilledSendLeft) {
    send(group_id, {"website"}, "snap-1");
    const auto context = release::ctx_for_apply_with_database(
        release::ReleaseSite{.open_folders = &folders_, .settings_base = support_folder().path()},
        database_name());
    ASSERT_TRUE(context);
    // A send that was killed after its commit and before its rename: the row names a file that
    // is only there under its temporary name, written by a process that no longer runs.
    auto payloads = release::build_send_payloads_excluding(
        source(), group_id, std::vector<std::string>{"apple_tv"}, {}, *context);
    ASSERT_TRUE(payloads) << payloads.failure_text();
    const release::SendPlacePayload& payload = payloads->at("apple_tv");
    const std::vector<release::PendingReleaseFiles> pending{{.ctx = *context,
                                                             .group = {.group_id = group_id,
                                                                       .kind = "collection",
                                                                       .slug = "dutch masters",
                                                                       .title = "Dutch Masters",
                                                                       .cover_work_ids = {}},
                                                             .places = {"apple_tv"},
                                                             .payloads = *payloads}};
    auto staged = release::stage_pending_files(pending);
    ASSERT_TRUE(staged) << staged.failure_text();
    as_release_writer(fmt::format(
        "SELECT release_apply('{}', '{}', 'apple_tv', 'send', 'curator:Ada', NULL, 'snap-2', "
        "'{}');",
        payload.release_id,
        group_id,
        release::pretty_sorted(release::payload_apply_value(payload, "strict"))));
    const pid_t gone = dead_pid();
    const auto as_left_by = [&](const fs::path& temporary, pid_t pid) {
        const std::string name = temporary.filename().string();
        const std::string own = fmt::format(".sending-{}-", ::getpid());
        const std::string renamed =
            name.substr(0, name.find(own)) + fmt::format(".sending-{}-{}", pid, "00ff");
        fs::rename(temporary, temporary.parent_path() / renamed);
        return temporary.parent_path() / renamed;
    };
    as_left_by(staged->files().at(0).temporary, gone);
    // A send killed before its commit: nothing names its file.
    const fs::path orphan = releases_folder() / fmt::format(".orphan.json.sending-{}-0a0b", gone);
    ASSERT_TRUE(common::write_atomically(orphan, "{\"works\": []}"));
    const fs::path old_index = releases_folder() / fmt::format(".index.json.writing-{}-0c", gone);
    ASSERT_TRUE(common::write_atomically(old_index, "{}"));
    // A send of this very process that is still under way is left alone.
    const fs::path ours = releases_folder() / fmt::format(".mine.json.sending-{}-0d0e", ::getpid());
    ASSERT_TRUE(common::write_atomically(ours, "{}"));

    ASSERT_TRUE(release::tidy_at_open(source(), releases_folder(), context->meta));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(old_index));
    EXPECT_TRUE(fs::exists(ours));
    fs::remove(ours);
    EXPECT_EQ(release_files(releases_folder()).size(), 2U);
    expect_live_and_whole("apple_tv", payload.release_id);
    for (const auto& entry : fs::directory_iterator(releases_folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

TEST_F(ReleaseMendTest, AGuidesSelectionFileStaysWhileItsReleaseIsLiveThoughTheSlugChanges) {
    add_group(vermeer, {w3, w4});
    send(guides_group, {"guides"}, "snap-1");
    const fs::path selection = releases_folder() / "guides" / "selection-artist-vermeer.json";
    ASSERT_TRUE(fs::exists(selection));

    ws::GroupCore renamed = vermeer;
    renamed.slug = "johannes-vermeer";
    ASSERT_TRUE(apply({ws::GroupUpsert{.group = renamed}}, "snap-2"));
    send(group_id, {"website"}, "snap-3");
    EXPECT_TRUE(fs::exists(selection));
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live' AND place = 'guides'"),
              "1");

    // The next send of the group to guides writes the new name and ends the old one.
    send(guides_group, {"guides"}, "snap-4");
    EXPECT_FALSE(fs::exists(selection));
    EXPECT_TRUE(
        fs::exists(releases_folder() / "guides" / "selection-artist-johannes-vermeer.json"));
    EXPECT_TRUE(
        fs::exists(releases_folder() / "ended" / "guides" / "selection-artist-vermeer.json"));
}

TEST_F(ReleaseMendTest, LinksPlantedInTheReleasesFolderAreNeverWrittenThrough) {
    support::TempFolder outside;
    const fs::path target = outside.path() / "target.json";
    ASSERT_TRUE(common::write_atomically(target, "untouched"));
    fs::create_directories(releases_folder());
    // The names earlier versions wrote the index under, and the index itself, as links out.
    for (const std::string& name :
         {fmt::format(".index.json.writing-{}", ::getpid()), std::string("index.json")}) {
        fs::create_symlink(target, releases_folder() / name);
    }
    send(group_id, {"website"}, "snap-1");
    EXPECT_EQ(common::read_file(target).value_or(""), "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(releases_folder() / "index.json")));
    EXPECT_EQ(index()["releases"].size(), 1U);

    // A guides folder that is a link: the send is refused, naming it, and nothing is recorded.
    add_group(vermeer, {w3});
    fs::create_symlink(outside.path(), releases_folder() / "guides");
    auto refused =
        apply({ws::SendRelease{.group_id = guides_group, .places = {"guides"}}}, "snap-2");
    ASSERT_FALSE(refused);
    EXPECT_NE(
        refused.error().display().find((releases_folder() / "guides").string() +
                                       " is a link, not a folder; nothing is written through it"),
        std::string::npos)
        << refused.error().display();
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE place = 'guides'"), "0");
    EXPECT_EQ(files_with_bytes(outside.path()),
              (std::map<std::string, std::string>{{"target.json", "untouched"}}));

    // The releases folder itself as a link: refused the same way.
    fs::remove(releases_folder() / "guides");
    const fs::path moved = library_.path() / "releases-real";
    fs::rename(releases_folder(), moved);
    fs::create_symlink(outside.path(), releases_folder());
    auto through = apply({ws::SendRelease{.group_id = group_id, .places = {"apple_tv"}}}, "snap-3");
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().display().find("is a link, not a folder"), std::string::npos)
        << through.error().display();
    EXPECT_EQ(files_with_bytes(outside.path()),
              (std::map<std::string, std::string>{{"target.json", "untouched"}}));
}

TEST_F(ReleaseMendTest, ReleaseFilesAndTheirFoldersArePrivate) {
    add_group(vermeer, {w3});
    send(guides_group, {"guides", "website"}, "snap-1");
    send(guides_group, {"website"}, "snap-2"); // the first website file ends
    const auto mode = [](const fs::path& path) {
        struct stat info {};

        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    for (const fs::path& folder :
         {releases_folder(), releases_folder() / "guides", releases_folder() / "ended"}) {
        EXPECT_EQ(mode(folder), 0700U) << folder;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(releases_folder())) {
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(mode(entry.path()), 0600U) << entry.path();
        }
    }
    EXPECT_EQ(files, 5U); // two live files, the selection, the ended file and the index
}

} // namespace
} // namespace release_test
