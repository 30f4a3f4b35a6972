/*
 * Checks the database schema from the outside: it sends SQL to a test database and compares
 * catalogue listings, refusal texts and remaining rows. Three rules are under test: the scripts
 * can run again without duplicating objects, writes need both a transaction-local token and an
 * advisory lock, and archive events stay unchanged unless a recorded expungement blanks one. Each
 * fixture seeds what its tests need and commits, so the seeding claim has ended before a test
 * begins. Tests open their own transaction wherever a claim must last beyond one statement.
 */
#include "rings/archive.hpp"
#include "schema/schema_scripts.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using SchemaTest = support::LibraryDatabaseTest;

// The placeholders take the operation, then the table, so an insert into art_works ends in
// "(INSERT on art_works)". Tests compare the whole text, so rewording the message in the scripts
// means changing it here too.
constexpr std::string_view writer_refusal =
    "the collection is changed only through the app; nothing was changed ({} on {})";
constexpr std::string_view append_only_refusal =
    "archive_events is append-only: {} is not permitted. A change appends a new event; a removal "
    "appends a retraction; genuine expungement goes through the expungement path and blanks "
    "nothing "
    "but the value.";

constexpr std::string_view work_id = "6f1d7c1e-0000-4000-8000-000000000001";

// Every object the scripts make, one line each, so a second copy would show as a second line.
constexpr std::string_view objects_sql = R"sql(
    SELECT string_agg(line, E'\n' ORDER BY line) FROM (
        SELECT 'relation ' || relname || ' ' || relkind::text AS line
        FROM pg_class WHERE relnamespace = 'public'::regnamespace
        UNION ALL
        SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname
        FROM pg_constraint WHERE connamespace = 'public'::regnamespace
        UNION ALL
        SELECT 'trigger ' || tgrelid::regclass::text || ' ' || tgname
        FROM pg_trigger WHERE NOT tgisinternal
        UNION ALL
        SELECT 'function ' || oid::regprocedure::text
        FROM pg_proc WHERE pronamespace = 'public'::regnamespace
        UNION ALL
        SELECT 'column ' || attrelid::regclass::text || ' ' || attname
        FROM pg_attribute
        WHERE attnum > 0 AND NOT attisdropped
          AND attrelid IN (SELECT oid FROM pg_class
                           WHERE relnamespace = 'public'::regnamespace AND relkind = 'r')
    ) objects)sql";

// The first listing is taken before this test applies anything, so the fixture has already run the
// scripts once and the call below is the second run.
TEST_F(SchemaTest, ScriptsRunTwiceLeaveOneCopyOfEachObject) {
    // The added newline ends the last line like the others. The searches below include that
    // newline, so a longer name that merely starts with an expected one does not match.
    const std::string first = scalar(objects_sql) + "\n";
    ASSERT_TRUE(support::apply_schema_scripts(db()));
    EXPECT_EQ(scalar(objects_sql) + "\n", first);

    // The trailing letter of a relation line is PostgreSQL's relkind: r for a table, i for an
    // index, S for a sequence.
    for (std::string_view expected :
         {"relation archive_events r",
          "relation archive_expungements r",
          "relation art_works r",
          "relation art_facts r",
          "relation art_facts_id_seq S",
          "relation idx_archive_events_target i",
          "relation idx_archive_events_time i",
          "relation idx_archive_events_promotion_id i",
          "relation idx_art_works_source i",
          "relation idx_art_facts_field i",
          "constraint archive_events value_absent_only_when_retracted_or_expunged",
          "constraint archive_expungements expungement_states_its_grounds",
          "constraint art_facts art_facts_work_id_fkey",
          "trigger archive_events archive_events_writer_only",
          "trigger archive_events archive_no_update",
          "trigger archive_events archive_no_delete",
          "trigger archive_events archive_no_truncate",
          "trigger archive_expungements expungements_no_update",
          "trigger archive_expungements expungements_no_delete",
          "trigger art_works art_works_writer_only",
          "trigger art_facts art_facts_writer_only",
          "function archive_is_append_only()",
          "function trezzolane_require_writer()",
          "column archive_events expungement_id"}) {
        EXPECT_NE(first.find(std::string(expected) + "\n"), std::string::npos) << expected;
    }
    EXPECT_EQ(first.find("retraction_has_no_value"), std::string::npos);
    // Counted by name because PostgreSQL treats a changed parameter list as a new overload.
    // Replacing the function under another signature would leave two, which this count would show.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_proc WHERE proname = 'archive_apply'"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works"), "0");
}

