/*
 * Checks the commands that preview a mapping on a source, inspect a source's columns and tables,
 * and list the museum databases. Most tests call the reply functions directly, with a context and
 * server access owned by the test, and compare whole answers or exact refusals. Files must first
 * be recorded as picked, while a database is given by name. One test instead sends slow reads
 * through a real dispatcher, to show that they stop at their time limit and leave other commands
 * free to answer. One needs no server and compares a shipped mapping with stored expected works.
 */
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/history_store.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/uuid.hpp"
#include "import/intake/museum_commands.hpp"
#include "import/intake/preview.hpp"
#include "import/intake/source_gate.hpp"
#include "import/intake/source_probe.hpp"
#include "library/commands.hpp"
#include "library/picked.hpp"
#include "museum_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace museum_test {
namespace {

using nlohmann::json;

// The "source" value goes into the work ids, so tests expect common::work_id("museum", ...). The
// fields name object_id, title and maker, so a source with other columns needs its mapping changed
// after this call.
json mapping_for(const std::string& kind, const json& reader_extra = json::object()) {
    json reader = {{"kind", kind}};
    // Merges the extra keys beside "kind"; a "kind" among them would replace the argument.
    reader.update(reader_extra);
    return {{"format", "trezzolane.mapping/1"},
            {"id", "museum-test"},
            {"source", "museum"},
            {"name", "Museum"},
            {"reader", reader},
            {"identifier", {{"from", "object_id"}}},
            {"fields", {{"title", {{"from", "title"}}}, {"maker", {{"from", "maker"}}}}}};
}

// Gives each test its own application state, history and list of picked files. The context refers
// to these members, so it must stay declared after them; the history's folder comes from the base
// class, which is built earlier.
class CommandTest : public MuseumTest {
protected:
    common::Result<json> call(std::string_view name, const json& args) {
        commands::Call call{.name = name, .args = args, .context = context_};
        if (name == "import_preview") {
            return import::intake::import_preview_reply(call, access_);
        }
        if (name == "import_inspect") {
            return import::intake::import_inspect_reply(call, access_);
        }
        // Every name but the two above ends here, so a misspelt command name would be answered
        // with the list of databases.
        return import::intake::museum_databases_reply(call, access_);
    }

