#pragma once

// The host side of a runner's network requests: a runner has no network of its own, so it asks
// the host with a "fetch" line. The host refuses the request unless the run is live, the program is
// still allowed, the address passes the checks against the sites it declared and the run has
// requests left; it spaces the requests of a run by the program's rate, performs the GET, logs
// every request in the run's network log and answers the runner.

#include "common/result.hpp"
#include "runner_host/host.hpp"
#include "runner_host/works.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace runner_host::fetch {

// One row of the run's network log. `allowed` means the host went out to the site.
struct LoggedRequest {
    std::string method;
    std::string url;
    std::string site;
    bool allowed = false;
    std::optional<std::int32_t> status;
    std::optional<std::string> reason;
    std::optional<std::int64_t> bytes;
};

// Writes the row. Never fails: without a connection nothing is written; a failed insert is
// reported on standard error and in the error log, and the request goes on.
void log_net(const DriveContext& context, const works::WorkRow& work, const LoggedRequest& request);

// Refuses once the run's allowed requests, over its whole life, reached `limit`: "this run has used
// its {limit} network requests", or the pool's or the database's error text.
common::Result<void> request_budget(const DriveContext& context, std::uint64_t limit);

// The reply to one "fetch" line of the runner, working on `work`: "fetched" with the status and the
// body as lower-case hexadecimal, or "refused" with the reason. Waiting for the request's turn ends
// at the work's deadline or a stop request. Never fails.
[[nodiscard]] nlohmann::json handle_fetch(DriveContext& context,
                                          const nlohmann::json& line,
                                          const works::WorkRow& work,
                                          std::chrono::steady_clock::time_point deadline);

} // namespace runner_host::fetch
