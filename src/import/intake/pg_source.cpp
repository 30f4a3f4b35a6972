#include "import/intake/pg_source.hpp"

#include "common/text.hpp"

#include "import/ident.hpp"
#include "import/jsonl_source.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/engine.hpp"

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
    auto refuse = [&] { return common::fail("cursor ctid '{}' is not a tid", text); };
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        return refuse();
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    const auto comma = inside.find(',');
    if (comma == std::string_view::npos) {
        return refuse();
    }
    const auto block = unsigned_number(inside.substr(0, comma), std::numeric_limits<std::uint32_t>::max());
    const auto offset = unsigned_number(inside.substr(comma + 1), std::numeric_limits<std::uint16_t>::max());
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

PgSource::PgSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
PgSource::PgSource(PgSource&&) noexcept = default;
PgSource& PgSource::operator=(PgSource&&) noexcept = default;
PgSource::~PgSource() = default;

PgSource::Mode PgSource::mode() const { return state_->mode; }
const std::vector<std::string>& PgSource::key_columns() const { return state_->key_columns; }

common::Result<PgSource> PgSource::open(const door::Setup& setup, std::string_view database,
                                        std::string_view table) {
    TC_TRY(ident::check_plain_ident(table, "table name"));
    TC_ASSIGN_OR_RETURN(museum_read::MuseumRead read, museum_read::open_museum_read(setup, database));
    door::pg::Connection& connection = read.connection();

    auto kind = connection.exec("SELECT c.oid::bigint, c.relkind::text FROM pg_catalog.pg_class c JOIN "
                            "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $1 AND "
                            "n.nspname = 'public'",
                            {table});
    if (!kind) {
        return common::fail(pg_err(kind.error()));
    }
    const std::string relkind = kind->row_count() == 1 ? std::string(kind->text(0, 1)) : std::string();
    if (relkind != "r" && relkind != "v") {
        return common::fail("'{}' is not a table or view", table);
    }
    std::vector<std::string> key_columns;
    if (relkind == "r") {
        // By the relation's own id: a table of the same name in another schema must not lend its key.
        auto keys = connection.exec("SELECT a.attname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a ON "
                                "a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) WHERE i.indrelid = $1::oid "
                                "AND i.indisprimary AND a.attnum > 0 ORDER BY a.attnum",
                                {std::string(kind->text(0, 0))});
        if (!keys) {
            return common::fail(pg_err(keys.error()));
        }
        for (int row = 0; row < keys->row_count(); ++row) {
            std::string column(keys->text(row, 0));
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
        fits = state_->key_columns.size() == 1 ? key.is_string() : is_text_array(key, state_->key_columns.size());
        break;
    case Mode::ctid:
        fits = key.is_string();
        break;
    case Mode::view:
        fits = is_text_array(key, 2) &&
               unsigned_number(key[1].get_ref<const std::string&>(), std::numeric_limits<std::int64_t>::max());
        break;
    }
    if (!fits) {
        return common::fail("the stored position {} does not fit the key of '{}'", key.dump(), state_->table);
    }
    state_->last_key = key;
    return common::ok();
}

common::Result<PgBatch> PgSource::next_batch() {
    const State& s = *state_;
    const std::string relation = "\"public\"." + ident::quoted(s.table);
    const bool after = !s.last_key.is_null();
    std::vector<door::pg::Param> params;
    std::string sql;
    switch (s.mode) {
    case Mode::keyset: {
        std::vector<std::string> keys;
        for (const std::string& column : s.key_columns) {
            keys.push_back("t." + ident::quoted(column) + "::text");
        }
        const std::string key_list = fmt::format("{}", fmt::join(keys, ", "));
        if (keys.size() == 1) {
            sql = fmt::format("SELECT row_to_json(t.*) AS __tc_rec__, {} AS __tc_key__ FROM {} t", keys[0], relation);
            if (after) {
                sql += fmt::format(" WHERE {} > $1", keys[0]);
                params.emplace_back(s.last_key.get<std::string>());
            }
        } else {
            // The whole key is compared, so rows sharing a first key value never straddle a batch end
            // unread.
            sql = fmt::format("SELECT row_to_json(t.*) AS __tc_rec__, json_build_array({})::text AS __tc_key__ FROM "
                              "{} t",
                              key_list, relation);
            if (after) {
                std::vector<std::string> placeholders;
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    placeholders.push_back(fmt::format("${}::text", i + 1));
                    params.emplace_back(s.last_key[i].get<std::string>());
                }
                sql += fmt::format(" WHERE ({}) > ({})", key_list, fmt::join(placeholders, ", "));
            }
        }
        sql += fmt::format(" ORDER BY {} LIMIT {}", key_list, pg_batch_rows);
        break;
    }
    case Mode::ctid:
        sql = fmt::format("SELECT row_to_json(t.*) AS __tc_rec__, t.ctid::text AS __tc_key__ FROM {} t", relation);
        if (after) {
            TC_ASSIGN_OR_RETURN(const std::string literal, ctid_after_literal(s.last_key.get<std::string>()));
            sql += " WHERE t.ctid > " + literal;
        }
        sql += fmt::format(" ORDER BY t.ctid LIMIT {}", pg_batch_rows);
        break;
    case Mode::view:
        // A view has no key of its own and no stable row order; its rows are ordered by the digest of
        // their JSON text, and identical rows by their number among themselves, which gives the same
        // order in every statement and every process.
        sql = fmt::format("SELECT s.r AS __tc_rec__, json_build_array(s.h, s.d::text)::text AS __tc_key__ FROM ("
                          "SELECT y.r, y.h, row_number() OVER (PARTITION BY y.h) AS d FROM ("
                          "SELECT x.r, md5(x.r::text) COLLATE \"C\" AS h FROM ("
                          "SELECT row_to_json(t.*) AS r FROM {} t) x) y) s",
                          relation);
        if (after) {
            sql += " WHERE (s.h, s.d) > ($1::text COLLATE \"C\", $2::bigint)";
            params.emplace_back(s.last_key[0].get<std::string>());
            params.emplace_back(s.last_key[1].get<std::string>());
        }
        sql += fmt::format(" ORDER BY s.h, s.d LIMIT {}", pg_batch_rows);
        break;
    }

    auto rows = state_->read->connection().exec(sql, params);
    if (!rows) {
        return common::fail(pg_err(rows.error()));
    }
    PgBatch batch;
    const bool key_is_array = s.mode == Mode::view || (s.mode == Mode::keyset && s.key_columns.size() > 1);
    for (int row = 0; row < rows->row_count(); ++row) {
        const std::string_view key = rows->text(row, 1);
        json parsed = key_is_array ? json::parse(key, nullptr, false) : json(std::string(key));
        if (parsed.is_discarded()) {
            return common::fail("the server gave the row key {}, which is not JSON", door::quoted(key));
        }
        state_->last_key = std::move(parsed);
        auto record = jsonl_source::parse_value(rows->text(row, 0));
        if (record && record->is_object()) {
            batch.records.push_back(std::move(*record));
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
