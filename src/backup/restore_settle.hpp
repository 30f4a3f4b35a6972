#pragma once

// What a dump brings beside its rows and the rows themselves decide: the ready counts, the
// catalogue's jump blocks and the sequences' positions. A dump is a file anyone may have changed,
// so these are made again from the restored rows, never taken as they stand.

#include "common/result.hpp"
#include "door/pg.hpp"

namespace backup::restore {

// In the restoring transaction, after the rows and positions arrived: the counts and jump blocks
// counted again, and every sequence that numbers a column set to the greatest number its columns
// hold (or to its start when they hold none), so the next number is free and none has run out.
[[nodiscard]] common::Result<void> settle_restored(door::pg::Connection& into);

} // namespace backup::restore
