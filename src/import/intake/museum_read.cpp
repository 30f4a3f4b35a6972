#include "import/intake/museum_read.hpp"

#include "import/ident.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace import::intake::museum_read {

namespace {

// The reader of the database a session is connected to; the same name as reader_role_prefix and
// the database's oid.
constexpr std::string_view reader_query =
    "SELECT 'tc_museum_reader_' || d.oid FROM pg_catalog.pg_database d WHERE d.datname = "
    "pg_catalog.current_database()";

// Run by the login in the museum database. Makes the database's reader, or brings one back to a
// role of its own: it signs in, creates nothing, and is a member of no role (earlier versions made
// the reader a member of pg_read_all_data, which reads every table and password verifier of the
// server). No role reaches it through a membership either: the gate role tc_museum_gate of earlier
// versions goes, and so does a membership of the login. On PostgreSQL 16 and later the login keeps
// the membership that making a role gives it (ADMIN, which it needs to set the password), without
// inheriting the reader's rights or switching to it. The one reader that earlier versions shared
// among all museum databases is brought to the same state, signs in no more, loses what the login
// granted it in this database (unless an event trigger would run, as for the grants below), and
// is dropped once no database holds a grant to it; so are the readers of databases that are gone.
// What the login's rights do not allow stays (every repair step is best effort), and the reader's
// own session refuses to read under it (prove_select_only).
constexpr std::string_view role_block = R"sql(DO $r$
DECLARE
  m record;
  who text;
  modern boolean := pg_catalog.current_setting('server_version_num')::int >= 160000;
  reader text := 'tc_museum_reader_' || (SELECT d.oid FROM pg_catalog.pg_database d
                                          WHERE d.datname = pg_catalog.current_database());
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = reader) THEN
    EXECUTE pg_catalog.format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE '
                              'NOREPLICATION NOBYPASSRLS', reader);
  ELSIF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = reader
                   AND (NOT rolcanlogin OR rolcreatedb OR rolcreaterole)) THEN
    EXECUTE pg_catalog.format('ALTER ROLE %I LOGIN NOCREATEDB NOCREATEROLE', reader);
  END IF;
  FOREACH who IN ARRAY ARRAY[reader, 'tc_museum_reader'] LOOP
    CONTINUE WHEN pg_catalog.to_regrole(who) IS NULL;
    FOR m IN SELECT a.roleid::pg_catalog.regrole::text AS granted FROM pg_catalog.pg_auth_members a
              WHERE a.member = pg_catalog.to_regrole(who) LOOP
      BEGIN
        EXECUTE pg_catalog.format('REVOKE %s FROM %I', m.granted, who);
      EXCEPTION WHEN OTHERS THEN NULL;
      END;
    END LOOP;
    FOR m IN SELECT DISTINCT a.member::pg_catalog.regrole::text AS holder,
                    a.member = (SELECT oid FROM pg_catalog.pg_roles WHERE rolname = current_user) AS login
               FROM pg_catalog.pg_auth_members a
              WHERE a.roleid = pg_catalog.to_regrole(who) LOOP
      BEGIN
        IF modern AND m.login THEN
          EXECUTE pg_catalog.format('REVOKE INHERIT OPTION FOR %I FROM %s', who, m.holder);
          EXECUTE pg_catalog.format('REVOKE SET OPTION FOR %I FROM %s', who, m.holder);
        ELSE
          EXECUTE pg_catalog.format('REVOKE %I FROM %s', who, m.holder);
        END IF;
      EXCEPTION WHEN OTHERS THEN NULL;
      END;
    END LOOP;
  END LOOP;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'tc_museum_gate') THEN
    BEGIN
      EXECUTE 'DROP ROLE tc_museum_gate';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END IF;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'tc_museum_reader' AND rolcanlogin) THEN
    BEGIN
      EXECUTE 'ALTER ROLE tc_museum_reader NOLOGIN PASSWORD NULL';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_event_trigger WHERE evtenabled <> 'D')
     AND EXISTS (SELECT 1 FROM pg_catalog.pg_shdepend s JOIN pg_catalog.pg_database d ON d.oid = s.dbid
              WHERE d.datname = pg_catalog.current_database()
                AND s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
                AND s.refobjid = pg_catalog.to_regrole('tc_museum_reader')) THEN
    BEGIN
      EXECUTE pg_catalog.format('REVOKE ALL ON DATABASE %I FROM tc_museum_reader',
                                pg_catalog.current_database());
      IF EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'public') THEN
        EXECUTE 'REVOKE ALL ON SCHEMA public FROM tc_museum_reader';
        EXECUTE 'REVOKE ALL ON ALL TABLES IN SCHEMA public FROM tc_museum_reader';
      END IF;
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END IF;
  IF pg_catalog.to_regrole('tc_museum_reader') IS NOT NULL
     AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_shdepend s
                      WHERE s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
                        AND s.refobjid = pg_catalog.to_regrole('tc_museum_reader')) THEN
    BEGIN
      EXECUTE 'DROP ROLE tc_museum_reader';
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END IF;
  FOR m IN SELECT r.rolname::text AS gone FROM pg_catalog.pg_roles r
            WHERE r.rolname ~ '^tc_museum_reader_[0-9]+$'
              AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_database d
                               WHERE 'tc_museum_reader_' || d.oid = r.rolname)
            ORDER BY 1 LOOP
    BEGIN
      EXECUTE pg_catalog.format('DROP ROLE %I', m.gone);
    EXCEPTION WHEN OTHERS THEN NULL;
    END;
  END LOOP;
