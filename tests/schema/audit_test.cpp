/*
 * Checks the audit trail and the library's counts at two levels: first the schema functions on a
 * connection pool, then the commands that give the page the same answers as JSON. The fixture puts
 * in three works for each test, and a test adds the audit rows it needs before reading. The last
 * test starts with no library open and then hands the same pool to the command state, so both
 * answers of each command are seen.
 */
#include "rings/commands.hpp"
#include "schema/audit.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// This id and the next belong to works that SetUp inserts.
constexpr std::string_view titled = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view untitled = "22222222-2222-4222-8222-222222222222";
// No work has this id. Its audit row must still be accepted and listed, as happens once a work has
// been purged.
constexpr std::string_view gone = "33333333-3333-4333-8333-333333333333";

// Three works (two online, one without a title); audit rows are added by each test.
class AuditTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here before the database is used.
        if (HasFatalFailure()) {
            return;
        }
        // The writer setting and the lock last only until COMMIT, so the insert shares their
        // transaction. The inactive third work is what sets the two counts apart: 3 ingested, 2
        // online.
        run(fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title, is_active) VALUES
                ('{}', 'Harbour at dusk', true), ('{}', NULL, true),
                ('44444444-4444-4444-8444-444444444444', 'Offline', false);
            COMMIT;)sql",
                        titled,
                        untitled));
    }

    // An empty work or new value is stored as NULL, not as empty text. The field is "title" on
    // each row and the old value is left unset. Arguments go between single quotes as they are, so
    // they must not hold one themselves.
    void add_audit(std::string_view occurred_at,
                   std::string_view action,
                   std::string_view work,
                   std::string_view new_value) {
        run(fmt::format(
            "INSERT INTO collection_app_audit (occurred_at, action, work_id, field, new_value) "
            "VALUES ('{}', '{}', {}, 'title', {})",
            occurred_at,
            action,
            work.empty() ? "NULL" : fmt::format("'{}'", work),
            new_value.empty() ? "NULL" : fmt::format("'{}'", new_value)));
    }
};

TEST_F(AuditTest, ApplyingTheScriptsAgainChangesNothing) {
    // This row goes in before the scripts run again, so a script that made the table anew would
    // show as a count of 0.
    add_audit("2024-01-01 00:00:00+00", "hide_work", titled, "takedown");
    auto again = support::apply_schema_scripts(db());
    ASSERT_TRUE(again) << again.failure_text();
    EXPECT_EQ(scalar("SELECT count(*) FROM collection_app_audit"), "1");
    // An index made a second time under another name would raise this count.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'collection_app_audit'"),
              "2");
    // PostgreSQL writes this definition out from its catalogue, so the table, the column and the
    // descending order are all compared exactly.
    EXPECT_EQ(
        scalar("SELECT indexdef FROM pg_indexes WHERE indexname = "
               "'idx_collection_app_audit_occurred'"),
        "CREATE INDEX idx_collection_app_audit_occurred ON public.collection_app_audit USING btree "
        "(occurred_at DESC)");
}

// The rows are added oldest first and expected in reverse, so the order cannot come from
// insertion.
TEST_F(AuditTest, RecentRowsComeNewestFirstWithTheWorksTitle) {
    add_audit("2024-01-01 10:00:00+00", "fact_upsert", titled, "Harbour at dusk");
    add_audit("2024-01-02 10:00:00+00", "show_work", untitled, "");
    add_audit("2024-01-03 10:00:00+00", "purge_work", gone, "");
    add_audit("2024-01-04 10:00:00+00", "receipt", "", "");

    // Three rows have no title, each for a different reason: the receipt names no work, the purged
    // work is gone, and the untitled work has none to give. None of them may drop out of the list.
    // Times are compared as text ending in +00, so they must come back in UTC.
    const std::vector<schema::AuditRow> all{
        {.occurred_at = "2024-01-04 10:00:00+00", .action = "receipt", .field = "title"},
        {.occurred_at = "2024-01-03 10:00:00+00",
         .action = "purge_work",
         .work_id = std::string(gone),
         .field = "title"},
        {.occurred_at = "2024-01-02 10:00:00+00",
         .action = "show_work",
         .work_id = std::string(untitled),
         .field = "title"},
        {.occurred_at = "2024-01-01 10:00:00+00",
         .action = "fact_upsert",
         .work_id = std::string(titled),
         .work_title = "Harbour at dusk",
         .field = "title",
         .new_value = "Harbour at dusk"},
    };

    struct Case {
        std::int64_t limit;
        std::size_t rows;
    };

    // A limit of 0 is allowed and gives nothing, 2 gives the two newest, and 1000 gives the four
    // there are. The expected rows are the first ones of the full list.
    for (const Case c : {Case{0, 0}, Case{2, 2}, Case{1000, 4}}) {
        SCOPED_TRACE(c.limit);
        auto rows = schema::recent_audit(pool(), c.limit);
        ASSERT_TRUE(rows) << rows.failure_text();
        EXPECT_EQ(
            *rows,
            std::vector<schema::AuditRow>(all.begin(), all.begin() + static_cast<long>(c.rows)));
    }

    // The text is PostgreSQL's own wording for a negative LIMIT; the caller gets it as a failure,
    // not as an empty list.
    auto negative = schema::recent_audit(pool(), -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.failure_text(), "LIMIT must not be negative");
}

