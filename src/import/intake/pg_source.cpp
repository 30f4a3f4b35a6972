#include "import/intake/pg_source.hpp"

#include "common/text.hpp"
#include "import/ident.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/intake_internal.hpp"
#include "import/intake/museum_read.hpp"
#include "import/jsonl_source.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace import::intake::engine {

namespace {

using nlohmann::json;

// An unsigned decimal number with an optional leading "+", at most `max`.
std::optional<std::uint64_t> unsigned_number(std::string_view text, std::uint64_t max) {
    text = common::trimmed(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Whether rows may follow a batch of `kept` rows, given the statement's count of rows before the
// byte cut: the cut left some of them, or they reached the row limit.
bool rows_may_follow(std::string_view count, int kept) {
    const std::optional<std::uint64_t> before_cut =
        unsigned_number(count, std::numeric_limits<std::uint64_t>::max());
    return before_cut &&
           (*before_cut == pg_batch_rows || *before_cut > static_cast<std::uint64_t>(kept));
}

bool is_text_array(const json& value, std::size_t size) {
    if (!value.is_array() || value.size() != size) {
        return false;
    }
    for (const json& item : value) {
        if (!item.is_string()) {
            return false;
        }
    }
    return true;
}

} // namespace

common::Result<std::string> ctid_after_literal(std::string_view stored) {
    const std::string_view text = common::trimmed(stored);
    auto refuse = [&] {
        return common::fail("cursor ctid '{}' is not a tid", text);
    };
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        return refuse();
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    const auto comma = inside.find(',');
    if (comma == std::string_view::npos) {
        return refuse();
    }
    const auto block =
        unsigned_number(inside.substr(0, comma), std::numeric_limits<std::uint32_t>::max());
    const auto offset =
        unsigned_number(inside.substr(comma + 1), std::numeric_limits<std::uint16_t>::max());
    if (!block || !offset) {
        return refuse();
    }
    return fmt::format("'({},{})'::tid", *block, *offset);
}

struct PgSource::State {
    std::string table;
    Mode mode = Mode::keyset;
    std::vector<std::string> key_columns;
    // None before the first row: a text (one key column, a row id) or an array of texts.
    json last_key;
    std::optional<museum_read::MuseumRead> read;
};

PgSource::PgSource(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

PgSource::PgSource(PgSource&&) noexcept = default;
PgSource& PgSource::operator=(PgSource&&) noexcept = default;
PgSource::~PgSource() = default;

PgSource::Mode PgSource::mode() const {
    return state_->mode;
}

const std::vector<std::string>& PgSource::key_columns() const {
    return state_->key_columns;
}

common::Result<PgSource>
PgSource::open(const door::Setup& setup, std::string_view database, std::string_view table) {
    TC_TRY(ident::check_plain_ident(table, "table name"));
    TC_ASSIGN_OR_RETURN(museum_read::MuseumRead read,
                        museum_read::open_museum_read(setup, database));
    door::pg::Connection& connection = read.connection();

    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows kind,
        detail::db(connection.exec(
            "SELECT c.oid::bigint, c.relkind::text FROM pg_catalog.pg_class c JOIN "
            "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $1 AND "
            "n.nspname = 'public'",
            {table})));
    const std::string relkind =
        kind.row_count() == 1 ? std::string(kind.text(0, 1)) : std::string();
    if (relkind != "r" && relkind != "v") {
        return common::fail("'{}' is not a table or view", table);
    }
    TC_TRY(museum_read::require_select(connection, table));
    std::vector<std::string> key_columns;
    if (relkind == "r") {
        // By the relation's own id: a table of the same name in another schema must not lend its
        // key.
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows keys,
            detail::db(connection.exec(
                "SELECT a.attname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a ON "
                "a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = $1::oid "
                "AND i.indisprimary AND a.attnum > 0 ORDER BY a.attnum",
                {std::string(kind.text(0, 0))})));
        for (int row = 0; row < keys.row_count(); ++row) {
            std::string column(keys.text(row, 0));
            TC_TRY(ident::check_plain_ident(column, "column name"));
            key_columns.push_back(std::move(column));
        }
    }
    const Mode mode = relkind == "v" ? Mode::view : key_columns.empty() ? Mode::ctid : Mode::keyset;
    auto state = std::unique_ptr<State>(new State{.table = std::string(table),
                                                  .mode = mode,
                                                  .key_columns = std::move(key_columns),
                                                  .last_key = json(),
                                                  .read = std::nullopt});
    state->read.emplace(std::move(read));
    return PgSource(std::move(state));
}

common::Result<void> PgSource::start_after(const std::optional<json>& cursor) {
    state_->last_key = json();
    if (!cursor || !cursor->is_object() || !cursor->contains("keyset")) {
        return common::ok();
    }
    const json& key = cursor->at("keyset");
    if (key.is_string() && key.get_ref<const std::string&>().empty()) {
        return common::ok();
    }
    bool fits = false;
    switch (state_->mode) {
    case Mode::keyset:
        fits = state_->key_columns.size() == 1 ? key.is_string()
                                               : is_text_array(key, state_->key_columns.size());
        break;
    case Mode::ctid:
        fits = key.is_string();
        break;
    case Mode::view:
        fits = is_text_array(key, 2) && unsigned_number(key[1].get_ref<const std::string&>(),
                                                        std::numeric_limits<std::int64_t>::max());
        break;
    }
    if (!fits) {
        return common::fail(
            "the stored position {} does not fit the key of '{}'", key.dump(), state_->table);
    }
    state_->last_key = key;
    return common::ok();
}

common::Result<PgBatch> PgSource::next_batch() {
    const State& s = *state_;
    const std::string relation = "\"public\"." + ident::quoted(s.table);
    const bool after = !s.last_key.is_null();
    std::vector<door::pg::Param> params;
    // Each mode gives the record, its key, where the rows come from (after the last key) and their
    // order.
    std::string record = "row_to_json(t.*)";
    std::string key;
    std::string from = relation + " t";
    std::string order;
    switch (s.mode) {
    case Mode::keyset: {
        std::vector<std::string> keys;
        for (const std::string& column : s.key_columns) {
            keys.push_back("t." + ident::quoted(column) + "::text");
        }
        order = fmt::format("{}", fmt::join(keys, ", "));
        if (keys.size() == 1) {
            key = keys[0];
            if (after) {
                from += fmt::format(" WHERE {} > $1", keys[0]);
                params.emplace_back(s.last_key.get<std::string>());
            }
        } else {
            // The whole key is compared, so rows sharing a first key value never straddle a batch
            // end unread.
            key = fmt::format("json_build_array({})::text", order);
            if (after) {
                std::vector<std::string> placeholders;
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    placeholders.push_back(fmt::format("${}::text", i + 1));
                    params.emplace_back(s.last_key[i].get<std::string>());
                }
                from += fmt::format(" WHERE ({}) > ({})", order, fmt::join(placeholders, ", "));
            }
        }
        break;
    }
    case Mode::ctid:
        key = "t.ctid::text";
        order = "t.ctid";
        if (after) {
            TC_ASSIGN_OR_RETURN(const std::string literal,
                                ctid_after_literal(s.last_key.get<std::string>()));
            from += " WHERE t.ctid > " + literal;
        }
        break;
    case Mode::view:
        // A view has no key of its own and no stable row order; its rows are ordered by the digest
        // of their JSON text, and identical rows by their number among themselves, which gives the
        // same order in every statement and every process.
        record = "s.r";
        key = "json_build_array(s.h, s.d::text)::text";
        order = "s.h, s.d";
        from = fmt::format("(SELECT y.r, y.h, row_number() OVER (PARTITION BY y.h) AS d FROM ("
                           "SELECT x.r, md5(x.r::text) COLLATE \"C\" AS h FROM ("
                           "SELECT row_to_json(t.*) AS r FROM {} t) x) y) s",
                           relation);
        if (after) {
            from += " WHERE (s.h, s.d) > ($1::text COLLATE \"C\", $2::bigint)";
            params.emplace_back(s.last_key[0].get<std::string>());
            params.emplace_back(s.last_key[1].get<std::string>());
        }
        break;
    }
    // The next rows in key order, up to the row limit; of these the batch keeps each row whose
    // predecessors' JSON text stays below the byte budget, so a batch of very large rows (pictures
    // as bytea, long texts) comes shorter instead of whole, and always holds at least one row. The
    // count of the rows before that cut tells whether the relation may hold more.
    const std::string sql = fmt::format(
        "SELECT b.__tc_rec__, b.__tc_key__, b.__tc_rows__ FROM ("
        "SELECT w.__tc_rec__, w.__tc_key__, w.__tc_pos__, octet_length(w.__tc_rec__::text) AS "
        "__tc_len__, "
        "count(*) OVER () AS __tc_rows__, "
        "sum(octet_length(w.__tc_rec__::text)) OVER (ORDER BY w.__tc_pos__) AS __tc_upto__ FROM ("
        "SELECT {rec} AS __tc_rec__, {key} AS __tc_key__, row_number() OVER (ORDER BY {order}) AS "
        "__tc_pos__ "
        "FROM {from} ORDER BY {order} LIMIT {limit}) w) b "
        "WHERE b.__tc_upto__ - b.__tc_len__ < {budget} ORDER BY b.__tc_pos__",
        fmt::arg("rec", record),
        fmt::arg("key", key),
        fmt::arg("order", order),
        fmt::arg("from", from),
        fmt::arg("limit", pg_batch_rows),
        fmt::arg("budget", batch_bytes));

    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        detail::db(state_->read->connection().exec(sql, params)));
    PgBatch batch;
    if (rows.row_count() > 0) {
        batch.more = rows_may_follow(rows.text(0, 2), rows.row_count());
    }
    const bool key_is_array =
        s.mode == Mode::view || (s.mode == Mode::keyset && s.key_columns.size() > 1);
    for (int row = 0; row < rows.row_count(); ++row) {
        const std::string_view key_text = rows.text(row, 1);
        json parsed =
            key_is_array ? json::parse(key_text, nullptr, false) : json(std::string(key_text));
        if (parsed.is_discarded()) {
            return common::fail("the server gave the row key {}, which is not JSON",
                                door::quoted(key_text));
        }
        state_->last_key = std::move(parsed);
        auto parsed_record = jsonl_source::parse_value(rows.text(row, 0));
        if (parsed_record && parsed_record->is_object()) {
            batch.records.push_back(std::move(*parsed_record));
        } else {
            batch.unreadable.emplace_back("row is not a JSON object");
        }
    }
    return batch;
}

json PgSource::cursor() const {
    return json{{"keyset", state_->last_key.is_null() ? json("") : state_->last_key}};
}

} // namespace import::intake::engine
