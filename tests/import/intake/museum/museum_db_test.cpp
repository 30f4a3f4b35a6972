#include "door/door.hpp"
#include "import/intake/museum_db.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/source_gate.hpp"
#include "import/intake/source_probe.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "museum_fixture.hpp"
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace museum_test {
namespace {

namespace fs = std::filesystem;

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
    run("postgres", "CREATE DATABASE \"" + capital + "\"" + " TEMPLATE template0");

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

// A database the program made carries its mark from before anyone can connect to it: it is never a
// museum's, filled or not. A museum database whose comment only resembles the mark stays listed.
TEST_F(MuseumDbTest, AMarkedDatabaseIsNeverAMuseumsAndALookalikeCommentHidesNothing) {
    const std::string stem = "tc_mark" + std::to_string(::getpid()) + "_";

    struct Case {
        std::string name;
        std::optional<std::string> comment; // none: made by the program, with a library's mark
        bool listed;
    };

    const std::vector<Case> cases = {
        {stem + "making", std::nullopt, false},
        {stem + "capitals", "Trezzolane Collection: our catalogue", true},
        {stem + "bare", std::string(door::made_mark), true},
        {stem + "inside", "notes: trezzolane collection: library", true},
        {stem + "lookalike", "trezzolane collection library", true},
    };
    for (const Case& c : cases) {
        run("postgres", "DROP DATABASE IF EXISTS " + c.name + " WITH (FORCE)");
        if (c.comment) {
            run("postgres", "CREATE DATABASE " + c.name + " TEMPLATE template0");
            run("postgres", "COMMENT ON DATABASE " + c.name + " IS '" + *c.comment + "'");
        } else {
            auto params = support::beside_params();
            ASSERT_TRUE(params) << params.failure_text();
            auto connection = door::pg::Connection::connect(*params);
            ASSERT_TRUE(connection) << connection.failure_text();
            auto made = door::create_private_database(*connection, c.name, door::library_mark);
            ASSERT_TRUE(made) << made.failure_text();
        }
    }
    auto listed = import::intake::museum_db::list(access_);
    std::vector<std::optional<std::string>> refusals;
    for (const Case& c : cases) {
        auto gate = import::intake::source_gate(nullptr, access_, "postgres", c.name);
        refusals.push_back(gate ? std::nullopt : std::optional(gate.failure_text()));
    }
    for (const Case& c : cases) {
        run("postgres", "DROP DATABASE " + c.name + " WITH (FORCE)");
    }
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_TRUE(contains(*listed, museum()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(contains(*listed, cases[i].name), cases[i].listed);
        EXPECT_EQ(refusals[i],
                  cases[i].listed ? std::nullopt
                                  : std::optional(std::string(import::intake::own_library_text)));
    }
    // Only the program's own marks are made.
    auto params = support::beside_params();
    ASSERT_TRUE(params) << params.failure_text();
    auto connection = door::pg::Connection::connect(*params);
    ASSERT_TRUE(connection) << connection.failure_text();
    EXPECT_FALSE(door::create_private_database(*connection, stem + "unmarked", "a museum"));
    EXPECT_EQ(scalar("postgres",
                     "SELECT count(*) FROM pg_database WHERE datname = '" + stem + "unmarked'"),
              "0");
}

// At the attacker's speed: libraries made one after another by the engine while the museum
// databases are listed again and again; beside them, databases made by the program and kept
// unfilled until two lists have begun since. No list ever names one, and no listing ever connects
// to one (a plain drop would fail).
TEST_F(MuseumDbTest, DatabasesBeingMadeAreNeverListedWhileTheyAreMade) {
    const std::string prefix = "tc_made" + std::to_string(::getpid()) + "_";
    const fs::path support = folder_.path() / "engine";
    library::registry::Settings settings;
    settings.database.mode = "beside";
    ASSERT_TRUE(library::registry::save_settings(support, settings));
    auto engine = library::engine::LibraryEngine::with_prefix(
        support,
        prefix,
        library::engine::Surroundings{.door = access_.door,
                                      .share_folder = folder_.path() / "share",
                                      .probe_port = 0,
                                      .error_log_dir = folder_.path() / "logs",
                                      .build_stamp = std::nullopt});

    std::atomic<int> lists{0};
    std::atomic<int> makers{2};
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    const auto failed = [&](std::string text) {
        const std::lock_guard hold(failures_mutex);
        failures.push_back(std::move(text));
    };
    std::thread libraries([&] {
        for (int i = 0; i < 4; ++i) {
            auto made = engine->create_filled("Made " + std::to_string(i),
                                              folder_.path() / ("lib" + std::to_string(i)),
                                              std::nullopt,
                                              std::nullopt);
            if (!made) {
                failed("creating a library: " + made.failure_text());
            }
        }
        engine->close();
        --makers;
    });
    auto params = support::beside_params();
    ASSERT_TRUE(params) << params.failure_text();
    std::thread bare([&, params = *params] {
        auto connection = door::pg::Connection::connect(params);
        for (int i = 0; connection && i < 8; ++i) {
            const std::string name = prefix + "bare" + std::to_string(i);
            if (auto made = door::create_private_database(*connection, name, door::library_mark);
                !made) {
                failed("making " + name + ": " + made.failure_text());
            }
            for (const int listed = lists.load(); lists.load() < listed + 2;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (auto dropped = connection->exec_script("DROP DATABASE " + name); !dropped) {
                failed("dropping " + name + ": " + dropped.failure_text());
            }
        }
        if (!connection) {
            failed(connection.failure_text());
        }
        --makers;
    });
    std::vector<std::string> seen;
    while (makers.load() > 0) {
        auto listed = import::intake::museum_db::list(access_);
        ++lists;
        if (!listed) {
            failed("listing: " + listed.failure_text());
            continue;
        }
        for (const std::string& name : *listed) {
            if (name.starts_with(prefix)) {
                seen.push_back(name);
            }
        }
    }
    libraries.join();
    bare.join();
    const auto made =
        scalar("postgres",
               "SELECT string_agg(datname, ' ') FROM pg_database WHERE starts_with(datname, '" +
                   prefix + "')");
    std::istringstream names(made);
    for (std::string name; names >> name;) {
        run("postgres", "DROP DATABASE " + name + " WITH (FORCE)");
    }
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(seen, std::vector<std::string>());
    EXPECT_GE(lists.load(), 16);
    EXPECT_EQ(engine->list()->libraries.size(), 4U);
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

    // The role exists once the first museum read has begun.
    ASSERT_TRUE(
        import::intake::import_inspect(access_.door, "postgres", own->name(), std::nullopt));
    const std::string reader = reader_of(own->name());
    const std::vector<Case> cases = {
        {"GRANT INSERT ON works TO " + reader, "REVOKE INSERT ON works FROM " + reader, "INSERT"},
        {"GRANT INSERT, DELETE ON works TO " + reader,
         "REVOKE INSERT, DELETE ON works FROM " + reader,
         "DELETE,INSERT"},
        // A grant on one column is a write power too.
        {"GRANT UPDATE (title) ON works TO " + reader,
         "REVOKE UPDATE (title) ON works FROM " + reader,
         "UPDATE"},
        {"GRANT CREATE ON SCHEMA public TO PUBLIC",
         "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
         "CREATE on schema public"},
        {"GRANT CREATE ON DATABASE " + own->name() + " TO PUBLIC",
         "REVOKE CREATE ON DATABASE " + own->name() + " FROM PUBLIC",
         "CREATE on the database"},
    };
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
    EXPECT_EQ(who->text(0, 0), reader_of(museum()));
    EXPECT_EQ(who->text(0, 1), "on");
    EXPECT_EQ(who->text(0, 2), "pg_catalog, pg_temp");
    EXPECT_EQ(who->text(0, 3), "off");
    auto written = connection.exec("DELETE FROM public.objects");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().sqlstate, "25006"); // read_only_sql_transaction
}

// What earlier versions or other hands left: the database's reader unable to sign in, a member of
// pg_read_all_data (every table and password verifier of the server), which the login reached
// through the gate role tc_museum_gate and directly; and the one reader that earlier versions
// shared among all museum databases, in the same state and with grants in this database. The next
// read repairs all of it and reads as the database's reader alone; the shared reader keeps no
// grant here, signs in no more and is a member of no role, nor any role of it. The reader of a
// database that is gone goes as well.
TEST_F(MuseumDbTest, WhatEarlierVersionsLeftIsRepairedAtTheNextRead) {
    // The login reads every table of the server until the repair: no test that counts on it not
    // doing so runs meanwhile.
    auto changing = support::hold_login_rights(support::LoginRights::changing);
    ASSERT_TRUE(changing) << changing.failure_text();
    const std::string reader = reader_of(museum());
    std::string gone_reader;
    {
        auto gone = support::FreshDatabase::create_beside();
        ASSERT_TRUE(gone) << gone.failure_text();
        ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, gone->name()));
        gone_reader = reader_of(gone->name());
    }
    const std::string shared(import::intake::museum_read::shared_reader_role);
    // The database's reader may not sign in; the shared one still may. Made in one transaction
    // with a grant to the shared reader, which keeps it from the repair of the museum reads other
    // tests begin meanwhile (a shared reader that holds no grant is dropped).
    std::string made;
    for (const auto& [role, login] : {std::pair{reader, "NOLOGIN"}, std::pair{shared, "LOGIN"}}) {
        made += "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + role +
                "') THEN CREATE ROLE " + role +
                "; END IF; "
                "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tc_museum_gate') THEN "
                "CREATE ROLE tc_museum_gate NOLOGIN NOINHERIT; END IF; END $$; ALTER ROLE " +
                role + " " + login + "; GRANT pg_read_all_data TO " + role + "; GRANT " + role +
                " TO tc_museum_gate; GRANT tc_museum_gate TO CURRENT_USER; GRANT " + role +
                " TO CURRENT_USER; ";
    }
    made += "GRANT CONNECT ON DATABASE " + museum() + " TO " + shared;
    run("postgres", made);
    run(museum(),
        "GRANT USAGE ON SCHEMA public TO " + shared + "; GRANT SELECT ON public.objects TO " +
            shared);
    {
        auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
        ASSERT_TRUE(read) << read.failure_text();
        auto who = read->connection().exec("SELECT session_user, current_user");
        ASSERT_TRUE(who) << who.failure_text();
        EXPECT_EQ(std::string(who->text(0, 0)) + " " + std::string(who->text(0, 1)),
                  reader + " " + reader);
        auto verifiers = read->connection().exec("SELECT count(*) FROM pg_catalog.pg_authid");
        ASSERT_FALSE(verifiers);
        EXPECT_EQ(verifiers.error().sqlstate, "42501"); // insufficient_privilege
    }
    EXPECT_EQ(scalar("postgres",
                     "SELECT count(*) FROM pg_auth_members a JOIN pg_roles r ON r.oid IN "
                     "(a.member, a.roleid) WHERE r.rolname IN ('" +
                         reader + "', '" + shared + "')"),
              "0");
    EXPECT_EQ(scalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'tc_museum_gate'"),
              "0");
    EXPECT_EQ(scalar("postgres",
                     "SELECT concat_ws(' ', rolcanlogin, rolsuper, rolcreatedb, rolcreaterole, "
                     "rolreplication, rolbypassrls) FROM pg_roles WHERE rolname = '" +
                         reader + "'"),
              "t f f f f f");
    // Other museums' databases may still hold grants to the shared reader; it is dropped once
    // none does, and signs in no more until then.
    EXPECT_EQ(
        scalar("postgres",
               "SELECT count(*) FROM pg_roles WHERE rolname = '" + shared + "' AND rolcanlogin"),
        "0");
    EXPECT_EQ(scalar(museum(),
                     "SELECT count(*) FROM pg_shdepend s JOIN pg_database d ON d.oid = s.dbid "
                     "JOIN pg_roles r ON r.oid = s.refobjid WHERE d.datname = current_database() "
                     "AND r.rolname = '" +
                         shared + "'"),
              "0");
    EXPECT_EQ(
        scalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = '" + gone_reader + "'"),
        "0");
}

// A membership the login could not take away (a superuser's grant) keeps the read from beginning.
TEST_F(MuseumDbTest, AReaderThatIsAMemberOfAnotherRoleIsRefused) {
    auto read = import::intake::museum_read::open_museum_read(access_.door, museum());
    ASSERT_TRUE(read) << read.failure_text();
    const std::string reader = reader_of(museum());
    run("postgres", "GRANT pg_signal_backend TO " + reader);
    auto proven = import::intake::museum_read::prove_select_only(read->connection());
    run("postgres", "REVOKE pg_signal_backend FROM " + reader);
    ASSERT_FALSE(proven);
    EXPECT_EQ(proven.failure_text(),
              "refused: the museum database would be read by a role with rights beyond it (member "
              "of pg_signal_backend); a superuser can take them away with: REVOKE "
              "pg_signal_backend FROM " +
                  reader);
}

// A museum database of another role: the login grants nothing there, and each refusal names the
// GRANT the owner must give; once given, the read goes ahead.
TEST_F(MuseumDbTest, AMuseumDatabaseOfAnotherOwnerNamesTheGrantItsOwnerMustGive) {
    const std::string curator = "tc_museum_curator_" + std::to_string(::getpid());
    const std::string database = "tc_museum_curated_" + std::to_string(::getpid());
    run("postgres", "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    run("postgres", "DROP ROLE IF EXISTS " + curator);
    // The login becomes the curator's member only to make the database and its tables.
    run("postgres", "CREATE ROLE " + curator + " NOLOGIN; GRANT " + curator + " TO CURRENT_USER");
    run("postgres", "CREATE DATABASE " + database + " OWNER " + curator + " TEMPLATE template0");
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

    // The first read makes the database's reader.
    ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, database));
    const std::string reader = reader_of(database);
    as_curator("CREATE TABLE works (id int PRIMARY KEY, title text); "
               "INSERT INTO works VALUES (1, 'A still life'); "
               "CREATE TABLE shown (id int PRIMARY KEY); INSERT INTO shown VALUES (7); "
               "GRANT SELECT ON shown TO " +
               reader);

    auto inspect = [&](const std::string& table) {
        return import::intake::import_inspect(access_.door, "postgres", database, table);
    };
    auto works = inspect("works");
    ASSERT_FALSE(works);
    const std::string grant = "GRANT SELECT ON \"public\".\"works\" TO " + reader;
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
                  "\", can allow it with: GRANT CONNECT ON DATABASE \"" + database + "\" TO " +
                  reader);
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

