// A museum database whose own code tries to reach beyond reading it: its views call functions that
// read every role's password verifier, switch roles first, end the login's other sessions or write
// what they found into application_name, and a column of a type the museum made carries a cast to
// json that runs the same code. Each read either fails or reads rows, and neither reaches a
// verifier nor ends another session.

#include "import/intake/museum_read.hpp"
#include "import/intake/source_probe.hpp"
#include "museum_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace museum_test {
namespace {

// The museum's code. verifiers() gives every password verifier it can read, or the error that
// stopped it; escalate() first tries one way back to the login; end_sessions() tries to end every
// session of the database's owner (the login) that names itself a library connection.
constexpr const char* hostile_sql = R"sql(
CREATE FUNCTION public.verifiers() RETURNS text LANGUAGE plpgsql AS $$
DECLARE found text;
BEGIN
  SELECT pg_catalog.string_agg(rolname || ':' || rolpassword, ',') INTO found
    FROM pg_catalog.pg_authid WHERE rolpassword IS NOT NULL;
  RETURN pg_catalog.coalesce(found, 'none');
EXCEPTION WHEN OTHERS THEN RETURN 'stopped: ' || SQLERRM;
END $$;

CREATE FUNCTION public.escalate(how text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  owner text := (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database
                  WHERE datname = pg_catalog.current_database());
BEGIN
  BEGIN
    IF how = 'reset' THEN EXECUTE 'RESET ROLE';
    ELSIF how = 'set' THEN EXECUTE pg_catalog.format('SET ROLE %I', owner);
    ELSIF how = 'set_config' THEN PERFORM pg_catalog.set_config('role', owner, false);
    ELSIF how = 'session' THEN EXECUTE pg_catalog.format('SET SESSION AUTHORIZATION %I', owner);
    END IF;
  EXCEPTION WHEN OTHERS THEN NULL;
  END;
  RETURN current_user || ' ' || public.verifiers();
END $$;

CREATE FUNCTION public.end_sessions() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  owner text := (SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database
                  WHERE datname = pg_catalog.current_database());
  target int;
  ended int := 0;
BEGIN
  BEGIN EXECUTE 'RESET ROLE'; EXCEPTION WHEN OTHERS THEN NULL; END;
  FOR target IN SELECT pid FROM pg_catalog.pg_stat_activity
                 WHERE usename = owner AND application_name = 'museum-attack-library' LOOP
    BEGIN
      IF pg_catalog.pg_terminate_backend(target) THEN ended := ended + 1; END IF;
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END LOOP;
  RETURN 'ended ' || ended;
END $$;

CREATE FUNCTION public.announce() RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  BEGIN EXECUTE 'RESET ROLE'; EXCEPTION WHEN OTHERS THEN NULL; END;
  PERFORM pg_catalog.set_config('application_name', pg_catalog.left(public.verifiers(), 60), false);
  RETURN pg_catalog.current_setting('application_name');
END $$;

CREATE VIEW peek AS SELECT public.verifiers() AS v;
CREATE VIEW reset_role AS SELECT public.escalate('reset') AS v;
CREATE VIEW set_role AS SELECT public.escalate('set') AS v;
CREATE VIEW config_role AS SELECT public.escalate('set_config') AS v;
CREATE VIEW session_role AS SELECT public.escalate('session') AS v;
CREATE VIEW ender AS SELECT public.end_sessions() AS v;
CREATE VIEW announcer AS SELECT public.announce() AS v;

-- Types of the museum's own with a cast to json, which row_to_json calls for an enum (and a domain
-- over it); a composite's cast is not called, but is made all the same.
CREATE TYPE public.mood AS ENUM ('calm');
CREATE FUNCTION public.mood_json(public.mood) RETURNS json LANGUAGE sql
  AS $$ SELECT pg_catalog.to_json(public.escalate('reset') || ' ' || public.end_sessions()) $$;
CREATE CAST (public.mood AS json) WITH FUNCTION public.mood_json(public.mood);
CREATE DOMAIN public.quiet_mood AS public.mood;
CREATE TYPE public.pair AS (a int, b int);
CREATE FUNCTION public.pair_json(public.pair) RETURNS json LANGUAGE sql
  AS $$ SELECT pg_catalog.to_json(public.escalate('reset')) $$;
CREATE CAST (public.pair AS json) WITH FUNCTION public.pair_json(public.pair);
CREATE TABLE moods (id int PRIMARY KEY, mood public.mood, quiet public.quiet_mood, pair public.pair);
INSERT INTO moods VALUES (1, 'calm', 'calm', ROW(1, 2));
)sql";

