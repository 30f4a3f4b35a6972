#pragma once

// What the runner commands share: the host of the open library and the reading of a run id.

#include "commands/command.hpp"
#include "common/id.hpp"
#include "common/result.hpp"
#include "runner_host/host.hpp"
#include "runner_host/records.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runner_host::detail {

// The runner host of the open library, made or reconfigured with the settings as they are now.
// Fails with the shared state's sentence when no library is open, and when the context holds no
// runner host or it has stopped.
common::Result<std::shared_ptr<RunnerHost>> runner_host_of(const commands::Call& call);

// The "runId" argument, parsed once (common::run_id_argument and its refusal).
common::Result<common::RunId> run_id_argument(const commands::Call& call);

// The "scope" argument; absent, null or not a scope gives the command layer's refusals.
common::Result<records::Scope> scope_argument(const commands::Call& call);
// The same where it may be absent or null (none).
common::Result<std::optional<records::Scope>> optional_scope_argument(const commands::Call& call);

// The rows of the internet permission.
[[nodiscard]] std::vector<commands::CommandRow> internet_command_rows();
// The rows of the reports on runs and the plans before them.
[[nodiscard]] std::vector<commands::CommandRow> report_command_rows();

} // namespace runner_host::detail
