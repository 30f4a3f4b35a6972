#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/history_store.hpp"
#include "rings/commands.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "writer_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

class RingsCommandsTest : public rings_test::WriterTest {};

// The commands as the page calls them, with and without an open library.
TEST_F(RingsCommandsTest, RefusalsAndReplies) {
    support::TempFolder logs;
    lib::AppState state(lib::AppState::Start::no_current_library, "");
    lib::history_store::Store history(logs.path());
    const lib::Context context{.state = state, .history = history, .error_log_dir = logs.path()};
    auto table = lib::CommandTable::build({rings::command_rows()});
    ASSERT_TRUE(table) << table.failure_text();
    const auto call = [&](std::string_view name, const json& args) {
        const lib::CommandRow* row = table->find(name);
        EXPECT_NE(row, nullptr) << name;
        EXPECT_EQ(row->gate, lib::Gate::none);
        return row->handler(lib::Call{.name = name, .args = args, .context = context});
    };
    const std::string work = "11111111-1111-4111-8111-111111111111";
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"work_record", json{{"id", work}}}, {"changes_export", json::object()}}) {
        auto refused = call(name, args);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure_text(), "No library is open. Open or create one first.") << name;
    }

    state.adopt(lib::OpenLibrary{.pool = pool(),
                                 .workspace = nullptr,
                                 .target = "local",
                                 .database = "x",
                                 .library = nullptr,
                                 .opened_ms = 1});
    auto bad_id = call("work_record", json{{"id", "abc"}});
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.failure_text(), "\"abc\" is not a valid work ID");
    auto unpicked = call("changes_export", json{{"folder", support_folder().path().string()}});
    ASSERT_FALSE(unpicked);
    EXPECT_EQ(unpicked.failure_text(),
              "the changes can be written only to a folder chosen in the folder picker");
    auto no_workspace = call("fact_history", json{{"workId", work}, {"field", "title"}});
    ASSERT_FALSE(no_workspace);
    EXPECT_EQ(no_workspace.failure_text(),
              "The workspace is not open — no changes can be made safely until it is");

    auto added = rings::ring1::apply_ops(
        *pool(),
        std::vector<rings::ring1::Change>{rings::ring1::AddWork{.work_id = work,
                                                                .source = "museum",
                                                                .source_id = "M-1",
                                                                .fields = {{"title", "Harbour"}},
                                                                .citation = std::nullopt}},
        "setup");
    ASSERT_TRUE(added) << added.error().display();
    auto record = call("work_record", json{{"id", "{11111111-1111-4111-8111-111111111111}"}});
    ASSERT_TRUE(record) << record.failure_text();
    EXPECT_EQ((*record)["work"]["id"], work);
    // An added work's facts carry no actor: its one event is of the attribute "work", not of the
    // field.
    EXPECT_EQ((*record)["fields"][0]["values"][0]["origin"], "curator");
    EXPECT_TRUE((*record)["fields"][0]["values"][0]["actor"].is_null());
    auto exported = call("changes_export", json{{"since", nullptr}, {"folder", nullptr}});
    ASSERT_TRUE(exported) << exported.failure_text();
    EXPECT_EQ((*exported)["changes"], 1);
}

} // namespace
