#pragma once

#include "commands/command.hpp"

#include <string_view>
#include <vector>

namespace backup {

// The answer of a command that needs the backups' key where the program has no keyring.
inline constexpr std::string_view no_keyring_text =
    "the backups' key cannot be read: there is no keyring";

// The backup commands of the open library: library_backup_now, library_backup_status and
// library_backup_check, which take no arguments; then the restore commands (restore_commands.hpp).
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace backup
