#include "common/files.hpp"
#include "common/json.hpp"
#include "library/registry.hpp"
#include "release/writer.hpp"
#include "release_fixture.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace release_test {
namespace {

namespace fs = std::filesystem;

const std::string group_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string w1 = "11111111-1111-4111-8111-111111111111";
const std::string w2 = "22222222-2222-4222-8222-222222222222";

// The release files directly in `folder` (not the index, not temporaries).
std::set<std::string> release_files(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "index.json") {
            found.insert(name);
        }
    }
    return found;
}

class WriterReleasesTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        releases_.emplace(release::ReleaseSite{.open_folders = &folders_,
                                               .settings_base = support_folder().path()});
        write_library_file(std::nullopt);
        folders_.note(database_name(), library_.path());
        add_work({.id = w1, .title = "One"});
        add_work({.id = w2, .title = "Two"});
        add_group({.group_id = group_id,
                   .kind = "collection",
                   .slug = "dutch masters",
                   .title = "Dutch Masters",
                   .cover_work_ids = {w1}},
                  {w1, w2});
    }

    void write_library_file(std::optional<std::string> sends) {
        library::registry::LibraryFile file;
        file.id = "lib-1";
        file.name = "Harbour Museum";
        file.label = "test";
        file.database = database_name();
        file.created_at = "2026-12-14T00:00:00Z";
        file.sends = std::move(sends);
        ASSERT_TRUE(library::registry::save_library_file(library_.path(), file));
    }

    rings::RingResult<rings::ring1::ApplyReceipt> apply(std::vector<ws::Change> changes,
                                                        std::string_view batch) {
        return rings::ring1::apply_ops(*pool(), changes, batch, {}, &*releases_);
    }

    nlohmann::json index() {
        auto read = common::read_json_file(releases_folder() / "index.json");
        EXPECT_TRUE(read) << read.failure_text();
        return read ? *read : nlohmann::json();
    }

    fs::path releases_folder() const { return library_.path() / "releases"; }

    support::TempFolder library_;
    library::engine::OpenFolders folders_;
    std::optional<release::WriterReleases> releases_;
};

TEST_F(WriterReleasesTest, SendThenARightsChangeRebuildsEveryLiveReleaseWithoutTheWork) {
    auto sent =
        apply({ws::SendRelease{.group_id = group_id, .places = {"apple_tv", "website"}}}, "snap-1");
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_TRUE(sent->event_ids.empty());
    const std::set<std::string> first = release_files(releases_folder());
    ASSERT_EQ(first.size(), 2U);
    for (const std::string& name : first) {
        EXPECT_TRUE(name.starts_with("dutch-masters.")) << name;
    }
    EXPECT_EQ(index()["releases"].size(), 2U);
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live' AND works_sent = 2 AND "
                     "receipt = 'snap-1' AND sent_by = 'curator:curator'"),
              "2");

    auto changed =
        apply({ws::UpsertFact{.work_id = w1, .field = "rights", .value = "restricted"}}, "snap-2");
    ASSERT_TRUE(changed) << changed.error().display();
    const std::set<std::string> second = release_files(releases_folder());
    ASSERT_EQ(second.size(), 2U);
    for (const std::string& name : first) {
        EXPECT_FALSE(second.contains(name));
        EXPECT_TRUE(fs::exists(releases_folder() / "ended" / name)) << name;
    }
    const nlohmann::json listed = index()["releases"];
    ASSERT_EQ(listed.size(), 2U);
    for (const auto& entry : listed) {
        EXPECT_EQ(entry["works"], 1);
        EXPECT_TRUE(second.contains(entry["file"].get<std::string>()));
    }
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM releases WHERE state = 'replaced' AND "
                                 "ended_reason = 'rights or licence change ended live releases "
                                 "(archive event {})'",
                                 changed->event_ids.at(0))),
              "2");
    // The cover was held, so the new files name no cover.
    for (const std::string& name : second) {
        auto bytes = common::read_file(releases_folder() / name);
        ASSERT_TRUE(bytes);
        EXPECT_NE(bytes->find("\"cover_work_ids\": [],"), std::string::npos);
    }

    auto withdrawn =
        apply({ws::WithdrawRelease{.group_id = group_id, .place = "website"}}, "snap-3");
    ASSERT_TRUE(withdrawn) << withdrawn.error().display();
    EXPECT_EQ(release_files(releases_folder()).size(), 1U);
    EXPECT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["places"], nlohmann::json::array({"apple_tv"}));
}

TEST_F(WriterReleasesTest, ARefusedSendLeavesNoRowAndNoFile) {
    write_library_file("never");
    auto refused = apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "database error: no release file is ever written from this library");

    folders_.forget(database_name());
    auto closed = apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-2");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(),
              "database error: writing or withdrawing a release file needs an open library "
              "(releases folder)");

    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_EQ(
        scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE receipt LIKE 'snap-%'"),
        "0");
    EXPECT_FALSE(fs::exists(releases_folder()));
}

