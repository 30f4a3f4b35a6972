#pragma once

// What the change-set modules share: every failure of theirs is the database variant of RingError,
// and their reads turn text columns into values the same way.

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

[[nodiscard]] inline tl::unexpected<RingError> database(const common::Failure& failure) {
    return refuse(RingError::from(failure));
}

[[nodiscard]] inline tl::unexpected<RingError> database_text(std::string text) {
    return refuse(RingError(RingError::Database{std::move(text)}));
}

// A pooled connection; the pool's own text when none can be had.
[[nodiscard]] RingResult<door::Lease> lease_of(const door::Pool& pool);

// One statement; the server's message or the client's text on failure.
[[nodiscard]] RingResult<door::pg::Rows>
query(door::pg::Connection& connection, std::string_view sql, std::initializer_list<door::pg::Param> params = {});

// After a committed apply or undo: starts the search catch-up whatever happens next, reads the
// receipt back and starts the works index rebuild when its counts call for one.
[[nodiscard]] RingResult<Receipt> upkeep_and_read_back(maintenance::Upkeep& upkeep,
                                                       const std::shared_ptr<door::Pool>& pool,
                                                       std::string_view receipt,
                                                       std::int64_t measured_ms);

[[nodiscard]] std::int64_t to_i64(std::string_view text);

// A column as text or JSON null.
[[nodiscard]] nlohmann::json text_or_null(const door::pg::Rows& rows, int row, int column);

} // namespace rings::sets::detail
