/*
 * Runs the facts schema script against a live PostgreSQL database and checks that it can be
 * repeated, run twice at once and run beside readers, and what its functions and index do with the
 * data. Each test gets a new database in SetUp. Some tests stop the scripts short of facts, so
 * that rows are there before it runs; the others apply the whole set first. A row of layout_steps
 * whose step starts with 'facts.sql ' marks the script as held, and deleting it forces the
 * statements through again. Rows of the collection are written in a transaction that first sets
 * the writer's name and takes advisory lock 7106060.
 */
#include "common/child.hpp"
#include "schema/schema_scripts.hpp"
#include "support/database.hpp"
#include "support/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>

namespace {

using door::pg::Connection;

// A script that is not found gives an empty text and no failure here, so it shows only where a
// test looks for what the script makes.
std::string facts_text() {
    auto text = schema::schema_script("facts");
    return text ? std::string(*text) : std::string();
}

class FactsScriptTest : public testing::Test {
protected:
    // If the database cannot be made, the ASSERT returns before connection_ is filled. GoogleTest
    // then skips the test's body, so the empty optionals are not used.
    void SetUp() override {
        auto database = support::FreshDatabase::create_beside();
        ASSERT_TRUE(database) << database.failure_text();
        database_.emplace(std::move(*database));
        connection_.emplace(connect());
    }

    // Gives a new session with each call. Locks belong to a session, so the tests of concurrent
    // runs and of waiting readers need others beside connection_.
    Connection connect() {
        auto connected = database_->connect();
        EXPECT_TRUE(connected) << connected.failure_text();
        return std::move(*connected);
    }

    // The scripts before facts, as opening a library runs them.
    void apply_scripts_before_facts() {
        // The loop ends at facts and does not just skip it, so a script listed after facts is not
        // run either.
        for (const auto& script : schema::schema_scripts()) {
            if (script.name == "facts") {
                return;
            }
            auto applied = connection_->exec_script(script.text);
            ASSERT_TRUE(applied) << script.name << ": " << applied.failure_text();
        }
    }

    // A failed ASSERT leaves this helper only; the calling test goes on with its next line.
    void run(std::string_view sql) {
        auto done = connection_->exec_script(sql);
        ASSERT_TRUE(done) << done.failure_text();
    }

    // Reads the first column of the first row as text, so a boolean arrives as "t" or "f". The
    // "<no row>" mark keeps an empty result apart from an empty string.
    std::string scalar(std::string_view sql) {
        auto rows = connection_->exec(sql);
        EXPECT_TRUE(rows) << rows.failure_text();
        return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0))
                                             : std::string("<no row>");
    }

    // The schema as pg_dump writes it, so that two states can be compared as plain text, with
    // functions, indexes and triggers included. A failure gives an empty text, after an EXPECT has
    // already failed the test.
    std::string schema_dump() {
        const auto bin = support::postgres_bin_dir();
        EXPECT_TRUE(bin) << "no PostgreSQL programs found";
        if (!bin) {
            return {};
        }
        const auto& params = database_->params();
        common::SpawnOptions options{
            .program = *bin / "pg_dump",
            .arguments = {"--schema-only",
                          "--no-owner",
                          "--host",
                          params.host,
                          "--port",
                          std::to_string(params.port),
                          "--username",
                          params.user,
                          "--dbname",
                          params.dbname},
            .environment = {{"PGPASSWORD", params.password}},
        };
        auto done = common::run(options, "", std::chrono::seconds(60));
        EXPECT_TRUE(done) << done.failure_text();
        if (!done) {
            return {};
        }
        EXPECT_TRUE(done->exit.success()) << done->exit.text() << ": " << done->standard_error;
        // Every dump carries a random key on its \restrict lines; the rest is the schema.
        std::string kept;
        std::istringstream lines(done->standard_output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) {
                kept += line + "\n";
            }
        }
        return kept;
    }

    // Members are destroyed in reverse order, so the connection closes before its database goes.
    // Keep connection_ declared after database_.
    std::optional<support::FreshDatabase> database_;
    std::optional<Connection> connection_;
};

