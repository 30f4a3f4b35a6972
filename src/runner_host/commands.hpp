#pragma once

// The page's runner commands: the runner list, the starter kit, starting, trying, pausing, resuming
// and stopping runs, the internet permission, and the reports on runs and their costs.

#include "commands/command.hpp"

#include <vector>

namespace runner_host {

[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace runner_host
