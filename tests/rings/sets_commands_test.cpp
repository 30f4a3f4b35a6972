/*
 * Calls the set, proposal, receipt and undo commands by name through a command table and checks
 * their JSON replies against a test database. SetUp builds the table for each test; open_library
 * then puts a workspace into the state that the handlers read through the shared context, so a
 * test chooses whether a library is open. The longer test follows one path: the plan's hash feeds
 * the apply, and the apply's receipt ID feeds the undo.
 */
#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "rings/sets/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "sets_fixture.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

class SetsCommandsTest : public rings_test::SetsTest {
protected:
    void SetUp() override {
        SetsTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the table would be built on a fixture whose setup had stopped halfway.
        if (HasFatalFailure()) {
            return;
        }
        // The commands name the curator of the test's own settings as their writes' actor.
        context_.environment = support_environment();
        auto built = commands::CommandTable::build({rings::sets::command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
    }

    void open_library() {
        auto workspace =
            std::make_shared<rings::workspace::LocalSchemaWorkspace>(pool(), "default");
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

    // Declaration order matters: history_ and context_ both take the path of logs_, and context_
    // also uses state_ and history_, so those must be constructed first.
    support::TempFolder logs_;
    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{logs_.path()};
    commands::Context context_{
        .state = state_, .history = history_, .error_log_dir = logs_.path(), .upkeep = &upkeep_};
    std::optional<commands::CommandTable> table_;
};

TEST_F(SetsCommandsTest, TheCommandsRefuseWithoutALibraryThenCheckTheSetId) {
    const json args{{"setId", "nope"},
                    {"reviewedHash", "h"},
                    {"limit", 5},
                    {"rows", json::array()},
                    {"receiptId", "set-x"},
                    {"selectionId", "nope"},
                    {"change", json::object()}};
    // The set ID in args is invalid as well, yet each of these ten commands answers that no
    // library is open, so that check comes first.
    for (const char* name : {"set_plan",
                             "proposals_page",
                             "proposals_split",
                             "proposals_reject",
                             "set_discard",
                             "proposals_ready_sets",
                             "stage_bulk",
                             "set_apply",
                             "receipts",
                             "undo"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(call(name, args),
                    support::FailsWith("No library is open. Open or create one first."));
    }
    open_library();
    for (const char* name : {"set_plan",
                             "proposals_page",
                             "proposals_split",
                             "proposals_reject",
                             "set_discard",
                             "set_apply"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(call(name, args), support::FailsWith("nope is not a valid ID"));
    }
    // The change object passed along is empty, but the answer names the selection ID.
    EXPECT_THAT(call("stage_bulk", args), support::FailsWith("nope is not a valid selection ID"));
}

TEST_F(SetsCommandsTest, APlannedSetIsAppliedAndListedAsAReceiptInBothForms) {
    open_library();
    const std::string set_id = new_set();
    run(fmt::format("INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, "
                    "source, source_id) "
                    "VALUES ('{}', 1, 'add_work', md5('x')::uuid, 'museum', 'x')",
                    set_id));
    auto plan = call("set_plan", json{{"setId", set_id}});
    ASSERT_TRUE(plan) << plan.failure_text();
    EXPECT_EQ((*plan)["summary"],
              "0 facts added, 0 overwritten, 0 removed, 0 works withdrawn, 1 works added");
    // The apply takes the hash the plan just returned, so nothing may change the set or the
    // collection in between.
    auto receipt = call("set_apply", json{{"setId", set_id}, {"reviewedHash", (*plan)["hash"]}});
    ASSERT_TRUE(receipt) << receipt.failure_text();
    EXPECT_EQ((*receipt)["works_added"], 1);
    EXPECT_EQ(receipt->size(), 7U);

    auto bare = call("receipts", json::object());
    ASSERT_TRUE(bare) << bare.failure_text();
    ASSERT_TRUE(bare->is_array());
    ASSERT_EQ(bare->size(), 1U);
    EXPECT_EQ((*bare)[0]["receipt"], (*receipt)["id"]);
    EXPECT_EQ((*bare)[0]["label"], "a test set");
    // Given an after argument, the command wraps the same rows with a total, the next cursor and
    // the elapsed time; without one it returns the bare array. One receipt fits the page, so next
    // is null.
    auto long_form = call("receipts", json{{"after", ""}});
    ASSERT_TRUE(long_form) << long_form.failure_text();
    EXPECT_EQ((*long_form)["value"]["rows"], *bare);
    EXPECT_EQ((*long_form)["value"]["total"], 1);
    EXPECT_TRUE((*long_form)["value"]["next"].is_null());
    EXPECT_TRUE((*long_form).contains("elapsed_ms"));

    // The table held only the work this set added, so taking it back leaves no rows.
    auto undone = call("undo", json{{"receiptId", (*receipt)["id"]}});
    ASSERT_TRUE(undone) << undone.failure_text();
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works"), "0");
}

} // namespace
