#pragma once

// Saved selections: the works of a filter frozen at one moment, or works picked by hand, stored
// under a new id with the filter they came from; and dropping one again.

#include "catalog/filter.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "library/layout.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace catalog {

struct SelectionOut {
    std::string selection_id; // lower-case hyphenated
    std::int64_t n = 0;

    friend bool operator==(const SelectionOut&, const SelectionOut&) = default;
};

// The filter's works as a new selection, in one transaction; with the corrected search words when
// the words as typed find nothing. The works named in `except` are left out (all of the filter
// but the few the curator unticked). Fails with "not a work id: {}" for the first entry of
// `except` that is no UUID, before anything is written, or with the pool's text, the filter's,
// the correction's, "selection fill failed: " and the database's, or the database's text;
// nothing is kept then. Both reads wait at most `wait` for a table another session holds
// (library::layout::read_within), and then fail with library::layout::held_for_command_text.
[[nodiscard]] common::Result<SelectionOut>
select(const door::Pool& pool,
       const Filter& filter,
       const std::vector<std::string>& except = {},
       const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

// The live works among `ids` (each once) as a new selection whose filter is {"picked": true}.
// Fails with "not a work id: {}" for the first entry that is no UUID, before anything is written,
// or with the pool's or the database's text.
[[nodiscard]] common::Result<SelectionOut>
select_ids(const door::Pool& pool,
           const std::vector<std::string>& ids,
           const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

// Removes the selection's works, and its row unless its filter marks a trial selection. An id that
// names no selection changes nothing. Fails with "bad selection id", the pool's or the database's
// text.
[[nodiscard]] common::Result<void> selection_drop(const door::Pool& pool,
                                                  std::string_view selection_id);

} // namespace catalog
