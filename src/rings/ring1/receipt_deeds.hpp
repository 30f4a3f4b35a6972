#pragma once

// What an apply did to collections and release files, in the words the History screen shows under
// a change's counts: a change that writes no fact of a work still says what it made, sent or
// withdrew.

#include "door/pg.hpp"
#include "rings/ring_error.hpp"
#include "rings/workspace/change.hpp"

#include <span>
#include <string>
#include <vector>

namespace rings::ring1 {

// One line per collection and deed, in the order the changes first meet them: "collection “T”
// made" (or "changed", "removed"), "“T” sent to the Website and the Apple TV app", "“T” withdrawn
// from Guides". A collection's title is the one this apply gives it, else the one it has; "a
// collection" when it has none. Read on `in_transaction` before the changes apply (one statement,
// only when a change is about a collection). Changes of works and facts give no line.
[[nodiscard]] RingResult<std::vector<std::string>>
deeds_of(door::pg::Connection& in_transaction, std::span<const workspace::Change> changes);

// Places in words, joined the way a sentence lists them: "the Website", "the Website and Guides",
// "the Website, Guides and the Apple TV app".
[[nodiscard]] std::string places_text(const std::vector<std::string>& places);

} // namespace rings::ring1
