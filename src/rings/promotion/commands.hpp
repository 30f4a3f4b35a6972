#pragma once

// The page's commands that promote the staged changes: the plan to review, the promotion of the
// reviewed plan by its hash, the list of earlier promotions' snapshots and the rollback of one.

#include "commands/command.hpp"

#include <vector>

namespace rings::promotion {

// promotion_plan, promote (gated), promotion_snapshots, promotion_rollback (gated).
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace rings::promotion
