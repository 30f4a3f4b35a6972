#pragma once

// The page's import run commands: import_start, import_pause, import_resume, import_end,
// import_runs.

#include "lib/command.hpp"

#include <vector>

namespace import::intake {

[[nodiscard]] std::vector<lib::CommandRow> command_rows();

} // namespace import::intake
