#include "commands_fixture.hpp"
#include "release/files.hpp"
#include "release/live_where.hpp"
#include "support/planted.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

namespace release_test {
namespace {

using nlohmann::json;

// Five live releases: a title holding "|", two places of one group, two groups of one title.
class LiveWhereTest : public ReleaseCommandsTest {
protected:
    void SetUp() override {
        ReleaseCommandsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        add_group({.group_id = bar,
                   .kind = "collection",
                   .slug = "a-b",
                   .title = "A|B",
                   .cover_work_ids = {}},
                  {w1});
        add_group({.group_id = same_1,
                   .kind = "collection",
                   .slug = "s1",
                   .title = "Same",
                   .cover_work_ids = {}},
                  {w1});
        add_group({.group_id = same_2,
                   .kind = "collection",
                   .slug = "s2",
                   .title = "Same",
                   .cover_work_ids = {}},
                  {w2});
        auto sent = apply({ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv"}},
                           ws::SendRelease{.group_id = bar, .places = {"mobile_app"}},
                           ws::SendRelease{.group_id = same_2, .places = {"website"}},
                           ws::SendRelease{.group_id = same_1, .places = {"website"}}},
                          "snap-1");
        ASSERT_TRUE(sent) << sent.error().display();
    }

    json page(const json& args) {
        auto reply = call("live_where", args);
        EXPECT_TRUE(reply) << reply.failure_text();
        return reply ? json::parse(reply->dump()) : json();
    }

    // "title place group" of every row, walking the pages of `limit`.
    std::vector<std::string> walk(std::int64_t limit) {
        std::vector<std::string> seen;
        json after = nullptr;
        for (int pages = 0; pages < 10; ++pages) {
            const json one = page({{"after", after}, {"limit", limit}});
            for (const json& row : one["rows"]) {
                seen.push_back(row["title"].get<std::string>() + " " +
                               row["place"].get<std::string>() + " " +
                               row["group_id"].get<std::string>());
            }
            if (one["next"].is_null()) {
                return seen;
            }
            after = one["next"];
        }
        ADD_FAILURE() << "the pages of " << limit << " never end";
        return seen;
    }

    const std::string bar = "0a000000-0000-4000-8000-00000000000b";
    const std::string same_1 = "0a000000-0000-4000-8000-000000000001";
    const std::string same_2 = "0a000000-0000-4000-8000-000000000002";
};

TEST_F(LiveWhereTest, PagesEveryLiveReleaseOnceInTitlePlaceOrder) {
    const std::vector<std::string> every{"A|B mobile_app " + bar,
                                         "Dutch Masters apple_tv " + group_id,
                                         "Dutch Masters website " + group_id,
                                         "Same website " + same_1,
                                         "Same website " + same_2};
    for (const std::int64_t limit : {1, 2, 5, 1000}) {
        EXPECT_EQ(walk(limit), every) << "limit " << limit;
    }
    for (const std::int64_t limit : {0, -3}) {
        EXPECT_EQ(page({{"limit", limit}})["rows"].size(), 1U) << "limit " << limit;
    }
    // A full last page still gives a cursor; the page after it is empty.
    const json full = page({{"limit", 5}});
    EXPECT_EQ(full["next"], "Same|website|" + same_2);
    EXPECT_EQ(page({{"after", full["next"]}, {"limit", 5}}),
              json({{"ever_written", true}, {"next", nullptr}, {"rows", json::array()}}));

    // A cursor of a title and a place starts after every release of that pair.
    const json after_pair = page({{"after", "Dutch Masters|apple_tv"}, {"limit", 1}});
    EXPECT_EQ(after_pair["rows"][0]["place"], "website");
    const json after_bar = page({{"after", "A|B|mobile_app"}, {"limit", 1}});
    EXPECT_EQ(after_bar["rows"][0]["title"], "Dutch Masters");
    for (const std::string cursor : {"", "Dutch Masters"}) {
        EXPECT_EQ(refusal("live_where", {{"after", cursor}, {"limit", 1}}),
                  "after cursor must be title|place");
    }
}

// Whether any release file was ever written, for a library with no live one: none before the first
// send, and still one after every live release has ended.
using EverWrittenTest = ReleaseCommandsTest;

TEST_F(EverWrittenTest, NoLiveReleaseTellsWhetherOneWasEverWritten) {
    const auto listed = [&] {
        auto reply = call("live_where", {{"limit", 10}});
        EXPECT_TRUE(reply) << reply.failure_text();
        const json page = reply ? json::parse(reply->dump()) : json();
        return fmt::format("{} live, ever {}", page["rows"].size(), page["ever_written"].dump());
    };
    EXPECT_EQ(listed(), "0 live, ever false");
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv"}}},
                      "snap-1"));
    EXPECT_EQ(listed(), "2 live, ever true");
    ASSERT_TRUE(apply({ws::WithdrawRelease{.group_id = group_id, .place = "website"},
                       ws::WithdrawRelease{.group_id = group_id, .place = "apple_tv"}},
                      "snap-2"));
    EXPECT_EQ(listed(), "0 live, ever true");
    EXPECT_EQ(release_files(releases_folder() / "ended").size(), 2U);
}

