#pragma once

// Helpers shared by the files of the import intake.

#include "common/result.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "import/intake/engine.hpp"

#include <string>

namespace import::intake::detail {

// The one way the intake words a failed database call: the import's own text (engine::pg_err) on
// failure. Where a command answers with the server's message alone, the door's result passes
// through TC_TRY/TC_ASSIGN_OR_RETURN unchanged instead.
template <typename T>
common::Result<T> db(door::pg::Result<T> result) {
    if (!result) {
        return common::fail(engine::pg_err(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The text of a query that must give exactly one row, as the client words a wrong count.
common::Result<void> expect_one_row(const door::pg::Rows& rows);

} // namespace import::intake::detail
