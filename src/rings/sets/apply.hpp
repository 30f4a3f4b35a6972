#pragma once

// A reviewed change set reaches the collection here: one transaction that claims the writer token
// ("sets::apply"), sets trezzolane.sets_writer to the receipt id, takes the advisory lock 7106060,
// checks the reviewed plan hash and lets trezzolane_workspace.set_apply write the whole set.

#include "door/door.hpp"
#include "door/pg.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/ring_error.hpp"
#include "rings/sets/receipts.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace rings::sets {

inline constexpr std::string_view trial_set_text =
    "These changes come from a five-work trial, so they cannot be added to the collection.";

// Whether a runner's trial run filled the set: a run of the set (by the set's id, or by the set's
// run id, which a split-off set keeps) whose scope names a saved selection whose filter has the key
// "trial". False when the runs table does not exist. Runs on the caller's connection.
[[nodiscard]] RingResult<bool> is_trial_set(door::pg::Connection& connection,
                                            std::string_view set_id);

// Applies the ready set `set_id` (lower-case hyphenated) when `reviewed_hash` is still its plan
// hash, and answers the receipt ("set-" and a new UUID). Refusals: the trial sentence (Fixed), the
// plan mismatch naming both hashes, the database function's own refusals (a state other than
// "ready", a removal of another origin's value) and every database failure as a database error;
// nothing is written then. With `releases`, the live releases that carry a work the set made
// unsendable are rebuilt in the same transaction and their files placed after the commit (a
// failure to place them comes after the commit). After the commit it starts the search catch-up
// and, for large applies, the works index rebuild. The set's events and audit rows name `actor`.
// Blocks while another writer holds the lock.
[[nodiscard]] RingResult<Receipt> set_apply(maintenance::Upkeep& upkeep,
                                            const std::shared_ptr<door::Pool>& pool,
                                            std::string_view set_id,
                                            std::string_view reviewed_hash,
                                            std::string_view actor,
                                            const ring1::ReleaseSteps* releases = nullptr);

} // namespace rings::sets
