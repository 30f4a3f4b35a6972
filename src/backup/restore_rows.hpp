#pragma once

// The rows of a plain dump carried into a new library. The dump itself is
// restored, under a role made for that restore alone, into a scratch database;
// the new library's database gets its schema from the program's own scripts,
// and only rows and sequence positions cross over, table by table, read by a
// role made for that read alone and written as the program's. No function, trigger, view, rule,
// default, check or grant of the dump ever exists in the library's database.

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

// A connection to the scratch database signed in as `reader`, with the output
// settings copy_rows reads.
common::Result<door::pg::Connection> reader_connection(const Place& place,
                                                       std::string_view target,
                                                       std::string_view scratch,
                                                       const door::ToolLogin& reader);

// Lays the program's schema out in `database` (empty) and copies into it the
// rows and sequence positions of the scratch database, which `from`
// (reader_connection) reads in one read-only transaction: the dump's code that
// runs while it is read (a view, a policy) cannot write, nor make that
// transaction writable. The tables and sequences of both must be the same,
// column for column. The rows go in within one transaction with the program's
// own triggers held off, so they arrive as the source held them. Fails with
// not_a_library_text, library::layout::newer_version_text,
// dump_does_not_match_text (the difference is recorded in the error log), or
// not_restored_text after recording the server's sentence.
common::Result<void> copy_rows(const Place& place,
                               std::string_view target,
                               std::string_view database,
                               door::pg::Connection& from);

} // namespace backup::restore
