/*
 * Turns run data from one form into another: JSON from the page into scopes and orders, PostgreSQL
 * rows into structs, and structs into JSON replies. The page name, stored name and SQL of an order
 * come from one table, which the order functions search. A scope is read by scope_from_value,
 * stored with its order by scope_json and read back by scope_from_json. The row readers take
 * columns by position, so they depend on the column lists in the header, and they stop at the
 * first column that fails.
 */
#include "runner_host/records.hpp"

#include "common/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace runner_host::records {
namespace {

using json = nlohmann::json;

// One row per order. order_by is SQL that names its columns through the alias w, so a query that
// uses it must give the works that alias.
struct OrderNames {
    Order order;
    std::string_view page;
    std::string_view stored;
    std::string_view order_by;
};

// Each clause ends in w.id, so works with equal titles, artists or dates still come in one fixed
// order. An order added to the enum needs a row here, and the array size raised, because names_of
// dereferences its search result and so relies on finding one.
constexpr std::array<OrderNames, 5> orders = {{
    {Order::arrival, "Arrival", "arrival", "w.seq ASC, w.id"},
    {Order::title, "Title", "title", "w.title ASC NULLS LAST, w.id"},
    {Order::artist, "Artist", "artist", "w.artist_display ASC NULLS LAST, w.id"},
    {Order::date, "Date", "date", "w.date_text ASC NULLS LAST, w.id"},
    {Order::changed, "Changed", "changed", "w.updated_at DESC, w.id"},
}};

const OrderNames& names_of(Order order) {
    return *std::find_if(orders.begin(), orders.end(), [&](const OrderNames& names) {
        return names.order == order;
    });
}

// The UUID held by the key, when it is hyphenated UUID text, in lower case.
std::optional<std::string> uuid_member(const json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) {
        return std::nullopt;
    }
    return common::canonical_uuid(found->get_ref<const std::string&>());
}

// The JSON type as the reader names it in its errors.
std::string type_words(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::string:
        return fmt::format("string \"{}\"", value.get<std::string>());
    case json::value_t::binary:
    case json::value_t::discarded:
        return "value";
    }
    return "value";
}

// Compares whole names, letter case included, against the page's spelling only: "Title" is found,
// while "title", the stored name, fails.
common::Result<Order> order_named(std::string_view name) {
    for (const OrderNames& names : orders) {
        if (names.page == name) {
            return names.order;
        }
    }
    // These names are written out by hand, so they have to be kept in step with the page names in
    // the table.
    return common::fail("unknown variant `{}`, expected one of `Arrival`, `Title`, `Artist`, "
                        "`Date`, `Changed`",
                        name);
}

} // namespace

common::Result<Scope> scope_from_value(const json& value) {
    if (value.is_object()) {
        // A key with an unusable value counts as absent and the next one is tried: 5 under
        // "selection_id" beside a valid UUID under "group_id" gives the group scope. An object
        // with valid UUIDs under both gives the selection.
        if (auto id = uuid_member(value, "selection_id")) {
            return Scope{
                .kind = Scope::Kind::selection, .id = std::move(*id), .whole_library = false};
        }
        if (auto id = uuid_member(value, "group_id")) {
            return Scope{.kind = Scope::Kind::group, .id = std::move(*id), .whole_library = false};
        }
        // The boolean does not decide the kind: {"whole_library": false} still gives a scope of
        // kind whole_library. Any other type falls through to the failure.
        if (const auto found = value.find("whole_library");
            found != value.end() && found->is_boolean()) {
            return Scope{
                .kind = Scope::Kind::whole_library, .id = {}, .whole_library = found->get<bool>()};
        }
    }
    return common::fail(std::string(scope_mismatch));
}

// Writes only the key that belongs to the scope's kind, under the name scope_from_value looks for,
// so the result can be read back.
nlohmann::ordered_json to_json(const Scope& scope) {
    switch (scope.kind) {
    case Scope::Kind::selection:
        return {{"selection_id", scope.id}};
    case Scope::Kind::group:
        return {{"group_id", scope.id}};
    case Scope::Kind::whole_library:
        return {{"whole_library", scope.whole_library}};
    }
    return nlohmann::ordered_json::object();
}

std::string_view page_name(Order order) {
    return names_of(order).page;
}

std::string_view stored_name(Order order) {
    return names_of(order).stored;
}

std::string_view order_by(std::optional<Order> order) {
    return names_of(order.value_or(Order::arrival)).order_by;
}

