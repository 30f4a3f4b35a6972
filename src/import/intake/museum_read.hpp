#pragma once

// How the program approaches a museum's own PostgreSQL database: in a read-only transaction of a
// login role of the reader's own, one for each museum database, which holds nothing but the right
// to read that database's tables, proven unable to write and to reach beyond the database before
// the first row is read. Code of the museum database that a read runs (a view's functions, a cast
// to json) runs with those rights alone, in a session that reaches no other database, and sees and
// signals no session but those reading its own database.

#include "common/result.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"

#include <chrono>
#include <string_view>

namespace import::intake::museum_read {

// The reader of a museum database is this prefix and the database's oid: "tc_museum_reader_16384".
// A role sees the statements of its own sessions and may end them, so each museum database gets a
// reader of its own, and one museum's code reaches no read of another museum.
inline constexpr std::string_view reader_role_prefix = "tc_museum_reader_";

// The one reader that earlier versions shared among all museum databases. A read finds it signing
// in no more, a member of no role and of no role's, and holding nothing in its database; it is
// dropped once it holds nothing in any.
inline constexpr std::string_view shared_reader_role = "tc_museum_reader";

// Turns a fresh connection of the reader role, which the door opened into the museum's database as
// a foreign one (names resolved only in the system catalogue from sign-in on, so the museum's own
// search_path cannot choose a function), into the museum read: a read-only transaction; row
// security off, so a row policy fails the read instead of running the museum's code; then
// prove_select_only. The caller keeps the connection for all its reads and never commits; dropping
// it ends the transaction unchanged.
[[nodiscard]] common::Result<void> begin_museum_read(door::pg::Connection& connection);

// The last step of begin_museum_read: "refused: the museum database would be read by a role that
// can write ({})" naming every write power found, or "refused: the museum database would be read
// by a role with rights beyond it ({}); a superuser can take them away with: {}" for REPLICATION or
// a membership in any role; the transaction is then rolled back.
[[nodiscard]] common::Result<void> prove_select_only(door::pg::Connection& connection);

// Stops every later statement of the museum read on `connection` that runs longer than `limit` (the
// transaction's statement_timeout). Fails with the client's text.
[[nodiscard]] common::Result<void> limit_statement_time(door::pg::Connection& connection,
                                                        std::chrono::milliseconds limit);

// The rows of a statement of the read; a statement stopped at that limit fails with `too_slow`, any
// other failure with the client's text.
[[nodiscard]] common::Result<door::pg::Rows> within_limit(door::pg::Result<door::pg::Rows> rows,
                                                          std::string_view too_slow);

// A connection to a museum database inside its museum read, with the pool made for it alone. The
// lease goes back before the pool closes, which ends the transaction without a change.
struct MuseumRead {
    door::Pool pool;
    door::Lease lease;

    door::pg::Connection& connection() { return *lease; }
};

// The museum read of `database` on the target "local". The login (the user's own role, as every
// "local" connection signs in) makes the database's reader role when missing and repairs what
// earlier versions or other hands left (memberships of the reader and in it, the gate role
// tc_museum_gate, the shared reader of earlier versions), and drops the readers of databases that
// are gone; gives the reader CONNECT, USAGE on schema public and SELECT on the relations of
// public, as far as the login owns them; and sets a fresh random password of this read alone (the
// server gets only its SCRAM verifier; it lapses after a minute). The reader then signs in with it
// through a pool of its own, and begin_museum_read follows. Up to ten attempts, 20 to 200 ms
// apart. Fails with the door's refusal, the client's text of the last attempt, "refused: the
// museum reader may not connect to DATABASE "{}"; its owner, "{}", can allow it with: GRANT
// CONNECT ON DATABASE "{}" TO tc_museum_reader_{oid}" (or the same for USAGE on SCHEMA "public"),
// or begin_museum_read's text.
[[nodiscard]] common::Result<MuseumRead> open_museum_read(const door::Setup& setup,
                                                          std::string_view database);

// Refuses a relation of schema public that the reader may not read: "refused: the museum reader
// may not read "public"."{}"; its owner, "{}", can allow it with: GRANT SELECT ON "public"."{}" TO
// tc_museum_reader_{oid}", naming the reader of the connection. Passes a name that is no relation
// of public (the caller says so).
[[nodiscard]] common::Result<void> require_select(door::pg::Connection& connection,
                                                  std::string_view table);

} // namespace import::intake::museum_read
