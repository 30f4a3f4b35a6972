/*
 * Tests how a group of works becomes a release file, how that file is packed into a payload per
 * place, and how a live release is read back and restored. The fixture fills a database with four
 * works and one picture file; the tests then call the release functions and compare bytes, counts
 * and per-work items. A work that may not be sent is left out of the file but stays in the items
 * with its reason. The last test covers file names and place names and needs no database.
 */
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "release/assembly.hpp"
#include "release/context.hpp"
#include "release/payloads.hpp"
#include "release_fixture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace release_test {
namespace {

namespace fs = std::filesystem;
using release::ReleaseItemSnapshot;

// These strings are defined before the group and context that use them, because globals in one
// source file are initialised in the order of their definitions.
const std::string group_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string w1 = "11111111-1111-4111-8111-111111111111";
const std::string w2 = "22222222-2222-4222-8222-222222222222";
const std::string w3 = "33333333-3333-4333-8333-333333333333";
const std::string w4 = "44444444-4444-4444-8444-444444444444";
const std::string restricted_text =
    "This work is marked restricted and cannot be shown outside the collection.";

// A constant time keeps the golden file's bytes the same on each run. It is 1797210123.456 seconds
// after the epoch, given in microseconds.
common::Timestamp fixed_clock() {
    return common::Timestamp(std::chrono::microseconds(1'797'210'123'456'000));
}

// The picture folder of the tests; pictures/w1.jpg is in it.
const support::TempFolder picture_folder;

// Must follow picture_folder, whose path it copies during initialisation.
const release::ReleaseBuildContext context{
    .meta = {.id = "lib-1", .name = "Harbour Museum", .label = "test"},
    .releases_folder = "/nowhere",
    .actor = "curator:Ada",
    .picture_roots = {picture_folder.path()},
};

// The "picture" member of each work written into `bytes`, by title.
std::map<std::string, nlohmann::json> pictures_in(const std::string& bytes) {
    std::map<std::string, nlohmann::json> pictures;
    const nlohmann::json file = nlohmann::json::parse(bytes);
    for (const nlohmann::json& work : file["works"]) {
        // Titles are the keys, so works sharing a title would collapse into one entry. Each work
        // is expected to carry a picture member, which is null when no picture is named.
        pictures[work["title"].get<std::string>()] = work["picture"];
    }
    return pictures;
}

// The covers include a restricted work and one that a test leaves out, so the cover list is not
// simply the works of a file.
const ws::GroupCore group{.group_id = group_id,
                          .kind = "collection",
                          .slug = "dutch-masters",
                          .title = "Dutch Masters",
                          .blurb = "Ships & light",
                          .cover_work_ids = {w2, w3, w4}};

// Gives each test the same four works: w1 has a picture with its file on disk, w2 is restricted,
// w3 is marked as having a picture but gets no path here, and w4 is plain so that a test can leave
// it out.
class AssemblyTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before the database is used.
        if (HasFatalFailure()) {
            return;
        }
        // The folder must exist first, because opening an ofstream does not create missing
        // folders.
        fs::create_directories(picture_folder.path() / "pictures");
        std::ofstream(picture_folder.path() / "pictures" / "w1.jpg") << "picture";
        add_work({.id = w1, .title = "Harbour at Dawn"});
        add_work({.id = w2, .title = "Closed Room", .rights = "restricted"});
        add_work({.id = w3, .title = "Skaters"});
        add_work({.id = w4, .title = "Left Out"});
        // The artist's name has a non-ASCII letter and double quotes, which the file's JSON has to
        // carry correctly.
        as_writer(fmt::format(
            "UPDATE art_works SET has_picture = true, picture_path = 'pictures/w1.jpg', "
            "image_width_px = 800, image_height_px = 600, date_text = 'c. 1660' WHERE id = '{}';"
            "UPDATE art_works SET has_picture = true, artist_display = 'Åsa \"the elder\"' "
            "WHERE id = '{}';",
            w1,
            w3));
    }
};

TEST_F(AssemblyTest, FileMatchesTheGoldenBytesAndItemsCountEveryWork) {
    const std::vector<std::string> works{w1, w2, w3, w4};
    const std::vector<std::string> leave_out{w4};
    // The release id and the clock are both fixed, as either one would otherwise change the bytes
    // from run to run.
    auto file = release::assemble_release_file(source(),
                                               "0f0e0d0c-0b0a-4908-8706-050403020100",
                                               "website",
                                               group,
                                               context,
                                               works,
                                               leave_out,
                                               &fixed_clock);
    ASSERT_TRUE(file) << file.failure_text();
    auto golden = common::read_file(TC_RELEASE_FIXTURES "/release-golden.json");
    ASSERT_TRUE(golden) << golden.failure_text();
    EXPECT_EQ(file->bytes, *golden);
    EXPECT_EQ(file->works_sent, 2);
    EXPECT_EQ(file->works_held, 2);
    // Positions count all works in the given order, held ones included: w3 stays at 3 although w2
    // before it is not sent. The two held works have different reasons, one from its rights and
    // one from the leave-out list.
    const std::vector<ReleaseItemSnapshot> items{
        {.work_id = w1, .position = 1, .sent = true, .held_reason = std::nullopt},
        {.work_id = w2, .position = 2, .sent = false, .held_reason = restricted_text},
        {.work_id = w3, .position = 3, .sent = true, .held_reason = std::nullopt},
        {.work_id = w4,
         .position = 4,
         .sent = false,
         .held_reason = "removed after a change to what may be sent"}};
    EXPECT_EQ(file->items, items);
}

TEST_F(AssemblyTest, EmptyAndAllHeldGroupsWriteEmptyLists) {
    // w1 serves here merely as a release id. The list of works is empty, so none of the group's
    // three covers may appear in the file either.
    auto empty = release::assemble_release_file(source(), w1, "guides", group, context, {}, {});
    ASSERT_TRUE(empty) << empty.failure_text();
    EXPECT_NE(empty->bytes.find("\"cover_work_ids\": [],"), std::string::npos);
    // The closing brace in the pattern also fixes works as the last member of the file.
    EXPECT_NE(empty->bytes.find("\"works\": []\n}"), std::string::npos) << empty->bytes;
    EXPECT_TRUE(empty->items.empty());

    // The only work is restricted, so the file's list is empty just as above, but the held count
    // and the items still record it.
    const std::vector<std::string> refused{w2};
    auto held = release::assemble_release_file(source(), w1, "guides", group, context, refused, {});
    ASSERT_TRUE(held) << held.failure_text();
    EXPECT_EQ(held->works_held, 1);
    EXPECT_NE(held->bytes.find("\"held\": 1,"), std::string::npos);
    EXPECT_NE(held->bytes.find("\"works\": []"), std::string::npos);
    EXPECT_EQ(held->items.at(0).held_reason, restricted_text);
}

TEST_F(AssemblyTest, PayloadsPerPlaceShareTheStemAndHashTheirBytes) {
    // The builder receives only the group's id, so the group and its works have to be in the
    // database first.
    add_group(group, {w1, w2, w3});
    const std::vector<std::string> places{"apple_tv", "website"};
    auto payloads = release::build_send_payloads_excluding(source(), group_id, places, {}, context);
    ASSERT_TRUE(payloads) << payloads.failure_text();
    ASSERT_EQ(payloads->size(), 2U);
    const auto& tv = payloads->at("apple_tv");
    const auto& web = payloads->at("website");
    // Each place gets a release id of its own. The id is part of the file name and of the bytes,
    // so names and hashes differ between places although the stem is shared.
    EXPECT_NE(tv.release_id, web.release_id);
    for (const auto* payload : {&tv, &web}) {
        EXPECT_EQ(payload->file, "dutch-masters." + payload->release_id + ".json");
        EXPECT_EQ(payload->file_sha256, common::sha256_hex(payload->bytes));
        EXPECT_NE(payload->bytes.find(payload->release_id), std::string::npos);
        // Of the three works w1 and w3 are sent, while w2 is restricted.
        EXPECT_EQ(payload->works_sent, 2);
    }

    auto missing = release::build_send_payloads_excluding(
        source(), "99999999-9999-4999-8999-999999999999", places, {}, context);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure_text(), "no group 99999999-9999-4999-8999-999999999999");
}

