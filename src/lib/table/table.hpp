#pragma once

#include "lib/dispatcher.hpp"

#include <vector>

namespace lib::table {

// Every subsystem's command rows, in the order they are joined.
[[nodiscard]] std::vector<std::vector<CommandRow>> all_rows();

// The joined table; refuses a name listed twice.
[[nodiscard]] common::Result<CommandTable> build();

} // namespace lib::table
