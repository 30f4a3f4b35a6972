/*
 * Calls the commands by name with JSON arguments and checks the texts of their refusals and the
 * content of their replies. One bench goes through three states: no library open, a library
 * adopted with a pool but no workspace, and the same library after a work has been added through
 * that pool. The order matters, since the refusals are checked before there is data and the
 * export's count rests on the one event the setup writes.
 */
#include "rings/commands.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "writer_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

class RingsCommandsTest : public rings_test::WriterTest {};

// The commands as the page calls them, with and without an open library.
TEST_F(RingsCommandsTest, RefusalsAndReplies) {
    support::Bench bench({rings::command_rows()});
    bench.context.environment = support_environment();
    const auto call = [&](std::string_view name, const json& args) {
        // The result of the lookup is dereferenced at once, so a name passed here must be a row of
        // the table.
        EXPECT_EQ(bench.table.find(name)->gate, commands::Gate::none);
        return bench.call(name, args);
    };
    const std::string work = "11111111-1111-4111-8111-111111111111";
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"work_record", json{{"id", work}}}, {"changes_export", json::object()}}) {
        EXPECT_THAT(call(name, args),
                    support::FailsWith("No library is open. Open or create one first."))
            << name;
    }

    // Only the pool is real; the workspace stays null. The commands now get past the check for an
    // open library, while fact_history can still be refused for want of a workspace.
    bench.state.adopt(commands::OpenLibrary{.pool = pool(),
                                            .workspace = nullptr,
                                            .target = "local",
                                            .database = "x",
                                            .library = nullptr,
                                            .opened_ms = 1});
    EXPECT_THAT(call("work_record", json{{"id", "abc"}}),
                support::FailsWith("\"abc\" is not a valid work ID"));
    // The parent of the default export folder is refused when it is named outright: what counts is
    // the choice in the picker, not where the folder lies.
    EXPECT_THAT(call("changes_export", json{{"folder", support_folder().path().string()}}),
                support::FailsWith(
                    "the changes can be written only to a folder chosen in the folder picker"));
    // The work ID is well formed here, so the null workspace is what is left to refuse.
    EXPECT_THAT(call("fact_history", json{{"workId", work}, {"field", "title"}}),
                support::FailsWith(
                    "The workspace is not open — no changes can be made safely until it is"));

    auto added = rings::ring1::apply_ops(
        *pool(),
        std::vector<rings::ring1::Change>{rings::ring1::AddWork{.work_id = work,
                                                                .source = "museum",
                                                                .source_id = "M-1",
                                                                .fields = {{"title", "Harbour"}},
                                                                .citation = std::nullopt}},
        actor(),
        "setup");
    ASSERT_TRUE(added) << added.error().display();
    // The ID goes in wrapped in braces and comes back without them, so the reply carries the
    // parsed form and not the caller's text.
    auto record = call("work_record", json{{"id", "{11111111-1111-4111-8111-111111111111}"}});
    ASSERT_TRUE(record) << record.failure_text();
    EXPECT_EQ((*record)["work"]["id"], work);
    // An added work's facts carry no actor: its one event is of the attribute "work", not of the
    // field.
    EXPECT_EQ((*record)["fields"][0]["values"][0]["origin"], "curator");
    EXPECT_TRUE((*record)["fields"][0]["values"][0]["actor"].is_null());
    // Without a folder the export goes to "exports" of the support folder the program started with.
    auto exported = call("changes_export", json{{"since", "2000-01-01"}, {"folder", nullptr}});
    ASSERT_TRUE(exported) << exported.failure_text();
    // The work came with a title, yet the count is 1 and not 2, as its facts get no events of
    // their own. The since date lies long before the setup and filters nothing out.
    EXPECT_EQ((*exported)["changes"], 1);
    EXPECT_EQ(std::filesystem::path((*exported)["path"].get<std::string>()).parent_path(),
              support_folder().path() / "exports");
}

} // namespace
