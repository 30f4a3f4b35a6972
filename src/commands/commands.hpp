#pragma once

#include "commands/command.hpp"

#include <vector>

namespace commands {

// The shell's own rows: app_config, ui_ready, error_report, error_log_recent, library_opening and
// the walk commands of a scripted walk that this build does not carry.
[[nodiscard]] std::vector<CommandRow> command_rows();

// "not in this build", the answer of every walk command once its arguments were read.
inline constexpr std::string_view not_in_this_build_text = "not in this build";

} // namespace commands