// Runs the script three times over the same two works: once for real, once with its step already
// recorded, and once with that record deleted. The dump and the data after the first run are the
// measure for the other two.
TEST_F(FactsScriptTest, AppliedAgainLeavesTheSchemaAndTheDataAsTheyWere) {
    apply_scripts_before_facts();
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true);
        SELECT pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title, license, source, source_id)
        VALUES ('00000000-0000-4000-8000-000000000001', 'Irises', 'CC0', 'm', '1'),
               ('00000000-0000-4000-8000-000000000002', 'Lilies', NULL, 'm', '2');
        COMMIT;
    )sql");
    run(facts_text());
    // The works were there before the script, which numbers them: Irises 1, Lilies 2. The later
    // runs must not number them anew.
    EXPECT_EQ(scalar("SELECT string_agg(seq::text, ',' ORDER BY title) FROM art_works"), "1,2");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_work_catalogue_values"),
              "3"); // two titles, one license
    const std::string first = schema_dump();
    // Guards the comparisons below: two empty dumps would be equal too, so the first must hold
    // something the script made.
    ASSERT_NE(first.find("fact_in_use"), std::string::npos);

    run(facts_text()); // holds this version already: returns at once
    EXPECT_EQ(schema_dump(), first);

    // Forced through every statement again: still nothing to change.
    run("DELETE FROM layout_steps WHERE step LIKE 'facts.sql %'");
    run(facts_text());
    EXPECT_EQ(schema_dump(), first);
    EXPECT_EQ(scalar("SELECT string_agg(seq::text, ',' ORDER BY title) FROM art_works"), "1,2");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_work_catalogue_values"), "3");
    // The backfill is recorded as a step of its own, which the DELETE above does not match. The
    // forced run must not record it a second time.
    EXPECT_EQ(scalar("SELECT count(*) FROM layout_steps WHERE step = 'catalogue_values_backfill'"),
              "1");
}

TEST_F(FactsScriptTest, TwoRunsStartedAtOnceBothSucceed) {
    apply_scripts_before_facts();
    // In round 0 layout_steps may not exist yet, and a plain DELETE would fail on it; to_regclass
    // gives NULL for a missing table, so the block then does nothing.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Round 0 starts from nothing; the later rounds rerun every statement.
        run("DO $$ BEGIN IF to_regclass('public.layout_steps') IS NOT NULL THEN "
            "DELETE FROM layout_steps WHERE step LIKE 'facts.sql %'; END IF; END $$");
        Connection a = connect();
        Connection b = connect();
        const std::string text = facts_text();
        // Without launch::async the library may put a run off until get() is called, and the two
        // would then go one after the other without ever meeting. The lambdas hold references to
        // locals, which is sound as both get() calls come before the end of the round.
        auto first = std::async(std::launch::async, [&] { return a.exec_script(text); });
        auto second = std::async(std::launch::async, [&] { return b.exec_script(text); });
        auto first_done = first.get();
        auto second_done = second.get();
        EXPECT_TRUE(first_done) << first_done.failure_text();
        EXPECT_TRUE(second_done) << second_done.failure_text();
    }
}

TEST_F(FactsScriptTest, ARunThatChangesNothingDoesNotWaitForReadersOfTheCollection) {
    ASSERT_TRUE(support::apply_schema_scripts(*connection_));
    // A long catalogue read holds art_works; altering the table would have to wait for it.
    Connection reader = connect();
    // ACCESS SHARE is the lock a plain SELECT takes. It conflicts with ACCESS EXCLUSIVE alone, the
    // mode many forms of ALTER TABLE need.
    ASSERT_TRUE(reader.exec_script("BEGIN; LOCK TABLE art_works, art_facts IN ACCESS SHARE MODE;"));
    // The reader is let go only after the rerun, on this same thread, so a run that waited for it
    // would hang the test for good. The timeout turns that wait into a failure after 3 s.
    run("SET lock_timeout = '3s'");
    auto rerun = connection_->exec_script(facts_text());
    EXPECT_TRUE(rerun) << rerun.failure_text();
    ASSERT_TRUE(reader.exec_script("ROLLBACK"));
}

