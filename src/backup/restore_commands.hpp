#pragma once

#include "commands/command.hpp"

#include <vector>

namespace backup {

// library_restore (a backup file into a new library in a chosen empty folder, which then becomes
// the open library) and library_recovery_key (the text from which another computer rebuilds this
// computer's backups' key).
[[nodiscard]] std::vector<commands::CommandRow> restore_command_rows();

} // namespace backup
