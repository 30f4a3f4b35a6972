#include "import/intake/museum_db.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/source_gate.hpp"
#include "import/intake/source_probe.hpp"
#include "library/registry.hpp"
#include "museum_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace museum_test {
namespace {

class MuseumDbTest : public MuseumTest {};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(MuseumDbTest, ListsMuseumDatabasesAndNeverTheProgramsOwnLibraries) {
    auto library = support::FreshDatabase::create_beside();
    auto registered = support::FreshDatabase::create_beside();
    auto half = support::FreshDatabase::create_beside();
    ASSERT_TRUE(library && registered && half);
    run(library->name(),
        "CREATE TABLE art_works (id uuid); CREATE TABLE archive_events (id bigint)");
    // Holding only one of the two tables is a museum's database.
    run(half->name(), "CREATE TABLE art_works (id uuid)");
    library::registry::Registry registry;
    registry.libraries.push_back({.id = "a",
                                  .name = "A",
                                  .label = "A",
                                  .database = registered->name(),
                                  .folder = "/nowhere",
                                  .sends = std::nullopt});
    ASSERT_TRUE(library::registry::save_registry(access_.app_support, registry));
    const std::string capital = "tc_Museum_" + std::to_string(::getpid());
    run("postgres", "DROP DATABASE IF EXISTS \"" + capital + "\" WITH (FORCE)");
    run("postgres", "CREATE DATABASE \"" + capital + "\"");

    auto listed = import::intake::museum_db::list(access_);
    run("postgres", "DROP DATABASE \"" + capital + "\" WITH (FORCE)");
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_TRUE(contains(*listed, museum()));
    EXPECT_TRUE(contains(*listed, half->name()));
    EXPECT_FALSE(contains(*listed, library->name()));
    EXPECT_FALSE(contains(*listed, registered->name()));
    EXPECT_FALSE(contains(*listed, "postgres"));
    EXPECT_FALSE(contains(*listed, capital));
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));

    // The source gate keeps the same databases out, with its own sentences.
    struct Case {
        std::string name;
        std::optional<std::string> refusal;
    };

    const std::vector<Case> cases = {
        {museum(), std::nullopt},
        {library->name(), std::string(import::intake::own_library_text)},
        {registered->name(), std::string(import::intake::own_library_text)},
        {"postgres", std::string(import::intake::own_library_text)},
        {"no_such_database_here", std::string(import::intake::own_library_text)},
        {"Museum-2",
         "\"Museum-2\" is not the name of a database on this computer; nothing was read."},
        {"", "\"\" is not the name of a database on this computer; nothing was read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = import::intake::source_gate(nullptr, access_, "postgres", c.name);
        EXPECT_EQ(gate ? std::nullopt : std::optional(gate.failure_text()), c.refusal);
    }
}

TEST_F(MuseumDbTest, AReaderRoleThatCouldWriteIsRefusedBeforeAnythingIsRead) {
    auto own = support::FreshDatabase::create_beside();
    ASSERT_TRUE(own) << own.failure_text();
    run(own->name(), "CREATE TABLE works (id int PRIMARY KEY, title text)");

    struct Case {
        std::string grant;
        std::string revoke;
        std::string powers;
    };

    const std::vector<Case> cases = {
        {"GRANT INSERT ON works TO tc_museum_reader",
         "REVOKE INSERT ON works FROM tc_museum_reader",
         "INSERT"},
        {"GRANT INSERT, DELETE ON works TO tc_museum_reader",
         "REVOKE INSERT, DELETE ON works FROM tc_museum_reader",
         "DELETE,INSERT"},
        // A grant on one column is a write power too.
        {"GRANT UPDATE (title) ON works TO tc_museum_reader",
         "REVOKE UPDATE (title) ON works FROM tc_museum_reader",
         "UPDATE"},
        {"GRANT CREATE ON SCHEMA public TO PUBLIC",
         "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
         "CREATE on schema public"},
        {"GRANT CREATE ON DATABASE " + own->name() + " TO PUBLIC",
         "REVOKE CREATE ON DATABASE " + own->name() + " FROM PUBLIC",
         "CREATE on the database"},
    };
    // The role exists once the first museum read has begun.
    ASSERT_TRUE(
        import::intake::import_inspect(access_.door, "postgres", own->name(), std::nullopt));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grant);
        run(own->name(), c.grant);
        auto inspected =
            import::intake::import_inspect(access_.door, "postgres", own->name(), std::nullopt);
        run(own->name(), c.revoke);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.failure_text(),
                  "refused: the museum database would be read by a role that can write (" +
                      c.powers + ")");
    }
    EXPECT_TRUE(
        import::intake::import_inspect(access_.door, "postgres", own->name(), std::nullopt));
}

