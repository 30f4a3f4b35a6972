#pragma once

// The page's command that reviews what stands in the way of undoing an apply.

#include "commands/command.hpp"

#include <vector>

namespace rings::sets {

// undo_review (gated): the conflicts of undoing the receipt "receiptId", as a list; writes nothing.
[[nodiscard]] std::vector<commands::CommandRow> review_command_rows();

} // namespace rings::sets
