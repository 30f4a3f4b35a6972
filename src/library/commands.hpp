#pragma once

#include "commands/command.hpp"
#include "library/layout.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace library {

// The library commands: library_list, library_open, library_add_existing, library_status,
// library_create and library_move. They reach the engine through Context::libraries.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// How long a command waits for a table another session holds: the library engine's opening bound.
[[nodiscard]] std::chrono::milliseconds held_table_wait(const commands::Call& call);

// A command's read of the library's tables (a callable taking the door::pg::Connection& it reads
// on and giving a common::Result<T>), run by layout::read_value_within with held_table_wait: a
// table another session holds keeps it waiting at most the bound, and it then fails naming the
// holder.
template <typename T, typename Read>
common::Result<T>
read_for_command(const commands::Call& call, const door::Pool& pool, Read&& read) {
    return layout::read_value_within<T>(pool, held_table_wait(call), std::forward<Read>(read));
}

// The answer of library_status while the shell holds no open library.
inline constexpr std::string_view no_library_open_text = "no library is open";

} // namespace library
