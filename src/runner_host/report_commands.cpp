// The page's commands that report on runs and plan them: how many works of a scope a program
// would be given, and what that would cost.

#include "runner_host/commands_internal.hpp"
#include "runner_host/reports.hpp"

namespace runner_host::detail {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

Result<json> count_row(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, lib::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const records::Scope scope, scope_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const reports::Counted counted, reports::count(*host, runner, scope));
    return reports::to_json(counted);
}

Result<json> cost_plan_row(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, lib::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const records::Scope scope, scope_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const records::CostPlan plan, reports::cost_plan(*host, runner, scope));
    return records::to_json(plan);
}

} // namespace

std::vector<lib::CommandRow> report_command_rows() {
    return {
        {.name = "runner_count",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = count_row},
        {.name = "runner_cost_plan",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = cost_plan_row},
    };
}

} // namespace runner_host::detail
