#pragma once

// The group commands: the reads of the groups list, count, items and detail, and the four staging
// commands of group edits.

#include "lib/command.hpp"

#include <vector>

namespace groups {

[[nodiscard]] std::vector<lib::CommandRow> command_rows();

} // namespace groups
