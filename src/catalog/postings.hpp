#pragma once

// Search pages in arrival order served from the word postings: the longest usable query word picks
// the lexicon words that contain it, their postings are merged in arrival order with the works
// still queued for the search catch-up, and only those works are joined and tested against the
// filter's whole condition: a page never misses a work its count holds.

#include "catalog/keyset.hpp"
#include "catalog/sql_pieces.hpp"
#include "common/result.hpp"
#include "door/pg.hpp"

#include <optional>
#include <string>
#include <vector>

namespace catalog {

// The lexicon words holding the longest query word of at least three characters (the later of
// equally long ones), 1 to 64 of them; none when no word is usable or the lexicon gives none or
// more than 64, and the keyset page serves instead. Fails with the database's text.
[[nodiscard]] common::Result<std::optional<std::vector<std::string>>>
postings_words(door::pg::Connection& client, const std::vector<std::string>& terms);

// The search page over the postings of `words` after the cursor, limit + 1 rows of the thirteen
// page columns. Fails with "bad cursor" or "cursor belongs to a different order".
[[nodiscard]] common::Result<PageSql> postings_page_sql(const std::vector<std::string>& words,
                                                        std::string_view condition,
                                                        const std::optional<std::string>& after,
                                                        std::int64_t limit,
                                                        Params params);

} // namespace catalog
