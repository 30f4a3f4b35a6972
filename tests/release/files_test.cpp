/*
 * Checks how release files reach the releases folder. Pending files are first staged as
 * temporaries, then renamed to their final names, and sync_files brings index.json and the folder
 * into line with the live releases in the database. The tests go through these steps one at a
 * time, making some of them fail, and compare what is left on disk. The fixture gives them a
 * temporary library folder, the build context and a log whose messages are kept for comparison.
 */
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "release/files.hpp"
#include "release_fixture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace release_test {
namespace {

namespace fs = std::filesystem;
using release::PendingReleaseFiles;
using release::SendPlacePayload;

const std::string group_a = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string group_b = "8d9e6679-7425-40de-944b-e07fc1f90ae8";
const std::string w1 = "11111111-1111-4111-8111-111111111111";

// Every regular file under `folder`, as paths relative to it.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> found;
    // A missing folder counts as empty rather than throwing. Folders themselves are not collected,
    // so an empty one left behind does not show in the result.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        if (entry.is_regular_file()) {
            found.insert(fs::relative(entry.path(), folder).string());
        }
    }
    return found;
}

// Makes a payload whose digest fits its bytes: id "a1" gives the file "vermeer.a1.json". The
// digest is taken before the bytes are moved away, and `file` is built before `id` is moved, since
// braced initialisers run in order.
SendPlacePayload payload(std::string id, std::string bytes) {
    std::string digest = common::sha256_hex(bytes);
    return SendPlacePayload{.file = "vermeer." + id + ".json",
                            .bytes = std::move(bytes),
                            .file_sha256 = std::move(digest),
                            .release_id = std::move(id),
                            .items = {},
                            .works_sent = 1,
                            .works_held = 0};
}

class FilesTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Only the path is set; the folder is not created here. A test that puts its own files
        // there first makes the folder itself.
        folder_ = library_.path() / "releases";
        context_ = release::ReleaseBuildContext{
            .meta = {.id = "lib-1", .name = "Harbour Museum", .label = "test"},
            .releases_folder = folder_,
            .actor = "curator:Ada",
        };
    }

    // A place named in `places` need not have a payload; staging then writes no file for it.
    PendingReleaseFiles pending(const ws::GroupCore& group,
                                std::vector<std::string> places,
                                release::SendPayloads payloads) {
        return PendingReleaseFiles{.ctx = context_,
                                   .group = group,
                                   .places = std::move(places),
                                   .payloads = std::move(payloads)};
    }

    // Records a live release of the group at the place whose file is `file`.
    void record_live(const std::string& group,
                     const std::string& place,
                     const std::string& id,
                     const std::string& file,
                     int works) {
        // Doubled braces are fmt's escape for the single braces of the JSON. The values go into
        // the SQL unescaped, so they must not contain quotes. The digest is a plain "x" that no
        // file hashes to, so upkeep listing such a file shows that it does not hold the content
        // against the recorded digest.
        as_release_writer(fmt::format(
            R"(SELECT release_apply('{}', '{}', '{}', 'send', 'curator:Ada', NULL, 'snap-1',
                  '{{"file": "{}", "file_sha256": "x", "works_sent": {}, "works_held": 0,
                     "rights_rule": "strict", "items": []}}');)",
            id,
            group,
            place,
            file,
            works));
    }

    std::vector<std::string> logged_;
    // Keeps each message in logged_, so a test can compare what upkeep reported. It captures
    // `this`, and so is valid only as long as the fixture.
    std::function<void(std::string_view)> log_ = [this](std::string_view message) {
        logged_.emplace_back(message);
    };
    // The whole library, one level above folder_. Looking for files under this path also finds any
    // written beside the releases folder.
    support::TempFolder library_;
    fs::path folder_;
    release::ReleaseBuildContext context_;
};

// Kind and slug together name the guides' selection file: "artist" and "vermeer" give
// selection-artist-vermeer.json.
const ws::GroupCore vermeer{.group_id = group_a,
                            .kind = "artist",
                            .slug = "vermeer",
                            .title = "Vermeer",
                            .cover_work_ids = {}};