common::Result<std::optional<Order>> order_from_value(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<Order>();
    }
    if (value->is_string()) {
        TC_ASSIGN_OR_RETURN(const Order order, order_named(value->get_ref<const std::string&>()));
        return std::optional<Order>(order);
    }
    if (value->is_object()) {
        // Checked before the first entry is taken, since an empty object has none: {} fails as a
        // map with 0 entries.
        if (value->size() != 1) {
            return common::fail(
                "invalid value: map with {} entries, expected map with a single key",
                value->size());
        }
        const auto only = value->begin();
        // The name is judged before the value, so {"Foo": 1} fails for its unknown name, while
        // {"Title": 1} fails with "invalid type: integer `1`, expected unit".
        TC_ASSIGN_OR_RETURN(const Order order, order_named(only.key()));
        if (!only.value().is_null()) {
            return common::fail("invalid type: {}, expected unit", type_words(only.value()));
        }
        return std::optional<Order>(order);
    }
    return common::fail("invalid type: {}, expected enum Order", type_words(*value));
}

nlohmann::ordered_json scope_json(const Scope& scope, std::optional<Order> order) {
    nlohmann::ordered_json stored = to_json(scope);
    stored["order"] = stored_name(order.value_or(Order::arrival));
    return stored;
}

// Undoes scope_json except that an explicit arrival comes back as no order, which order_by treats
// alike.
StoredScope scope_from_json(const json& stored) {
    std::optional<Order> order;
    if (stored.is_object()) {
        if (const auto found = stored.find("order"); found != stored.end() && found->is_string()) {
            for (const OrderNames& names : orders) {
                if (names.order != Order::arrival && names.stored == found->get<std::string>()) {
                    order = names.order;
                }
            }
        }
    }
    json copy = stored;
    if (copy.is_object()) {
        copy.erase("order");
    }
    // A scope that cannot be read is kept as a failed Result beside the order, so the caller has
    // to check it before use.
    return StoredScope{.scope = scope_from_value(copy), .order = order};
}

bool reported_spend(const json& answer) {
    if (!answer.is_object()) {
        return false;
    }
    const auto found = answer.find("spent_usd");
    if (found == answer.end() || !found->is_number()) {
        return false;
    }
    // Whole numbers pass is_number too, so 2 is read as 2.0. Zero counts as a report and -0.5 does
    // not; the finite test shuts out infinity, which the comparison alone would let through.
    const double spent = found->get<double>();
    return std::isfinite(spent) && spent >= 0;
}

namespace {

using ordered = nlohmann::ordered_json;

ordered number_or_null(double value) {
    return std::isfinite(value) ? ordered(value) : ordered(nullptr);
}

// An empty optional becomes null and its key stays, so the replies built with it have the same
// keys for every row.
template <typename T>
ordered optional_json(const std::optional<T>& value) {
    return value ? ordered(*value) : ordered(nullptr);
}

} // namespace

namespace {

// Reads the columns of one row, naming the record and column in its failures.
struct ColumnReader {
    const door::pg::Rows& rows;
    int row;
    std::string_view record;

    // Returns the bare unexpected value, which converts to a Result of any type, so the readers
    // below can share it. The column's name comes from the rows, not from a list kept here.
    [[nodiscard]] tl::unexpected<common::Failure> failing(int column,
                                                          std::string_view cause) const {
        return common::fail("reading column {} of {}: {}", rows.column_name(column), record, cause);
    }

    [[nodiscard]] common::Result<std::string> text(int column) const {
        if (rows.is_null(row, column)) {
            return failing(column, "it is null");
        }
        return std::string(rows.text(row, column));
    }

    [[nodiscard]] common::Result<std::int64_t> number(int column) const {
        auto value = rows.int64(row, column);
        if (!value) {
            return failing(column, value.failure_text());
        }
        return *value;
    }

    [[nodiscard]] common::Result<std::optional<std::int64_t>> optional_number(int column) const {
        if (rows.is_null(row, column)) {
            return std::optional<std::int64_t>();
        }
        TC_ASSIGN_OR_RETURN(const std::int64_t value, number(column));
        return std::optional<std::int64_t>(value);
    }
};

} // namespace

// The column numbers are positions in run_columns: 0 is id, 3 is scope, 11 is network. A change to
// that list means changing the numbers here with it, or values land in the wrong fields.
common::Result<RunnerRun> row_to_run(const door::pg::Rows& rows, int row) {
    const ColumnReader read{.rows = rows, .row = row, .record = "a run"};
    RunnerRun run;
    TC_ASSIGN_OR_RETURN(run.id, read.text(0));
    TC_ASSIGN_OR_RETURN(run.runner, read.text(1));
    TC_ASSIGN_OR_RETURN(run.runner_version, read.text(2));
    TC_ASSIGN_OR_RETURN(const std::string scope, read.text(3));
    // The last two arguments mean no callback and no exceptions, so bad text gives a discarded
    // value, which is tested next and turned into an ordinary failure. Parsing into ordered_json
    // keeps the keys in the order of the database's text.
    run.scope = nlohmann::ordered_json::parse(scope, nullptr, false);
    if (run.scope.is_discarded()) {
        return read.failing(3, "it is not JSON");
    }
    TC_ASSIGN_OR_RETURN(run.state, read.text(4));
    TC_ASSIGN_OR_RETURN(run.total, read.number(5));
    TC_ASSIGN_OR_RETURN(run.done, read.number(6));
    TC_ASSIGN_OR_RETURN(run.failed, read.number(7));
    TC_ASSIGN_OR_RETURN(run.started_at, read.text(8));
    run.finished_at = rows.value(row, 9);
    run.set_id = rows.value(row, 10);
    TC_ASSIGN_OR_RETURN(run.network, read.text(11));
    return run;
}

