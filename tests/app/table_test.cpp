#include "app/table.hpp"
#include "command_list.hpp"
#include "commands/commands.hpp"
#include "errlog/errlog.hpp"
#include "support/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;

commands::CommandTable whole_table() {
    auto table = app::table::build();
    EXPECT_TRUE(table) << table.failure_text();
    return std::move(*table);
}

TEST(CommandList, HoldsEveryCommandOnce) {
    std::set<std::string_view> names;
    std::size_t main_thread = 0;
    std::size_t blocking = 0;
    std::size_t gated = 0;
    for (const auto& command : app_test::every_command()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_GE(command.name.size(), 4u);
        EXPECT_LE(command.name.size(), 26u);
        main_thread += command.runs == commands::Runs::main_thread ? 1 : 0;
        blocking += command.runs == commands::Runs::blocking ? 1 : 0;
        gated += command.gate == commands::Gate::history_store_writable ? 1 : 0;
    }
    EXPECT_EQ(names.size(), 112u);
    EXPECT_EQ(main_thread, 11u);
    // The choosers, backups, restores and picture scans, and import_preview and import_inspect,
    // which read a source until their time limit.
    EXPECT_EQ(blocking, 9u);
    EXPECT_EQ(gated, 31u);
    EXPECT_EQ(app_test::known_command("runner_trial_start")->keys, "runner n scope");
}

TEST(CommandTable, EveryRowIsAKnownCommandRunWhereAndGatedAsListed) {
    const auto table = whole_table();
    for (const auto& row : table.rows()) {
        SCOPED_TRACE(std::string(row.name));
        const auto* known = app_test::known_command(row.name);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(row.runs, known->runs);
        EXPECT_EQ(row.gate, known->gate);
    }
}

// A command on a lane may queue behind commands that wait for a table, so the dispatcher refuses a
// call for its arguments before it queues: each such row declares the keys its command reads, and
// only those (a key it does not read would refuse every call). runner_start reads its "order"
// itself, missing or not.
TEST(CommandTable, EveryCommandOnALaneDeclaresTheKeysItReads) {
    const std::set<std::pair<std::string_view, std::string_view>> read_by_the_handler = {
        {"runner_start", "order"}};
    const auto table = whole_table();
    for (const auto& row : table.rows()) {
        if (row.runs != commands::Runs::library_read && row.runs != commands::Runs::library_write) {
            continue;
        }
        SCOPED_TRACE(std::string(row.name));
        const auto* known = app_test::known_command(row.name);
        ASSERT_NE(known, nullptr);
        std::set<std::string_view> listed;
        std::string_view keys = known->keys;
        while (!keys.empty()) {
            const std::size_t space = keys.find(' ');
            const std::string_view key = keys.substr(0, space);
            if (!read_by_the_handler.contains({row.name, key})) {
                listed.insert(key);
            }
            keys = space == std::string_view::npos ? std::string_view() : keys.substr(space + 1);
        }
        std::set<std::string_view> declared;
        for (const commands::ArgKey& arg : row.args) {
            EXPECT_TRUE(declared.insert(arg.key).second) << arg.key << " declared twice";
        }
        EXPECT_EQ(declared, listed);
    }
}

TEST(CommandTable, EveryGatedCommandRefusesWhileTheHistoryStoreHoldsAFailure) {
    support::Dispatched h(whole_table());
    ::testing::internal::CaptureStderr();
    h.history.record_failure(
        h.history.take_generation(), "library open", "failed to open the workspace", "gone");
    (void)::testing::internal::GetCapturedStderr();
    for (const auto& row : h.dispatcher.table().rows()) {
        if (row.gate != commands::Gate::history_store_writable) {
            continue;
        }
        SCOPED_TRACE(std::string(row.name));
        const auto reply = h.call(std::string(row.name), json::object());
        ASSERT_TRUE(reply);
        ASSERT_FALSE(*reply);
        EXPECT_EQ(reply->failure_text(), commands::history_store::refusal_text);
    }
}