TEST_F(AssemblyTest, SnapshotOfTheLiveReleaseRestoresItsSenderAndReceipt) {
    add_group(group, {w1, w2});
    const std::vector<std::string> places{"website"};
    auto payloads = release::build_send_payloads_excluding(source(), group_id, places, {}, context);
    ASSERT_TRUE(payloads) << payloads.failure_text();
    const auto& payload = payloads->at("website");
    // Applies the payload as a real send, which makes it the live release for website. The receipt
    // snap-1 is what the snapshot must bring back.
    as_release_writer(fmt::format(
        "SELECT release_apply('{}', '{}', 'website', 'send', 'curator:Ada', NULL, 'snap-1', '{}');",
        payload.release_id,
        group_id,
        release::payload_apply_value(payload, "strict").dump()));

    auto none = release::read_live_release_snapshot(source(), group_id, "apple_tv");
    ASSERT_TRUE(none) << none.failure_text();
    // Having no live release is a success holding an empty optional, not a failure. The outer
    // result therefore has to be checked before the inner one.
    EXPECT_FALSE(*none);

    auto snapshot = release::read_live_release_snapshot(source(), group_id, "website");
    ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? "none" : snapshot.failure_text());
    const release::ReleaseLiveSnapshot expected{
        .release_id = payload.release_id,
        .sent_by = "curator:Ada",
        .file = payload.file,
        .file_sha256 = payload.file_sha256,
        .works_sent = 1,
        .works_held = 1,
        .rights_rule = "strict",
        .receipt = "snap-1",
        .items = {{.work_id = w1, .position = 1, .sent = true, .held_reason = std::nullopt},
                  {.work_id = w2, .position = 2, .sent = false, .held_reason = restricted_text}}};
    EXPECT_EQ(**snapshot, expected);

    // The restore runs under a new release id, by another actor and with another receipt.
    const std::string restored = "5f0e0d0c-0b0a-4908-8706-050403020100";
    as_release_writer(fmt::format("SELECT release_apply('{}', '{}', 'website', 'restore', "
                                  "'curator:Bo', NULL, 'rollback-1', '{}');",
                                  restored,
                                  group_id,
                                  release::snapshot_to_apply_value(**snapshot).dump()));
    // The live row must show the snapshot's sender and receipt, not curator:Bo and rollback-1 from
    // the restore call. The final 1 is the held work w2.
    EXPECT_EQ(scalar("SELECT sent_by || ' ' || receipt || ' ' || works_held FROM releases "
                     "WHERE state = 'live'"),
              "curator:Ada snap-1 1");
}