TEST_F(FilesTest, StagingWritesTemporariesOnlyAndDiscardingLeavesNothing) {
    const std::string guides_bytes = R"({"works": [{"artist": "J. Vermeer", "credit": "PD",
        "position": 1, "title": "The Milkmaid", "work_id": "x"}]})";
    // Three files come of this: one for website, two for guides (the release file and the
    // selection made from its works), and none for apple_tv, which has no payload.
    const std::vector<PendingReleaseFiles> list{
        pending(vermeer,
                {"website", "guides"},
                {{"website", payload("a1111111-1111-4111-8111-111111111111", "{}")},
                 {"guides", payload("a2222222-2222-4222-8222-222222222222", guides_bytes)}}),
        pending(vermeer, {"apple_tv"}, {})};
    auto staged = release::stage_pending_files(list);
    ASSERT_TRUE(staged) << staged.failure_text();
    ASSERT_EQ(staged->files().size(), 3U);
    std::set<std::string> temporaries;
    for (const auto& file : staged->files()) {
        // Nothing may appear under a final name before the placing step, or a reader could find a
        // file whose release was never recorded.
        EXPECT_FALSE(fs::exists(file.final_path)) << file.final_path;
        const std::string name = file.temporary.filename().string();
        EXPECT_TRUE(name.starts_with("." + file.final_path.filename().string() + ".sending-"))
            << name;
        temporaries.insert(name);
    }
    // A set drops duplicates, so three entries mean that no two staged files share a temporary
    // name.
    EXPECT_EQ(temporaries.size(), 3U);
    EXPECT_EQ(staged->files()[2].final_path, folder_ / "guides" / "selection-artist-vermeer.json");
    auto selection = common::read_file(staged->files()[2].temporary);
    ASSERT_TRUE(selection);
    // The selection keeps only some of a work's fields: credit and work_id are dropped, while
    // date, source and source_id, absent from the payload, are written as null. The comparison is
    // on exact text, so indentation, key order and the missing final newline count too.
    EXPECT_EQ(*selection, R"({
  "slot": null,
  "slug": "vermeer",
  "type": "artist",
  "works": [
    {
      "artist": "J. Vermeer",
      "date": null,
      "position": 1,
      "source": null,
      "source_id": null,
      "title": "The Milkmaid"
    }
  ]
})");

    // Discarding consumes the staged value, so `staged` is not used after this.
    std::move(*staged).discard();
    EXPECT_EQ(files_under(library_.path()), std::set<std::string>{});
}

TEST_F(FilesTest, StagingRefusesNamesThatWouldLeaveTheFolderAndKeepsNothing) {
    ws::GroupCore escaping = vermeer;
    escaping.slug = "../../outside";
    // The sound website entry comes first, so a refusal at the second entry must also take away
    // what was already staged for the first.
    const std::vector<PendingReleaseFiles> guides{
        pending(vermeer, {"website"}, {{"website", payload("a1", "{}")}}),
        pending(escaping, {"guides"}, {{"guides", payload("a2", "{}")}})};
    auto refused = release::stage_pending_files(guides);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), "the group's slug '../../outside' cannot name a file");

    // The digest of "not json" is correct, so it is not what gets this refused: the guides'
    // selection has to be read from the payload, and that cannot be done here.
    const std::vector<PendingReleaseFiles> not_json{
        pending(vermeer, {"website"}, {{"website", payload("a1", "{}")}}),
        pending(vermeer, {"guides"}, {{"guides", payload("a2", "not json")}})};
    EXPECT_FALSE(release::stage_pending_files(not_json));
    EXPECT_EQ(files_under(library_.path()), std::set<std::string>{});

    // Bytes that do not hash to the digest their release records are never staged, and the file
    // staged before them is taken away again.
    SendPlacePayload altered = payload("a3", "{\"works\": []}");
    // One trailing space leaves the JSON valid but changes its hash, while file_sha256 still
    // belongs to the text without it.
    altered.bytes += " ";
    const std::vector<PendingReleaseFiles> mismatched{
        pending(vermeer, {"apple_tv"}, {{"apple_tv", payload("a1", "{}")}}),
        pending(vermeer, {"website"}, {{"website", altered}})};
    auto differs = release::stage_pending_files(mismatched);
    ASSERT_FALSE(differs);
    EXPECT_NE(differs.failure_text().find("its SHA-256 differs"), std::string::npos)
        << differs.failure_text();
    EXPECT_EQ(files_under(library_.path()), std::set<std::string>{});
}

