#pragma once

#include "lib/command.hpp"

#include <vector>

namespace reports {

// problem_report_save {folder}, update_check {}, update_set {on} and other_copies {}. The recent
// entries of the error log (error_log_recent) are the shell's own command.
[[nodiscard]] std::vector<lib::CommandRow> command_rows();

} // namespace reports
