#pragma once

// The archive schema of an open library: the append-only events, the expungement record and the
// guards (the archive script under sql/).

#include "door/pg.hpp"
#include "rings/ring_error.hpp"

namespace rings::archive {

// Sends the whole archive script as one batch on the given connection, which must not be inside a
// transaction: the server runs the batch as one implicit transaction, so a failing statement leaves
// none of it applied. Running it again changes nothing. Fails with Database and the server's text.
[[nodiscard]] RingResult<void> ensure_archive(door::pg::Connection& connection);

} // namespace rings::archive