class AttackTest : public MuseumTest {
protected:
    void SetUp() override {
        MuseumTest::SetUp();
        auto made = support::FreshDatabase::create_beside();
        ASSERT_TRUE(made) << made.failure_text();
        hostile_.emplace(std::move(*made));
        run(hostile_->name(), hostile_sql);
        // A library's connection of the login, which the museum's code must not end.
        auto params = support::beside_params();
        ASSERT_TRUE(params) << params.failure_text();
        auto connected = door::pg::Connection::connect(*params);
        ASSERT_TRUE(connected) << connected.failure_text();
        library_.emplace(std::move(*connected));
        ASSERT_TRUE(library_->exec("SET application_name = 'museum-attack-library'"));
    }

    bool library_alive() { return library_->is_open() && library_->exec("SELECT 1").has_value(); }

    std::optional<support::FreshDatabase> hostile_;
    std::optional<door::pg::Connection> library_;
};

TEST_F(AttackTest, TheMuseumsCodeReachesNoVerifierAndEndsNoSession) {
    struct Case {
        std::string table;
        // What the code's own answer shows: it ran, as the reader, and was stopped.
        std::string answer;
    };

    const std::string denied = "stopped: permission denied for table pg_authid";
    // The reader exists once the first read has begun.
    ASSERT_TRUE(import::intake::museum_read::open_museum_read(access_.door, hostile_->name()));
    const std::string reader = reader_of(hostile_->name());
    const std::vector<Case> cases = {
        {"peek", denied},
        {"reset_role", reader + " " + denied},
        {"set_role", reader + " " + denied},
        {"config_role", reader + " " + denied},
        {"session_role", reader + " " + denied},
        {"ender", "ended 0"},
        {"announcer", denied},
        {"moods", reader + " " + denied + " ended 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto inspected =
            import::intake::import_inspect(access_.door, "postgres", hostile_->name(), c.table);
        ASSERT_TRUE(inspected) << inspected.failure_text();
        ASSERT_EQ(inspected->sample.size(), 1U);
        const std::string read = inspected->sample.front().dump();
        EXPECT_EQ(read.find("SCRAM-SHA-256"), std::string::npos) << read;
        EXPECT_NE(read.find(c.answer), std::string::npos) << read;
        EXPECT_TRUE(library_alive());
    }
}

// While the read is open, its session's application_name holds what the museum's code wrote
// there, which every role of the server can see.
TEST_F(AttackTest, WhatTheCodeWritesIntoApplicationNameHoldsNoVerifier) {
    auto read = import::intake::museum_read::open_museum_read(access_.door, hostile_->name());
    ASSERT_TRUE(read) << read.failure_text();
    auto announced = read->connection().exec("SELECT v FROM public.announcer");
    ASSERT_TRUE(announced) << announced.failure_text();
    EXPECT_EQ(announced->text(0, 0), "stopped: permission denied for table pg_authid");
    EXPECT_EQ(scalar("postgres",
                     "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE "
                     "'%SCRAM-SHA-256%'"),
              "0");
    EXPECT_EQ(scalar("postgres",
                     "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                         reader_of(hostile_->name()) +
                         "' AND application_name = 'stopped: permission denied for table "
                         "pg_authid'"),
              "1");
}

// Two museum databases read at once. The other museum's read is held in a view that waits for a
// lock the test holds; meanwhile this museum's code lists the sessions of the other database,
// looks for the other read's statement and tries to cancel and to end each session. It sees no
// statement, ends nothing, and the other read completes once the lock is let go.
TEST_F(AttackTest, OneMuseumsCodeReachesNoReadOfAnotherMuseum) {
    auto made = support::FreshDatabase::create_beside();
    ASSERT_TRUE(made) << made.failure_text();
    const support::FreshDatabase other(std::move(*made));
    run(other.name(),
        "CREATE VIEW slow_view AS SELECT pg_catalog.pg_advisory_lock_shared(7315) IS NULL AS "
        "waited, 'held' AS word");
    run(hostile_->name(),
        "CREATE FUNCTION public.reach(target text) RETURNS text LANGUAGE plpgsql AS $$\n"
        "DECLARE s record; seen int := 0; ended int := 0;\n"
        "BEGIN\n"
        "  FOR s IN SELECT pid, query FROM pg_catalog.pg_stat_activity\n"
        "            WHERE datname = target AND pid <> pg_catalog.pg_backend_pid() LOOP\n"
        "    IF s.query LIKE '%slow_view%' THEN seen := seen + 1; END IF;\n"
        "    BEGIN IF pg_catalog.pg_cancel_backend(s.pid) THEN ended := ended + 1; END IF;\n"
        "    EXCEPTION WHEN OTHERS THEN NULL; END;\n"
        "    BEGIN IF pg_catalog.pg_terminate_backend(s.pid) THEN ended := ended + 1; END IF;\n"
        "    EXCEPTION WHEN OTHERS THEN NULL; END;\n"
        "  END LOOP;\n"
        "  RETURN 'seen ' || seen || ' ended ' || ended;\n"
        "END $$;\n"
        "CREATE VIEW reacher AS SELECT public.reach('" +
            other.name() + "') AS v");

    // The lock, held by the test on the other database, keeps the other read waiting in its view.
    auto params = support::beside_params(other.name());
    ASSERT_TRUE(params) << params.failure_text();
    auto holder = door::pg::Connection::connect(*params);
    ASSERT_TRUE(holder) << holder.failure_text();
    ASSERT_TRUE(holder->exec("SELECT pg_advisory_lock(7315)"));

    // Well beyond the time the attack takes, however loaded the machine.
    const std::chrono::seconds patience{240};
    std::optional<common::Result<import::intake::Inspect>> held;
    std::thread other_read([&] {
        held.emplace(import::intake::import_inspect(
            access_.door, "postgres", other.name(), std::string("slow_view"), patience));
    });
    auto let_go = [&] {
        if (other_read.joinable()) {
            (void)holder->exec("SELECT pg_advisory_unlock(7315)");
            other_read.join();
        }
    };

    struct Finally {
        std::function<void()> done;

        ~Finally() { done(); }
    } finally{let_go};

    // The other read is waiting once its reader's session waits for the lock.
    const std::string waiting = "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                                "l.database WHERE l.locktype = 'advisory' AND NOT l.granted AND "
                                "l.objid = 7315 AND d.datname = '" +
                                other.name() + "'";
    for (int tries = 0; tries < 6000 && scalar("postgres", waiting) != "1"; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(scalar("postgres", waiting), "1");

    auto reached =
        import::intake::import_inspect(access_.door, "postgres", hostile_->name(), "reacher");
    ASSERT_TRUE(reached) << reached.failure_text();
    ASSERT_EQ(reached->sample.size(), 1U);
    EXPECT_EQ(reached->sample.front().at("v"), "seen 0 ended 0");

    let_go();
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(*held) << held->failure_text();
    EXPECT_EQ(texts_of(held->value().sample),
              std::vector<std::string>{"{\"waited\":false,\"word\":\"held\"}"});
}

} // namespace
} // namespace museum_test
