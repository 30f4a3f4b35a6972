// The page's commands that report on runs and plan them: how many works of a scope a program
// would be given and what that would cost, the runs there are, what one has spent and its failed
// works.

#include "library/commands.hpp"
#include "runner_host/commands_internal.hpp"
#include "runner_host/reports.hpp"

namespace runner_host::detail {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The arguments are read before the host is looked up, so a bad runner or scope is reported first,
// and each step returns its failure at once. The shared pointer keeps the host alive while
// reports::count works through a plain reference to it.
Result<json> count_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const records::Scope scope, scope_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const reports::Counted counted,
                        reports::count(*host, runner, scope, library::held_table_wait(call)));
    return reports::to_json(counted);
}

// Takes the same arguments as count_row, and reports::cost_plan counts in the same way, so both
// replies give the same number of works as long as the library has not changed in between.
Result<json> cost_plan_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const records::Scope scope, scope_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const records::CostPlan plan,
                        reports::cost_plan(*host, runner, scope, library::held_table_wait(call)));
    return records::to_json(plan);
}

Result<json> runs_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const std::vector<records::RunnerRun> runs,
                        reports::runs(*host, library::held_table_wait(call)));
    // Started as an array so that a library without runs replies [] and not null, which a
    // default-built json value would be.
    json reply = json::array();
    for (const records::RunnerRun& run : runs) {
        reply.push_back(records::to_json(run));
    }
    return reply;
}

// Passes no wait bound, unlike the other handlers here: reports::spend takes a connection from the
// pool itself. It also calls ensure_schema before its query, and its row in the table below runs
// as library_write where the others run as library_read.
Result<json> spend_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const records::Spend spend, reports::spend(*host, run_id));
    return records::to_json(spend);
}

Result<json> failures_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    // The limit goes unchanged into the query's LIMIT: 0 replies with an empty array, and a
    // negative number comes back as the database's error.
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const std::vector<records::RunnerFailure> failures,
                        reports::failures(*host, run_id, limit, library::held_table_wait(call)));
    json reply = json::array();
    for (const records::RunnerFailure& failure : failures) {
        reply.push_back(records::to_json(failure));
    }
    return reply;
}

} // namespace

// The args of a row name the keys its handler reads, so a key added or renamed in a handler has to
// change here too. The scope is declared as plain JSON because scope_argument turns it into a
// records::Scope inside the handler; runner_runs reads no argument and so declares none.
std::vector<commands::CommandRow> report_command_rows() {
    return {
        {.name = "runner_count",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = count_row,
         .args = {commands::required_key<std::string>("runner"),
                  commands::required_key<nlohmann::json>("scope")}},
        {.name = "runner_cost_plan",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = cost_plan_row,
         .args = {commands::required_key<std::string>("runner"),
                  commands::required_key<nlohmann::json>("scope")}},
        {.name = "runner_runs",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = runs_row},
        {.name = "runner_spend",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = spend_row,
         .args = {commands::required_key<std::string>("runId")}},
        {.name = "runner_failures",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = failures_row,
         .args = {commands::required_key<std::string>("runId"),
                  commands::required_key<std::int64_t>("limit")}},
    };
}

} // namespace runner_host::detail