    // Records the file as a user's choice and returns the recorded path. The commands refuse a
    // path that was not recorded, so tests of other behaviour get their location from here.
    std::string picked(const std::string& name) {
        auto recorded = picked_paths_.record_file(source_file(name));
        EXPECT_TRUE(recorded) << recorded.failure_text();
        return recorded ? recorded->string() : std::string();
    }

    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{folder_.path() / "log"};
    library::picked::Picked picked_paths_;
    commands::Context context_{.state = state_,
                               .history = history_,
                               .error_log_dir = folder_.path() / "log",
                               .picked = &picked_paths_};
};

TEST_F(CommandTest, PreviewAnswersForEverySourceKind) {
    struct Case {
        std::string kind;
        std::string location;
        json reader_extra;
    };

    // The sqlite table has no maker column of its own: the JSON object in "extra" supplies it when
    // it is merged into the row.
    const std::vector<Case> cases = {
        {"csv", picked("objects.csv"), json::object()},
        {"jsonl", picked("objects.jsonl"), json::object()},
        {"xml", picked("objects.xml"), json::object()},
        {"xlsx", picked("objects.xlsx"), json::object()},
        {"sqlite",
         picked("objects.sqlite"),
         {{"table", "objects"}, {"record_json_column", "extra"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto reply =
            call("import_preview",
                 {{"mapping", mapping_for(c.kind, c.reader_extra)}, {"location", c.location}});
        ASSERT_TRUE(reply) << reply.failure_text();
        // Fatal, because the checks below index the first three previews.
        ASSERT_EQ(reply->size(), 3U);
        const json& first = (*reply)[0];
        EXPECT_EQ(first["work"],
                  json({{"maker", "Anna Verhoeven"},
                        {"source_id", "1"},
                        {"title", "Harbour at Dusk"},
                        {"work_id", common::work_id("museum", "1")}}));
        EXPECT_EQ(first["rights"], "unknown");
        EXPECT_TRUE(first["held_reason"].is_null());
        // The origin the bring-in stamps on its facts; none for a record it holds.
        EXPECT_EQ(first["origin"], "record:museum/1");
        // The second record has no usable identifier, so it is held: it still shows its title, but
        // has no source_id and no origin.
        EXPECT_TRUE((*reply)[1]["origin"].is_null());
        EXPECT_EQ((*reply)[2]["work"]["source_id"], "3");
        EXPECT_EQ((*reply)[2]["work"]["work_id"], common::work_id("museum", "3"));
        const json& second = (*reply)[1];
        EXPECT_FALSE(second["work"].contains("source_id"));
        EXPECT_EQ(second["work"]["title"], "Untitled Sketch");
        if (c.kind == "sqlite") {
            // The row as read, with the merge's failure in place of "no identifier".
            EXPECT_EQ(second["raw"]["extra"], "not json");
            // rfind from position 0 tests for a prefix. The parser's own words follow it and are
            // left out of the comparison.
            EXPECT_EQ(second["held_reason"].get<std::string>().rfind(
                          "column 'extra' does not parse as JSON: ", 0),
                      0U);
            // Shows that the merge happened in the raw row too, not only in the mapped work.
            EXPECT_EQ(first["raw"]["maker"], "Anna Verhoeven");
        } else {
            EXPECT_EQ(second["held_reason"], "no identifier");
        }
    }

    // A database table: the first 50 rows the database returns.
    json mapping = mapping_for("postgres", {{"table", "objects"}});
    // The museum's objects table calls its key id, not object_id as the helper's mapping expects.
    mapping["identifier"] = {{"from", "id"}};
    auto reply = call("import_preview", {{"mapping", mapping}, {"location", museum()}});
    ASSERT_TRUE(reply) << reply.failure_text();
    // The table has 4500 rows, so 50 shows the preview's limit at work; the shadow table would
    // give a single row.
    ASSERT_EQ(reply->size(), 50U);
    for (const json& preview : *reply) {
        // The raw id is a JSON number, so dump() gives its bare digits, such as 17, the text the
        // work id is made from.
        EXPECT_EQ(preview["work"]["work_id"],
                  common::work_id("museum", preview["raw"]["id"].dump()));
    }
}

// The built-in Axiell mapping reads both forms of an export: fields at the top of the record, or in
// their groups with thesaurus terms as linked elements.
TEST(BuiltInMappings, AxiellExportsPreviewInTheirFlatAndGroupedForms) {
    // Reads the mapping from the shared folder, so the test covers the very file users get.
    auto text = common::read_file(common::share_folder() / "mappings" / "axiell-adlib-xml" /
                                  "mapping.json");
    ASSERT_TRUE(text) << text.failure_text();
    auto mapping = import::mapping::Mapping::parse(*text);
    ASSERT_TRUE(mapping) << mapping.failure_text();
    std::vector<json> works;
    std::ifstream lines(source_file("axiell_works.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        works.push_back(json::parse(line));
    }
    // A file that cannot be opened yields no lines; without this check the comparisons below could
    // run over nothing and pass.
    ASSERT_EQ(works.size(), 2U);
    // Both forms are held to the same list of expected works, so a field found in only one of them
    // fails.
    for (const char* form : {"axiell_flat.xml", "axiell_grouped.xml"}) {
        SCOPED_TRACE(form);
        // An empty door setup is enough here, as an XML file needs no database.
        auto previews =
            import::intake::preview_source(door::Setup{}, *mapping, source_file(form).string());
        ASSERT_TRUE(previews) << previews.failure_text();
        ASSERT_EQ(previews->size(), works.size());
        for (std::size_t i = 0; i < works.size(); ++i) {
            json expected = works[i];
            // The work id is computed here, so the file of expected works need not hold it. Its
            // first part is "adlib", where the other tests use "museum".
            expected["work_id"] =
                common::work_id("adlib", works[i]["source_id"].get<std::string>());
            EXPECT_EQ(json((*previews)[i].work), expected) << (*previews)[i].raw.dump();
            EXPECT_FALSE((*previews)[i].held_reason);
        }
    }
}

TEST_F(CommandTest, PreviewRefusals) {
    // Not part of the refusals below: this mapping is for the last call, which must succeed in
    // spite of the malformed id.
    json unsaved = mapping_for("csv");
    unsaved["id"] = "not a valid id!";

    struct Case {
        json args;
        std::string refusal;
    };

    // Each case breaks one thing. The first location has an extra "x", so it was never picked; the
    // later file cases use picked files, so their refusal concerns the table or the reader kind.
    // Reader kinds are matched by exact case, so "Csv" is unknown. An array in place of the
    // mapping already fails when the arguments are parsed.
    const std::vector<Case> cases = {
        {{{"mapping", mapping_for("csv")}, {"location", source_file("objects.csv").string() + "x"}},
         std::string(import::intake::not_picked_text)},
        {{{"mapping", mapping_for("postgres")}, {"location", museum()}},
         "the postgres reader needs a table"},
        {{{"mapping", mapping_for("postgres", {{"table", "bad-name"}})}, {"location", museum()}},
         "'bad-name' is not a plain table name"},
        {{{"mapping", mapping_for("sqlite")}, {"location", picked("objects.sqlite")}},
         "the sqlite reader needs a table"},
        {{{"mapping", mapping_for("Csv")}, {"location", picked("objects.csv")}},
         "unknown reader kind 'Csv'"},
        {{{"mapping", json::array()}, {"location", museum()}},
         "invalid args `mapping` for command `import_preview`: invalid type: an array, expected "
         "struct Mapping at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call("import_preview", c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.failure_text(), c.refusal);
    }
    // A mapping that saving would refuse is still previewed.
    auto reply =
        call("import_preview", {{"mapping", unsaved}, {"location", picked("objects.csv")}});
    ASSERT_TRUE(reply) << reply.failure_text();
    EXPECT_EQ(reply->size(), 3U);
}

TEST_F(CommandTest, InspectAnswersForEverySourceKind) {
    struct Case {
        std::string kind;
        std::string location;
        std::optional<std::string> table;
        json expected; // every key but "sample"
        std::size_t sample;
    };

    const json no_tables = json::object();
    // Columns come in the source's own order for csv, xlsx and sqlite, and alphabetically for
    // jsonl, xml and postgres. The postgres list puts tables before views, each group sorted, and
    // leaves out the materialized view and the other schemas. The estimate of 4500 relies on the
    // ANALYZE in the fixture's script; a view reports 0 although its sample has rows. Makers has a
    // header but no records, hence no sample.
    const std::vector<Case> cases = {
        {"csv",
         picked("objects.csv"),
         std::nullopt,
         {{"columns", {"object_id", "title", "maker"}}, {"rows_estimate", nullptr}},
         3},
        {"jsonl",
         picked("objects.jsonl"),
         std::nullopt,
         {{"columns", {"maker", "object_id", "title"}}, {"rows_estimate", nullptr}},
         3},
        {"xml",
         picked("objects.xml"),
         std::nullopt,
         {{"columns", {"maker", "object_id", "title"}}, {"rows_estimate", nullptr}},
         3},
        {"xlsx",
         picked("objects.xlsx"),
         std::nullopt,
         {{"columns", {"object_id", "title", "maker"}},
          {"rows_estimate", 3},
          {"tables", {"Objects", "Makers"}}},
         3},
        {"xlsx",
         picked("objects.xlsx"),
         "Makers",
         {{"columns", {"maker"}}, {"rows_estimate", 0}, {"tables", {"Objects", "Makers"}}},
         0},
        {"sqlite",
         picked("objects.sqlite"),
         std::nullopt,
         {{"columns", {"object_id", "title", "extra"}},
          {"rows_estimate", nullptr},
          {"tables", {"objects", "v_titles"}}},
         3},
        {"postgres",
         museum(),
         "objects",
         {{"columns", {"id", "made", "title"}},
          {"rows_estimate", 4500},
          {"tables",
           {"exact", "loose", "objects", "pairs", "pictures", "echoes", "endless", "highlights"}}},
         5},
        {"postgres",
         museum(),
         "highlights",
         {{"columns", {"id", "title"}},
          {"rows_estimate", 0},
          {"tables",
           {"exact", "loose", "objects", "pairs", "pictures", "echoes", "endless", "highlights"}}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.table.value_or(""));
        json args = {{"readerKind", c.kind}, {"location", c.location}};
        // The key is left out altogether when no table is given, so these cases test a missing
        // argument and not a null one.
        if (c.table) {
            args["table"] = *c.table;
        }
        auto reply = call("import_inspect", args);
        ASSERT_TRUE(reply) << reply.failure_text();
        json rest = *reply;
        // With the sample removed, the rest is compared as a whole, so an unexpected extra key
        // fails as well as a wrong value.
        rest.erase("sample");
        EXPECT_EQ(rest, c.expected);
        EXPECT_EQ((*reply)["sample"].size(), c.sample);
    }
    // The museum's search_path does not lead the sample to its shadow table.
    auto sampled = import::intake::import_inspect(access_.door, "postgres", museum(), "objects");
    ASSERT_TRUE(sampled) << sampled.failure_text();
    // The real titles begin with "Object ", while the shadow table's one title begins with "a
    // shadow".
    EXPECT_EQ(sampled->sample.front()["title"].get<std::string>().rfind("Object ", 0), 0U);
}

TEST_F(CommandTest, InspectRefusals) {
    struct Case {
        json args;
        std::string refusal;
    };

    // For a missing table the server's own message comes through, unlike the wording
    // PgSource::open gives. The database named postgres is refused as the program's own library,
    // and the last path is refused because it was never picked.
    const std::vector<Case> cases = {
        {{{"readerKind", "CSV"}, {"location", picked("objects.csv")}}, "unknown reader kind 'CSV'"},
        {{{"readerKind", "xlsx"}, {"location", picked("objects.xlsx")}, {"table", "Nope"}},
         "the workbook has no sheet named 'Nope'"},
        {{{"readerKind", "postgres"}, {"location", museum()}, {"table", "bad-name"}},
         "'bad-name' is not a plain table name"},
        {{{"readerKind", "postgres"}, {"location", museum()}, {"table", "missing"}},
         "relation \"public.missing\" does not exist"},
        {{{"readerKind", "postgres"}, {"location", "postgres"}},
         std::string(import::intake::own_library_text)},
        {{{"readerKind", "csv"}, {"location", "/etc/passwd"}},
         std::string(import::intake::not_picked_text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call("import_inspect", c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.failure_text(), c.refusal);
    }
}

// How the dispatcher test below reaches the server, read by a row's handler (a plain function).
import::intake::museum_db::Access& slow_access(){static import::intake::museum_db::Access access;
// One object serves the whole program and has no lock, so a test must fill it before any handler
// can run on another thread.
return access;
} // namespace

// Has the plain function signature that a command row stores. It cannot capture the fixture, so it
// takes the access from slow_access() and otherwise does the same as the real command.
common::Result<nlohmann::ordered_json> inspect_within_a_short_limit(const commands::Call& call) {
    return import::intake::import_inspect_reply(call, slow_access());
}

common::Result<nlohmann::ordered_json> preview_within_a_short_limit(const commands::Call& call) {
    return import::intake::import_preview_reply(call, slow_access());
}

// A recursive view that never answers, in a SQLite file and in a museum database: inspection and
// preview stop at the read time limit with their sentence, and they run where they leave the other
// commands their workers, so library_list answers while four of them read.
TEST_F(CommandTest, ASourceThatNeverAnswersIsStoppedWhileOtherCommandsAnswer) {
    // Set before the dispatcher exists, so no worker can read the access while it is being
    // written.
    slow_access() = access_;
    // The limit appears in the expected sentence, so the two must change together.
    slow_access().read_limit = std::chrono::seconds(5);
    const std::string too_slow =
        "The source took longer than 5 seconds to read, so reading stopped; nothing was read.";
    // The rows as the program registers them, each with the body it has, only the limit shortened.
    std::vector<commands::CommandRow> rows;
    // Name, runs and gate are copied from the program's own rows, so the reads are placed as in
    // real use and only the handler differs.
    for (const commands::CommandRow& row : import::intake::source_command_rows()) {
        if (row.name == "import_inspect") {
            rows.push_back({row.name, row.runs, row.gate, &inspect_within_a_short_limit});
        } else if (row.name == "import_preview") {
            rows.push_back({row.name, row.runs, row.gate, &preview_within_a_short_limit});
        }
    }
    // Fails if either command is no longer registered under its name, which the loop above would
    // pass over in silence.
    ASSERT_EQ(rows.size(), 2U);
    auto table = commands::CommandTable::build({rows, library::command_rows()});
    ASSERT_TRUE(table) << table.failure_text();

    const std::string looping = picked("looping.sqlite");
    const std::vector<std::pair<std::string, json>> slow_calls = {
        {"import_inspect", {{"readerKind", "sqlite"}, {"location", looping}, {"table", "endless"}}},
        {"import_inspect",
         {{"readerKind", "postgres"}, {"location", museum()}, {"table", "endless"}}},
        {"import_preview",
         {{"mapping", mapping_for("sqlite", {{"table", "endless"}})}, {"location", looping}}},
        {"import_preview",
         {{"mapping", mapping_for("postgres", {{"table", "endless"}})}, {"location", museum()}}},
    };
    // These variables are declared outside the dispatcher's block because its callbacks hold
    // references to them; the dispatcher is destroyed first, even when an assertion leaves the
    // block early.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;
    std::optional<std::string> listed;
    std::size_t answered_before_listing = 0;
    {
        commands::Dispatcher dispatcher(
            std::move(*table), context_, commands::Dispatcher::Options{});
        for (const auto& [name, args] : slow_calls) {
            // The dispatcher only takes the call here, and the answer arrives later through the
            // callback. The lock is needed because callbacks may come from different threads.
            ASSERT_EQ(dispatcher.dispatch(name,
                                          args,
                                          [&](common::Result<nlohmann::ordered_json> reply) {
                                              std::lock_guard lock(mutex);
                                              answers.push_back(reply ? reply->dump()
                                                                      : reply.failure_text());
                                              changed.notify_all();
                                          }),
                      commands::Handled::yes);
        }
        // Sent last, when all four slow reads have already been handed over, so a prompt answer
        // shows that they do not hold it up.
        ASSERT_EQ(dispatcher.dispatch("library_list",
                                      json::object(),
                                      [&](common::Result<nlohmann::ordered_json> reply) {
                                          std::lock_guard lock(mutex);
                                          listed = reply ? reply->dump() : reply.failure_text();
                                          // Counts, under the same lock, the slow reads that had
                                          // finished when the listing was answered.
                                          answered_before_listing = answers.size();
                                          changed.notify_all();
                                      }),
                  commands::Handled::yes);
        // Declared after the dispatcher, so the mutex is released before the dispatcher is
        // destroyed, and a late callback can still take it.
        std::unique_lock lock(mutex);
        // The predicate also covers answers that came before the wait began. Two minutes is only
        // an upper bound for a hang, as each read should stop after five seconds.
        ASSERT_TRUE(changed.wait_for(
            lock, std::chrono::minutes(2), [&] { return answers.size() == 4 && listed; }))
            << answers.size() << " of the four reads answered";
    }
    // This test gives library_list no library engine; its answer says so, while the reads were
    // still on.
    EXPECT_EQ(listed, "the library engine is not running");
    // Zero means the listing came back before any of the slow reads stopped.
    EXPECT_EQ(answered_before_listing, 0U);
    // The four answers may arrive in any order, which does not matter because all must be the same
    // sentence.
    EXPECT_EQ(answers, std::vector<std::string>(4, too_slow));
}

TEST_F(CommandTest, MuseumDatabasesAnswersAnArrayOfNames) {
    auto reply = call("museum_databases", json::object());
    ASSERT_TRUE(reply) << reply.failure_text();
    ASSERT_TRUE(reply->is_array());
    // The server may hold other databases, so the test looks only for its own name and does not
    // compare the whole list.
    EXPECT_NE(std::find(reply->begin(), reply->end(), json(museum())), reply->end());
}

} // namespace museum_test
} // namespace museum_test
