#pragma once

#include "lib/dispatcher.hpp"

#include <vector>

namespace app::table {

// Every subsystem's command rows, in the order they are joined.
[[nodiscard]] std::vector<std::vector<lib::CommandRow>> all_rows();

// The joined table; refuses a name listed twice.
[[nodiscard]] common::Result<lib::CommandTable> build();

} // namespace app::table