TEST_F(SchemaTest, AnOlderArchiveLosesTheRetractionRuleOnTheNextRun) {
    // Puts back the rule an older archive carries. It allows a null value on retractions alone, so
    // blanking an 'assert' event gives false = true and fails the check. An expungement could not
    // blank such an event while the rule stood.
    run("ALTER TABLE archive_events ADD CONSTRAINT retraction_has_no_value "
        "CHECK ((action = 'retract') = (value IS NULL))");
    ASSERT_TRUE(support::apply_schema_scripts(db()));
    EXPECT_EQ(
        scalar("SELECT count(*) FROM pg_constraint WHERE conname = 'retraction_has_no_value'"),
        "0");
}

// Tries every statement under every incomplete claim, 12 by 4, which makes 48 refusals, then runs
// the permitted ones under a full claim.
TEST_F(SchemaTest, WritesWithoutTheTokenAndTheLockAreRefused) {
    struct Statement {
        std::string_view sql;
        std::string_view operation;
        std::string_view table;
    };

    // The tables are empty during the refusals, so the updates and deletes match no row. They are
    // still refused, which takes a trigger that fires per statement, not per row. TRUNCATE of
    // art_works needs CASCADE because art_facts references it.
    const std::vector<Statement> statements{
        {"INSERT INTO art_works (id) VALUES (gen_random_uuid())", "INSERT", "art_works"},
        {"UPDATE art_works SET title = 'x'", "UPDATE", "art_works"},
        {"DELETE FROM art_works", "DELETE", "art_works"},
        {"TRUNCATE art_works CASCADE", "TRUNCATE", "art_works"},
        {"INSERT INTO art_facts (work_id, field, value, source_type, layer) "
         "SELECT id, 'title', '\"x\"', 'curator', 'curator' FROM art_works",
         "INSERT",
         "art_facts"},
        {"UPDATE art_facts SET value = '1'", "UPDATE", "art_facts"},
        {"DELETE FROM art_facts", "DELETE", "art_facts"},
        {"TRUNCATE art_facts", "TRUNCATE", "art_facts"},
        {"INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, "
         "value, "
         "action, actor) VALUES ('work', gen_random_uuid(), 'title', 'curator', 'curator', "
         "'\"x\"', "
         "'assert', 'curator')",
         "INSERT",
         "archive_events"},
        {"UPDATE archive_events SET reason = 'x'", "UPDATE", "archive_events"},
        {"DELETE FROM archive_events", "DELETE", "archive_events"},
        {"TRUNCATE archive_events", "TRUNCATE", "archive_events"},
    };

    struct Claim {
        std::string_view name;
        std::string_view sql;
    };

    // Both halves of a claim last for one transaction: the third argument of set_config makes the
    // setting local, and the lock is released at the transaction's end. An empty token counts as
    // no token.
    const std::vector<Claim> claims{
        {"nothing claimed", "SELECT 1"},
        {"token without the lock", "SELECT set_config('trezzolane.writer', 'test', true)"},
        {"lock without the token", "SELECT pg_advisory_xact_lock(7106060)"},
        {"empty token with the lock",
         "SELECT set_config('trezzolane.writer', '', true), pg_advisory_xact_lock(7106060)"},
    };
    for (const Claim& claim : claims) {
        for (const Statement& statement : statements) {
            SCOPED_TRACE(fmt::format("{}: {}", claim.name, statement.sql));
            // Without an explicit transaction the claim would end with its own statement. The
            // ROLLBACK at the end of the round also clears the aborted state the refusal leaves,
            // in which PostgreSQL accepts no further queries.
            run("BEGIN");
            run(claim.sql);
            const door::pg::Error error = error_of(statement.sql);
            EXPECT_EQ(
                error.text(),
                fmt::format(fmt::runtime(writer_refusal), statement.operation, statement.table));
            // 42501 is PostgreSQL's insufficient_privilege. The append-only refusal carries 23001,
            // restrict_violation, so callers can tell the two apart by code.
            EXPECT_EQ(error.sqlstate, "42501");
            run("ROLLBACK");
        }
    }

    // Both claimed: the same writes go through. The catalogue's jump blocks follow a transaction's
    // changes at commit through a deferred trigger, and TRUNCATE refuses to run while such events
    // wait; this transaction lets them fire after each statement instead.
    run("BEGIN");
    run("SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060)");
    run("SET CONSTRAINTS ALL IMMEDIATE");
    for (const Statement& statement : statements) {
        if (statement.table == "archive_events" && statement.operation != "INSERT") {
            continue; // append-only, below
        }
        SCOPED_TRACE(statement.sql);
        // RELEASE keeps the statement's changes in the outer transaction and frees the name s for
        // the next round.
        run(fmt::format("SAVEPOINT s; {}; RELEASE s", statement.sql));
    }
    run("COMMIT");
}

