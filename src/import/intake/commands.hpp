#pragma once

// The page's import run commands: import_start, import_pause, import_resume, import_end,
// import_runs.

#include "commands/command.hpp"

#include <vector>

namespace import::intake {

[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace import::intake
