#pragma once

// How many works a filter selects and how they divide by source and by rights; the field names the
// library's facts use; how many works still wait for the search catch-up.

#include "catalog/filter.hpp"
#include "catalog/sql_pieces.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "library/layout.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace catalog {

struct CountOut {
    std::int64_t n = 0;
    bool exact = false; // false: n is the planner's estimate

    friend bool operator==(const CountOut&, const CountOut&) = default;
};

// Each list ordered by number of works descending, then by the name ascending (a work without a
// source last among equals).
struct FacetsOut {
    std::vector<FacetPair> sources;
    std::vector<FacetPair> rights;

    friend bool operator==(const FacetsOut&, const FacetsOut&) = default;
};

// A result with the whole milliseconds it took.
template <typename T>
struct Timed {
    T value;
    std::int64_t elapsed_ms = 0;
};

// With `exact`, the count of the filter (the corrected search words' count when the first is 0);
// otherwise the ready count of the default catalogue when the filter is plain and that count
// exists, else the planner's estimate (never corrected). A table another session holds is waited
// for at most `wait` (library::layout::read_within). Fails with the pool's text, the filter's,
// "library_counts is missing — has sql/catalog been applied? " and the database's text,
// library::layout::held_for_command_text, or the database's text.
[[nodiscard]] common::Result<Timed<CountOut>>
count(const door::Pool& pool,
      const Filter& filter,
      bool exact,
      const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

// The two facet lists; when both are empty and the filter has search words, those of the corrected
// words. Waits for a held table as `count` does. Fails with the pool's text, the filter's,
// library::layout::held_for_command_text or the database's.
[[nodiscard]] common::Result<Timed<FacetsOut>>
facets(const door::Pool& pool,
       const Filter& filter,
       const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

// The two facet queries of one compiled filter with these parameters, on one connection.
[[nodiscard]] common::Result<FacetsOut>
run_facets(door::pg::Connection& client, const Built& built, const Params& params);

// Every field name the facts use, once each, in the database's text order. Fails with the
// database's text.
[[nodiscard]] common::Result<std::vector<std::string>>
field_names(door::pg::Connection& connection);

// How many works wait for the search catch-up. Fails with the database's text.
[[nodiscard]] common::Result<std::int64_t> pending_search(door::pg::Connection& connection);

} // namespace catalog
