#pragma once

// The archive schema of an open library: the append-only events, the expungement record and the
// guards (the archive script under sql/).

#include "door/door.hpp"
#include "rings/ring_error.hpp"

namespace rings::archive {

// Takes a connection from the library's pool and sends the whole archive script as one batch: the
// server runs it as one implicit transaction, so a failing statement leaves none of it applied.
// Running it again changes nothing. A pool failure is Database with the pool's text; a failing
// statement is Database with the server's message.
[[nodiscard]] RingResult<void> ensure_archive(const door::Pool& pool);

} // namespace rings::archive