TEST_F(FilesTest, ARenameFailingOnTheSecondFileLeavesTheFirstPlacedAndTheIndexWhole) {
    record_live(group_a, "website", "a0000000-0000-4000-8000-000000000000", "old.json", 1);
    add_group(vermeer, {});
    fs::create_directories(folder_);
    ASSERT_TRUE(common::write_atomically(folder_ / "old.json", "{}"));
    // Writes a first index that lists old.json, to have something to compare with after the failed
    // placing.
    ASSERT_TRUE(release::sync_files(source(), folder_, context_.meta, log_));
    auto index_before = common::read_file(folder_ / "index.json");
    ASSERT_TRUE(index_before);

    // These payloads are not JSON, yet they stage: unlike guides, these places need no selection
    // read from the bytes.
    const std::vector<PendingReleaseFiles> list{
        pending(vermeer, {"apple_tv"}, {{"apple_tv", payload("a1", "one")}}),
        pending(vermeer, {"mobile_app"}, {{"mobile_app", payload("a2", "two")}}),
        pending(vermeer, {"website"}, {{"website", payload("a3", "three")}})};
    auto staged = release::stage_pending_files(list);
    ASSERT_TRUE(staged) << staged.failure_text();
    // A copy, because `staged` is moved into the placing step and its paths are still needed
    // afterwards.
    const auto files = staged->files();
    // A folder in the way of the second file: rename refuses it, for root as well.
    fs::create_directories(files[1].final_path);

    // Files are placed in list order and placing stops at the first failure: "one" is renamed,
    // "two" meets the folder, "three" is not tried. The first file is not taken back, and the
    // other two keep their temporaries, so their bytes are still on disk for a release that is
    // already recorded.
    auto placed = release::place_staged_files(std::move(*staged), list, source(), log_);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.failure_text(),
              fmt::format("the release is recorded, but its file {} could not be put in place: Is "
                          "a directory",
                          files[1].final_path.string()));
    EXPECT_EQ(common::read_file(files[0].final_path).value_or(""), "one");
    EXPECT_FALSE(fs::exists(files[0].temporary));
    EXPECT_TRUE(fs::exists(files[1].temporary));
    EXPECT_TRUE(fs::exists(files[2].temporary));
    EXPECT_FALSE(fs::exists(files[2].final_path));
    // Upkeep did not run: the index and the old live file are as they were.
    EXPECT_EQ(common::read_file(folder_ / "index.json").value_or(""), *index_before);
    EXPECT_TRUE(fs::exists(folder_ / "old.json"));
}