// The names of one list of ui/src/client/commands.ts: by default pageCommands, the list of every
// command the page calls.
std::set<std::string> page_commands(const std::string& list_name = "pageCommands") {
    std::ifstream file(TC_PAGE_COMMANDS_TS);
    EXPECT_TRUE(file) << TC_PAGE_COMMANDS_TS;
    std::stringstream text;
    text << file.rdbuf();
    const std::string body = text.str();
    const auto start = body.find(list_name + " = [");
    const auto end = body.find("] as const", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    const std::string list = body.substr(start, end - start);
    std::set<std::string> names;
    // Every name stands between single quotes; the list holds nothing else in quotes.
    for (std::size_t open = list.find('\''); open != std::string::npos;) {
        const std::size_t close = list.find('\'', open + 1);
        if (close == std::string::npos) {
            ADD_FAILURE() << "an unclosed quote in the page's command list";
            break;
        }
        const std::string name = list.substr(open + 1, close - open - 1);
        EXPECT_TRUE(names.insert(name).second) << name;
        open = list.find('\'', close + 1);
    }
    return names;
}

// Commands the program answers that the page never calls: the tool's own and the search upkeep's.
const std::set<std::string> not_called_by_the_page = {"catalog_field_names", "pipeline_stats"};

TEST(CommandTable, ThePagesCommandListNamesEveryCommandTheProgramAnswersForIt) {
    const std::set<std::string> page = page_commands();
    EXPECT_EQ(page.size(), 110u);
    std::set<std::string> known;
    for (const auto& command : app_test::every_command()) {
        if (!not_called_by_the_page.contains(std::string(command.name))) {
            known.insert(std::string(command.name));
        }
    }
    EXPECT_EQ(page, known);
    // Every row the table registers is one the page calls, or one it is known not to call.
    const auto table = whole_table();
    for (const auto& row : table.rows()) {
        const std::string name(row.name);
        EXPECT_TRUE(page.contains(name) || not_called_by_the_page.contains(name)) << name;
    }
}

// The page asks no read of the open library while it changes the open library, so that none is
// refused for a switch the page made itself: it must know every command the program answers only
// while the library it read is still open.
TEST(CommandTable, ThePagesLibraryReadsAreTheReadsTheProgramRefusesAfterASwitch) {
    std::set<std::string> refused;
    for (const auto& command : app_test::every_command()) {
        if (command.runs == commands::Runs::library_read &&
            !not_called_by_the_page.contains(std::string(command.name))) {
            refused.insert(std::string(command.name));
        }
    }
    EXPECT_EQ(page_commands("libraryReads"), refused);
}

class ShellCommands : public ::testing::Test {
protected:
    support::Dispatched h{whole_table()};

    std::string refusal(const std::string& name, json args) {
        const auto reply = h.call(name, std::move(args));
        EXPECT_TRUE(reply);
        EXPECT_FALSE(*reply);
        return *reply ? std::string() : reply->failure_text();
    }
};

TEST_F(ShellCommands, WalkCommandsReadTheirArgumentsThenRefuse) {
    EXPECT_EQ(refusal("walk_done", {{"ok", "yes"}, {"summary", "s"}}),
              "invalid args `ok` for command `walk_done`: invalid type: string \"yes\", expected a "
              "boolean");
    EXPECT_EQ(refusal("walk_done", {{"ok", true}, {"summary", "s"}}), "not in this build");
    EXPECT_EQ(refusal("walk_log", json::object()), "command walk_log missing required key line");
    EXPECT_EQ(refusal("walk_log", {{"line", "l"}}), "not in this build");
    EXPECT_EQ(refusal("walk_pick", {{"path", "/p"}}), "not in this build");
    EXPECT_EQ(refusal("walk_script", json::object()), "not in this build");
    EXPECT_EQ(
        refusal("walk_snapshot", {{"name", nullptr}}),
        "invalid args `name` for command `walk_snapshot`: invalid type: null, expected a string");
    EXPECT_EQ(refusal("walk_snapshot", {{"name", "n"}}), "not in this build");
}

TEST_F(ShellCommands, ErrorReportRecordsAndTheRecentEntriesReadBack) {
    for (int i = 0; i < 25; ++i) {
        const auto reply = h.call(
            "error_report", {{"place", "catalog_page"}, {"message", "m" + std::to_string(i)}});
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ(**reply, nullptr);
    }
    const auto recent = h.call("error_log_recent", json::object());
    ASSERT_TRUE(recent && *recent);
    EXPECT_EQ((**recent)["path"], (h.log_dir / "errors.log").string());
    ASSERT_EQ((**recent)["entries"].size(), 20u);
    EXPECT_EQ((**recent)["entries"][0]["message"], "m24");
    EXPECT_EQ((**recent)["entries"][0]["place"], "catalog_page");
    const auto null_limit = h.call("error_log_recent", json{{"limit", nullptr}});
    ASSERT_TRUE(null_limit && *null_limit);
    EXPECT_EQ((**null_limit)["entries"].size(), 20u);
    const auto zero_limit = h.call("error_log_recent", json{{"limit", 0}});
    ASSERT_TRUE(zero_limit && *zero_limit) << zero_limit->failure_text();
    EXPECT_EQ((**zero_limit)["entries"].size(), 1u);
    EXPECT_EQ(refusal("error_log_recent", {{"limit", -1}}),
              "invalid args `limit` for command `error_log_recent`: invalid value: integer `-1`, "
              "expected u64");
}

TEST_F(ShellCommands, LibraryOpeningAndAppConfigReadTheSharedState) {
    EXPECT_EQ(**h.call("library_opening", json::object()), false);
    h.state.set_library_opening(true);
    EXPECT_EQ(**h.call("library_opening", json::object()), true);
    EXPECT_EQ((**h.call("app_config", json::object()))["connected"], false);
}

TEST_F(ShellCommands, UiReadyPrintsTheFirstFortyCharacters) {
    const std::string name = std::string(39, 'a') + "éé";
    ::testing::internal::CaptureStderr();
    const auto reply = h.call("ui_ready", {{"screen", name}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "the window shows the " + std::string(39, 'a') + "é\n");
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, nullptr);
}

} // namespace
