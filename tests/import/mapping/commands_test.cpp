/*
 * Runs the mapping save, get and list commands against a temporary folder and checks their JSON
 * replies, their refusal sentences and what reaches the error log. Each reply function takes a
 * call, made of a name, JSON arguments and a context, plus the folder holding the mappings, where
 * a mapping lives in `<id>/mapping.json`. Tests fill that folder through a save or by writing
 * files directly, the second being the way to get content a save would refuse. The log is read
 * back from the same directory the context carries, so a count of entries covers everything the
 * test has done so far. A last test pins the table of command rows.
 */
#include "commands/app_state.hpp"
#include "commands/bridge.hpp"
#include "commands/history_store.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/commands.hpp"
#include "import/mapping/storage.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace import::mapping {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so mappings and log entries never carry over from
// one test to another.
class MappingCommands : public ::testing::Test {
protected:
    // Members are initialised in declaration order: `temp` must stay above the two paths built
    // from it, and `log_dir` above `history`.
    support::TempFolder temp;
    std::filesystem::path folder = temp.path() / "mappings";
    std::filesystem::path log_dir = temp.path() / "logs";
    commands::AppState state{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history{log_dir};
    commands::Context context{.state = state, .history = history, .error_log_dir = log_dir};

    commands::Call call(std::string_view name, const json& args) const {
        return commands::Call{.name = name, .args = args, .context = context};
    }
};

TEST_F(MappingCommands, SaveGetAndListRoundTripThroughJson) {
    // `empty_as_missing`, `fields` and `rights` are left out on purpose, so that the reply below
    // shows the defaults filled in. `json` also sorts its keys, so `source` coming before `name`
    // in the reply cannot be the input's order.
    const json mapping =
        json::parse(R"({"format":"trezzolane.mapping/1","id":"objects","source":"s","name":"O",
        "reader":{"kind":"csv"},"identifier":{"from":"ID","trim":false}})");
    const json save_args = {{"mapping", mapping}};
    common::Result<nlohmann::ordered_json> saved =
        mapping_save_reply(call("mapping_save", save_args), folder);
    ASSERT_TRUE(saved) << saved.failure_text();
    // A successful save replies with JSON null, which is distinct from a failed result.
    EXPECT_TRUE(saved->is_null());

    // The reply is the file's compact form, keys in the file's order.
    const json get_args = {{"id", "objects"}};
    common::Result<nlohmann::ordered_json> got =
        mapping_get_reply(call("mapping_get", get_args), folder);
    ASSERT_TRUE(got) << got.failure_text();
    EXPECT_EQ(
        commands::bridge::json_text(*got),
        R"({"format":"trezzolane.mapping/1","id":"objects","source":"s","name":"O","reader":{"kind":"csv"},)"
        R"("identifier":{"from":"ID","trim":false,"empty_as_missing":true},"fields":{},)"
        R"("rights":{"rules":[],"default":"unknown","term_years":70}})");

    common::Result<nlohmann::ordered_json> listed =
        mapping_list_reply(call("mapping_list", json::object()), folder);
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_EQ(*listed, nlohmann::ordered_json::array({*got}));
}

TEST_F(MappingCommands, RefusesBadArgumentsAndPassesSentencesOn) {
    const json bad_shape = {{"mapping", {{"format", "x"}}}};
    EXPECT_EQ(
        mapping_save_reply(call("mapping_save", bad_shape), folder).failure_text(),
        "invalid args `mapping` for command `mapping_save`: missing field `id` at line 1 column 1");
    EXPECT_EQ(mapping_get_reply(call("mapping_get", json::object()), folder).failure_text(),
              "command mapping_get missing required key id");
    const json missing = {{"id", "../etc"}};
    EXPECT_EQ(mapping_get_reply(call("mapping_get", missing), folder).failure_text(),
              "no mapping '../etc'");

    // An invalid saved mapping is left out of the list and written to the error log.
    std::filesystem::create_directories(folder / "broken");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the list reads it.
    std::ofstream(folder / "broken" / "mapping.json") << "{";
    common::Result<json> listed = mapping_list_reply(call("mapping_list", json::object()), folder);
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_TRUE(listed->empty());
    std::vector<errlog::ErrorEntry> entries = errlog::recent_in(log_dir, 5);
    // Exactly one entry also shows that the three refusals above were returned to the caller
    // without being logged.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].place, "import");
    EXPECT_EQ(entries[0].message,
              "The saved mapping in the folder \"broken\" could not be read, so it is not in the "
              "list: the mapping is not valid: EOF while parsing an object at line 1 column 2");
}

