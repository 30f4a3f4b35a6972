#pragma once

// The check every command passes before it opens a source the page names.

#include "common/result.hpp"
#include "import/intake/museum_db.hpp"
#include "library/picked.hpp"

#include <string_view>

namespace import::intake {

inline constexpr std::string_view not_picked_text =
    "Choose the file with Choose the file… first; nothing was read.";
inline constexpr std::string_view own_library_text =
    "That database is one of this app's own libraries, not a museum's database; nothing was read.";

// For every kind but exactly "postgres" the location is a file that must have been chosen in the
// native file chooser during this run, as `picked` records it (not_picked_text; always without
// one). For "postgres" it is a database name: a-z, 0-9 and "_" only ("{quoted} is not the name of a
// database on this computer; nothing was read."), and not one of the program's own libraries
// (own_library_text).
[[nodiscard]] common::Result<void> source_gate(const library::picked::Picked* picked,
                                               const museum_db::Access& access,
                                               std::string_view kind,
                                               std::string_view location);

} // namespace import::intake
