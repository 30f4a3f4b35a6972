#pragma once

// The small pieces the catalogue's SQL builders share: the growing list of typed parameters and its
// binding, LIKE escaping and contains-patterns, the one-of condition, the row estimate read from a
// query plan, and the readers that turn result rows into plain lists.

#include "door/pg.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalog {

// One parameter value, shared between a statement's list and the copies made from it (a spelling
// correction's list shares every value it does not replace). The server infers its type from the
// place of its placeholder; arrays travel as their text literal.
using Param = std::shared_ptr<const door::pg::Param>;

// The parameters of one SQL text: the entry at 0-based index i binds $(i + 1).
using Params = std::vector<Param>;

[[nodiscard]] Param text_param(std::string value);
[[nodiscard]] Param text_array_param(const std::vector<std::string>& values);
[[nodiscard]] Param int_param(std::int64_t value);

// The values in order, as the connection's query call takes them.
[[nodiscard]] std::vector<door::pg::Param> as_params(const Params& params);

// The text with a backslash put before every "%", "_" and backslash (LIKE's default escape).
[[nodiscard]] std::string like_esc(std::string_view text);

// "%" + like_esc(term) + "%": a contains-pattern for LIKE.
[[nodiscard]] Param like_pattern(std::string_view term);

// Appends a condition that `column` holds one of `values`: one value as a text parameter and
// " AND ({column} = $n)", any other number as one text-array parameter and
// " AND ({column} = ANY($n))"; n is the list's length after the append. `column` is a fixed
// expression of the caller's, never outside text.
void push_one_of(std::string& sql,
                 Params& params,
                 std::string_view column,
                 const std::vector<std::string>& values);

// The largest "Plan Rows" among the nodes of an EXPLAIN (FORMAT JSON) result that read art_works,
// walking from the first element's "Plan" through every "Plans", depth first; none when no node
// does or the value is not such a plan.
[[nodiscard]] std::optional<std::int64_t> estimate_of(const nlohmann::json& plan);

// A facet row: the first column as text (none for NULL: a work without a source), the second as a
// count.
using FacetPair = std::pair<std::optional<std::string>, std::int64_t>;
[[nodiscard]] std::vector<FacetPair> facet_pairs(const door::pg::Rows& rows);

// The first column of every row as text, in row order.
[[nodiscard]] std::vector<std::string> text_list(const door::pg::Rows& rows);

} // namespace catalog
