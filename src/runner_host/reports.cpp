/*
 * Works out the figures and lists that the page shows about runs, from program manifests and from
 * PostgreSQL. count and cost_plan first find the manifest by the program's name and then share
 * count_for. These two, runs and failures read through read_value_within under the caller's wait
 * bound, while spend takes its own lease on a connection after ensure_schema.
 */
#include "runner_host/reports.hpp"

#include "library/layout.hpp"
#include "runner_host/works.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace runner_host::reports {

namespace {

common::Result<std::int64_t> count_for(const RunnerHost& host,
                                       const manifest::Manifest& manifest,
                                       const records::Scope& scope,
                                       const library::layout::CommandBound& wait) {
    return library::layout::read_value_within<std::int64_t>(
        *host.pool(), wait, [&](door::pg::Connection& connection) {
            return works::count(connection, manifest, scope);
        });
}

// A float8 as the database writes it ("0.1", "1e-07", "Infinity").
common::Result<double> number(std::string_view text) {
    // strtod needs text that ends in a zero byte, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // The end pointer must reach the end of the text, so "12x" fails at the x. Empty text needs
    // its own test: strtod gives 0 and leaves end at the start, which is then also the end.
    if (copy.empty() || end != copy.c_str() + copy.size()) {
        return common::fail("\"{}\" is not a number", copy);
    }
    return value;
}

} // namespace

nlohmann::ordered_json to_json(const Counted& counted) {
    return nlohmann::ordered_json{{"value", counted.value}, {"elapsed_ms", counted.elapsed_ms}};
}

common::Result<Counted> count(const RunnerHost& host,
                              const std::string& runner,
                              const records::Scope& scope,
                              const library::layout::CommandBound& wait) {
    // Taken before the manifest is looked up, so elapsed_ms covers that search as well as the
    // query. The steady clock is not moved by changes to the system time, and the cast to
    // milliseconds drops fractions: 1.9 ms gives 1.
    const auto started = std::chrono::steady_clock::now();
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    TC_ASSIGN_OR_RETURN(const std::int64_t value, count_for(host, manifest, scope, wait));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return Counted{.value = value, .elapsed_ms = static_cast<std::uint64_t>(elapsed.count())};
}

common::Result<records::CostPlan> cost_plan(const RunnerHost& host,
                                            const std::string& runner,
                                            const records::Scope& scope,
                                            const library::layout::CommandBound& wait) {
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    TC_ASSIGN_OR_RETURN(const std::int64_t works, count_for(host, manifest, scope, wait));
    const double estimate = manifest.cost_per_work_usd * static_cast<double>(works);
    // The cap test leaves room for rounding: 3 works at 0.1 give 0.30000000000000004, which
    // within_cap still accepts for a cap of 0.3.
    return records::CostPlan{
        .works = works,
        .cost_per_work_usd = manifest.cost_per_work_usd,
        .estimate_usd = estimate,
        .cost_cap_usd = manifest.cost_cap_usd,
        .within_cap = records::within_cap(estimate, manifest.cost_cap_usd),
    };
}

common::Result<std::vector<records::RunnerRun>> runs(const RunnerHost& host,
                                                     const library::layout::CommandBound& wait) {
    return library::layout::read_value_within<std::vector<records::RunnerRun>>(
        *host.pool(),
        wait,
        [](door::pg::Connection& connection) -> common::Result<std::vector<records::RunnerRun>> {
            auto rows = connection.exec(fmt::format(
                "SELECT {} FROM runner_runs ORDER BY started_at DESC", records::run_columns));
            if (!rows) {
                return common::fail(rows.failure_text());
            }
            std::vector<records::RunnerRun> out;
            for (int row = 0; row < rows->row_count(); ++row) {
                // One row that cannot be read fails the whole list, and the rows already read are
                // dropped.
                TC_ASSIGN_OR_RETURN(records::RunnerRun run, records::row_to_run(*rows, row));
                out.push_back(std::move(run));
            }
            return out;
        });
}

common::Result<records::Spend> spend(const RunnerHost& host, const common::RunId& run_id) {
    TC_TRY(host.ensure_schema());
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    // An aggregate without GROUP BY gives exactly one row, so row 0 exists even for a run with
    // nothing logged: counts of 0, a sum of 0 and, through COALESCE, over_price false. over_price
    // looks at the dearest single work, not the sum: works at 0.01, 0.01 and 0.02 against a price
    // of 0.01 give 0.04 spent and over_price true, since 0.02 is above 0.0100005. A run without a
    // row in runner_run_costs gets no cap and is not over price.
    auto rows = lease->exec(
        "SELECT count(s.work_id), COALESCE(sum(s.spent_usd), 0)::float8, count(s.work_id) FILTER "
        "(WHERE s.reported), (SELECT cost_cap_usd FROM runner_run_costs WHERE run_id = $1), "
        "COALESCE(max(s.spent_usd) > (SELECT cost_per_work_usd + 5e-7 FROM runner_run_costs WHERE "
        "run_id = $1), false) FROM runner_spend s WHERE s.run_id = $1",
        {run_id.text()});
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    records::Spend out;
    out.run_id = run_id.text();
    TC_ASSIGN_OR_RETURN(out.works_logged, rows->int64(0, 0));
    TC_ASSIGN_OR_RETURN(out.spent_usd, number(rows->text(0, 1)));
    TC_ASSIGN_OR_RETURN(out.reported, rows->int64(0, 2));
    // Null is tested first because number accepts only text that is a number; without a cap the
    // field stays empty.
    if (!rows->is_null(0, 3)) {
        TC_ASSIGN_OR_RETURN(const double cap, number(rows->text(0, 3)));
        out.cost_cap_usd = cap;
    }
    out.over_price = rows->text(0, 4) == "t";
    return out;
}

common::Result<std::vector<records::RunnerFailure>>
failures(const RunnerHost& host,
         const common::RunId& run_id,
         std::int64_t limit,
         const library::layout::CommandBound& wait) {
    return library::layout::read_value_within<std::vector<records::RunnerFailure>>(
        *host.pool(),
        wait,
        [&](door::pg::Connection& connection)
            -> common::Result<std::vector<records::RunnerFailure>> {
            // Sorting by work_id before LIMIT makes the cut repeatable: the same failures give the
            // same first rows.
            auto rows =
                connection.exec("SELECT work_id, reason FROM runner_run_items WHERE run_id = $1 "
                                "AND state = 'failed' ORDER BY work_id LIMIT $2",
                                {run_id.text(), limit});
            if (!rows) {
                return common::fail(rows.failure_text());
            }
            std::vector<records::RunnerFailure> out;
            out.reserve(static_cast<std::size_t>(rows->row_count()));
            for (int row = 0; row < rows->row_count(); ++row) {
                out.push_back(records::RunnerFailure{.work_id = std::string(rows->text(row, 0)),
                                                     .reason = rows->value(row, 1)});
            }
            return out;
        });
}

} // namespace runner_host::reports
