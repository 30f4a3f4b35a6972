#pragma once

#include "commands/command.hpp"

#include <string_view>
#include <vector>

namespace library {

// The library commands: library_list, library_open, library_add_existing, library_status,
// library_create and library_move. They reach the engine through Context::libraries.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// The answer of library_status while the shell holds no open library.
inline constexpr std::string_view no_library_open_text = "no library is open";

} // namespace library
