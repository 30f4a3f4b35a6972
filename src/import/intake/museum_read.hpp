#pragma once

// How the program approaches a museum's own PostgreSQL database: in a read-only transaction, under
// a role that cannot log in and holds nothing but the right to read, proven unable to write before
// the first row is read.

#include "common/result.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"

#include <chrono>
#include <string_view>

namespace import::intake::museum_read {

inline constexpr std::string_view reader_role = "tc_museum_reader";

// Turns a fresh connection to a museum database into a read-only transaction under the reader role,
// with names resolved only in the system catalogue (search_path pg_catalog, pg_temp) and row
// security off, so neither the museum's own search_path nor a row policy can run the museum's code.
// Makes the role when missing (up to five attempts, 50 ms apart) and lets the login switch to it
// without inheriting its rights (through the role tc_museum_gate, which does not inherit). The
// caller keeps the connection for all its reads and never commits; dropping it ends the transaction
// unchanged. Fails with the client's text, or with "refused: the museum database would be read by a
// role that can write ({})" naming every write power found; the transaction is then rolled back.
[[nodiscard]] common::Result<void> begin_museum_read(door::pg::Connection& connection);

// The last step of begin_museum_read: the refusal when the current role can write.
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

// A pool for `database` on the target "local", one connection from it, and begin_museum_read on
// that connection. Fails with the door's refusal, the pool's text or the museum read's text.
[[nodiscard]] common::Result<MuseumRead> open_museum_read(const door::Setup& setup,
                                                          std::string_view database);

} // namespace import::intake::museum_read
