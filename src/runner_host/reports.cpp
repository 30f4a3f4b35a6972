#include "runner_host/reports.hpp"

#include "runner_host/works.hpp"

#include <chrono>

namespace runner_host::reports {

namespace {

common::Result<std::int64_t>
count_for(const RunnerHost& host, const manifest::Manifest& manifest, const records::Scope& scope) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    return works::count(*lease, manifest, scope);
}

} // namespace

nlohmann::ordered_json to_json(const Counted& counted) {
    return nlohmann::ordered_json{{"value", counted.value}, {"elapsed_ms", counted.elapsed_ms}};
}

common::Result<Counted>
count(const RunnerHost& host, const std::string& runner, const records::Scope& scope) {
    const auto started = std::chrono::steady_clock::now();
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    TC_ASSIGN_OR_RETURN(const std::int64_t value, count_for(host, manifest, scope));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return Counted{.value = value, .elapsed_ms = static_cast<std::uint64_t>(elapsed.count())};
}

common::Result<records::CostPlan>
cost_plan(const RunnerHost& host, const std::string& runner, const records::Scope& scope) {
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host.config()->runner_dirs, runner));
    TC_ASSIGN_OR_RETURN(const std::int64_t works, count_for(host, manifest, scope));
    const double estimate = manifest.cost_per_work_usd * static_cast<double>(works);
    return records::CostPlan{
        .works = works,
        .cost_per_work_usd = manifest.cost_per_work_usd,
        .estimate_usd = estimate,
        .cost_cap_usd = manifest.cost_cap_usd,
        .within_cap = records::within_cap(estimate, manifest.cost_cap_usd),
    };
}

} // namespace runner_host::reports
