#pragma once

#include "lib/command.hpp"

#include <vector>

namespace backup {

// The backup commands of the open library: library_backup_now, library_backup_status and
// library_backup_check. They take no arguments.
[[nodiscard]] std::vector<lib::CommandRow> command_rows();

} // namespace backup