TEST_F(WriterReleasesTest, ASetApplyRebuildsTheReleasesOfTheWorksItMadeUnsendable) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    const std::string set_id = "5e7e0000-0000-4000-8000-000000000001";
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state) "
        "VALUES ('{0}', 'import', 'a test set', 'importer', 'ready');"
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, "
        "source_type, layer) VALUES ('{0}', 1, 'fact', '{1}', 'rights', '\"restricted\"', "
        "'museum', 'museum');",
        set_id,
        w1));
    rings::maintenance::Upkeep upkeep;
    auto plan = rings::sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    auto applied = rings::sets::set_apply(upkeep, pool(), set_id, plan->hash, &*releases_);
    upkeep.stop();
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(scalar("SELECT ended_reason FROM releases WHERE state = 'replaced'"),
              "a change set made a work unsendable");
    EXPECT_EQ(scalar("SELECT receipt FROM releases WHERE state = 'live'"), applied->id);
    ASSERT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["works"], 1);
}

TEST_F(WriterReleasesTest, ASetApplyThatMakesASentWorkUnsendableRebuildsItsRelease) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));

    // A set apply's transaction, reduced to a withdrawal of one sent work.
    auto lease = pool()->get();
    ASSERT_TRUE(lease);
    auto transaction = (*lease)->begin();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE((*lease)->exec_script("SELECT set_config('trezzolane.writer', 'test', true); "
                                      "SELECT pg_advisory_xact_lock(7106060); "
                                      "UPDATE art_works SET withdrawn_at = now() WHERE id = '" +
                                      w2 + "';"));
    auto committed = rings::ring1::commit_ending_unsendable(std::move(*transaction),
                                                            **lease,
                                                            *pool(),
                                                            &*releases_,
                                                            "curator:Ada",
                                                            "set-1",
                                                            "a change set made a work unsendable");
    ASSERT_TRUE(committed) << committed.error().display();
    ASSERT_TRUE(*committed) << committed->error().display();
    EXPECT_EQ(scalar("SELECT ended_reason FROM releases WHERE state = 'replaced'"),
              "a change set made a work unsendable");
    EXPECT_EQ(scalar("SELECT receipt || ' ' || works_sent || ' ' || works_held FROM releases "
                     "WHERE state = 'live'"),
              "set-1 1 1");
    EXPECT_EQ(scalar("SELECT held_reason FROM release_items i JOIN releases r ON r.id = "
                     "i.release_id WHERE r.state = 'live' AND NOT i.sent"),
              "removed after a change to what may be sent");
    ASSERT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["works"], 1);
}

} // namespace
} // namespace release_test

namespace release_test {
namespace {

TEST(ReleaseContext, ComesFromTheOpenLibraryFolderAndItsSettings) {
    support::TempFolder settings;
    support::TempFolder library;
    library::engine::OpenFolders folders;
    const release::ReleaseSite site{.open_folders = &folders, .settings_base = settings.path()};
    EXPECT_FALSE(release::ctx_for_apply_with_database(site, "lib_db"));

    folders.note("lib_db", library.path());
    ASSERT_TRUE(common::write_atomically(
        settings.path() / "settings.json",
        R"({"format": "trezzolane.settings/1", "database": {"mode": "beside"}, )"
        R"("signing": {"identity": "x"}, "rights": {"rule": "wider"}, )"
        R"("runners": {"network": "replay"}, "pictures": {"roots": []}, )"
        R"("curator": {"name": "  Ada "}})"));
    const auto context = release::ctx_for_apply_with_database(site, "lib_db");
    ASSERT_TRUE(context);
    EXPECT_EQ(
        *context,
        (release::ReleaseBuildContext{.meta = {.id = "library", .name = "Library", .label = "test"},
                                      .releases_folder = library.path() / "releases",
                                      .actor = "curator:  Ada ",
                                      .rights_rule = "strict"}));
    auto rule = release::rights_rule_in_force_at_base(settings.path());
    EXPECT_EQ(rule.value_or(""), "strict");

    auto no_file = release::ensure_may_send_from_library(library.path());
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.failure_text(), "no library.json in " + library.path().string());

    ASSERT_TRUE(common::write_atomically(settings.path() / "settings.json", "{not json"));
    EXPECT_FALSE(release::ctx_for_apply_with_database(site, "lib_db"));
    EXPECT_FALSE(release::rights_rule_in_force_at_base(settings.path()));
}

TEST_F(WriterReleasesTest, ALicenceSetKeepsTheReleaseAndItsRemovalRebuildsIt) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    const std::string first = scalar("SELECT id FROM releases WHERE state = 'live'");

    auto set =
        apply({ws::UpsertFact{.work_id = w1, .field = "license", .value = "CC0 1.0"}}, "snap-2");
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(scalar("SELECT id FROM releases WHERE state = 'live'"), first);

    auto removed = apply({ws::RemoveFact{.work_id = w1, .field = "license"}}, "snap-3");
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(scalar(fmt::format("SELECT ended_reason FROM releases WHERE id = '{}'", first)),
              fmt::format("rights or licence change ended live releases (archive event {})",
                          removed->event_ids.at(0)));
    EXPECT_EQ(scalar("SELECT works_sent || ' ' || works_held FROM releases WHERE state = 'live'"),
              "1 1");
    EXPECT_EQ(index()["releases"].size(), 1U);
}

} // namespace
} // namespace release_test