END
$r$)sql";

// Run by the login in the museum database: gives the reader what it lacks of CONNECT on the
// database, USAGE on schema public and SELECT on the relations of schema public, as far as the
// login may give it (as their owner). A GRANT fires the database's event triggers, whose code
// would run with the login's rights, so in a database that has one enabled the login grants
// nothing.
constexpr std::string_view grant_block = R"sql(DO $g$
DECLARE
  r record;
  reader text := 'tc_museum_reader_' || (SELECT d.oid FROM pg_catalog.pg_database d
                                          WHERE d.datname = pg_catalog.current_database());
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_event_trigger WHERE evtenabled <> 'D') THEN
    RETURN;
  END IF;
  IF NOT pg_catalog.has_database_privilege(reader, pg_catalog.current_database(), 'CONNECT')
     AND pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CONNECT WITH GRANT OPTION') THEN
    EXECUTE pg_catalog.format('GRANT CONNECT ON DATABASE %I TO %I',
                              pg_catalog.current_database(), reader);
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'public') THEN
    RETURN;
  END IF;
  IF NOT pg_catalog.has_schema_privilege(reader, 'public', 'USAGE')
     AND pg_catalog.has_schema_privilege('public', 'USAGE WITH GRANT OPTION') THEN
    EXECUTE pg_catalog.format('GRANT USAGE ON SCHEMA public TO %I', reader);
  END IF;
  FOR r IN SELECT c.oid::pg_catalog.regclass::text AS relation
             FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
              AND NOT pg_catalog.has_table_privilege(reader, c.oid, 'SELECT')
              AND pg_catalog.has_table_privilege(c.oid, 'SELECT WITH GRANT OPTION') LOOP
    EXECUTE pg_catalog.format('GRANT SELECT ON %s TO %I', r.relation, reader);
  END LOOP;
END
$g$)sql";

// Run by the login after the grants: whether the database's reader ($1) may connect to the
// database and use schema public, with the owners who could allow it.
constexpr std::string_view reach_query = R"sql(SELECT
  pg_catalog.has_database_privilege($1, d.oid, 'CONNECT') AS may_connect,
  d.datname::text AS database,
  pg_catalog.pg_get_userbyid(d.datdba) AS database_owner,
  COALESCE(pg_catalog.has_schema_privilege($1, n.oid, 'USAGE'), true) AS may_use,
  CASE WHEN pg_catalog.pg_get_userbyid(n.nspowner) = 'pg_database_owner'
       THEN pg_catalog.pg_get_userbyid(d.datdba)
       ELSE pg_catalog.pg_get_userbyid(n.nspowner) END AS schema_owner
  FROM pg_catalog.pg_database d
  LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = 'public'
 WHERE d.datname = pg_catalog.current_database())sql";

