#include "catalog/keyset.hpp"

#include "common/civil_date.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace catalog {

namespace {

using common::Result;

// The title and maker orders sort by the first 400 characters of the text (an index row holds
// about 2.7 kB, and a museum's titles run to thousands of characters), then by arrival; the
// catalogue script's order indexes and jump blocks read the same prefix. A cursor keeps the whole
// text and is cut the same way when read.
struct OrderInfo {
    Order order;
    std::string_view name;
    std::string_view order_by;
    std::string_view key_column; // empty for arrival: the seq is the key
    std::string_view key;        // the sort key over `w`, with {} for a cursor's key in its place
    std::string_view key_select; // appended to the page's columns, read back at key_position
    unsigned key_position;
};

constexpr std::array<OrderInfo, 5> orders = {{
    {Order::arrival, "arrival", "w.seq, w.id", "", "", "", 2},
    {Order::title,
     "title",
     "left(w.title, 400) NULLS LAST, w.seq, w.id",
     "title",
     "left({}, 400)",
     ", left(w.title, 400)",
     14},
    {Order::artist,
     "artist",
     "left(w.artist_display, 400) NULLS LAST, w.seq, w.id",
     "artist_display",
     "left({}, 400)",
     ", left(w.artist_display, 400)",
     14},
    {Order::date,
     "date",
     "w.cat_year NULLS LAST, w.seq, w.id",
     "cat_year",
     "{}",
     ", w.cat_year",
     14},
    {Order::changed,
     "changed",
     "w.updated_at DESC, w.seq, w.id",
     "updated_at",
     "{}",
     ", w.updated_at",
     14},
}};

// The order's sort key of the work `w`, and of the cursor's key held in parameter `param`.
std::string row_key(const OrderInfo& o) {
    return fmt::format(fmt::runtime(o.key), fmt::format("w.{}", o.key_column));
}

std::string cursor_key(const OrderInfo& o, std::size_t param) {
    return fmt::format(fmt::runtime(o.key), fmt::format("${}", param));
}

const OrderInfo& info(Order order) {
    return orders[static_cast<std::size_t>(order)];
}

// The latest instant PostgreSQL's timestamptz holds: 294276-12-31 23:59:59.999999 UTC.
constexpr std::int64_t last_micros = 9224318015999999;

// A microsecond count since 1970 as PostgreSQL reads a timestamptz ("+00" is UTC).
std::string timestamp_text(std::int64_t micros) {
    const std::int64_t days = micros / 86'400'000'000;
    const std::int64_t rest = micros % 86'400'000'000;
    const common::CivilDate date = common::civil_from_days(days);
    const std::int64_t seconds = rest / 1'000'000;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00",
                       date.year,
                       date.month,
                       date.day,
                       seconds / 3600,
                       seconds / 60 % 60,
                       seconds % 60,
                       rest % 1'000'000);
}