// Follows one library through three runs of the script: with the pair m/7 on two works, after one
// of them has become m/8, and once more with the index in place.
TEST_F(FactsScriptTest, ADoubledSourcePairKeepsTheUniqueIndexAwayUntilItIsCleanedUp) {
    apply_scripts_before_facts();
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true);
        SELECT pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, source, source_id)
        VALUES ('00000000-0000-4000-8000-000000000001', 'm', '7'),
               ('00000000-0000-4000-8000-000000000002', 'm', '7');
        COMMIT;
    )sql");
    run(facts_text());
    // The script itself succeeds on the doubled pair and leaves the index out; to_regclass is NULL
    // for a name that does not exist.
    EXPECT_EQ(scalar("SELECT to_regclass('idx_art_works_source_source_id') IS NULL"), "t");
    EXPECT_EQ(scalar("SELECT src || '/' || sid || '=' || n FROM doubled_source_pairs()"), "m/7=2");

    // The next open runs the same text, which this library already holds: the guard still looks.
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true);
        SELECT pg_advisory_xact_lock(7106060);
        UPDATE art_works SET source_id = '8' WHERE id = '00000000-0000-4000-8000-000000000002';
        COMMIT;
    )sql");
    // The step is still recorded, so the next run takes the short way. The index must therefore be
    // made outside the part that a recorded step skips.
    EXPECT_EQ(scalar("SELECT count(*) FROM layout_steps WHERE step LIKE 'facts.sql %'"), "1");
    run(facts_text());
    // Comparing the whole definition also checks that the index is unique and that source comes
    // before source_id.
    EXPECT_EQ(
        scalar(
            "SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_art_works_source_source_id'"),
        "CREATE UNIQUE INDEX idx_art_works_source_source_id ON public.art_works USING btree "
        "(source, "
        "source_id)");
    run(facts_text());
    EXPECT_EQ(
        scalar(
            "SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_art_works_source_source_id'"),
        "1");
}

TEST_F(FactsScriptTest, TheFactInUseAndTheRowCopiesThatFollowIt) {
    ASSERT_TRUE(support::apply_schema_scripts(*connection_));
    // The license is captured twice on purpose: first while the row holds its own CC-BY, then
    // after a museum fact with CC0 has come in. The title gets a curator's fact dated 2020 and a
    // museum's dated 2025, so the layer and the date pull opposite ways.
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true);
        SELECT pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title, license) VALUES ('00000000-0000-4000-8000-000000000001', 'Old', 'CC-BY');
        SELECT capture_catalogue_value('00000000-0000-4000-8000-000000000001', 'license');
        INSERT INTO art_facts (work_id, field, value, source_type, layer, added_at) VALUES
            ('00000000-0000-4000-8000-000000000001', 'title', '"Curated"', 'derived', 'curator-override', '2020-01-01'),
            ('00000000-0000-4000-8000-000000000001', 'title', '"Museum"', 'museum', 'museum', '2025-01-01'),
            ('00000000-0000-4000-8000-000000000001', 'license', '"CC0"', 'museum', 'museum', '2025-01-01');
        SELECT capture_catalogue_value('00000000-0000-4000-8000-000000000001', 'license');
        SELECT sync_work_row('00000000-0000-4000-8000-000000000001');
        COMMIT;
    )sql");
    // The curator's title wins although it is five years older. The operator #>> '{}' takes the
    // text out of the JSON string, without its quotes.
    EXPECT_EQ(scalar("SELECT value #>> '{}' || ' ' || origin FROM "
                     "fact_in_use('00000000-0000-4000-8000-000000000001', 'title')"),
              "Curated curator");
    EXPECT_EQ(scalar("SELECT title || ' ' || license || ' ' || rights FROM art_works"),
              "Curated CC0 unknown");
    // The second capture left the first alone: the value is still CC-BY and not the CC0 of the
    // fact.
    EXPECT_EQ(scalar("SELECT value FROM art_work_catalogue_values WHERE field = 'license'"),
              "CC-BY");

    // With the license facts gone the row goes back to the captured value, not to null.
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true);
        SELECT pg_advisory_xact_lock(7106060);
        DELETE FROM art_facts WHERE field = 'license';
        SELECT sync_work_row('00000000-0000-4000-8000-000000000001');
        COMMIT;
    )sql");
    EXPECT_EQ(scalar("SELECT license FROM art_works"), "CC-BY");
}

} // namespace