// Judged for the current role. A column-level INSERT or UPDATE grant is a write power as much as a
// table-level one, so both are asked.
constexpr std::string_view privilege_query = R"sql(SELECT
  (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname = current_user) AS superuser,
  (SELECT pg_catalog.string_agg(DISTINCT w.p, ',' ORDER BY w.p)
     FROM pg_catalog.pg_class c
     JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     CROSS JOIN (VALUES ('INSERT'), ('UPDATE'), ('DELETE'), ('TRUNCATE')) AS w(p)
    WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema')
      AND n.nspname NOT LIKE 'pg\_toast%'
      AND (pg_catalog.has_table_privilege(c.oid, w.p)
           OR (w.p IN ('INSERT', 'UPDATE') AND pg_catalog.has_any_column_privilege(c.oid, w.p)))) AS table_writes,
  pg_catalog.has_database_privilege(pg_catalog.current_database(), 'CREATE') AS db_create,
  COALESCE((SELECT pg_catalog.has_schema_privilege(n.oid, 'CREATE')
              FROM pg_catalog.pg_namespace n WHERE n.nspname = 'public'), false) AS schema_create,
  (SELECT pg_catalog.concat_ws(',', CASE WHEN r.rolcreatedb THEN 'CREATEDB' END,
                                    CASE WHEN r.rolcreaterole THEN 'CREATEROLE' END)
     FROM pg_catalog.pg_roles r WHERE r.rolname = current_user) AS role_powers,
  (SELECT r.rolreplication FROM pg_catalog.pg_roles r WHERE r.rolname = current_user) AS replication,
  (SELECT pg_catalog.string_agg(a.roleid::pg_catalog.regrole::text, ', ' ORDER BY 1)
     FROM pg_catalog.pg_auth_members a JOIN pg_catalog.pg_roles r ON r.oid = a.member
    WHERE r.rolname = current_user) AS memberships,
  current_user::text AS reader)sql";

constexpr int sign_in_attempts = 10;

// Between attempts a pause of 20 to 200 ms, different in each process, so that reads of two
// processes that keep setting the password over each other fall out of step.
std::chrono::milliseconds sign_in_pause() {
    thread_local std::minstd_rand draw(std::random_device{}());
    return std::chrono::milliseconds(20 + static_cast<int>(draw() % 181));
}

// How long the password of one read lets anyone sign in as the reader.
constexpr std::chrono::seconds password_life{60};

// A read sets the reader's password and signs in with it before another read of this process may
// set its own. A read of another process can still come between; the sign-in is then tried again.
std::mutex& sign_in_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string refusal(std::string_view what,
                    std::string_view object,
                    std::string_view owner,
                    std::string_view privilege,
                    std::string_view reader) {
    return fmt::format("refused: the museum reader may not {} {}; its owner, {}, can allow it "
                       "with: GRANT {} ON {} TO {}",
                       what,
                       object,
                       door::quoted(owner),
                       privilege,
                       object,
                       reader);
}

// When the password stops letting anyone sign in: in a minute, in the server's own syntax (UTC).
std::string valid_until() {
    const std::time_t at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + password_life);
    std::tm utc{};
    gmtime_r(&at, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+00",
                       utc.tm_year + 1900,
                       utc.tm_mon + 1,
                       utc.tm_mday,
                       utc.tm_hour,
                       utc.tm_min,
                       utc.tm_sec);
}

