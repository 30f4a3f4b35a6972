#pragma once

// The page's commands of change sets: review, bulk staging, apply, receipts and undo.

#include "commands/command.hpp"

#include <vector>

namespace rings::sets {

// set_plan, proposals_page, proposals_split, proposals_reject, set_discard, proposals_ready_sets,
// stage_bulk, set_apply, receipts, undo.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace rings::sets
