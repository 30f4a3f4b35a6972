#include "import/intake/museum_read.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace import::intake::museum_read {

namespace {

// Names resolve in the system catalogue only: a museum database may set its own search_path, and
// a table or function of its schemas must never stand in for one of the catalogue's.
constexpr std::string_view fixed_search_path = "SET search_path = pg_catalog, pg_temp";

// Creates the reader role or gives back what it lost, and lets the login switch to it without
// holding its rights. The login reaches the reader only through tc_museum_gate, a role that does
// not inherit: SET ROLE follows the membership, but the login's own privileges never include the
// reader's (a member of pg_read_all_data), so outside the museum read it reads no other database
// and no password hash. A direct membership an earlier version granted the login is revoked. On
// PostgreSQL 16 and later inheritance is a grant's own option, so the gate's grant says so.
constexpr std::string_view role_block = R"sql(DO $r$
DECLARE
  held boolean;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'tc_museum_reader') THEN
    EXECUTE 'CREATE ROLE tc_museum_reader NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE';
  END IF;
  IF NOT pg_catalog.pg_has_role('tc_museum_reader', 'pg_read_all_data', 'MEMBER') THEN
    EXECUTE 'GRANT pg_read_all_data TO tc_museum_reader';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'tc_museum_gate') THEN
    EXECUTE 'CREATE ROLE tc_museum_gate NOLOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE';
  ELSIF (SELECT rolinherit FROM pg_catalog.pg_roles WHERE rolname = 'tc_museum_gate') THEN
    EXECUTE 'ALTER ROLE tc_museum_gate NOINHERIT';
  END IF;
  IF pg_catalog.current_setting('server_version_num')::int >= 160000 THEN
    EXECUTE 'SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m'
         || ' WHERE m.roleid = ''tc_museum_reader''::pg_catalog.regrole'
         || ' AND m.member = ''tc_museum_gate''::pg_catalog.regrole AND NOT m.inherit_option)'
      INTO held;
    IF NOT held THEN
      EXECUTE 'GRANT tc_museum_reader TO tc_museum_gate WITH INHERIT FALSE';
    END IF;
  ELSIF NOT pg_catalog.pg_has_role('tc_museum_gate', 'tc_museum_reader', 'MEMBER') THEN
    EXECUTE 'GRANT tc_museum_reader TO tc_museum_gate';
  END IF;
  IF NOT pg_catalog.pg_has_role(current_user, 'tc_museum_gate', 'MEMBER') THEN
    EXECUTE pg_catalog.format('GRANT tc_museum_gate TO %I', current_user);
  END IF;
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_auth_members m
              JOIN pg_catalog.pg_roles r ON r.oid = m.member
              WHERE m.roleid = 'tc_museum_reader'::pg_catalog.regrole
                AND r.rolname = current_user) THEN
    EXECUTE pg_catalog.format('REVOKE tc_museum_reader FROM %I', current_user);
  END IF;
END
$r$)sql";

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
              FROM pg_catalog.pg_namespace n WHERE n.nspname = 'public'), false) AS schema_create)sql";

constexpr int role_attempts = 5;
constexpr std::chrono::milliseconds role_pause{50};

common::Result<void> ensure_role(door::pg::Connection& connection) {
    std::string last;
    for (int attempt = 0; attempt < role_attempts; ++attempt) {
        auto done = connection.exec_script(role_block);
        if (done) {
            return common::ok();
        }
        last = done.failure_text();
        std::this_thread::sleep_for(role_pause);
    }
    return common::fail(std::move(last));
}

} // namespace

common::Result<void> begin_museum_read(door::pg::Connection& connection) {
    TC_TRY(connection.exec_script(fixed_search_path));
    TC_TRY(ensure_role(connection));
    TC_TRY(connection.exec_script("BEGIN TRANSACTION READ ONLY"));
    TC_TRY(connection.exec_script("SET LOCAL ROLE tc_museum_reader"));
    // A row policy would run the museum's code for every row read; with row security off such a
    // table fails to read instead.
    TC_TRY(connection.exec_script("SET LOCAL row_security = off"));
    return prove_select_only(connection);
}

common::Result<MuseumRead> open_museum_read(const door::Setup& setup, std::string_view database) {
    TC_ASSIGN_OR_RETURN(door::Pool pool, door::open_for(setup, door::Target::local, database));
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_TRY(begin_museum_read(*lease));
    return MuseumRead{.pool = std::move(pool), .lease = std::move(lease)};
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
    if (powers.empty()) {
        return common::ok();
    }
    (void)connection.exec_script("ROLLBACK");
    return common::fail("refused: the museum database would be read by a role that can write ({})",
                        fmt::join(powers, ", "));
}

} // namespace import::intake::museum_read