// The refusal when the reader may not connect to the database or use its schema public, naming
// the GRANT the owner must give.
common::Result<void> check_reach(door::pg::Connection& login, std::string_view reader) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows reach, login.exec(reach_query, {reader}));
    if (reach.row_count() != 1) {
        return common::fail("query returned an unexpected number of rows");
    }
    if (reach.text(0, 0) != "t") {
        return common::fail(refusal("connect to",
                                    fmt::format("DATABASE {}", ident::quoted(reach.text(0, 1))),
                                    reach.text(0, 2),
                                    "CONNECT",
                                    reader));
    }
    if (reach.text(0, 3) != "t") {
        return common::fail(refusal("use", "SCHEMA \"public\"", reach.text(0, 4), "USAGE", reader));
    }
    return common::ok();
}

// The name of the reader of the database the login is connected to, checked to be the prefix and
// digits alone before it is written into a statement.
common::Result<std::string> reader_of(door::pg::Connection& login) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, login.exec(reader_query));
    if (rows.row_count() != 1) {
        return common::fail("query returned an unexpected number of rows");
    }
    std::string name(rows.text(0, 0));
    const std::string_view oid =
        std::string_view(name).substr(std::min(name.size(), reader_role_prefix.size()));
    if (!name.starts_with(reader_role_prefix) || oid.empty() ||
        oid.find_first_not_of("0123456789") != std::string_view::npos) {
        return common::fail("the museum database has no oid to name its reader by");
    }
    return name;
}

// The login's part: the reader made or repaired, its grants in this database, and the read's
// password given to the server as its SCRAM verifier, in one transaction; then the reader's own
// connection. Fails with a refusal of check_reach, or with the client's text of the last failed
// attempt.
common::Result<door::Lease> sign_in(door::pg::Connection& login,
                                    std::string_view reader_name,
                                    const door::Pool& reader,
                                    std::string_view verifier) {
    const std::lock_guard lock(sign_in_mutex());
    std::string last;
    bool reachable = false;
    for (int attempt = 0; attempt < sign_in_attempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(sign_in_pause());
        }
        // The verifier holds only base64 digits, '$', ':' and the algorithm's name. A password
        // lost in a crash is no loss (the next read sets another), so the commit does not wait
        // for the disk.
        auto prepared = login.exec_script(
            fmt::format("SET synchronous_commit = off;\n{};\n{};\nALTER ROLE {} PASSWORD "
                        "'{}' VALID UNTIL '{}'",
                        role_block,
                        grant_block,
                        reader_name,
                        verifier,
                        valid_until()));
        if (!prepared) {
            last = prepared.failure_text();
            continue;
        }
        if (!reachable) {
            TC_TRY(check_reach(login, reader_name));
            reachable = true;
        }
        auto lease = reader.get();
        if (lease) {
            return std::move(*lease);
        }
        last = lease.failure_text();
    }
    return common::fail(std::move(last));
}

} // namespace

common::Result<void> begin_museum_read(door::pg::Connection& connection) {
    // A row policy would run the museum's code for every row read; with row security off such a
    // table fails to read instead.
    TC_TRY(connection.exec_script("BEGIN TRANSACTION READ ONLY; SET LOCAL row_security = off"));
    return prove_select_only(connection);
}

common::Result<MuseumRead> open_museum_read(const door::Setup& setup, std::string_view database) {
    // A museum's database: the login's and the reader's names resolve in the system catalogue
    // only, whatever the database or its roles set, and a table or function of its schemas never
    // stands in for one of the catalogue's.
    TC_ASSIGN_OR_RETURN(
        door::Pool login_pool,
        door::open_for(setup, door::Target::local, database, door::Ownership::foreign));
    TC_ASSIGN_OR_RETURN(door::Lease login, login_pool.get());
    TC_ASSIGN_OR_RETURN(const std::string reader_name, reader_of(*login));
    TC_ASSIGN_OR_RETURN(
        door::BuiltConfig reader,
        door::build_config(setup, door::Target::local, database, door::Ownership::foreign));
    // A password of this read alone, which nothing keeps: the server gets its verifier.
    TC_ASSIGN_OR_RETURN(const std::string password, library::credential::new_password());
    TC_ASSIGN_OR_RETURN(const std::string verifier, library::packed::scram_verifier(password));
    reader.config.user = reader_name;
    reader.config.password = password;
    TC_TRY(door::check_config(setup, reader.config));
    door::Pool pool(door::connect_params(reader.config), 1);
    TC_ASSIGN_OR_RETURN(door::Lease lease, sign_in(*login, reader_name, pool, verifier));
    TC_TRY(begin_museum_read(*lease));
    return MuseumRead{.pool = std::move(pool), .lease = std::move(lease)};
}