// A name and a source key are held to 200 characters, as a library's name is: a save past the bound
// is refused and writes nothing; a name stored longer by an earlier version is shown cut, so the
// list stays short, and a source key stored longer is refused when read, as any key it may not
// hold.
TEST_F(MappingCommands, NamesPastTheBoundAreRefusedAndOnesStoredLongerAreShownCut) {
    // Builds complete save arguments around a minimal mapping; `stored` below takes the inner
    // `mapping` back out to write it as a file.
    const auto with =
        [](const std::string& id, const std::string& name, const std::string& source) {
            json mapping = json::parse(R"({"format":"trezzolane.mapping/1","reader":{"kind":"csv"},
            "identifier":{"from":"ID"}})");
            mapping["id"] = id;
            mapping["name"] = name;
            mapping["source"] = source;
            return json{{"mapping", mapping}};
        };
    // In UTF-8 "é" takes two bytes, so this name is 200 characters but 400 bytes. Its acceptance
    // shows that the bound counts characters.
    std::string accents;
    for (int at = 0; at < 200; ++at) {
        accents += "é";
    }
    const std::string huge(3'000'000, 'n');

    struct Case {
        std::string name;
        std::string source;
        std::string refusal;
    };

    for (const Case& c : std::vector<Case>{
             {accents, std::string(200, 's'), ""},
             {accents + "é",
              "s",
              "a mapping's name is at most 200 characters long, and this one has 201"},
             {huge,
              "s",
              "a mapping's name is at most 200 characters long, and this one has 3000000"},
             {"N",
              std::string(201, 's'),
              "the source key is at most 200 characters long, and this one has 201"},
         }) {
        SCOPED_TRACE(c.refusal);
        // The first case does save `m`; without this reset its folder would still be there and
        // fail the later check that a refused save leaves none.
        std::filesystem::remove_all(folder);
        const auto saved =
            mapping_save_reply(call("mapping_save", with("m", c.name, c.source)), folder);
        if (c.refusal.empty()) {
            EXPECT_TRUE(saved) << saved.failure_text();
        } else {
            EXPECT_EQ(saved.failure_text(), c.refusal);
            EXPECT_FALSE(std::filesystem::exists(folder / "m"));
        }
    }

    // As an earlier version left them.
    std::filesystem::remove_all(folder);
    // Writes the file directly, because a save would refuse these lengths.
    const auto stored =
        [&](const std::string& id, const std::string& name, const std::string& source) {
            const json file = with(id, name, source)["mapping"];
            std::filesystem::create_directories(folder / id);
            std::ofstream(folder / id / "mapping.json") << file.dump();
        };
    stored("long_name", huge, "s");
    stored("long_source", "N", std::string(201, 's'));
    const auto listed = mapping_list_reply(call("mapping_list", json::object()), folder);
    ASSERT_TRUE(listed) << listed.failure_text();
    // The stored name alone is 3,000,000 bytes, so this holds only if the name is cut before the
    // reply is built.
    EXPECT_LT(commands::bridge::json_text(*listed).size(), 1000U);
    ASSERT_EQ(listed->size(), 1U);
    // The mark is added after 200 kept characters, so the shown name has 201, one more than a save
    // allows.
    EXPECT_EQ((*listed)[0]["name"], std::string(200, 'n') + "…");
    const auto got = mapping_get_reply(call("mapping_get", {{"id", "long_name"}}), folder);
    ASSERT_TRUE(got) << got.failure_text();
    EXPECT_EQ((*got)["name"], std::string(200, 'n') + "…");
    // Get returns the reason to the caller, whereas the list skips the mapping and logs the same
    // reason.
    EXPECT_EQ(
        mapping_get_reply(call("mapping_get", {{"id", "long_source"}}), folder).failure_text(),
        "the source key is at most 200 characters long, and this one has 201");
    const std::vector<errlog::ErrorEntry> entries = errlog::recent_in(log_dir, 5);
    // One entry means that neither the cut name, the refused saves nor the failed get added one.
    // It also guards the index below.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].message,
              "The saved mapping in the folder \"long_source\" could not be read, so it is not in "
              "the list: the source key is at most 200 characters long, and this one has 201");
}

TEST(MappingCommandRows, AreTheThreeMappingCommands) {
    std::vector<std::string_view> names;
    for (const commands::CommandRow& row : command_rows()) {
        names.push_back(row.name);
        EXPECT_EQ(row.gate, commands::Gate::none);
        EXPECT_EQ(row.runs, commands::Runs::task);
    }
    // Comparing vectors fixes the order as well as the names, so adding or moving a row means
    // changing this list.
    EXPECT_EQ(names,
              (std::vector<std::string_view>{"mapping_get", "mapping_save", "mapping_list"}));
}

} // namespace
} // namespace import::mapping
