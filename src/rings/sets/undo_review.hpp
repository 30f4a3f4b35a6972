#pragma once

// What has been built on an apply since it was made, looked for before the apply is undone: a later
// change of a field the apply wrote, a work the apply added that now sits in a collection, or a
// work the apply touched that has since been sent in a live release; and, for a promotion, a
// collection it made or whose works it changed that now has a live release the undo would leave
// without the collection it was sent from. The undo of a receipt and the rollback of a promotion
// run the same review and refuse on the same rule.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::sets {

// One obstacle to an undo.
struct UndoConflict {
    std::string work_id;              // the work's UUID text; for "live" the collection's
    std::optional<std::string> title; // its current title; none when it has none or is gone
    std::optional<std::string> field; // the attribute changed later; none for the other kinds
    std::string kind;                 // "changed_later", "in_collection", "sent" or "live"
    // changed_later: the later event's receipt id, or its actor when it has none; in_collection:
    // the collection's title; sent and live: the release's place.
    std::string by;

    // Keys in the order work_id, title, field, kind, by; none as null.
    [[nodiscard]] nlohmann::ordered_json to_json() const;

    friend bool operator==(const UndoConflict&, const UndoConflict&) = default;
};

// The conflicts of undoing `receipt_id`, on `connection` (a pooled connection, or an open
// transaction that already holds the writer's lock, which then sees what it holds). Tables of
// collections and releases that the library lacks are not asked about. Each kind of query gives at
// most 500 rows. Fails with the server's message as a Database error; writes nothing.
[[nodiscard]] RingResult<std::vector<UndoConflict>> undo_review_in(door::pg::Connection& connection,
                                                                   std::string_view receipt_id);

// undo_review_in on a connection of the pool; a pool failure is Database with the pool's text.
[[nodiscard]] RingResult<std::vector<UndoConflict>> undo_review(const door::Pool& pool,
                                                                std::string_view receipt_id);

// Succeeds on no conflicts. Any "live" ones give, per collection, "The collection “{title}” is
// live on {places}; withdraw it there before undoing this change.". Otherwise only
// "in_collection" ones give "A work this change added is now in a
// collection; take it out of the collection before undoing the change."; any other mix gives
// "undo of {receipt} needs a conflict review: {} field(s) changed later, {} work(s) written to
// release files since, {} work(s) now in a collection". Both are Database errors.
[[nodiscard]] RingResult<void> refuse_if_conflicts(std::string_view receipt_id,
                                                   std::span<const UndoConflict> conflicts);

} // namespace rings::sets
