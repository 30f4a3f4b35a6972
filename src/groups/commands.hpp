#pragma once

// The group commands: the reads of the groups list, count, items and detail, and the four staging
// commands of group edits.

#include "commands/command.hpp"

#include <vector>

namespace groups {

[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace groups
