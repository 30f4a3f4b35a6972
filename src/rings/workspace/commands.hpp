#pragma once

// The page's commands that stage single changes of works, show what is staged and throw staged
// changes away. Nothing here changes the collection.

#include "commands/command.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::workspace {

// stage_correction, stage_remove_correction, stage_withdraw_work, stage_add_work (gated),
// workspace_status, discard_staged_change, discard_all_staged (gated).
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace rings::workspace