TEST_F(MuseumDbTest, TheMuseumReadIsReadOnlyUnderTheReaderRole) {
    auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
    ASSERT_TRUE(read) << read.failure_text();
    door::pg::Connection& connection = read->connection();
    auto who = connection.exec("SELECT current_user, current_setting('transaction_read_only'), "
                               "current_setting('search_path'), current_setting('row_security')");
    ASSERT_TRUE(who) << who.failure_text();
    EXPECT_EQ(who->text(0, 0), "tc_museum_reader");
    EXPECT_EQ(who->text(0, 1), "on");
    EXPECT_EQ(who->text(0, 2), "pg_catalog, pg_temp");
    EXPECT_EQ(who->text(0, 3), "off");
    auto written = connection.exec("DELETE FROM public.objects");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sqlstate, "25006"); // read_only_sql_transaction
}

// An earlier version left a reader that could not sign in, a member of pg_read_all_data (every
// table and password verifier of the server), which the login reached through the gate role
// tc_museum_gate and directly. The next read repairs all of it and reads as the reader alone.
TEST_F(MuseumDbTest, WhatEarlierVersionsLeftIsRepairedAtTheNextRead) {
    ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, museum()));
    run("postgres",
        "ALTER ROLE tc_museum_reader NOLOGIN; GRANT pg_read_all_data TO tc_museum_reader; "
        "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tc_museum_gate') THEN "
        "CREATE ROLE tc_museum_gate NOLOGIN NOINHERIT; END IF; END $$; "
        "GRANT tc_museum_reader TO tc_museum_gate; GRANT tc_museum_gate TO CURRENT_USER; "
        "GRANT tc_museum_reader TO CURRENT_USER");
    {
        auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
        ASSERT_TRUE(read) << read.failure_text();
        auto who = read->connection().exec("SELECT session_user, current_user");
        ASSERT_TRUE(who) << who.failure_text();
        EXPECT_EQ(std::string(who->text(0, 0)) + " " + std::string(who->text(0, 1)),
                  "tc_museum_reader tc_museum_reader");
        auto verifiers = read->connection().exec("SELECT count(*) FROM pg_catalog.pg_authid");
        ASSERT_FALSE(verifiers);
        EXPECT_EQ(verifiers.error().sqlstate, "42501"); // insufficient_privilege
    }
    EXPECT_EQ(scalar("postgres",
                     "SELECT count(*) FROM pg_auth_members WHERE member = "
                     "'tc_museum_reader'::regrole OR roleid = 'tc_museum_reader'::regrole"),
              "0");
    EXPECT_EQ(scalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'tc_museum_gate'"),
              "0");
    EXPECT_EQ(scalar("postgres",
                     "SELECT concat_ws(' ', rolcanlogin, rolsuper, rolcreatedb, rolcreaterole, "
                     "rolreplication, rolbypassrls) FROM pg_roles WHERE rolname = "
                     "'tc_museum_reader'"),
              "t f f f f f");
}

// A membership the login could not take away (a superuser's grant) keeps the read from beginning.
TEST_F(MuseumDbTest, AReaderThatIsAMemberOfAnotherRoleIsRefused) {
    auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
    ASSERT_TRUE(read) << read.failure_text();
    run("postgres", "GRANT pg_signal_backend TO tc_museum_reader");
    auto proven = import::intake::museum_read::prove_select_only(read->connection());
    run("postgres", "REVOKE pg_signal_backend FROM tc_museum_reader");
    ASSERT_FALSE(proven);
    EXPECT_EQ(proven.failure_text(),
              "refused: the museum database would be read by a role with rights beyond it (member "
              "of pg_signal_backend); a superuser can take them away with: REVOKE "
              "pg_signal_backend FROM tc_museum_reader");
}