common::Result<void> require_select(door::pg::Connection& connection, std::string_view table) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        connection.exec("SELECT pg_catalog.has_table_privilege(c.oid, 'SELECT'), "
                        "pg_catalog.pg_get_userbyid(c.relowner), current_user::text FROM "
                        "pg_catalog.pg_class c JOIN "
                        "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
                        "'public' AND c.relname = $1",
                        {table}));
    if (rows.row_count() != 1 || rows.text(0, 0) == "t") {
        return common::ok();
    }
    return common::fail(refusal("read",
                                fmt::format("\"public\".{}", ident::quoted(table)),
                                rows.text(0, 1),
                                "SELECT",
                                rows.text(0, 2)));
}

common::Result<void> limit_statement_time(door::pg::Connection& connection,
                                          std::chrono::milliseconds limit) {
    // Local to the read's transaction; the value is a number of milliseconds.
    TC_TRY(connection.exec("SELECT set_config('statement_timeout', $1, true)",
                           {std::to_string(limit.count())}));
    return common::ok();
}

common::Result<door::pg::Rows> within_limit(door::pg::Result<door::pg::Rows> rows,
                                            std::string_view too_slow) {
    // 57014: query_canceled, which a statement_timeout raises.
    if (!rows && rows.error().sqlstate == "57014") {
        return common::fail(std::string(too_slow));
    }
    if (!rows) {
        return common::fail(rows.error().text());
    }
    return std::move(*rows);
}

common::Result<void> prove_select_only(door::pg::Connection& connection) {
    auto rows = connection.exec(privilege_query);
    if (!rows) {
        (void)connection.exec_script("ROLLBACK");
        return common::fail(rows.failure_text());
    }
    std::vector<std::string> powers;
    if (rows->text(0, 0) == "t") {
        powers.emplace_back("SUPERUSER");
    }
    if (!rows->is_null(0, 1)) {
        powers.emplace_back(rows->text(0, 1));
    }
    if (rows->text(0, 2) == "t") {
        powers.emplace_back("CREATE on the database");
    }
    if (rows->text(0, 3) == "t") {
        powers.emplace_back("CREATE on schema public");
    }
    if (!rows->text(0, 4).empty()) {
        powers.emplace_back(rows->text(0, 4));
    }
    if (!powers.empty()) {
        (void)connection.exec_script("ROLLBACK");
        return common::fail(
            "refused: the museum database would be read by a role that can write ({})",
            fmt::join(powers, ", "));
    }
    // Rights beyond this database: a replication role reads every database's files, and a member
    // of another role (pg_read_all_data, pg_signal_backend, the login) holds or can take its
    // rights.
    std::vector<std::string> beyond;
    std::vector<std::string> remedies;
    if (rows->text(0, 5) == "t") {
        beyond.emplace_back("REPLICATION");
        remedies.push_back(fmt::format("ALTER ROLE {} NOREPLICATION", rows->text(0, 7)));
    }
    if (!rows->is_null(0, 6)) {
        beyond.push_back(fmt::format("member of {}", rows->text(0, 6)));
        remedies.push_back(fmt::format("REVOKE {} FROM {}", rows->text(0, 6), rows->text(0, 7)));
    }
    if (beyond.empty()) {
        return common::ok();
    }
    (void)connection.exec_script("ROLLBACK");
    return common::fail("refused: the museum database would be read by a role with rights beyond "
                        "it ({}); a superuser can take them away with: {}",
                        fmt::join(beyond, ", "),
                        fmt::join(remedies, "; "));
}

} // namespace import::intake::museum_read