// The positions follow net_log_columns and have to change together with that list.
common::Result<NetLogRow> row_to_net_log(const door::pg::Rows& rows, int row) {
    const ColumnReader read{.rows = rows, .row = row, .record = "a network log row"};
    NetLogRow out;
    TC_ASSIGN_OR_RETURN(out.id, read.number(0));
    TC_ASSIGN_OR_RETURN(out.run_id, read.text(1));
    TC_ASSIGN_OR_RETURN(out.runner, read.text(2));
    out.work_id = rows.value(row, 3);
    TC_ASSIGN_OR_RETURN(out.method, read.text(4));
    TC_ASSIGN_OR_RETURN(out.url, read.text(5));
    TC_ASSIGN_OR_RETURN(out.host, read.text(6));
    TC_ASSIGN_OR_RETURN(const std::string allowed, read.text(7));
    // PostgreSQL writes a boolean as "t" or "f" in text form; anything other than "t" counts as
    // refused.
    out.allowed = allowed == "t";
    TC_ASSIGN_OR_RETURN(const std::optional<std::int64_t> status, read.optional_number(8));
    if (status) {
        out.status = static_cast<std::int32_t>(*status);
    }
    out.reason = rows.value(row, 9);
    TC_ASSIGN_OR_RETURN(out.bytes, read.optional_number(10));
    TC_ASSIGN_OR_RETURN(out.at, read.text(11));
    return out;
}

nlohmann::ordered_json to_json(const RunnerRun& run) {
    return ordered{{"id", run.id},
                   {"runner", run.runner},
                   {"runner_version", run.runner_version},
                   {"scope", run.scope},
                   {"state", run.state},
                   {"total", run.total},
                   {"done", run.done},
                   {"failed", run.failed},
                   {"started_at", run.started_at},
                   {"finished_at", optional_json(run.finished_at)},
                   {"set_id", optional_json(run.set_id)},
                   {"network", run.network}};
}

nlohmann::ordered_json to_json(const RunnerFailure& failure) {
    return ordered{{"work_id", failure.work_id}, {"reason", optional_json(failure.reason)}};
}

nlohmann::ordered_json to_json(const NetLogRow& row) {
    return ordered{{"id", row.id},
                   {"run_id", row.run_id},
                   {"runner", row.runner},
                   {"work_id", optional_json(row.work_id)},
                   {"method", row.method},
                   {"url", row.url},
                   {"host", row.host},
                   {"allowed", row.allowed},
                   {"status", optional_json(row.status)},
                   {"reason", optional_json(row.reason)},
                   {"bytes", optional_json(row.bytes)},
                   {"at", row.at}};
}

nlohmann::ordered_json to_json(const CostPlan& plan) {
    return ordered{
        {"works", plan.works},
        {"cost_per_work_usd", number_or_null(plan.cost_per_work_usd)},
        {"estimate_usd", number_or_null(plan.estimate_usd)},
        {"cost_cap_usd", plan.cost_cap_usd ? number_or_null(*plan.cost_cap_usd) : ordered(nullptr)},
        {"within_cap", plan.within_cap}};
}

// reported is a count of works, not a flag, and over_price is judged on single works, so neither
// follows from spent_usd.
nlohmann::ordered_json to_json(const Spend& spend) {
    return ordered{{"run_id", spend.run_id},
                   {"works_logged", spend.works_logged},
                   {"spent_usd", number_or_null(spend.spent_usd)},
                   {"reported", spend.reported},
                   {"cost_cap_usd",
                    spend.cost_cap_usd ? number_or_null(*spend.cost_cap_usd) : ordered(nullptr)},
                   {"over_price", spend.over_price}};
}

// Built with plain json, unlike the other replies, so its keys are written sorted by name: done,
// failed, run_id, total.
nlohmann::json to_json(const Progress& progress) {
    return json{{"run_id", progress.run_id},
                {"done", progress.done},
                {"failed", progress.failed},
                {"total", progress.total}};
}

} // namespace runner_host::records