TEST_F(FilesTest, UpkeepListsTheLiveReleasesAndMovesTheRestAside) {
    const ws::GroupCore dutch{.group_id = group_b,
                              .kind = "collection",
                              .slug = "dutch",
                              .title = "Dutch",
                              .cover_work_ids = {}};
    add_group(vermeer, {});
    add_group(dutch, {});
    const std::string live_a = "a1111111-1111-4111-8111-111111111111";
    const std::string live_b = "b2222222-2222-4222-8222-222222222222";
    const std::string missing = "c3333333-3333-4333-8333-333333333333";
    const std::string ended = "d4444444-4444-4444-8444-444444444444";
    // Same group and place as the next record, which ends this release; its file is therefore no
    // longer live when upkeep runs.
    record_live(group_b, "apple_tv", ended, "dutch.ended.json", 3);
    record_live(group_b, "apple_tv", live_b, "dutch.b.json", 2); // replaces the one before
    record_live(group_a, "guides", live_a, "vermeer.a.json", 5);
    record_live(group_a, "website", missing, "vermeer.missing.json", 1);
    fs::create_directories(folder_ / "guides");
    fs::create_directories(folder_ / "ended");
    // Covers the cases upkeep tells apart: live files, an ended release's file, a temporary, names
    // already taken in `ended`, and selections for a current and an outdated slug.
    // vermeer.missing.json is recorded as live but deliberately not written.
    for (const fs::path& file : {folder_ / "vermeer.a.json",
                                 folder_ / "dutch.b.json",
                                 folder_ / "dutch.ended.json",
                                 folder_ / ".dutch.b.json.sending-1-1",
                                 folder_ / "ended" / "dutch.ended.json",
                                 folder_ / "ended" / "dutch.ended.1.json",
                                 folder_ / "guides" / "selection-artist-vermeer.json",
                                 folder_ / "guides" / "selection-artist-old-slug.json"}) {
        ASSERT_TRUE(common::write_atomically(file, "{}"));
    }

    ASSERT_TRUE(release::sync_files(source(), folder_, context_.meta, log_));

    // dutch.ended.json moves into `ended`, where that name and dutch.ended.1.json are taken, so it
    // becomes dutch.ended.2.json and overwrites neither. The old slug's selection keeps its
    // subfolder under `ended`. The temporary stays where it is.
    EXPECT_EQ(files_under(folder_),
              (std::set<std::string>{".dutch.b.json.sending-1-1",
                                     "dutch.b.json",
                                     "ended/dutch.ended.1.json",
                                     "ended/dutch.ended.2.json",
                                     "ended/dutch.ended.json",
                                     "ended/guides/selection-artist-old-slug.json",
                                     "guides/selection-artist-vermeer.json",
                                     "index.json",
                                     "vermeer.a.json"}));
    // A live release without its file is reported and skipped; it does not make upkeep fail.
    EXPECT_EQ(logged_,
              std::vector<std::string>{fmt::format(
                  "live release {}: its file vermeer.missing.json is missing from the releases "
                  "folder; it is left out of index.json until it is written again",
                  missing)});

    auto index = common::read_json_file(folder_ / "index.json");
    ASSERT_TRUE(index) << index.failure_text();
    EXPECT_EQ((*index)["format"], "trezzolane.releases/1");
    EXPECT_EQ((*index)["library"],
              (nlohmann::json{{"id", "lib-1"}, {"label", "test"}, {"name", "Harbour Museum"}}));
    const auto& listed = (*index)["releases"];
    ASSERT_EQ(listed.size(), 2U);
    // Recorded after live_b but listed first, so the index does not follow the order of recording.
    EXPECT_EQ(listed[0]["release_id"], live_a);
    EXPECT_EQ(listed[0]["file"], "vermeer.a.json");
    EXPECT_EQ(listed[0]["places"], nlohmann::json::array({"guides"}));
    EXPECT_EQ(listed[0]["works"], 5);
    EXPECT_EQ(listed[0]["slug"], "vermeer");
    EXPECT_EQ(listed[0]["kind"], "artist");
    EXPECT_EQ(listed[0]["sent_by"], "curator:Ada");
    EXPECT_EQ(listed[1]["release_id"], live_b);
    EXPECT_EQ(listed[1]["collection_id"], group_b);
    EXPECT_EQ(listed[1]["title"], "Dutch");
}

TEST_F(FilesTest, AFileNameReadBackFromTheDatabaseNeverLeavesTheFolder) {
    add_group(vermeer, {});
    record_live(group_a, "website", "a1111111-1111-4111-8111-111111111111", "../library.json", 1);
    // The file the recorded name points to is created, so its absence cannot be the reason it is
    // left out of the index.
    ASSERT_TRUE(common::write_atomically(library_.path() / "library.json", "{}"));
    ASSERT_TRUE(release::sync_files(source(), folder_, context_.meta, log_));
    ASSERT_EQ(logged_.size(), 1U);
    auto index = common::read_json_file(folder_ / "index.json");
    ASSERT_TRUE(index);
    EXPECT_TRUE((*index)["releases"].empty());
}

} // namespace
} // namespace release_test