// Starts each test with one committed 'assert' event for work_id. No art_works row goes with it,
// and the insert still succeeds.
class ArchiveEventsTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the insert would run against a database that was not set up.
        if (HasFatalFailure()) {
            return;
        }
        run(fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value,
                                        action, actor)
            VALUES ('work', '{}', 'title', 'curator', 'curator', '"Old title"', 'assert', 'curator:Ada');
            COMMIT;)sql",
                        work_id));
        // The table holds just the seeded row, so the maximum is its id. It is kept as text
        // because the tests paste it into SQL.
        event_id_ = scalar("SELECT max(id) FROM archive_events");
    }

    // Call this only inside an open transaction. Outside one, the token and the lock would be gone
    // as soon as this SELECT finished.
    void claim() {
        run("SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060)");
    }

    std::string event_id_;
};

// PostgreSQL fires triggers of the same kind in name order, and archive_events_writer_only sorts
// before archive_no_update. Renaming either could change which refusal appears first.
TEST_F(ArchiveEventsTest, EventsCannotBeRewrittenOrRemovedEvenByAWriter) {
    // Without the token the writer's refusal comes first.
    EXPECT_EQ(error_of("UPDATE archive_events SET reason = 'x'").text(),
              fmt::format(fmt::runtime(writer_refusal), "UPDATE", "archive_events"));

    // The second UPDATE sets the columns an expungement sets, but names no expungement record, so
    // it is refused like the rest.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"UPDATE archive_events SET reason = 'x'", "UPDATE"},
        {"UPDATE archive_events SET value = NULL, expunged_at = now(), expunged_by = 'x'",
         "UPDATE"},
        {"DELETE FROM archive_events", "DELETE"},
        {"TRUNCATE archive_events", "TRUNCATE"},
    };
    for (const auto& [sql, operation] : cases) {
        SCOPED_TRACE(sql);
        run("BEGIN");
        claim();
        const door::pg::Error error = error_of(sql);
        EXPECT_EQ(error.text(), fmt::format(fmt::runtime(append_only_refusal), operation));
        EXPECT_EQ(error.sqlstate, "23001");
        run("ROLLBACK");
    }
    // The #>> operator with an empty path returns the JSON value itself as text, which drops the
    // quotes around the stored string.
    EXPECT_EQ(scalar("SELECT value #>> '{}' FROM archive_events"), "Old title");
}

TEST_F(ArchiveEventsTest, ExpungementRecordsNeedNoTokenButStateTheirGroundsAndStay) {
    // Filled in two passes. The doubled braces come out of this one as plain placeholders for the
    // authority and the reason, while the work and event ids are set now.
    const std::string record = fmt::format(
        "INSERT INTO archive_expungements (id, authority, reason, actor, entity_id, attribute, "
        "event_ids, value_digest) VALUES (gen_random_uuid(), '{{}}', '{{}}', 'curator:Ada', '{}', "
        "'title', ARRAY[{}], 'digest')",
        work_id,
        event_id_);
    const std::string long_reason(25, 'r');
    // Runs with no claim and must succeed, which shows that the writer rule does not cover this
    // table. It also leaves a row for the update and delete below to act on.
    run(fmt::format(fmt::runtime(record), "court", long_reason));

    // The authority is six characters long but two once trimmed, so padding does not help it pass.
    const door::pg::Error short_authority =
        error_of(fmt::format(fmt::runtime(record), "  ab  ", long_reason));
    EXPECT_EQ(short_authority.constraint, "expungement_states_its_grounds");
    // This reason has 26 characters with its spaces and 24 without. It is refused while 25 letters
    // passed above, so the limit is 25 after trimming.
    const door::pg::Error short_reason =
        error_of(fmt::format(fmt::runtime(record), "court", " " + std::string(24, 'r') + " "));
    EXPECT_EQ(short_reason.constraint, "expungement_states_its_grounds");

    // The longer reason would still satisfy the length check, so only the append-only trigger can
    // refuse this. The message is the shared one and names archive_events here too.
    EXPECT_EQ(error_of("UPDATE archive_expungements SET reason = reason || '!'").text(),
              fmt::format(fmt::runtime(append_only_refusal), "UPDATE"));
    EXPECT_EQ(error_of("DELETE FROM archive_expungements").text(),
              fmt::format(fmt::runtime(append_only_refusal), "DELETE"));
}

