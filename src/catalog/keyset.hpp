#pragma once

// Keyset pages of the catalogue: the five orders, the columns every page reads, the SQL of a page
// that continues strictly after the last work shown, the opaque cursor that names that work, and
// the name of the precomputed jump slice that matches a filter. Pure text and value work: nothing
// here talks to the database.

#include "catalog/filter.hpp"
#include "catalog/sql_pieces.hpp"
#include "common/result.hpp"
#include "door/pg.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

enum class Order {
    arrival,
    title,
    artist,
    date,
    changed
};

// "arrival", "title", "artist", "date" or "changed".
[[nodiscard]] std::string_view order_name(Order order);

// The order of that exact name, or none.
[[nodiscard]] std::optional<Order> order_named(std::string_view name);

// "w.seq, w.id", "w.title NULLS LAST, w.seq, w.id", ...
[[nodiscard]] std::string_view order_by(Order order);

// The thirteen columns a work card is made from, in card order.
inline constexpr std::string_view page_columns =
    "w.id::text, w.seq, w.source, w.source_id, w.title, w.artist_display, w.date_text, w.rights, "
    "w.has_picture, w.image_width_px, w.image_height_px, (w.withdrawn_at IS NOT NULL), "
    "(w.hidden_at IS NOT NULL)";

// A cursor read back: the last work's key in the order (any JSON value, null included), the order
// and the last work's arrival number.
struct DecodedCursor {
    nlohmann::json key;
    Order order = Order::arrival;
    std::int64_t seq = 0;
};

// Fails without detail for anything this program did not write: not hex, not one JSON value, an
// unknown order name, no "k", or an "s" that is no 64-bit integer. Callers say "bad cursor".
[[nodiscard]] std::optional<DecodedCursor> decode_cursor(std::string_view cursor);

// "SELECT {columns} FROM art_works w WHERE {condition}", continued strictly after the cursor's work
// in the order (the cursor's values appended to `params`), ordered, with OFFSET and LIMIT. The key
// of a nullable order is continued in two branches, the rest of the non-null keys and every null
// key, so no branch needs an OR over nulls; `key_position` is the key's 1-based column among
// `columns`. Fails with "bad cursor", "cursor belongs to a different order" or "bad cursor key".
[[nodiscard]] common::Result<std::string> keyset_sql(std::string_view columns,
                                                     unsigned key_position,
                                                     std::string_view condition,
                                                     Order order,
                                                     const std::optional<std::string>& after,
                                                     std::int64_t offset,
                                                     std::int64_t limit,
                                                     Params& params);

struct PageSql {
    std::string sql;
    Params params;
};

// The page of work cards after the cursor, one row more than `limit` so the caller knows whether a
// further page exists; the date and changed orders read their key as a fourteenth column. Fails as
// keyset_sql does.
[[nodiscard]] common::Result<PageSql> build_page_sql(std::string_view condition,
                                                     Order order,
                                                     const std::optional<std::string>& after,
                                                     std::int64_t limit,
                                                     Params params);

// The cursor after `row` of a page in `order`: lower-case hex of {"k":key,"o":order,"s":seq}. None
// when the row's key column cannot be read.
[[nodiscard]] std::optional<std::string>
cursor_of(const door::pg::Rows& rows, int row, Order order);

// The precomputed jump slice that selects exactly the filter's works, or none.
[[nodiscard]] std::optional<std::string> position_slice(const Filter& filter);

} // namespace catalog
