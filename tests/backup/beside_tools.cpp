/*
 * Gives the backup tests a PostgreSQL setup to work with: the server programs, a home folder, a
 * fresh database with known rows, and SQL scripts for larger or deliberately slow cases. The
 * fixture's SetUp first finds the tools, then creates and fills the database. Its surroundings and
 * subject are built from those members, so they are usable only after SetUp has succeeded.
 */
#include "beside_tools.hpp"

#include "backup/tool_runs.hpp"
#include "keys.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/os_role.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace backup_test {

common::Result<BesideTools> beside_tools() {
    TC_ASSIGN_OR_RETURN(door::pg::ConnectParams admin, support::beside_params());
    TC_ASSIGN_OR_RETURN(support::OsRoleHome role, support::os_role_home());
    support::sign_in_through_environment(admin.user, admin.password);

    const std::optional<std::filesystem::path> bin = support::postgres_bin_dir();
    if (!bin) {
        return common::fail("no PostgreSQL programs");
    }
    BesideTools tools{.home = std::move(role.home), .setup = {}, .bin = *bin};
    // Filled in a second step because the paths come from the home that tools now owns. PGUSER and
    // PGPASSWORD hold marker values: a PostgreSQL program that inherited them would take them as
    // its sign-in defaults.
    tools.setup = door::Setup{.real_app_support_dir = tools.home->path() / "support",
                              .environment = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", tools.home->path().string()},
                                              {"PGPASSWORD", "never passed on"},
                                              {"PGUSER", "never passed on"}},
                              .app_password = {}};
    return tools;
}

// Failures are reported as expectations and the caller goes on, so the file may be missing
// afterwards. -Fc writes the custom format, which pg_restore reads and psql does not.
void dump_database(const BesideTools& tools,
                   const std::string& database,
                   const std::filesystem::path& file) {
    auto dump = door::pg_tool(tools.setup, tools.bin, "pg_dump", "local", database);
    EXPECT_THAT(dump, support::Holds());
    if (dump) {
        dump->command.args.insert(dump->command.args.end(), {"-Fc", "-f", file.string(), database});
        EXPECT_THAT(backup::run(dump->command, "pg_dump"), support::Holds());
    }
}

// Ids are derived from the number, so facts and events find their work without a lookup, and a
// second run in the same database would repeat the ids. Only every tenth work gets an event: 25
// works give events for 1, 11 and 21. The setting and the lock last until COMMIT, so the inserts
// must stay in that one transaction. The tables need more columns than the fixture's own have.
std::string written_works_sql(int works) {
    return fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title, source, source_id)
            SELECT md5('w' || g)::uuid, 'Work ' || g, 'museum', g::text
            FROM generate_series(1, {0}) g;
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
            SELECT md5('w' || g)::uuid, 'title', to_jsonb('Work ' || g), 'museum', 'museum'
            FROM generate_series(1, {0}) g;
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer,
                                    value, action, actor)
            SELECT 'work', md5('w' || g)::uuid, 'title', 'museum', 'museum',
                   to_jsonb('Work ' || g), 'assert', 'test'
            FROM generate_series(1, {0}, 10) g;
        COMMIT;)sql",
                       works);
}

// Creating the view fills it at once, so the function first returns immediately and is replaced by
// the waiting one afterwards. From then on each refresh of the view hangs until a session named
// go_on appears, looking every 0.02 seconds with no time limit. Both arguments go into the SQL
// unquoted or unescaped: view must be a plain identifier and go_on must hold no single quote.
std::string holding_view_sql(std::string_view view, std::string_view go_on) {
    return fmt::format(R"sql(
        CREATE FUNCTION public.held() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;
        CREATE MATERIALIZED VIEW public.{0} AS SELECT public.held() AS n;
        CREATE OR REPLACE FUNCTION public.held() RETURNS integer LANGUAGE plpgsql AS $$
        BEGIN
            LOOP
                -- The list of sessions is read once a transaction unless cleared.
                PERFORM pg_catalog.pg_stat_clear_snapshot();
                EXIT WHEN EXISTS (SELECT FROM pg_catalog.pg_stat_activity
                                  WHERE application_name = '{1}');
                PERFORM pg_catalog.pg_sleep(0.02);
            END LOOP;
            RETURN 1;
        END $$;)sql",
                       view,
                       go_on);
}

// A failed assertion here ends SetUp, and the test body is then not run.
void LibraryTest::SetUp() {
    auto tools = beside_tools();
    ASSERT_THAT(tools, support::Holds());
    tools_ = std::move(*tools);
    auto database = support::FreshDatabase::create_beside();
    ASSERT_THAT(database, support::Holds());
    database_.emplace(std::move(*database));
    auto connection = database_->connect();
    ASSERT_THAT(connection, support::Holds());
    // The facts are spread by g % 500 + 1, so fact 499 belongs to work 500 and fact 500 to work 1.
    // With 1200 facts, works 2 to 201 have three each and the others two.
    ASSERT_THAT(connection->exec_script(
                    "CREATE TABLE art_works (id bigint PRIMARY KEY, title text); "
                    "CREATE TABLE art_facts (id bigint PRIMARY KEY, work bigint); "
                    "INSERT INTO art_works SELECT g, 'Werk ' || g FROM generate_series(1, 500) g; "
                    "INSERT INTO art_facts SELECT g, g % 500 + 1 FROM generate_series(1, 1200) g"),
                support::Holds());
}

// The key is the same on each call, so what one call's key seals another's can open.
backup::Surroundings LibraryTest::surroundings() const {
    return backup::Surroundings{
        .door = tools_.setup,
        .backup_key = [] { return common::Result<backup::seal::Key>(key_of(5)); },
        .error_log_dir = library_.path() / "logs"};
}

// The folder name contains a space, so paths have to survive being passed on with one. The folder
// itself is not created here.
backup::Subject LibraryTest::subject() const {
    return backup::Subject{.programs_folder = tools_.bin,
                           .target = "local",
                           .database = database_->name(),
                           .library_folder = library_.path() / "My library"};
}

// Connects with the server's own parameters, not to the fixture's database, so the query must suit
// that connection. It must return at least one row, of which the first column is read.
std::string LibraryTest::scalar(const std::string& sql) const {
    auto admin = support::beside_params();
    EXPECT_THAT(admin, support::Holds());
    auto connection = door::pg::Connection::connect(*admin);
    EXPECT_THAT(connection, support::Holds());
    auto rows = connection->exec(sql);
    EXPECT_THAT(rows, support::Holds());
    return std::string(rows->text(0, 0));
}

} // namespace backup_test
