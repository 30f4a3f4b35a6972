// What the review of a send promises, and the files the promote then writes: the figure counted
// with the other staged changes, in the order the apply runs them, is the figure of every file
// written, or nothing is written.

#include "commands_fixture.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/workspace/commands.hpp"

#include <gtest/gtest.h>

namespace release_test {
namespace {

using nlohmann::json;

const std::vector<std::string> places{"website", "mobile_app"};

// One staged change of a case: the send of the case's collection, or a change of its work `work`
// (1 to 12; 0 is a work outside the collection).
struct Step {
    std::string command;
    int work = 0;
    std::string field{};
    std::string value{};
};

class ReviewFigureTest : public ReleaseCommandsTest {
protected:
    void SetUp() override {
        ReleaseCommandsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        auto built = commands::CommandTable::build({release::commands::command_rows(),
                                                    ws::command_rows(),
                                                    rings::promotion::command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
    }

    static std::string work_of(int collection, int n) {
        return fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xc0 + collection, n);
    }

    static std::string group_of(int collection) {
        return fmt::format("{:08x}-0000-4000-8000-000000000000", 0xa0 + collection);
    }

    // Twelve works in a collection of their own: nine that may be sent (the ninth with a curator's
    // licence over the museum's, the first eight with a licence on their rows alone); the tenth CC0
    // by the museum's record under the curator's "restricted"; the eleventh without rights; the
    // twelfth without a licence. So 9 written and 3 held as they stand.
    void make_collection(int collection) {
        std::vector<std::string> works;
        for (int n = 1; n <= 12; ++n) {
            Work work{.id = work_of(collection, n),
                      .title = fmt::format("C{} Work {}", collection, n)};
            if (n == 11) {
                work.rights = "unknown";
                work.rights_origin = "";
            } else if (n == 12) {
                work.license = "<null>";
            } else if (n == 10) {
                work.rights = "cc0";
            }
            add_work(work);
            works.push_back(work.id);
        }
        as_writer(
            fmt::format("INSERT INTO art_facts (work_id, field, value, source_type, layer) VALUES "
                        "('{0}', 'rights', '\"restricted\"', 'curator', 'curator'), "
                        "('{0}', 'license', '\"Public domain\"', 'museum', 'test'), "
                        "('{1}', 'license', '\"Public domain\"', 'museum', 'test'), "
                        "('{1}', 'license', '\"CC0 1.0\"', 'curator', 'curator'); "
                        "SELECT sync_work_row(id) FROM art_works WHERE id IN ('{0}', '{1}');",
                        work_of(collection, 10),
                        work_of(collection, 9)));
        add_group({.group_id = group_of(collection),
                   .kind = "collection",
                   .slug = fmt::format("case-{}", collection),
                   .title = fmt::format("Case {}", collection),
                   .cover_work_ids = {}},
                  works);
    }

    json ok(std::string_view name, const json& args = json::object()) {
        auto reply = call(name, args);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? json::parse(reply->dump()) : json();
    }

    void stage(int collection, const Step& step) {
        const std::string work = step.work == 0 ? w1 : work_of(collection, step.work);
        if (step.command == "send") {
            ok("stage_send", {{"groupId", group_of(collection)}, {"places", places}});
        } else if (step.command == "correct") {
            ok("stage_correction",
               {{"workId", work}, {"field", step.field}, {"value", step.value}});
        } else if (step.command == "remove") {
            ok("stage_remove_correction", {{"workId", work}, {"field", step.field}});
        } else {
            ok("stage_withdraw_work", {{"workId", work}, {"reason", "deaccessioned"}});
        }
    }

    // The description of the plan's send line.
    static std::string send_line(const json& plan) {
        for (const json& entry : plan["entries"]) {
            if (entry["target"].get<std::string>().starts_with("send-release:")) {
                return entry["description"];
            }
        }
        return "no send line";
    }

    // Per place, what its live file of the collection writes and holds: "website 8/4" from the
    // file on disk, and its items agreeing.
    std::vector<std::string> live_files(int collection) {
        std::vector<std::string> found;
        for (const std::string& place : places) {
            const std::string where = fmt::format(
                "group_id = '{}' AND place = '{}' AND state = 'live'", group_of(collection), place);
            const std::string file = scalar("SELECT file FROM releases WHERE " + where);
            auto parsed = common::read_json_file(releases_folder() / file);
            EXPECT_TRUE(parsed) << file << ": " << parsed.failure_text();
            if (!parsed) {
                continue;
            }
            EXPECT_EQ(
                scalar("SELECT count(*) FILTER (WHERE i.sent) || '/' || count(*) FILTER "
                       "(WHERE NOT i.sent) FROM release_items i JOIN releases r ON r.id = "
                       "i.release_id WHERE " +
                       where),
                fmt::format("{}/{}", (*parsed)["works"].size(), (*parsed)["held"].get<int>()));
            found.push_back(fmt::format(
                "{} {}/{}", place, (*parsed)["works"].size(), (*parsed)["held"].get<int>()));
        }
        return found;
    }
};

TEST_F(ReviewFigureTest, TheReviewedFigureIsTheFigureOfEveryFileThePromoteWrites) {
    const std::string restricted = "restricted";

    const struct {
        std::string_view what;
        std::vector<Step> steps;
        int written;
        int held;
    } cases[] = {
        {"a send, then a rights change that holds one of its works back",
         {{"send"}, {"correct", 1, "rights", restricted}},
         8,
         4},
        {"the rights change first", {{"correct", 1, "rights", restricted}, {"send"}}, 8, 4},
        {"restricted lifted before the send, so the museum's CC0 stands",
         {{"remove", 10, "rights"}, {"send"}},
         10,
         2},
        {"restricted lifted after the send: the file is written before the work may be sent",
         {{"send"}, {"remove", 10, "rights"}},
         9,
         3},
        {"the curator's CC0 is not the museum's record",
         {{"send"}, {"correct", 11, "rights", "cc0"}},
         9,
         3},
        {"the curator's licence taken off after the send: the writer leaves the work out",
         {{"send"}, {"remove", 9, "license"}},
         8,
         4},
        {"the curator's licence taken off before the send: the museum's stands",
         {{"remove", 9, "license"}, {"send"}},
         9,
         3},
        {"a withdrawal and a rights change after the send",
         {{"send"}, {"withdraw", 3}, {"correct", 1, "rights", restricted}},
         7,
         5},
        {"a title corrected after the send: the row takes its licence from its facts again, "
         "and a licence on the row alone is gone",
         {{"send"}, {"correct", 8, "title", "Harbour at dusk"}},
         8,
         4},
        {"a rights change of a work outside the collection",
         {{"send"}, {"correct", 0, "rights", restricted}},
         9,
         3},
    };

    int collection = 0;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        make_collection(++collection);
        for (const Step& step : one.steps) {
            stage(collection, step);
        }
        const json reviewed = ok("promotion_plan");
        EXPECT_EQ(send_line(reviewed),
                  fmt::format("Writes a release file for the Website, the Mobile app \u00B7 {} "
                              "written \u00B7 {} held",
                              one.written,
                              one.held));
        ok("promote", {{"reviewedHash", reviewed["hash"]}});
        const std::string file = fmt::format("{}/{}", one.written, one.held);
        EXPECT_EQ(live_files(collection),
                  (std::vector<std::string>{"website " + file, "mobile_app " + file}));
        EXPECT_EQ(ok("workspace_status")["pending"], 0);
    }
}

// Hidden after the review: the reviewed promote writes nothing; reviewed again, the figure holds
// the hidden work too, and that review is what is written.
TEST_F(ReviewFigureTest, AWorkHiddenAfterTheReviewRefusesThePromoteAndIsCountedWhenReviewedAgain) {
    make_collection(1);
    stage(1, {"send"});
    stage(1, {"correct", 1, "rights", "restricted"});
    const json reviewed = ok("promotion_plan");
    EXPECT_TRUE(send_line(reviewed).ends_with("8 written \u00B7 4 held")) << send_line(reviewed);
    ok("work_set_hidden", {{"workId", work_of(1, 2)}, {"reason", "on loan"}});

    EXPECT_TRUE(refusal("promote", {{"reviewedHash", reviewed["hash"]}})
                    .starts_with("refusing to promote: the confirmed plan"));
    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_TRUE(release_files(releases_folder()).empty());
    EXPECT_EQ(ok("workspace_status")["pending"], 2);

    const json again = ok("promotion_plan");
    EXPECT_TRUE(send_line(again).ends_with("7 written \u00B7 5 held")) << send_line(again);
    ok("promote", {{"reviewedHash", again["hash"]}});
    EXPECT_EQ(live_files(1), (std::vector<std::string>{"website 7/5", "mobile_app 7/5"}));
}

// Should a file come out other than it was counted, the promote is refused before it commits:
// no release, no file, no snapshot, and the changes stay staged. (A trigger of the test's own
// holds one more work back as the items are written.)
TEST_F(ReviewFigureTest, AFileThatWouldNotBeWhatWasCountedIsNeverWritten) {
    make_collection(1);
    stage(1, {"send"});
    stage(1, {"correct", 1, "rights", "restricted"});
    const json reviewed = ok("promotion_plan");
    run(fmt::format(R"sql(
        CREATE FUNCTION review_test_hold() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.work_id = '{}' THEN NEW.sent := false; NEW.held_reason := 'planted'; END IF;
            RETURN NEW;
        END $$;
        CREATE TRIGGER review_test_hold BEFORE INSERT ON release_items
            FOR EACH ROW EXECUTE FUNCTION review_test_hold();)sql",
                    work_of(1, 2)));

    EXPECT_EQ(refusal("promote", {{"reviewedHash", reviewed["hash"]}}),
              "Nothing was added: the release file for the Website would hold 7 written \u00B7 5 "
              "held, not the 8 written \u00B7 4 held that was reviewed. Review the changes again.");
    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_TRUE(release_files(releases_folder()).empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.snapshots"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE field = 'rights' AND source_type = "
                     "'curator' AND work_id = '" +
                     work_of(1, 1) + "'"),
              "0");
    EXPECT_EQ(ok("workspace_status")["pending"], 2);
}

} // namespace
} // namespace release_test
