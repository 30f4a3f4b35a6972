#pragma once

// What the change-set modules share: their reads turn text columns into values the same way. Every
// failure of theirs is the database variant of RingError (rings::database_error for a text of their
// own; the door's failures pass through TC_TRY as they are).

#include "door/door.hpp"
#include "door/pg.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring_error.hpp"
#include "rings/sets/receipts.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rings::sets::detail {

// After a committed apply or undo: starts the search catch-up whatever happens next, reads the
// receipt back and starts the works index rebuild and the vacuum when its counts call for them.
[[nodiscard]] RingResult<Receipt> upkeep_and_read_back(maintenance::Upkeep& upkeep,
                                                       const std::shared_ptr<door::Pool>& pool,
                                                       std::string_view receipt,
                                                       std::int64_t measured_ms);

// After an apply or undo whose transaction failed once it had begun writing `rows` rows (the
// set's staged rows, or what the undone apply wrote). The rollback takes the rows back, but leaves
// each row it wrote dead, and the planner keeps the row counts an ANALYZE inside the change
// recorded (row counts outlive a rollback): after an undo that failed at its commit the works
// looked empty and the next undo took minutes. At the vacuum's size the upkeep vacuums and
// analyses the tables once the change has ended, as after a large removal.
void tidy_after_failure(maintenance::Upkeep& upkeep,
                        const std::shared_ptr<door::Pool>& pool,
                        std::int64_t rows);

// A column as text or JSON null.
[[nodiscard]] nlohmann::json text_or_null(const door::pg::Rows& rows, int row, int column);

} // namespace rings::sets::detail
