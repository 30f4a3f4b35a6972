#pragma once

#include "commands/command.hpp"

#include <vector>

namespace rings {

// work_record, fact_history and changes_export: they only read, run as tasks and pass no gate.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace rings
