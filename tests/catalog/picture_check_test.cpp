// A work counts as having its picture only while a picture folder holds the file it names: the look
// again writes has_picture from the files, and the counts, the picture slices and a collection's
// readiness follow it.
#include "catalog/commands.hpp"
#include "catalog/page_commands.hpp"
#include "catalog/picture_check.hpp"
#include "catalog_fixture.hpp"
#include "support/commands.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using catalog_test::CatalogTest;
using nlohmann::json;

constexpr std::string_view collection = "00000000-0000-0000-0000-0000000000a1";

void write_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "not really a picture";
}

class PictureCheckTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        open_in(bench_.state);
    }

    // Works named by key, each naming a picture (none for an empty path), all in one collection.
    void add_works(const std::vector<std::pair<std::string, std::string>>& works) {
        std::string items = "jsonb_build_array(";
        for (const auto& [key, path] : works) {
            add_bare_work(key);
            put_fact(key, "title", key);
            if (!path.empty()) {
                put_fact(key, "picture_path", path);
            }
            items += fmt::format("{}md5('{}')::uuid", items.back() == '(' ? "" : ", ", key);
        }
        run(fmt::format(
            R"sql(SELECT group_apply('{0}', 'group', '{{"kind": "museum", "slug": "c", "title": "C"}}',
                                     'assert', 'test');
                  SELECT group_apply('{0}', 'items', {1}), 'assert', 'test');)sql",
            collection,
            items));
    }

    catalog::PictureCheckCounts pass(const std::vector<fs::path>& folders) {
        std::vector<rings::ring0::Originals> roots;
        for (const fs::path& folder : folders) {
            if (auto opened = rings::ring0::Originals::open(folder)) {
                roots.push_back(std::move(*opened));
            }
        }
        // A batch of two, so the pass goes over several batches.
        auto counted = catalog::check_pictures(*pool(), roots, nullptr, 2);
        EXPECT_TRUE(counted) << counted.failure_text();
        return counted.value_or(catalog::PictureCheckCounts{});
    }

    // The keys of the works the catalogue shows with (or without) a picture, through a page and
    // the exact count; the count of the collection's works without one.
    std::string shown(bool with_picture) {
        const json filter{{"has_picture", with_picture}};
        auto page =
            bench_.call("catalog_page", {{"filter", filter}, {"order", "title"}, {"limit", 50}});
        EXPECT_TRUE(page) << page.failure_text();
        std::string keys;
        for (const auto& work : (*page)["value"]["works"]) {
            keys += (keys.empty() ? "" : " ") + work["title"].get<std::string>();
        }
        const auto counted = count(filter);
        EXPECT_EQ(counted, std::count(keys.begin(), keys.end(), ' ') + (keys.empty() ? 0 : 1))
            << keys;
        return keys;
    }

    std::int64_t count(const json& filter) {
        auto reply = bench_.call("catalog_count", {{"filter", filter}, {"exact", true}});
        EXPECT_TRUE(reply) << reply.failure_text();
        return reply ? (*reply)["value"]["n"].get<std::int64_t>() : -1;
    }

    std::int64_t collection_without_pictures() {
        return count({{"in_collection", collection}, {"has_picture", false}});
    }

    support::TempFolder folder_;
    support::Bench bench_{{catalog::command_rows(), catalog::page_command_rows()}};
};