// Blanking passes only when the writer's claim, the expungement setting and the recorded actor all
// agree with the stored record.
TEST_F(ArchiveEventsTest, OnlyTheRecordedExpungementMayBlankAValue) {
    const std::string expungement = "0b6a1f4e-8a5c-4c2e-9a43-3a9a5d1b2c01";
    run(fmt::format("INSERT INTO archive_expungements (id, authority, reason, actor, entity_id, "
                    "attribute, event_ids, value_digest) VALUES ('{}', 'court', "
                    "'a court order to remove the value', 'curator:Ada', '{}', 'title', ARRAY[{}], "
                    "'digest')",
                    expungement,
                    work_id,
                    event_id_));
    // The expungement and event ids are fixed here; the doubled braces leave expunged_by open for
    // each case's actor.
    const std::string blank = fmt::format(
        "UPDATE archive_events SET value = NULL, expunged_at = now(), expunged_by = '{{}}', "
        "expungement_id = '{}' WHERE id = {}",
        expungement,
        event_id_);

    struct Case {
        std::string_view name;
        std::string setting;
        std::string_view actor;
        bool passes;
    };

    // Each refused case gets one thing wrong: no setting, an id that differs in its last digit, or
    // another actor. The passing case must stay last because it commits, and a later case would
    // find the value already gone.
    const std::vector<Case> cases{
        {"no expungement setting", "", "curator:Ada", false},
        {"another expungement's id", "0b6a1f4e-8a5c-4c2e-9a43-3a9a5d1b2c02", "curator:Ada", false},
        {"an actor the record does not name", expungement, "curator:Bob", false},
        {"the recorded expungement", expungement, "curator:Ada", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("BEGIN");
        claim();
        run(fmt::format("SELECT set_config('trezzolane.expungement', '{}', true)", c.setting));
        // Uses exec directly because success and refusal are both expected outcomes here,
        // depending on the case.
        auto blanked = db().exec(fmt::format(fmt::runtime(blank), c.actor));
        if (c.passes) {
            ASSERT_TRUE(blanked) << blanked.failure_text();
            run("COMMIT");
        } else {
            ASSERT_FALSE(blanked);
            EXPECT_EQ(blanked.error().text(),
                      fmt::format(fmt::runtime(append_only_refusal), "UPDATE"));
            run("ROLLBACK");
        }
    }
    // Shows that the committed case alone took effect: the value is gone and the row names the
    // actor from the record.
    EXPECT_EQ(scalar("SELECT (value IS NULL)::text || ' ' || expunged_by FROM archive_events"),
              "true curator:Ada");
}

// Seeds one active work, which the licence test needs to see taken offline.
class ArchiveApplyTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        run(fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title, is_active) VALUES ('{}', 'A work', true);
            COMMIT;)sql",
                        work_id));
    }

    // The arguments are pasted in as raw SQL, so callers supply their own quotes, NULLs and named
    // parameters. The result is the new event's id as text. No claim is made around the call, so
    // archive_apply has to satisfy the writer rule itself.
    std::string apply(std::string_view arguments) {
        return scalar(fmt::format("SELECT archive_apply('{}', {})", work_id, arguments));
    }
};

TEST_F(ArchiveApplyTest, AnUnknownActionIsRefusedAndWritesNothing) {
    EXPECT_EQ(
        error_of(fmt::format("SELECT archive_apply('{}', 'title', '\"x\"', 'delete', 'curator')",
                             work_id))
            .text(),
        "action must be assert or retract, got delete");
    // The fixture adds no events, so any row here would have come from the refused call.
    EXPECT_EQ(scalar("SELECT count(*) FROM archive_events"), "0");
}