// A program killed (the process, or its whole process group) while the museum's view keeps a read
// busy without sending a row: the server learns within seconds that the program is gone and ends
// the read, instead of running the museum's code on until it next sends something.
class KilledReadTest : public MuseumTest, public testing::WithParamInterface<bool> {};

TEST_P(KilledReadTest, EndsWithTheProgram) {
    const bool whole_group = GetParam();
    const std::string reader = reader_of(museum());
    // The reader's sessions (the login sees their names, not what they run) and the read's lock on
    // the museum's view while it runs.
    const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                 reader + "' AND datname = '" + museum() + "'";
    const std::string reading = "SELECT count(*) FROM pg_locks WHERE granted AND relation = "
                                "'public.endless'::regclass";
    // The reads of earlier tests have signed out.
    std::string before = scalar(museum(), sessions);
    for (int tries = 0; tries < 100 && before != "0"; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before = scalar(museum(), sessions);
    }
    ASSERT_EQ(before, "0");
    const pid_t program = ::fork();
    if (program == 0) {
        ::setpgid(0, 0);
        if (auto read = import::intake::museum_read::open_museum_read(access_.door, museum())) {
            (void)read->connection().exec("SELECT n FROM public.endless");
        }
        ::_exit(0);
    }
    ASSERT_GT(program, 0);
    ::setpgid(program, program);
    std::string running = scalar(museum(), reading);
    for (int tries = 0; tries < 600 && running == "0"; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        running = scalar(museum(), reading);
    }
    ASSERT_EQ(whole_group ? ::killpg(program, SIGKILL) : ::kill(program, SIGKILL), 0);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    ASSERT_EQ(running, "1") << "the read never ran";

    const auto killed = std::chrono::steady_clock::now();
    std::string left = scalar(museum(), sessions);
    while (left != "0" && std::chrono::steady_clock::now() - killed < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = scalar(museum(), sessions);
    }
    EXPECT_EQ(left, "0") << "the museum's view still runs 30 s after the program was killed";
    // The server looks every second whether the program is still there.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    EXPECT_EQ(scalar(museum(), reading), "0");
}

INSTANTIATE_TEST_SUITE_P(Kills,
                         KilledReadTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& whole_group) {
                             return whole_group.param ? "Group" : "Process";
                         });

} // namespace
} // namespace museum_test