TEST_F(AuditTest, PipelineCountsWorksAndWorksOnline) {
    // The number on the device is passed in by the caller and comes back unchanged; the other two
    // are counted from the works.
    auto stats = schema::pipeline_stats(pool(), 12);
    ASSERT_TRUE(stats) << stats.failure_text();
    EXPECT_EQ(*stats, (schema::PipelineStats{.on_device = 12, .ingested = 3, .online = 2}));
}

TEST_F(AuditTest, AnEmptyLibraryCountsNothing) {
    run("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
        "pg_advisory_xact_lock(7106060); "
        "DELETE FROM art_works; COMMIT");
    // With no rows the counts are zeros in a successful answer, not a failure or nulls.
    auto stats = schema::pipeline_stats(pool(), 0);
    ASSERT_TRUE(stats) << stats.failure_text();
    EXPECT_EQ(*stats, (schema::PipelineStats{.on_device = 0, .ingested = 0, .online = 0}));
}

// The commands as the page calls them (rows of the archive's commands), with and without an open
// library.
TEST_F(AuditTest, CommandsAnswerWithAndWithoutAnOpenLibrary) {
    add_audit("2024-01-01 10:00:00+00", "hide_work", titled, "");
    support::Bench bench({rings::command_rows()});
    // Each call also checks that the command has no gate, since what it answers without a library
    // is its own: recent_audit fails with a sentence, pipeline_stats succeeds with null.
    const auto call = [&](std::string_view name, const json& args) {
        EXPECT_EQ(bench.table.find(name)->gate, commands::Gate::none);
        return bench.call(name, args);
    };

    EXPECT_THAT(call("recent_audit", json{{"limit", 10}}),
                support::FailsWith("No library is open. Open or create one first."));
    auto no_stats = call("pipeline_stats", json::object());
    ASSERT_TRUE(no_stats) << no_stats.failure_text();
    EXPECT_EQ(*no_stats, json(nullptr));
    // No library is open here either, yet the missing key is what gets reported, so the arguments
    // are checked first.
    EXPECT_THAT(call("recent_audit", json::object()),
                support::FailsWith("command recent_audit missing required key limit"));

    // Only the pool is of use here. Workspace and library are null, so neither command may depend
    // on them.
    bench.state.adopt(commands::OpenLibrary{.pool = pool(),
                                            .workspace = nullptr,
                                            .target = "local",
                                            .database = "x",
                                            .library = nullptr,
                                            .opened_ms = 1});
    // Values that are NULL in the row appear as null members; they are not left out of the object.
    auto audit = call("recent_audit", json{{"limit", 10}});
    ASSERT_TRUE(audit) << audit.failure_text();
    // Compared as ordered JSON, so the members must also come in this order.
    EXPECT_EQ(*audit,
              ordered_json::array({ordered_json{{"occurred_at", "2024-01-01 10:00:00+00"},
                                                {"action", "hide_work"},
                                                {"work_id", titled},
                                                {"work_title", "Harbour at dusk"},
                                                {"field", "title"},
                                                {"old_value", nullptr},
                                                {"new_value", nullptr}}}));
    auto stats = call("pipeline_stats", json::object());
    ASSERT_TRUE(stats) << stats.failure_text();
    EXPECT_EQ(*stats, (ordered_json{{"on_device", 0}, {"ingested", 3}, {"online", 2}}));
}

} // namespace