TEST_F(ArchiveApplyTest, ASecondValueSupersedesTheFirstAndUpdatesTheFactInPlace) {
    const std::string first = apply("'title', '\"One\"', 'assert', 'curator:Ada'");
    // An unchanged id shows that the second value updated this row; a delete and insert would have
    // drawn a new id from the sequence.
    const std::string fact_id = scalar("SELECT id FROM art_facts");
    const std::string first_added = scalar("SELECT added_at FROM art_facts");
    const std::string second = apply("'title', '\"Two\"', 'assert', 'curator:Ada'");

    EXPECT_EQ(scalar(fmt::format("SELECT supersedes FROM archive_events WHERE id = {}", second)),
              first);
    EXPECT_EQ(scalar("SELECT id || ' ' || (value #>> '{}') FROM art_facts"), fact_id + " Two");
    // Although the row keeps its id, its added_at moves on with the new value.
    EXPECT_NE(scalar("SELECT added_at FROM art_facts"), first_added);
}

TEST_F(ArchiveApplyTest, RetractingTheLicenceOfAWorkOnlineTakesItOffline) {
    // Gives the online work a licence. The insert below adds a derived fact on the
    // curator-override layer and a museum fact, to show which ones a retraction clears.
    apply("'license', '\"cc0\"', 'assert', 'curator:Ada'");
    run(fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
        VALUES ('{0}', 'license', '"cc0"', 'derived', 'curator-override'),
               ('{0}', 'license', '"cc0"', 'museum', 'museum');
        COMMIT;)sql",
                    work_id));

    // Named notation sets p_reason without spelling out any optional parameters before it.
    const std::string retraction =
        apply("'license', NULL, 'retract', 'curator:Ada', p_reason => 'takedown'");

    // The call also writes an is_active event, but the id it returns is that of the licence event.
    EXPECT_EQ(scalar("SELECT max(id) FROM archive_events WHERE attribute = 'license'"), retraction);
    // In SQL, joining with a null gives null, so a missing column would fail the whole comparison.
    // If the retraction were event 2, the reason would end in "(event 2); takedown".
    EXPECT_EQ(
        scalar("SELECT attribute || '|' || source_type || '|' || layer || '|' || (value #>> '{}') "
               "|| '|' || reason FROM archive_events WHERE attribute = 'is_active'"),
        fmt::format("is_active|state|publication|false|rotated off: licence retracted while online "
                    "(event {}); takedown",
                    retraction));
    EXPECT_EQ(scalar("SELECT is_active::text FROM art_works"), "false");
    // The derived curator-override fact goes with the retraction and the museum's own fact stays.
    // A second surviving row would show up after a comma.
    EXPECT_EQ(scalar("SELECT string_agg(source_type || '/' || layer, ',') FROM art_facts"),
              "museum/museum");
}

TEST_F(SchemaTest, EnsureArchiveRerunsTheArchiveScriptThroughThePool) {
    const std::string before = scalar(objects_sql);
    auto ensured = rings::archive::ensure_archive(*pool());
    ASSERT_TRUE(ensured) << ensured.error().display();
    EXPECT_EQ(scalar(objects_sql), before);

    // A failing statement leaves none of the batch applied.
    run("DROP INDEX idx_archive_events_time; DROP TABLE archive_expungements CASCADE; "
        "CREATE VIEW archive_expungements AS SELECT 1 AS id");
    // The view has taken the table's name, so the script cannot complete. The index was dropped
    // beforehand so that its return would reveal a partly kept run.
    auto failed = rings::archive::ensure_archive(*pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database error: \"archive_expungements\" is a view");
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_archive_events_time'"),
              "0");
}

TEST(SchemaScripts, EveryListedScriptIsCompiledIn) {
    // Fatal, because with a script missing the loop below would check only those present and could
    // still pass.
    ASSERT_EQ(schema::schema_scripts().size(), schema::schema_script_names.size());
    for (const auto& script : schema::schema_scripts()) {
        EXPECT_FALSE(script.text.empty()) << script.name;
    }
    // An unknown name yields an empty result that tests as false, not some default script.
    EXPECT_FALSE(schema::schema_script("nonexistent"));
}

} // namespace
