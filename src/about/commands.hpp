#pragma once

#include "commands/command.hpp"

#include <vector>

namespace about {

// problem_report_save {folder}, update_check {}, update_set {on} and other_copies {}. The recent
// entries of the error log (error_log_recent) are the shell's own command.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace about