// A picture is named only when a picture folder holds its file as the file is written: a name
// whose file is missing, or that reaches no regular file inside the folder through no link, goes
// out as null, and the next build names the picture once its file is there.
TEST_F(AssemblyTest, PictureIsNamedOnlyWhenItsFileIsInAPictureFolder) {
    const support::TempFolder outside;
    std::ofstream(outside.path() / "secret.jpg") << "not the museum's";
    const support::TempFolder folder;
    const fs::path root = folder.path();
    release::ReleaseBuildContext here = context;
    // The first root does not exist, so the lookup has to go on to the next one for any picture to
    // be found.
    here.picture_roots = {outside.path() / "not there", root};
    fs::create_directories(root / "pictures");
    std::ofstream(root / "pictures" / "w1.jpg") << "picture";
    // A folder with a picture's name shows that existing under the right name is not enough.
    fs::create_directories(root / "folder.jpg");
    fs::create_symlink(outside.path() / "secret.jpg", root / "link-out.jpg");
    fs::create_symlink(root / "pictures" / "w1.jpg", root / "link-in.jpg");
    // Opening a pipe for reading normally blocks until a writer appears, so a build that simply
    // opened each path could hang on this one.
    ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);

    struct Case {
        std::string title;
        std::string path;
        bool named;
        // The default reads path, which works because members are initialised in the order they
        // are declared; path must stay above it.
        std::string written = path; // the path the file names, when it is named
    };

    const std::vector<Case> cases{
        {"present", "pictures/w1.jpg", true},
        // Found as the thumbnail finds it, and named without the parts that name nothing.
        {"trailing separator", "pictures/w1.jpg/", true, "pictures/w1.jpg"},
        {"dot and doubled separators", "./pictures//./w1.jpg", true, "pictures/w1.jpg"},
        {"missing", "pictures/later.jpg", false},
        {"a folder", "folder.jpg", false},
        {"a link out of the folder", "link-out.jpg", false},
        // A link is never followed, inside the folder or out, as the thumbnail maker opens it.
        {"a link inside the folder", "link-in.jpg", false},
        {"a pipe", "fifo.jpg", false},
        {"up and out", "../" + outside.path().filename().string() + "/secret.jpg", false},
        {"absolute", (outside.path() / "secret.jpg").string(), false},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is padded with zeros to 12 digits, so case 3 ends in 000000000003 and the id
        // keeps the form of a UUID.
        const std::string id = fmt::format("aaaaaaaa-aaaa-4aaa-8aaa-{:012}", i);
        ids.push_back(id);
        add_work({.id = id, .title = cases[i].title});
        as_writer(fmt::format("UPDATE art_works SET has_picture = true, picture_path = '{}', "
                              "image_width_px = 40 WHERE id = '{}';",
                              cases[i].path,
                              id));
    }
    // The lambda returns a value, so it cannot use ASSERT. A failed build gives an empty map
    // instead, which the size check below catches.
    const auto built = [&] {
        auto file = release::assemble_release_file(
            source(), "0f0e0d0c-0b0a-4908-8706-050403020100", "website", group, here, ids, {});
        EXPECT_TRUE(file) << file.failure_text();
        return file ? pictures_in(file->bytes) : std::map<std::string, nlohmann::json>{};
    };
    std::map<std::string, nlohmann::json> pictures = built();
    // This check has to come before the loop: operator[] adds a null entry for a title that is
    // absent, and null is just what the unnamed cases expect.
    ASSERT_EQ(pictures.size(), cases.size());
    for (const Case& one : cases) {
        // The height is null even for a named picture, because the rows above set only a width of
        // 40.
        const nlohmann::json expected =
            one.named ? nlohmann::json{{"height", nullptr}, {"path", one.written}, {"width", 40}}
                      : nlohmann::json(nullptr);
        EXPECT_EQ(pictures[one.title], expected) << one.title;
    }

    // The missing file appears; the next build names it.
    std::ofstream(root / "pictures" / "later.jpg") << "picture";
    // Only the folder has changed since the first build, not the database, so the file's presence
    // is tested anew on each build.
    pictures = built();
    EXPECT_EQ(pictures["missing"],
              (nlohmann::json{{"height", nullptr}, {"path", "pictures/later.jpg"}, {"width", 40}}));

    // With no picture folder reachable, no picture is named.
    release::ReleaseBuildContext unreachable = here;
    unreachable.picture_roots = {outside.path() / "gone"};
    // Unreachable folders do not make the build fail; they only turn the pictures into null.
    auto file = release::assemble_release_file(
        source(), "0f0e0d0c-0b0a-4908-8706-050403020100", "website", group, unreachable, ids, {});
    ASSERT_TRUE(file) << file.failure_text();
    for (const auto& [title, picture] : pictures_in(file->bytes)) {
        EXPECT_TRUE(picture.is_null()) << title;
    }
}

