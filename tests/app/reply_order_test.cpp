// Replies reach the page with their keys in the order their record declares, through the joined
// table, the dispatcher and the text the bridge sends.

#include "app/table.hpp"
#include "commands/bridge.hpp"
#include "import/intake/runs.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/commands.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// These ids go both into the seeded rows and into the commands' arguments, so a command asks for
// exactly the row that was inserted. Their differing digits show at once in a failure message if
// two were swapped.
constexpr std::string_view work_id = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view set_id = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view run_id = "33333333-3333-4333-8333-333333333333";

// The parameter must stay ordered_json, which keeps keys as they were inserted. Plain json sorts
// them, so an object written as work, fields would come back as fields, work and the tests would
// compare alphabetical lists.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Seeds a library with one work, audit entry, staged set and import run, then puts the joined
// command table behind a dispatcher whose state already has that library open.
class ReplyOrder : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        // A fatal failure in the base SetUp leaves only that function, so without this check the
        // seeding would go on without a usable database.
        if (HasFatalFailure()) {
            return;
        }
        // The writer setting and the advisory lock both last until COMMIT, so the work is inserted
        // inside that transaction. The numbered placeholders reuse ids: {1} is both the staged
        // set's id and the import run's set_id, which ties the two together.
        run(fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title) VALUES ('{0}', 'Harbour at dusk');
            COMMIT;
            INSERT INTO collection_app_audit (action, work_id, field, new_value)
                VALUES ('fact_upsert', '{0}', 'title', 'Harbour at dusk');
            INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state)
                VALUES ('{1}', 'import', 'Objects', 'curator', 'ready');
            INSERT INTO import_runs (id, source, mapping_id, location, state, set_id)
                VALUES ('{2}', 'museum', 'objects', '/data/objects.csv', 'ready', '{1}');)sql",
                        work_id,
                        set_id,
                        run_id));
        auto table = app::table::build();
        ASSERT_TRUE(table) << table.failure_text();
        harness_.emplace(std::move(*table), commands::Dispatcher::Options{}, &drivers_);
        // The open library is handed to the state directly, so no library_open call is needed. The
        // workspace gets the same pool as the state.
        harness_->state.adopt(commands::OpenLibrary{
            .pool = pool(),
            .workspace =
                std::make_shared<rings::workspace::LocalSchemaWorkspace>(pool(), "default"),
            .target = "local",
            .database = "x",
            .library = nullptr,
            .opened_ms = 1});
    }

    // The result has two layers: whether the call was answered at all, and whether that answer is
    // a value or a failure. Fatal assertions cannot be used in a function that returns a value, so
    // each layer is expected and then tested, and a null tells the caller to stop.
    ordered_json reply(const std::string& name, json args) {
        auto answered = harness_->call(name, std::move(args));
        EXPECT_TRUE(answered) << name;
        if (!answered) {
            return nullptr;
        }
        EXPECT_TRUE(*answered) << name << ": " << answered->failure_text();
        if (!*answered) {
            return nullptr;
        }
        // What the bridge sends is what the page parses: the same keys in the same order.
        const std::string text = commands::bridge::reply_text(*answered);
        // Pins the exact envelope: a value of {"n":3} must be sent as {"value":{"n":3}}, with
        // nothing added beside it.
        EXPECT_EQ(text, R"({"value":)" + commands::bridge::json_text(**answered) + "}");
        return ordered_json::parse(text)["value"];
    }

    import::intake::Runs drivers_{common::Environment({})};
    // Empty until SetUp has built the table. It holds the address of drivers_, so it must stay
    // declared after it: members are destroyed in reverse order, and the harness has to go first.
    std::optional<support::Dispatched> harness_;
};

// Compares complete key lists, so a missing, extra or moved key fails. A nested object needs a
// case of its own, which is why work_record appears twice: once for its five outer keys and once
// for those inside work.
TEST_F(ReplyOrder, RecordsKeepTheirDeclaredKeyOrder) {
    struct Case {
        std::string command;
        json args;
        // The reply object whose keys are checked, picked out of the reply.
        ordered_json (*pick)(const ordered_json&);
        std::vector<std::string> keys;
    };

    // The pickers capture nothing, which is what lets them convert to the plain function pointer
    // in Case.
    const auto whole = [](const ordered_json& value) {
        return value;
    };
    // For replies that are lists. at(0) throws on an empty list, so these cases depend on the rows
    // seeded in SetUp.
    const auto first = [](const ordered_json& value) {
        return value.at(0);
    };
    const std::vector<Case> cases = {
        {"recent_audit",
         json{{"limit", 10}},
         first,
         {"occurred_at", "action", "work_id", "work_title", "field", "old_value", "new_value"}},
        {"import_runs",
         json::object(),
         first,
         {"id",
          "source",
          "mapping_id",
          "location",
          "state",
          "started_at",
          "finished_at",
          "rows_read",
          "rows_in",
          "rows_held",
          "rows_unchanged",
          "cursor",
          "set_id",
          "error",
          "source_bytes",
          "set_state"}},
        {"set_plan",
         json{{"setId", set_id}},
         whole,
         {"set_id",
          "kind",
          "label",
          "works_added",
          "works_changed",
          "works_unchanged",
          "works_withdrawn",
          "facts_added",
          "facts_overwritten",
          "facts_removed",
          "unchanged",
          "sample",
          "hash",
          "summary"}},
        {"work_record",
         json{{"id", work_id}},
         whole,
         {"work", "fields", "museum_record", "collections", "live_on"}},
        {"work_record",
         json{{"id", work_id}},
         [](const ordered_json& value) { return value.at("work"); },
         {"id",
          "seq",
          "source",
          "source_id",
          "title",
          "artist_display",
          "date_text",
          "license",
          "rights",
          "has_picture",
          "thumb",
          "image_width_px",
          "image_height_px",
          "withdrawn"}},
        {"pipeline_stats", json::object(), whole, {"on_device", "ingested", "online"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ordered_json value = reply(c.command, c.args);
        // Stops the whole test, since picking from a null would throw. A wrong key order below is
        // not fatal, so the remaining cases still run.
        ASSERT_FALSE(value.is_null());
        EXPECT_EQ(keys_of(c.pick(value)), c.keys);
    }
}

// A refused call still counts as answered: the outer layer holds and the failure is inside it.
// Comparing the full text also proves that no value key accompanies the error.
TEST_F(ReplyOrder, AFailureIsTheErrorSentenceAlone) {
    auto answered = harness_->call("recent_audit", json::object());
    ASSERT_TRUE(answered);
    EXPECT_EQ(commands::bridge::reply_text(*answered),
              R"({"error":"command recent_audit missing required key limit"})");
}

} // namespace
