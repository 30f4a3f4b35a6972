#pragma once

// Helpers shared by the files of the import intake.

#include "common/result.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "import/intake/engine.hpp"

#include <string>

namespace import::intake::detail {

// A database client result as the import's text (pg_err) on failure.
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

// The same with the client's display text (the server's message alone), where the import's commands
// answer with it.
template <typename T>
common::Result<T> plain(door::pg::Result<T> result) {
    if (!result) {
        return common::fail(result.error().text());
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The text of a query that must give exactly one row, as the client words a wrong count.
common::Result<void> expect_one_row(const door::pg::Rows& rows);

// Parses a signed 64-bit number the database gave as text.
std::int64_t to_int64(std::string_view text);

} // namespace import::intake::detail
