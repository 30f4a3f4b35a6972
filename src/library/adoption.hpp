#pragma once

// An engine operation that ends in an open library, and the library it opened taken into the
// program's shared state. The library commands and the restore of a backup open libraries this way.

#include "commands/command.hpp"
#include "common/result.hpp"
#include "library/engine.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace library::adoption {

// Installs an opened library into the shell and lets the page load pictures from the folders the
// settings and the current library name. Runs without the engine lock: no command holds it and the
// shared state's lock at once. An opening that another engine change overtook meanwhile is not
// installed.
void adopt_opened(const commands::Context& context, const engine::Opened& opened);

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
void settle_after(const commands::Context& context, const EngineAfter& after);

// The engine behind its lock; fails when no engine was made.
[[nodiscard]] common::Result<engine::SharedEngine*> engine_of(const commands::Context& context);

using Operation = std::function<common::Result<engine::Opened>(engine::LibraryEngine&)>;

// Runs one engine operation that ends in an open library under the engine's lock, then adopts
// the library and gives its identity. When the operation fails, the shell follows what the engine
// still holds open and the operation's failure is given.
[[nodiscard]] common::Result<LibraryInfo> open_and_adopt(const commands::Context& context,
                                                         const Operation& operation);

// The same for the outcome of an operation that took the engine's lock itself, for parts of its
// way only (a restore): the library it opened is adopted, or the shell follows what the engine
// holds open now.
[[nodiscard]] common::Result<LibraryInfo> adopt_outcome(const commands::Context& context,
                                                        engine::SharedEngine& shared,
                                                        common::Result<engine::Opened> outcome);

} // namespace library::adoption
