#pragma once

// The rows of a plain dump carried into a new library. The dump itself is
// restored, under a role made for that restore alone, into a scratch database;
// the new library's database gets its schema from the program's own scripts,
// and only rows and sequence positions cross over, table by table, read as that
// role and written as the program's. No function, trigger, view, rule, default,
// check or grant of the dump ever exists in the library's database.

#include "backup/restore.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <string_view>

namespace backup::restore {

inline constexpr std::string_view dump_does_not_match_text =
    "That file is a dump of a library, but its tables do not match this "
    "version of Trezzolane "
    "Collection's: it was saved by another version or changed by hand. Nothing "
    "was restored.";

// Records the detail in the error log under log_place and fails with
// not_restored_text.
common::Result<void> failed_restore(const Place& place, std::string_view detail);

// Lays the program's schema out in `database` (empty) and copies into it the
// rows and sequence positions of the scratch database, which `reader` reads;
// the tables and sequences of both must be the same, column for column. The
// rows go in within one transaction with the program's own triggers held off,
// so they arrive as the source held them. Fails with not_a_library_text,
// library::layout::newer_version_text, dump_does_not_match_text (the difference
// is recorded in the error log), or not_restored_text after recording the
// server's sentence.
common::Result<void> copy_rows(const Place& place,
                               std::string_view target,
                               std::string_view database,
                               std::string_view scratch,
                               const door::ToolLogin& reader);

} // namespace backup::restore
