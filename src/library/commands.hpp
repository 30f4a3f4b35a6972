#pragma once

#include "lib/command.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace library::engine {
class LibraryEngine;
struct Opened;
} // namespace library::engine

namespace library {

// The library commands: library_list, library_open, library_add_existing, library_status,
// library_create and library_move. They reach the engine through Context::libraries.
[[nodiscard]] std::vector<lib::CommandRow> command_rows();

// The answer of library_status while the shell holds no open library.
inline constexpr std::string_view no_library_open_text = "no library is open";

// Installs an opened library into the shell, lets the page load its pictures (from the folders of
// `settings`) and gives its LibraryInfo as JSON. Runs without the engine lock: no command holds it
// and the shared state's lock at once. An opening that another engine change overtook meanwhile is
// not installed.
nlohmann::ordered_json
adopt_opened(const lib::Call& call, const engine::Opened& opened, const nlohmann::json& settings);

// What the engine holds open after an operation that failed or closed a library, read under its
// lock.
struct EngineAfter {
    std::uint64_t order = 0;
    std::optional<std::string> open_id;
};

[[nodiscard]] EngineAfter engine_after(const engine::LibraryEngine& engine);

// The engine may have closed the library the shell still serves (a failed open, create or move; a
// packed library's server is stopped then): the shell lets it go so no command reaches a closed
// library.
void settle_after(const lib::Call& call, const EngineAfter& after);

} // namespace library