// The microseconds since 1970 of a timestamptz in the connection's ISO form in UTC
// ("2026-12-13 23:01:50.123456+00"); 0 before 1970, none for text in another form.
std::optional<std::int64_t> micros_of(std::string_view text) {
    std::string rfc(text);
    if (rfc.size() > 10 && rfc[10] == ' ') {
        rfc[10] = 'T';
    }
    if (rfc.size() > 3 && rfc.compare(rfc.size() - 3, 1, "+") == 0) {
        rfc += ":00";
    }
    auto parsed = common::parse_rfc3339(rfc);
    if (!parsed) {
        return std::nullopt;
    }
    const std::int64_t micros = parsed->time_since_epoch().count();
    return micros < 0 ? 0 : micros;
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// Appends the cursor's key as the order's parameter; false when the key has another form.
bool push_key(Order order, const nlohmann::json& key, Params& params) {
    switch (order) {
    case Order::arrival:
        return true;
    case Order::title:
    case Order::artist:
        if (!key.is_string()) {
            return false;
        }
        params.push_back(text_param(key.get<std::string>()));
        return true;
    case Order::date: {
        const auto year = json_int64(key);
        if (!year || *year < std::numeric_limits<std::int32_t>::min() ||
            *year > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        params.push_back(int_param(*year));
        return true;
    }
    case Order::changed: {
        auto micros = json_int64(key);
        if (!micros || *micros > last_micros) {
            return false;
        }
        params.push_back(text_param(timestamp_text(std::max<std::int64_t>(*micros, 0))));
        return true;
    }
    }
    return false;
}

} // namespace

std::string_view order_name(Order order) {
    return info(order).name;
}

std::optional<Order> order_named(std::string_view name) {
    for (const OrderInfo& candidate : orders) {
        if (candidate.name == name) {
            return candidate.order;
        }
    }
    return std::nullopt;
}

std::string_view order_by(Order order) {
    return info(order).order_by;
}

namespace {

// Far above the longest key a work carries (a title), far below what could hurt.
constexpr std::size_t max_cursor_bytes = std::size_t{256} << 10;

} // namespace

std::optional<DecodedCursor> decode_cursor(std::string_view cursor) {
    if (cursor.size() % 2 != 0 || cursor.size() / 2 > max_cursor_bytes) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(cursor.size() / 2);
    for (std::size_t i = 0; i < cursor.size(); i += 2) {
        const int high = common::hex_value(cursor[i]);
        const int low = common::hex_value(cursor[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    // A cursor this tool handed out is one flat object of an order name, one key and a number.
    if (!common::json_within(bytes, max_cursor_bytes, 2)) {
        return std::nullopt;
    }
    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    const auto o = value.find("o");
    if (o == value.end() || !o->is_string()) {
        return std::nullopt;
    }
    const auto order = order_named(o->get<std::string>());
    const auto k = value.find("k");
    const auto s = value.find("s");
    if (!order || k == value.end() || s == value.end()) {
        return std::nullopt;
    }
    const auto seq = json_int64(*s);
    if (!seq) {
        return std::nullopt;
    }
    return DecodedCursor{.key = *k, .order = *order, .seq = *seq};
}

Result<std::string> keyset_sql(std::string_view columns,
                               unsigned key_position,
                               std::string_view condition,
                               Order order,
                               const std::optional<std::string>& after,
                               std::int64_t offset,
                               std::int64_t limit,
                               Params& params) {
    const OrderInfo& o = info(order);
    const std::string select =
        fmt::format("SELECT {} FROM art_works w WHERE {}", columns, condition);
    const std::string tail = fmt::format("OFFSET {} LIMIT {}", offset, limit);
    if (!after) {
        return fmt::format("{} ORDER BY {} {}", select, o.order_by, tail);
    }
    const auto cursor = decode_cursor(*after);
    if (!cursor) {
        return common::fail("bad cursor");
    }
    if (cursor->order != order) {
        return common::fail("cursor belongs to a different order");
    }
    params.push_back(int_param(cursor->seq));
    const std::size_t s = params.size();
    if (order == Order::arrival) {
        return fmt::format("{} AND w.seq > ${} ORDER BY {} {}", select, s, o.order_by, tail);
    }
    if (cursor->key.is_null()) {
        return fmt::format("{} AND w.{} IS NULL AND w.seq > ${} ORDER BY {} {}",
                           select,
                           o.key_column,
                           s,
                           o.order_by,
                           tail);
    }
    if (!push_key(order, cursor->key, params)) {
        return common::fail("bad cursor key");
    }
    const std::size_t k = params.size();
    if (order == Order::changed) {
        // Two branches, as for the nullable keys: the rest of the works changed at the cursor's
        // instant, then the works changed before it. One condition with an OR would walk every
        // work of that instant from the start, and a large import gives its works one instant.
        return fmt::format("({0} AND {1} = {2} AND w.seq > ${3} ORDER BY {4} LIMIT {5}) UNION ALL "
                           "({0} AND {1} < {2} ORDER BY {4} LIMIT {5}) ORDER BY {6} DESC, 2, 1 {7}",
                           select,
                           row_key(o),
                           cursor_key(o, k),
                           s,
                           o.order_by,
                           offset + limit,
                           key_position,
                           tail);
    }
    return fmt::format("({0} AND {1} >= {2} AND ({1} > {2} OR w.seq > ${3}) ORDER BY {4} "
                       "LIMIT {5}) UNION ALL ({0} AND {1} IS NULL ORDER BY {4} LIMIT {5}) "
                       "ORDER BY {6} NULLS LAST, 2, 1 {7}",
                       select,
                       row_key(o),
                       cursor_key(o, k),
                       s,
                       o.order_by,
                       offset + limit,
                       key_position,
                       tail);
}

Result<PageSql> build_page_sql(std::string_view condition,
                               Order order,
                               const std::optional<std::string>& after,
                               std::int64_t limit,
                               Params params) {
    std::string columns(page_columns);
    columns += info(order).key_select;
    TC_ASSIGN_OR_RETURN(
        std::string sql,
        keyset_sql(
            columns, info(order).key_position, condition, order, after, 0, limit + 1, params));
    return PageSql{.sql = std::move(sql), .params = std::move(params)};
}

std::optional<std::string> cursor_of(const door::pg::Rows& rows, int row, Order order) {
    if (rows.column_count() < 2 || rows.is_null(row, 1)) {
        return std::nullopt;
    }
    const auto seq = common::parse_int64(rows.text(row, 1));
    if (!seq) {
        return std::nullopt;
    }
    nlohmann::ordered_json key = nullptr;
    if (order == Order::arrival) {
        key = *seq;
    } else {
        const auto column = rows.column_index(info(order).key_column);
        if (!column) {
            return std::nullopt;
        }
        if (!rows.is_null(row, *column)) {
            const std::string_view text = rows.text(row, *column);
            switch (order) {
            case Order::arrival:
            case Order::title:
            case Order::artist:
                key = std::string(text);
                break;
            case Order::date: {
                const auto year = common::parse_int64(text);
                if (!year) {
                    return std::nullopt;
                }
                key = *year;
                break;
            }
            case Order::changed: {
                const auto micros = micros_of(text);
                if (!micros) {
                    return std::nullopt;
                }
                key = *micros;
                break;
            }
            }
        }
    }
    const nlohmann::ordered_json cursor{{"k", key}, {"o", order_name(order)}, {"s", *seq}};
    const std::string compact = cursor.dump();
    return common::to_hex(
        std::span(reinterpret_cast<const unsigned char*>(compact.data()), compact.size()));
}

std::optional<std::string> position_slice(const Filter& filter) {
    const auto is_true = [](const std::optional<bool>& flag) {
        return flag.value_or(false);
    };
    if (filter.query || filter.has_field || filter.lacks_field || filter.date_from ||
        filter.date_to || filter.in_collection || filter.sent_to ||
        is_true(filter.not_in_any_collection) || is_true(filter.lacks_source_ref) ||
        is_true(filter.only_hidden)) {
        return std::nullopt;
    }
    const auto single = [](const std::optional<std::vector<std::string>>& list,
                           std::optional<std::string>& out) {
        if (list && list->size() >= 2) {
            return false;
        }
        if (list && list->size() == 1) {
            out = list->front();
        }
        return true;
    };
    std::optional<std::string> source;
    std::optional<std::string> right;
    if (!single(filter.sources, source) || !single(filter.rights, right)) {
        return std::nullopt;
    }
    // The database reads a slice name back at ':' and '|'; a value holding either would name the
    // jump blocks of other works, so such a filter jumps without them.
    const auto parts_cleanly = [](const std::optional<std::string>& value) {
        return !value || value->find_first_of(":|") == std::string::npos;
    };
    if (!parts_cleanly(source) || !parts_cleanly(right)) {
        return std::nullopt;
    }
    if (is_true(filter.include_withdrawn)) {
        if (!source && !right && !filter.has_picture) {
            return "all";
        }
        return std::nullopt;
    }
    if (filter.has_picture) {
        if (source || right) {
            return std::nullopt;
        }
        return *filter.has_picture ? "pic:true" : "pic:false";
    }
    if (source && right) {
        return "src:" + *source + "|r:" + *right;
    }
    if (source) {
        return "src:" + *source;
    }
    if (right) {
        return "r:" + *right;
    }
    return "live";
}

} // namespace catalog
