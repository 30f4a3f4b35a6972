#pragma once

// The values runs exchange with the page and keep in their run rows: the scope of works a run
// covers, the order it takes them in, the stored scope (the scope with its order) and the test of
// a spend a runner reports.

#include "common/result.hpp"
#include "door/pg.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner_host::records {

// The works a run covers: a saved selection, a collection group, or the whole library (whose
// boolean is carried but never looked at).
struct Scope {
    enum class Kind {
        selection,
        group,
        whole_library,
    };
    Kind kind = Kind::whole_library;
    std::string id; // the selection's or group's UUID, lower case; empty for the whole library
    bool whole_library = true;

    friend bool operator==(const Scope&, const Scope&) = default;
};

inline constexpr std::string_view scope_mismatch =
    "data did not match any variant of untagged enum Scope";

// Reads {"selection_id": UUID}, {"group_id": UUID} or {"whole_library": boolean}, tried in that
// order; other keys are ignored. Fails with scope_mismatch.
common::Result<Scope> scope_from_value(const nlohmann::json& value);

// The scope's one-key object.
[[nodiscard]] nlohmann::ordered_json to_json(const Scope& scope);

// The order in which a run takes its pending works.
enum class Order {
    arrival,
    title,
    artist,
    date,
    changed,
};

// "Arrival", "Title", "Artist", "Date", "Changed": the names the page uses.
[[nodiscard]] std::string_view page_name(Order order);
// "arrival", "title", ...: the names kept in the run row.
[[nodiscard]] std::string_view stored_name(Order order);
// The ORDER BY of the run's pending works ("w.seq ASC, w.id" for arrival and for none).
[[nodiscard]] std::string_view order_by(std::optional<Order> order);

// The order argument: absent or null gives none; a page name as text, or an object holding it as
// its one key with null as value. Fails with "unknown variant `{}`, expected one of `Arrival`,
// `Title`, `Artist`, `Date`, `Changed`", "invalid type: {}, expected enum Order" or "invalid value:
// map with {} entries, expected map with a single key".
common::Result<std::optional<Order>> order_from_value(const nlohmann::json* value);

// The stored scope: the scope's object with "order" holding the stored name ("arrival" for none).
[[nodiscard]] nlohmann::ordered_json scope_json(const Scope& scope, std::optional<Order> order);

struct StoredScope {
    common::Result<Scope> scope;
    std::optional<Order> order;
};

// Reads a stored scope back. The order is found whether or not the scope reads: "title",
// "artist", "date" and "changed" give their order, anything else (and "arrival") none.
[[nodiscard]] StoredScope scope_from_json(const nlohmann::json& stored);

// The columns every reader of one run selects, in the order row_to_run reads them.
inline constexpr std::string_view run_columns =
    "id, runner, runner_version, scope, state, total, done, failed, started_at::text, "
    "finished_at::text, set_id, network";

// One run as the page receives it.
struct RunnerRun {
    std::string id;
    std::string runner;
    std::string runner_version;
    nlohmann::ordered_json scope; // as the database gives it
    std::string state;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> set_id;
    std::string network;

    friend bool operator==(const RunnerRun&, const RunnerRun&) = default;
};

// Reads row `row` of a query that selected run_columns. Fails with "reading column {name} of a
// run: {cause}".
common::Result<RunnerRun> row_to_run(const door::pg::Rows& rows, int row);

// {"id", "runner", "runner_version", "scope", "state", "total", "done", "failed", "started_at",
// "finished_at", "set_id", "network"}
[[nodiscard]] nlohmann::ordered_json to_json(const RunnerRun& run);

// One failed work of a run.
struct RunnerFailure {
    std::string work_id;
    std::optional<std::string> reason;

    friend bool operator==(const RunnerFailure&, const RunnerFailure&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const RunnerFailure& failure);

// One network request of a run, allowed or refused.
struct NetLogRow {
    std::int64_t id = 0;
    std::string run_id;
    std::string runner;
    std::optional<std::string> work_id;
    std::string method;
    std::string url;
    std::string host;
    bool allowed = false;
    std::optional<std::int32_t> status;
    std::optional<std::string> reason;
    std::optional<std::int64_t> bytes;
    std::string at;

    friend bool operator==(const NetLogRow&, const NetLogRow&) = default;
};

// The columns every reader of the network log selects, in the order row_to_net_log reads them.
inline constexpr std::string_view net_log_columns =
    "id, run_id, runner, work_id, method, url, host, allowed, status, reason, bytes, at::text";

// Reads row `row` of a query that selected net_log_columns. Fails with "reading column {name} of a
// network log row: {cause}".
common::Result<NetLogRow> row_to_net_log(const door::pg::Rows& rows, int row);

[[nodiscard]] nlohmann::ordered_json to_json(const NetLogRow& row);

// What a run over a scope would cost.
struct CostPlan {
    std::int64_t works = 0;
    double cost_per_work_usd = 0;
    double estimate_usd = 0;
    std::optional<double> cost_cap_usd;
    bool within_cap = true;

    friend bool operator==(const CostPlan&, const CostPlan&) = default;
};

// Whether an estimate stays within a cap: no cap, or at most a billionth of a dollar above it. The
// run start refuses a run, and the cost plan warns, by this rule.
[[nodiscard]] inline bool within_cap(double estimate_usd, std::optional<double> cost_cap_usd) {
    return !cost_cap_usd || estimate_usd <= *cost_cap_usd + 1e-9;
}

// A number that is not finite is written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const CostPlan& plan);

// What a run has spent so far.
struct Spend {
    std::string run_id;
    std::int64_t works_logged = 0;
    double spent_usd = 0;
    std::int64_t reported = 0;
    std::optional<double> cost_cap_usd;
    bool over_price = false;

    friend bool operator==(const Spend&, const Spend&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Spend& spend);

// The progress of a run, pushed to the page as "runner-progress": the counters of its run row right
// after the update that caused it.
struct Progress {
    std::string run_id;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t total = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

// {"run_id", "done", "failed", "total"}
[[nodiscard]] nlohmann::json to_json(const Progress& progress);

// Whether a runner's answer reports its spend: "spent_usd" holds a finite number that is not below
// zero.
[[nodiscard]] bool reported_spend(const nlohmann::json& answer);

} // namespace runner_host::records
