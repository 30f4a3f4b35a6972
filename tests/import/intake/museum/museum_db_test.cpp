#include "import/intake/museum_db.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/source_gate.hpp"
#include "import/intake/source_probe.hpp"
#include "library/registry.hpp"
#include "museum_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

// The reader role reads every table of every database (pg_read_all_data). The login may switch to
// it, but must never hold its rights by inheritance, also on a server where an earlier version made
// the login a direct member.
TEST_F(MuseumDbTest, TheLoginHoldsTheReadersRightsOnlyInsideTheMuseumRead) {
    auto other = support::FreshDatabase::create_beside();
    ASSERT_TRUE(other) << other.failure_text();
    // A table of another database that the login may not read: its owner gave up its own rights.
    run(other->name(),
        "CREATE TABLE hidden (secret text); INSERT INTO hidden VALUES ('s'); "
        "REVOKE ALL ON hidden FROM CURRENT_USER");
    // The earlier version's grant, left on the server.
    ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, museum()));
    run("postgres", "GRANT tc_museum_reader TO CURRENT_USER");

    struct Probe {
        std::string database;
        std::string sql;
    };

    const std::vector<Probe> probes = {
        {"postgres", "SELECT count(*) FROM pg_catalog.pg_authid"},
        {other->name(), "SELECT secret FROM public.hidden"},
    };
    auto outcome = [&](const Probe& probe) {
        auto params = support::beside_params(probe.database);
        EXPECT_TRUE(params);
        auto connection = door::pg::Connection::connect(*params);
        EXPECT_TRUE(connection) << connection.failure_text();
        auto rows = connection->exec(probe.sql);
        return rows ? std::string("read") : rows.error().sqlstate;
    };
    {
        // The next museum read repairs the server and still reads as the reader.
        auto read = import::intake::museum_read::open_museum_read(access_.door, other->name());
        ASSERT_TRUE(read) << read.failure_text();
        auto inside = read->connection().exec("SELECT secret FROM public.hidden");
        ASSERT_TRUE(inside) << inside.failure_text();
        EXPECT_EQ(inside->text(0, 0), "s");
    }
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.sql);
        EXPECT_EQ(outcome(probe), "42501"); // insufficient_privilege
    }
    EXPECT_EQ(scalar("postgres",
                     "SELECT pg_has_role('tc_museum_reader', 'USAGE')::text || "
                     "pg_has_role('tc_museum_reader', 'MEMBER')::text"),
              "falsetrue");
}

} // namespace
} // namespace museum_test