TEST_F(LiveWhereTest, ChecksEachFileAgainstItsRecordedDigest) {
    const auto file_of = [&](const std::string& group, const std::string& place) {
        return scalar("SELECT file FROM releases WHERE state = 'live' AND group_id = '" + group +
                      "' AND place = '" + place + "'");
    };
    fs::remove(releases_folder() / file_of(group_id, "website"));
    {
        std::fstream edited(releases_folder() / file_of(same_1, "website"),
                            std::ios::in | std::ios::out | std::ios::binary);
        edited.seekp(0);
        edited.put(' ');
    }
    const json rows = page({{"limit", 10}})["rows"];
    ASSERT_EQ(rows.size(), 5U);
    std::vector<std::string> states;
    for (const json& row : rows) {
        states.push_back(row["file_state"].get<std::string>());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "ok", "missing", "changed", "ok"}));
    EXPECT_EQ(rows[1]["works_sent"], 2);
    EXPECT_EQ(rows[1]["works_held"], 0);
    EXPECT_EQ(rows[1]["sent_by"], "curator:curator");
    EXPECT_FALSE(rows[1].contains("file_sha256"));
}

// Whatever is planted at a live release file's name, the page answers at once and the file reads
// as missing: a pipe is not waited at, a device or a link not read, a huge file not taken whole.
TEST_F(LiveWhereTest, APlantedFileReadsAsMissingAndTheAnswerComesAtOnce) {
    const fs::path file =
        releases_folder() /
        scalar("SELECT file FROM releases WHERE state = 'live' AND group_id = '" + bar + "'");
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        fs::remove_all(file);
        support::plant(kind, file);
        if (kind == support::Planted::sparse_huge) {
            // Past the most a release file holds: refused by its size, unread. (Within it, a
            // planted file is read and reads as changed.)
            fs::resize_file(file, release::release_file_limit + 1);
        }
        auto paged = std::async(std::launch::async, [&] { return page({{"limit", 1}}); });
        if (paged.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "live_where still reads the planted file after 30 s";
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        const json rows = paged.get()["rows"];
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0]["file_state"], "missing");
    }
}

// A read of the release tables that the server ends on a conflict with another session (a deadlock
// with an opening that lays the tables out again) is tried again; its failure says the tables are
// missing only when the server said so.
TEST_F(ReleaseCommandsTest, AReadEndedOnAConflictIsTriedAgainAndOnlyAMissingTableIsCalledMissing) {
    run(R"sql(CREATE FUNCTION raised(code text) RETURNS int LANGUAGE plpgsql AS $f$
        BEGIN RAISE EXCEPTION 'raised as %', code USING ERRCODE = code; END $f$)sql");
    const std::string missing(release::commands::release_tables_missing_text);

    struct Case {
        std::vector<std::string> codes; // what each try raises; "" answers
        std::string answer;             // the answer, or the failure's text
        std::size_t tries;
    };

    const std::vector<Case> cases{
        {{"40P01", ""}, "7", 2},
        {{"40001", "40P01", ""}, "7", 3},
        {{"40P01", "40P01", "40P01", ""}, "database error: raised as 40P01", 3},
        {{"42P01"}, missing + ": database error: raised as 42P01", 1},
        {{"42501"}, "database error: raised as 42501", 1},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.codes.front());
        std::size_t tries = 0;
        const auto read = release::commands::read_release_tables<std::string>(
            *pool(),
            library::layout::CommandBound(std::chrono::seconds(10)),
            [&](const rings::ring1::SourceDb& db) {
                const std::string code = one.codes.at(tries++);
                auto rows =
                    code.empty() ? db.query("SELECT 7") : db.query("SELECT raised($1)", {code});
                if (!rows) {
                    return common::Result<std::string>(common::fail(rows.error().display()));
                }
                return common::Result<std::string>(std::string(rows->text(0, 0)));
            });
        EXPECT_EQ(read ? *read : read.failure_text(), one.answer);
        EXPECT_EQ(tries, one.tries);
    }
    // Through the command: a read that keeps ending in a deadlock says so, and only a table really
    // gone is called missing.
    const json preview_args{{"groupId", group_id}, {"places", {"website"}}, {"limit", 5}};
    run("DROP TABLE release_unsendable CASCADE");
    run("CREATE VIEW release_unsendable AS SELECT i.work_id, 'held'::text AS reason "
        "FROM collection_group_items i WHERE raised('40P01') = 1");
    EXPECT_EQ(refusal("send_preview", preview_args), "database error: raised as 40P01");
    run("DROP VIEW release_unsendable");
    EXPECT_TRUE(refusal("send_preview", preview_args).starts_with(missing + ": database error: "));
}

} // namespace
} // namespace release_test