// A museum database of another role: the login grants nothing there, and each refusal names the
// GRANT the owner must give; once given, the read goes ahead.
TEST_F(MuseumDbTest, AMuseumDatabaseOfAnotherOwnerNamesTheGrantItsOwnerMustGive) {
    ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, museum()));
    const std::string curator = "tc_museum_curator_" + std::to_string(::getpid());
    const std::string database = "tc_museum_curated_" + std::to_string(::getpid());
    run("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    run("postgres", "DROP ROLE IF EXISTS " + curator);
    // The login becomes the curator's member only to make the database and its tables.
    run("postgres", "CREATE ROLE " + curator + " NOLOGIN; GRANT " + curator + " TO CURRENT_USER");
    run("postgres", "CREATE DATABASE " + database + " OWNER " + curator);
    auto as_curator = [&](const std::string& sql) {
        run("postgres", "GRANT " + curator + " TO CURRENT_USER");
        run(database, "SET ROLE " + curator + "; " + sql);
        run("postgres", "REVOKE " + curator + " FROM CURRENT_USER");
    };

    struct Cleanup {
        std::function<void()> done;

        ~Cleanup() { done(); }
    } cleanup{[&] {
        run("postgres", "GRANT " + curator + " TO CURRENT_USER");
        run("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
        run("postgres", "DROP ROLE IF EXISTS " + curator);
    }};

    as_curator("CREATE TABLE works (id int PRIMARY KEY, title text); "
               "INSERT INTO works VALUES (1, 'A still life'); "
               "CREATE TABLE shown (id int PRIMARY KEY); INSERT INTO shown VALUES (7); "
               "GRANT SELECT ON shown TO tc_museum_reader");

    auto inspect = [&](const std::string& table) {
        return import::intake::import_inspect(access_.door, "postgres", database, table);
    };
    auto works = inspect("works");
    ASSERT_FALSE(works);
    const std::string grant = "GRANT SELECT ON \"public\".\"works\" TO tc_museum_reader";
    EXPECT_EQ(works.failure_text(),
              "refused: the museum reader may not read \"public\".\"works\"; its owner, \"" +
                  curator + "\", can allow it with: " + grant);
    auto shown = inspect("shown");
    ASSERT_TRUE(shown) << shown.failure_text();
    EXPECT_EQ(texts_of(shown->sample), std::vector<std::string>{"{\"id\":7}"});
    as_curator(grant);
    auto granted = inspect("works");
    ASSERT_TRUE(granted) << granted.failure_text();
    EXPECT_EQ(granted->sample.size(), 1U);

    // Connecting is the owner's to allow as well.
    as_curator("REVOKE CONNECT ON DATABASE " + database +
               " FROM PUBLIC; GRANT CONNECT ON DATABASE " + database + " TO " +
               support::beside_params()->user);
    auto closed = inspect("works");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.failure_text(),
              "refused: the museum reader may not connect to DATABASE \"" + database +
                  "\"; its owner, \"" + curator +
                  "\", can allow it with: GRANT CONNECT ON DATABASE \"" + database +
                  "\" TO tc_museum_reader");
}

// Reads of one process begin at the same time, each with a password of its own.
TEST_F(MuseumDbTest, ReadsBeginningTogetherAllSignIn) {
    std::vector<std::string> outcomes(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        threads.emplace_back([&, i] {
            auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
            if (!read) {
                outcomes[i] = read.failure_text();
                return;
            }
            auto rows = read->connection().exec("SELECT count(*) FROM public.objects");
            outcomes[i] = rows ? std::string(rows->text(0, 0)) : rows.failure_text();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "4500"));
}

} // namespace
} // namespace museum_test