TEST_F(PictureCheckTest, APictureCountsOnlyWhileItsFileIsFound) {
    const fs::path pictures = folder_.path() / "pictures";
    const fs::path share = folder_.path() / "share"; // a second folder, not reachable
    const fs::path outside = folder_.path() / "outside.jpg";
    write_file(pictures / "here.jpg");
    write_file(pictures / "gone.jpg");
    write_file(pictures / "sub" / "deep.jpg");
    write_file(outside);
    fs::create_symlink(outside, pictures / "escape.jpg");
    // A link counts as no picture even when it stays inside the folder: the file is opened
    // through no link, as the thumbnail maker and the release files open it.
    fs::create_symlink(pictures / "here.jpg", pictures / "alias.jpg");
    fs::create_symlink("loop.jpg", pictures / "loop.jpg");
    ASSERT_EQ(::mkfifo((pictures / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directories(pictures / "folder.jpg");

    add_works({{"here", "here.jpg"},
               {"deep", "sub/deep.jpg"},
               {"alias", "alias.jpg"},
               {"gone", "gone.jpg"},
               {"later", "later.jpg"},
               {"missing", "missing.jpg"},
               {"escape", "escape.jpg"},
               {"up", "../outside.jpg"},
               {"pipe", "pipe.jpg"},
               {"dir", "folder.jpg"},
               {"loop", "loop.jpg"},
               {"away", "away.jpg"},
               {"none", ""}});
    // Before any look the name counts, as it did when it was written.
    EXPECT_EQ(collection_without_pictures(), 1);

    const catalog::PictureCheckCounts first = pass({pictures, share});
    EXPECT_EQ(first.looked, 12);
    EXPECT_EQ(first.found, 3);
    EXPECT_EQ(first.lost, 9);
    EXPECT_EQ(shown(true), "deep gone here");
    EXPECT_EQ(shown(false), "alias away dir escape later loop missing none pipe up");
    EXPECT_EQ(collection_without_pictures(), 10);
    EXPECT_EQ(of_work("picture_path", "missing"), "missing.jpg"); // the name stays

    // A file that appears, one that goes, and the second folder coming back with its file.
    write_file(pictures / "later.jpg");
    fs::remove(pictures / "gone.jpg");
    write_file(share / "away.jpg");
    const catalog::PictureCheckCounts second = pass({pictures, share});
    EXPECT_EQ(second.gained, 2);
    EXPECT_EQ(second.lost, 1);
    EXPECT_EQ(shown(true), "away deep here later");
    EXPECT_EQ(collection_without_pictures(), 9);

    // Nothing changed: nothing is written.
    EXPECT_EQ(pass({pictures, share}).gained + pass({pictures, share}).lost, 0);

    // The picture folders gone (no folder, or one that cannot be reached): no picture is found.
    fs::remove_all(share);
    const catalog::PictureCheckCounts unreachable = pass({share});
    EXPECT_EQ(unreachable.found, 0);
    EXPECT_EQ(shown(true), "");
    EXPECT_EQ(collection_without_pictures(), 13);
}

TEST_F(PictureCheckTest, AnotherWriteKeepsWhatTheLookFoundAndANewNameCountsUntilLookedAt) {
    const fs::path pictures = folder_.path() / "pictures";
    write_file(pictures / "there.jpg");
    add_works({{"kept", "missing.jpg"}, {"renamed", "missing-too.jpg"}});
    (void)pass({pictures});
    EXPECT_EQ(collection_without_pictures(), 2);

    // A title changed through the writer leaves the missing picture missing; a new name counts
    // until the next look, which finds its file.
    put_fact("kept", "title", "kept again");
    put_fact("renamed", "picture_path", "there.jpg");
    EXPECT_EQ(of_work("has_picture", "kept"), "false");
    EXPECT_EQ(of_work("has_picture", "renamed"), "true");
    EXPECT_EQ(pass({pictures}).gained + pass({pictures}).lost, 0);

    // A name removed is no picture at once.
    put_fact("renamed", "picture_path", "");
    EXPECT_EQ(of_work("has_picture", "renamed"), "false");
    EXPECT_EQ(of_work("coalesce(picture_path, '-')", "renamed"), "-");
}

TEST_F(PictureCheckTest, TheTaskLooksWhenAskedAndOnceMoreWhenAskedMeanwhile) {
    const fs::path pictures = folder_.path() / "pictures";
    add_works({{"one", "one.jpg"}, {"two", "two.jpg"}});
    catalog::PictureCheck check;
    int asked = 0;
    const auto folders = [&] {
        ++asked;
        return std::vector<fs::path>{pictures};
    };
    EXPECT_EQ(check.look().round, 0U);
    check.request(pool(), folders);
    check.wait_idle();
    EXPECT_EQ(collection_without_pictures(), 2);
    // The first pass turned both works over; one that changes nothing leaves the round alone.
    const std::uint64_t first = check.look().round;
    EXPECT_EQ(first, 1U);
    check.request(pool(), folders);
    check.wait_idle();
    EXPECT_EQ(check.look().round, first);

    write_file(pictures / "one.jpg");
    check.request(pool(), folders);
    check.request(pool(), folders);
    check.wait_idle();
    EXPECT_FALSE(check.busy());
    EXPECT_GE(asked, 2);
    EXPECT_EQ(of_work("has_picture", "one"), "true");
    EXPECT_EQ(collection_without_pictures(), 1);
    // The pass that found the file ends one round; the one asked meanwhile found nothing new.
    EXPECT_FALSE(check.look().looking);
    EXPECT_EQ(check.look().round, first + 1);

    // Nothing starts once stopped.
    check.stop();
    fs::remove(pictures / "one.jpg");
    check.request(pool(), folders);
    EXPECT_FALSE(check.busy());
    EXPECT_EQ(of_work("has_picture", "one"), "true");
}

} // namespace
