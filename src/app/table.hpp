#pragma once

#include "commands/dispatcher.hpp"

#include <vector>

namespace app::table {

// Every subsystem's command rows, in the order they are joined.
[[nodiscard]] std::vector<std::vector<commands::CommandRow>> all_rows();

// The joined table; refuses a name listed twice.
[[nodiscard]] common::Result<commands::CommandTable> build();

} // namespace app::table
