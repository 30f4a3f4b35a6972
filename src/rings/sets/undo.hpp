#pragma once

// Undo of one apply, named by its receipt. A set's receipt is undone inside the database by
// trezzolane_workspace.set_undo in one transaction (writer token "sets::undo", sets_writer
// "undo-{receipt}", advisory lock 7106060), after the conflict review found nothing built on it.

#include "door/door.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/ring_error.hpp"
#include "rings/sets/receipts.hpp"

#include <memory>
#include <string_view>

namespace rings::sets {

// The undo; the conflict review runs once, inside its transaction under the writer's lock, and
// refuses there (a set's in its transaction, a promotion's in its rollback). A set's receipt is
// undone by set_undo and the answer is the receipt "undo-{receipt}"; any other receipt is rolled
// back from its promotion snapshot and the answer is that receipt itself. "no receipt {id}" when
// none exists. With `releases`, the live releases that carry a work the undo made unsendable are
// rebuilt, as after a set apply. What the undo writes names `actor`.
[[nodiscard]] RingResult<Receipt> undo_unreviewed(maintenance::Upkeep& upkeep,
                                                  const std::shared_ptr<door::Pool>& pool,
                                                  std::string_view receipt,
                                                  std::string_view actor,
                                                  const ring1::ReleaseSteps* releases = nullptr);

// The same as undo_unreviewed: the review under the lock is the one that holds.
[[nodiscard]] RingResult<Receipt> undo(maintenance::Upkeep& upkeep,
                                       const std::shared_ptr<door::Pool>& pool,
                                       std::string_view receipt,
                                       std::string_view actor,
                                       const ring1::ReleaseSteps* releases = nullptr);

} // namespace rings::sets