TEST(ContextRules, StemsPlacesAndNames) {
    // A run of other characters becomes one hyphen, as the colon and space after Masters do, and
    // hyphens at the ends are dropped. A hyphen already in the slug is kept beside a replaced one,
    // so "a - b" has two. A slug with nothing left becomes collection.
    const std::vector<std::pair<std::string, std::string>> stems{
        {"Dutch Masters: 1600–1700", "Dutch-Masters-1600-1700"},
        {"--a--", "a"},
        {"***", "collection"},
        {"", "collection"},
        {"a - b", "a--b"},
        {"under_score", "under_score"}};
    for (const auto& [slug, stem] : stems) {
        EXPECT_EQ(release::safe_file_stem(slug), stem) << slug;
    }
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const std::string long_name = release::release_file_name(std::string(300, 'x'), id);
    EXPECT_EQ(long_name, std::string(120, 'x') + "." + id + ".json");
    // The stem is cut to 120 characters before its end is trimmed. Here 119 letters and "-y" make
    // 121, the cut leaves a trailing hyphen, and trimming that gives 119.
    EXPECT_EQ(release::release_file_name(std::string(119, 'x') + "-y", id),
              std::string(119, 'x') + "." + id + ".json");

    EXPECT_TRUE(release::check_place("google_play"));
    // Places match exactly, so capitals or a space in place of the underscore are refused, and the
    // message repeats the input unchanged.
    for (const char* place : {"Google_Play", "apple tv"}) {
        auto refused = release::check_place(place);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure_text(),
                  fmt::format("place must be one of apple_tv, website, guides, mobile_app, "
                              "google_play, got '{}'",
                              place));
    }
}

} // namespace
} // namespace release_test
