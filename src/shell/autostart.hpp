#pragma once

// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (default
// ~/.config/autostart), that starts the running program with no arguments.

#include "common/environment.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace shell::autostart {

// The entry's path; fails when neither XDG_CONFIG_HOME (absolute) nor HOME names a folder.
[[nodiscard]] common::Result<std::filesystem::path>
entry_path(const common::Environment& environment);

// The program's desktop entry for a program path: the start-at-login entry, and the entry an
// install puts in share/applications (written by tc-write-desktop-entry), so both say the same.
[[nodiscard]] std::string entry_text(const std::filesystem::path& program);

// Writes the entry (replacing it in one step); fails with "writing {path}: {cause}".
common::Result<void> enable(const common::Environment& environment,
                            const std::filesystem::path& program);

// Removes the entry; an absent entry is no failure.
common::Result<void> disable(const common::Environment& environment);

// Whether the entry exists and is not marked Hidden=true.
[[nodiscard]] bool is_enabled(const common::Environment& environment);

} // namespace shell::autostart
