// The page's commands over the internet permission of runners: allowing a program its declared
// sites, withdrawing that (which pauses its live runs), the programs whose allowance holds, and the
// requests a run was refused.

#include "runner_host/commands_internal.hpp"
#include "runner_host/permission.hpp"

namespace runner_host::detail {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The arguments are read before the host is asked for, so a call with a missing or mistyped
// argument fails with that error and touches no host. The reply is null: success carries no data.
Result<json> allow_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> hosts,
                        commands::required<std::vector<std::string>>(call, "hosts"));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_TRY(permission::allow(*host, runner, hosts));
    return json(nullptr);
}

Result<json> forbid_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    // A failure here is returned as the command's own; null is answered only once the withdrawal
    // has gone through.
    TC_TRY(permission::forbid(*host, runner));
    return json(nullptr);
}

Result<json> allowed_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> names, permission::allowed(*host));
    return json(names);
}

Result<json> refused_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    // The limit is handed to the log query, before the filter below. If a limit of 10 brings back
    // 10 rows of which 7 were allowed, the reply holds 3.
    TC_ASSIGN_OR_RETURN(const std::vector<records::NetLogRow> rows,
                        permission::net_log(*host, run_id, limit));
    // Made as an array from the start, so a run without refusals answers an empty list and not
    // null.
    json reply = json::array();
    for (const records::NetLogRow& row : rows) {
        if (!row.allowed) {
            reply.push_back(records::to_json(row));
        }
    }
    return reply;
}

} // namespace

// The argument keys listed in each row must match, in name and type, what its handler reads:
// refused_row takes "limit" as a 64-bit integer, and the row declares the same. Allowing is the
// one command here behind the history_store_writable gate; the other three have none.
std::vector<commands::CommandRow> internet_command_rows() {
    return {
        {.name = "runner_internet_allow",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::history_store_writable,
         .handler = allow_row,
         .args = {commands::required_key<std::string>("runner"),
                  commands::required_key<std::vector<std::string>>("hosts")}},
        {.name = "runner_internet_forbid",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = forbid_row,
         .args = {commands::required_key<std::string>("runner")}},
        {.name = "runner_internet_allowed",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = allowed_row},
        {.name = "runner_refused",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = refused_row,
         .args = {commands::required_key<std::string>("runId"),
                  commands::required_key<std::int64_t>("limit")}},
    };
}

} // namespace runner_host::detail
