/*
 * Drives the staging commands through the command table, as a caller would, and reads the result
 * back with workspace_status. The fixture builds the table and a context without a library; a test
 * that needs one calls open_library first, which adopts a workspace on the fixture's own pool.
 * From then on the commands share that workspace, so each test follows one list of staged changes
 * as changes are added, replaced, promoted and discarded.
 */
#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "common/uuid.hpp"
#include "rings/workspace/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rings::workspace {
namespace {

using nlohmann::json;

class StagingCommandsTest : public support::LibraryDatabaseTest {
protected:
    // The table is built here and not in a constructor because building can fail, and a fatal
    // check needs a void function to stop in.
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        auto built = commands::CommandTable::build({command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
    }

    // Kept out of SetUp so that a test can also see how the commands behave with no library open.
    void open_library() {
        auto workspace = std::make_shared<LocalSchemaWorkspace>(pool(), "default");
        state_.adopt(commands::OpenLibrary{.pool = pool(),
                                           .workspace = workspace,
                                           .target = "local",
                                           .database = "x",
                                           .library = nullptr,
                                           .opened_ms = 1});
    }

    // The handler alone; the gate of each row is held by the whole-table tests of lib.
    common::Result<json> call(std::string_view name, const json& args) {
        return support::call(*table_, name, args, context_);
    }

    // ASSERT cannot be used in a function that returns a value. A failed command is therefore
    // recorded as a test failure and answered with a null json, which keeps the caller from
    // reading an empty result.
    json ok(std::string_view name, const json& args) {
        auto reply = call(name, args);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? *reply : json();
    }

    json status() { return ok("workspace_status", json::object()); }

    // The order of these members matters: history_ and context_ are initialised from the ones
    // above them, and C++ initialises members in the order of declaration.
    support::TempFolder logs_;
    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{logs_.path()};
    commands::Context context_{.state = state_, .history = history_, .error_log_dir = logs_.path()};
    std::optional<commands::CommandTable> table_;
};

constexpr const char* work = "2ed6657d-e927-568b-95e1-2665a8aea6a2";

TEST_F(StagingCommandsTest, WithoutALibraryStatusIsEmptyAndStagingRefuses) {
    EXPECT_EQ(
        status().dump(),
        R"({"changes":[],"id":null,"mechanism":null,"pending":0,"pictures":{"changed_looks":0,"looking":false}})");
    // The arguments are wrong as well: the id is no UUID and other members are missing. Getting
    // the library sentence shows that an open library is asked for before the arguments are
    // judged.
    for (const char* name : {"stage_correction",
                             "stage_remove_correction",
                             "stage_withdraw_work",
                             "stage_add_work",
                             "discard_staged_change",
                             "discard_all_staged"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(call(name, json{{"workId", "not a uuid"}}),
                    support::FailsWith("No library is open. Open or create one first."));
    }
}

TEST_F(StagingCommandsTest, CorrectionsReplaceEachOtherPerWorkAndField) {
    open_library();
    const json first =
        ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Irises"}});
    // The same id as work, written in upper case without hyphens. It must be recognised as the
    // same work, so this correction takes the place of the first one and pending stays at 1, under
    // a new and higher seq.
    const json second = ok("stage_correction",
                           json{{"workId", "2ED6657DE927568B95E12665A8AEA6A2"},
                                {"field", "title"},
                                {"value", "Lilies"},
                                {"citation", ""}});
    EXPECT_GT(second.get<std::int64_t>(), first.get<std::int64_t>());
    json now = status();
    EXPECT_EQ(now["id"], "default");
    EXPECT_EQ(now["mechanism"], "local schema (no external service required)");
    EXPECT_EQ(now["pending"], 1);
    EXPECT_EQ(now["changes"][0]["seq"], second);
    // The id comes back in its hyphenated lower-case form, and an empty citation stays an empty
    // string instead of becoming null.
    EXPECT_EQ(now["changes"][0]["change"],
              (json{{"op", "UpsertFact"},
                    {"work_id", work},
                    {"field", "title"},
                    {"value", "Lilies"},
                    {"citation", ""}}));

    // Braces around the id are accepted too. A removal for the same work and field replaces the
    // staged correction, while the withdrawal that follows, given in the urn form, stands beside
    // it: two pending in all.
    const json removal = ok("stage_remove_correction",
                            json{{"workId", std::string("{") + work + "}"}, {"field", "title"}});
    ok("stage_withdraw_work",
       json{{"workId", std::string("urn:uuid:") + work}, {"reason", "duplicate"}});
    now = status();
    EXPECT_EQ(now["pending"], 2);
    EXPECT_EQ(now["changes"][0]["seq"], removal);
    EXPECT_EQ(now["changes"][0]["change"]["op"], "RemoveFact");
    EXPECT_EQ(now["changes"][1]["change"]["reason"], "duplicate");
}

TEST_F(StagingCommandsTest, ABadWorkIdIsRefusedWithItsSentence) {
    open_library();
    // Too short, empty, one digit missing from the last group, and 32 good digits behind a letter
    // that is not hexadecimal. The sentence quotes the text as it was given.
    for (const char* text : {"12345",
                             "",
                             "2ed6657d-e927-568b-95e1-2665a8aea6a",
                             "g2ed6657de927568b95e12665a8aea6a2"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(call("stage_withdraw_work", json{{"workId", text}, {"reason", "r"}}),
                    support::FailsWith(fmt::format("\"{}\" is not a valid work ID", text)));
    }
    EXPECT_EQ(status()["pending"], 0);
}

TEST_F(StagingCommandsTest, AddedWorksEachGetTheirOwnIdAndDiscardingLeavesPromotedRows) {
    open_library();
    // The same fields are staged twice on purpose: the ids must still differ, so they cannot be
    // derived from the fields.
    const json fields = json{{"title", "Irises"}, {"date_text", "1889"}};
    const json a = ok("stage_add_work", json{{"fields", fields}});
    const json b = ok("stage_add_work", json{{"fields", fields}, {"citation", nullptr}});
    EXPECT_NE(a["work_id"], b["work_id"]);
    EXPECT_EQ(a.dump().find("{\"staged\":"), 0U);
    json now = status();
    ASSERT_EQ(now["pending"], 2);
    const json& added = now["changes"][0]["change"];
    EXPECT_EQ(added["source"], "curator");
    EXPECT_EQ(added["work_id"], a["work_id"]);
    // The id can be computed again from the source "curator" and the generated source_id, so these
    // two stored values and work_id have to stay in step.
    EXPECT_EQ(common::work_id("curator", added["source_id"].get<std::string>()), a["work_id"]);
    EXPECT_EQ(added["citation"], nullptr);

    // One promoted, one discarded by seq, and the rest by discard_all_staged.
    const std::vector<std::int64_t> promoted{a["staged"].get<std::int64_t>()};
    ASSERT_TRUE(state_.rings_of()->workspace->mark_promoted(promoted, "snap-1"));
    // Discarding a seq that is not staged is no error and answers null, just as a real discard
    // does.
    EXPECT_EQ(ok("discard_staged_change", json{{"seq", 999999}}), nullptr);
    ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "x"}});
    EXPECT_EQ(ok("discard_staged_change", json{{"seq", b["staged"]}}), nullptr);
    // The promoted work no longer counts as pending and the second work has been discarded, which
    // leaves the correction.
    EXPECT_EQ(status()["pending"], 1);
    EXPECT_EQ(ok("discard_all_staged", json::object()), nullptr);
    EXPECT_EQ(status()["pending"], 0);
    // The one row left in the table is the promoted one: discarding everything removes pending
    // rows and keeps promoted ones.
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.staged_changes"), "1");
}

} // namespace
} // namespace rings::workspace
