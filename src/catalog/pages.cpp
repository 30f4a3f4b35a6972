/*
 * Reads pages of work cards, either after a cursor or from a numbered position. Both ways turn the
 * filter into an SQL condition, run a query for one row more than the page holds, retry with
 * corrected search words if nothing came back, and cut the rows down to cards and a next cursor. A
 * numbered position is first turned into a cursor by looking up the work just before it, so both
 * ways share the same continuation. The public functions bound the numbers before any SQL is built
 * and measure the time of the whole read.
 */
#include "catalog/pages.hpp"

#include "catalog/postings.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace catalog {

namespace {

using common::Result;
using Clock = std::chrono::steady_clock;

// The upper bound on a page for both entry points. It also keeps the extra row of limit + 1 from
// overflowing and lets the number of kept rows fit an int.
constexpr std::int64_t most_cards = 1000;

// Null, unreadable and out-of-range values all come back empty. The text is read as 64 bits first
// so that the range can be checked before narrowing.
std::optional<std::int32_t> optional_int32(const door::pg::Rows& rows, int row, int column) {
    if (rows.is_null(row, column)) {
        return std::nullopt;
    }
    const auto value = common::parse_int64(rows.text(row, column));
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

// PostgreSQL writes a boolean as "t" or "f" in text form; anything but "t" counts as false.
bool flag(const door::pg::Rows& rows, int row, int column) {
    return rows.text(row, column) == "t";
}

// The first `limit` rows as cards, and the cursor after the last of them when more came back.
template <typename Out>
void keep_page(const door::pg::Rows& rows, Order order, std::int64_t limit, Out& out) {
    // With a limit of 50 the query asks for 51 rows: 51 rows keep 50 cards and set a cursor, while
    // 50 rows or fewer are the last page and leave it empty.
    const int kept = static_cast<int>(std::min<std::int64_t>(rows.row_count(), limit));
    out.works.reserve(static_cast<std::size_t>(kept));
    for (int row = 0; row < kept; ++row) {
        out.works.push_back(card(rows, row));
    }
    if (rows.row_count() > limit && kept > 0) {
        // The cursor names the last row kept, not the extra one. The next page starts strictly
        // after its cursor, so naming the extra row would skip that work.
        out.next = cursor_of(rows, kept - 1, order);
    }
}

door::pg::Result<door::pg::Rows> run(door::pg::Connection& client, const PageSql& page_sql) {
    return client.exec(page_sql.sql, as_params(page_sql.params));
}

// A page's rows, and the corrected search words when they were used.
struct CorrectedRows {
    // The words are set only when the rows come from the corrected search and there is at least
    // one.
    door::pg::Rows rows;
    std::optional<std::string> showing_for;
};

// The page's rows; the keyset page with the corrected search words when the first query found
// nothing and the filter has words.
door::pg::Result<CorrectedRows> rows_with_correction(door::pg::Connection& client,
                                                     const Built& built,
                                                     Order order,
                                                     const std::optional<std::string>& after,
                                                     std::int64_t limit,
                                                     door::pg::Rows rows) {
    if (rows.row_count() > 0 || built.terms.empty()) {
        return CorrectedRows{.rows = std::move(rows), .showing_for = std::nullopt};
    }
    TC_ASSIGN_OR_RETURN(Correction corrected, correct_search(client, built));
    if (!corrected.replaced) {
        return CorrectedRows{.rows = std::move(rows), .showing_for = std::nullopt};
    }
    // The condition text is reused and only its parameter values change, so the corrected
    // parameters must keep the numbering of the placeholders in built.sql. Cursor values are
    // appended behind them. The retry takes the keyset query even when the first one came from the
    // postings.
    TC_ASSIGN_OR_RETURN(
        const PageSql again,
        build_page_sql(built.sql, order, after, limit, std::move(corrected.params)));
    TC_ASSIGN_OR_RETURN(door::pg::Rows found, run(client, again));
    std::optional<std::string> showing_for;
    // A correction that also finds nothing is not announced; the caller just gets an empty page.
    if (found.row_count() > 0) {
        std::string words;
        for (const std::string& word : corrected.words) {
            // Joins with single spaces and none in front: "blue" and "boat" give "blue boat".
            words += (words.empty() ? "" : " ") + word;
        }
        showing_for = std::move(words);
    }
    return CorrectedRows{.rows = std::move(found), .showing_for = std::move(showing_for)};
}

// The column a jump's lookups read beside the id and the arrival number.
std::string_view key_column_of(Order order) {
    // The column names must agree with the key columns of the order table, because cursor_of finds
    // the key by name. Titles and artists are read whole, as a cursor carries the full text and
    // the page query cuts it. Arrival needs nothing more, since its key is the arrival number.
    switch (order) {
    case Order::arrival:
        return "";
    case Order::title:
        return ", w.title";
    case Order::artist:
        return ", w.artist_display";
    case Order::date:
        return ", w.cat_year";
    case Order::changed:
        return ", w.updated_at";
    }
    return "";
}

// The rows at place position - 1 of the filter's list: from the jump blocks of the filter's slice
// when it has one, else by OFFSET.
door::pg::Result<door::pg::Rows> row_before(door::pg::Connection& client,
                                            const Filter& filter,
                                            const Built& built,
                                            Order order,
                                            std::int64_t position) {
    // The arrival number must stay second, where cursor_of reads it.
    const std::string columns = fmt::format("w.id, w.seq{}", key_column_of(order));
    const auto slice = position_slice(filter);
    // Both lookups count places from 0. For position 100 they fetch place 99, the hundredth work,
    // and the page that continues after it begins at place 100.
    if (slice) {
        return client.exec(
            fmt::format("SELECT {} FROM art_works w WHERE w.id = catalog_jump_work($1, $2, $3)",
                        columns),
            {*slice, std::string(order_name(order)), position - 1});
    }
    // The database has to step over all the rows before the offset, so this path gets slower the
    // deeper the jump goes.
    return client.exec(fmt::format("SELECT {} FROM art_works w WHERE {} ORDER BY {} OFFSET {} "
                                   "LIMIT 1",
                                   columns,
                                   built.sql,
                                   order_by(order),
                                   position - 1),
                       as_params(built.params));
}

} // namespace

// Column numbers follow page_columns from 0 to 12, so a change to that list has to be matched
// here. The sort key that some orders append comes after these and is not read. An arrival number
// that cannot be parsed becomes 0.
WorkCard card(const door::pg::Rows& rows, int row) {
    WorkCard out{
        .id = std::string(rows.text(row, 0)),
        .seq = common::parse_int64(rows.text(row, 1)).value_or(0),
        .source = std::string(rows.text(row, 2)),
        .source_id = std::string(rows.text(row, 3)),
        .title = rows.value(row, 4),
        .artist_display = rows.value(row, 5),
        .date_text = rows.value(row, 6),
        .rights = std::string(rows.text(row, 7)),
        .has_picture = flag(rows, row, 8),
        .thumb = std::nullopt,
        .image_width_px = optional_int32(rows, row, 9),
        .image_height_px = optional_int32(rows, row, 10),
        .withdrawn = flag(rows, row, 11),
        .hidden = flag(rows, row, 12),
    };
    // The thumbnail name is made from the id and not read from a column: id "ab12" gives
    // "ab12.jpg". A work without a picture has none.
    if (out.has_picture) {
        out.thumb = out.id + ".jpg";
    }
    return out;
}

namespace {

// Works on a connection already held by the caller and expects the limit to be clamped.
Result<PageOut> page_on(door::pg::Connection& client,
                        const Filter& filter,
                        Order order,
                        const std::optional<std::string>& after,
                        std::int64_t limit) {
    TC_ASSIGN_OR_RETURN(const Built built, build_filter(client, filter));

    std::optional<std::vector<std::string>> words;
    // The postings path is tried only in arrival order with withdrawn works left out. Even then
    // postings_words may give no words, and the page falls back to the keyset query.
    if (order == Order::arrival && !filter.include_withdrawn.value_or(false)) {
        TC_ASSIGN_OR_RETURN(words, postings_words(client, built.terms));
    }
    PageSql page_sql;
    if (words) {
        TC_ASSIGN_OR_RETURN(page_sql,
                            postings_page_sql(*words, built.sql, after, limit, built.params));
    } else {
        // The parameters are passed as a copy, because the correction step still needs the built
        // filter unchanged after this query.
        TC_ASSIGN_OR_RETURN(page_sql, build_page_sql(built.sql, order, after, limit, built.params));
    }
    TC_ASSIGN_OR_RETURN(door::pg::Rows first, run(client, page_sql));
    TC_ASSIGN_OR_RETURN(CorrectedRows found,
                        rows_with_correction(client, built, order, after, limit, std::move(first)));

    PageOut out;
    keep_page(found.rows, order, limit, out);
    out.showing_for = std::move(found.showing_for);
    return out;
}

// Place 0 needs no lookup and reads from the start without a cursor; any later place is first
// turned into the cursor of the work before it.
Result<PageAtOut> page_at_on(door::pg::Connection& client,
                             const Filter& filter,
                             Order order,
                             std::int64_t place,
                             std::int64_t bounded) {
    TC_ASSIGN_OR_RETURN(const Built built, build_filter(client, filter));

    std::optional<std::string> cursor;
    if (place > 0) {
        TC_ASSIGN_OR_RETURN(const door::pg::Rows before,
                            row_before(client, filter, built, order, place));
        // No work before the place means the list ends earlier. The page is then empty but keeps
        // the requested position, and no corrected search is tried.
        if (before.row_count() == 0) {
            return PageAtOut{.works = {}, .position = place, .next = std::nullopt};
        }
        cursor = cursor_of(before, 0, order);
        // Going on without a cursor would quietly show the first page under the wrong position, so
        // an unreadable key is an error.
        if (!cursor) {
            return common::fail("jump cursor");
        }
    }
    TC_ASSIGN_OR_RETURN(const PageSql page_sql,
                        build_page_sql(built.sql, order, cursor, bounded, built.params));
    TC_ASSIGN_OR_RETURN(door::pg::Rows first, run(client, page_sql));
    TC_ASSIGN_OR_RETURN(
        CorrectedRows found,
        rows_with_correction(client, built, order, cursor, bounded, std::move(first)));

    PageAtOut out{.works = {}, .position = place, .next = std::nullopt};
    keep_page(found.rows, order, bounded, out);
    out.showing_for = std::move(found.showing_for);
    return out;
}

} // namespace

Result<Timed<PageOut>> page(const door::Pool& pool,
                            const Filter& filter,
                            Order order,
                            const std::optional<std::string>& after,
                            std::int64_t limit,
                            const library::layout::CommandBound& wait) {
    // The clock starts before the connection is asked for, so the reported time includes whatever
    // read_value_within spends beyond the queries.
    const auto started = Clock::now();
    // A limit of 0 or below becomes 1 and 5000 becomes 1000. The lambda captures the limit by
    // reference, so it sees the clamped value.
    limit = std::clamp<std::int64_t>(limit, 1, most_cards);
    TC_ASSIGN_OR_RETURN(
        PageOut out,
        library::layout::read_value_within<PageOut>(pool, wait, [&](door::pg::Connection& client) {
            return page_on(client, filter, order, after, limit);
        }));
    return timed(started, std::move(out));
}

Result<Timed<PageAtOut>> page_at(const door::Pool& pool,
                                 const Filter& filter,
                                 Order order,
                                 std::uint64_t position,
                                 std::uint64_t limit,
                                 const library::layout::CommandBound& wait) {
    const auto started = Clock::now();
    // Clamped while still unsigned: a huge limit becomes 1000, whereas converting first could turn
    // it negative and then into 1.
    const auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, most_cards));
    // A position too large for a signed 64-bit integer becomes 0 and shows the start of the list,
    // unlike a smaller position past the end, which gives an empty page.
    const std::int64_t place =
        position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(position);
    TC_ASSIGN_OR_RETURN(PageAtOut out,
                        library::layout::read_value_within<PageAtOut>(
                            pool, wait, [&](door::pg::Connection& client) {
                                return page_at_on(client, filter, order, place, bounded);
                            }));
    return timed(started, std::move(out));
}

} // namespace catalog
