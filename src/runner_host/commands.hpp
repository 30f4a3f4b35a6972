#pragma once

// The page's runner commands: runner_list.

#include "lib/command.hpp"

#include <vector>

namespace runner_host {

[[nodiscard]] std::vector<lib::CommandRow> command_rows();

} // namespace runner_host
