#pragma once

#include "commands/command.hpp"
#include "library/layout.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace library {

// The library commands: library_list, library_open, library_add_existing, library_status,
// library_create and library_move. They reach the engine through Context::libraries.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// How long a command waits for a table another session holds: the library engine's opening bound,
// counted from when the page asked.
[[nodiscard]] layout::CommandBound held_table_wait(const commands::Call& call);

// Runs `write`, the body of a command that writes the open library's tables, with every connection
// it takes from the library's pool held to held_table_wait (layout::WritesWithin): a wait for a
// table or row another session holds ends at the bound, and the command then fails with
// layout::held_for_command_text naming the holder, whatever its body made of the failure. With no
// library open the body runs as it stands (it refuses itself).
common::Result<nlohmann::ordered_json>
write_within(const commands::Call& call,
             const std::function<common::Result<nlohmann::ordered_json>()>& write);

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
