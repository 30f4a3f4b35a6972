#pragma once

#include "door/pg.hpp"

#include <chrono>
#include <string_view>

namespace rings {

// Claims the writer token on the caller's open transaction: SELECT set_config('trezzolane.writer',
// who, true). The setting ends with the transaction, so it never leaks into the pooled connection's
// next use. Claim it first in every writing transaction of the collection, then take the advisory
// lock 7106060, then write: the schema refuses writes of art_works, art_facts and archive_events
// without both. `who` names the writer ("ring1::apply_ops", "sets::apply", "sets::undo").
// Fails with the client's error, which TC_TRY passes into a RingResult as a database error.
[[nodiscard]] door::pg::Result<void> claim_writer(door::pg::Connection& in_transaction,
                                                  std::string_view who);

// The advisory lock every writer of the works takes after claiming the token; released when the
// transaction ends.
inline constexpr long long writer_lock_key = 7106060;

// The advisory lock a batch of the search catch-up (catalog_catch_up) takes beside the writers'
// lock, for as long as it runs: it marks the batch a writer may cancel.
inline constexpr long long catch_up_mark_key = 7106061;

// How long a writer waits for a catch-up batch that holds the lock before cancelling it: only a
// batch that is ending keeps its work, so a change waits for the batch's rollback, not its run.
inline constexpr std::chrono::milliseconds catch_up_grace{10};

// pg_advisory_xact_lock(7106060) on the caller's open transaction, in the lock's queue; a catch-up
// batch of the same library that still holds it after catch_up_grace is cancelled (its work is
// rolled back and redone later). Waits for the writer that holds it.
[[nodiscard]] door::pg::Result<void> take_writer_lock(door::pg::Connection& in_transaction);

} // namespace rings
