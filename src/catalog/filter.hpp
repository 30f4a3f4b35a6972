#pragma once

// The catalogue filter: the curator's description of which works to show, its JSON forms, its
// compilation into a condition over `art_works w` with positional parameters, the spelling
// correction of its search words against the catalogue's lexicon, and the filling of a saved
// selection from a compiled filter. Every catalogue read starts here.

#include "catalog/sql_pieces.hpp"
#include "common/result.hpp"
#include "door/pg.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace catalog {

// Every member is optional; unset is a state of its own, apart from an empty text, an empty list or
// false. The four booleans not_in_any_collection, include_withdrawn, lacks_source_ref and
// only_hidden act only when true; has_picture acts both ways.
struct Filter {
    std::optional<std::string> query = std::nullopt;
    std::optional<std::vector<std::string>> sources = std::nullopt;
    std::optional<std::int32_t> date_from = std::nullopt;
    std::optional<std::int32_t> date_to = std::nullopt;
    std::optional<std::vector<std::string>> has_field = std::nullopt;
    std::optional<std::vector<std::string>> lacks_field = std::nullopt;
    std::optional<std::vector<std::string>> rights = std::nullopt;
    std::optional<std::string> in_collection = std::nullopt; // a group id, lower-case hyphenated
    std::optional<bool> not_in_any_collection = std::nullopt;
    std::optional<std::vector<std::string>> sent_to = std::nullopt;
    std::optional<bool> has_picture = std::nullopt;
    std::optional<bool> include_withdrawn = std::nullopt;
    std::optional<bool> lacks_source_ref = std::nullopt;
    std::optional<bool> only_hidden = std::nullopt;

    friend bool operator==(const Filter&, const Filter&) = default;
};

// Reads a filter from a command argument: an object whose fourteen members may each be missing or
// null, or an array of exactly fourteen values in member order; members of other names are ignored.
// Fails with the reason the command layer reports as an invalid argument, e.g. "invalid type:
// string
// \"1900\", expected i32".
[[nodiscard]] common::Result<Filter> read_filter(const nlohmann::json& value);

// All fourteen members in order, unset ones as null (the stored form of a selection's filter).
[[nodiscard]] nlohmann::ordered_json to_json(const Filter& filter);

// A compiled filter.
struct Built {
    std::string sql;                      // "TRUE" and conditions each beginning " AND "
    Params params;                        // the values of $1, $2, ... of sql
    std::vector<std::string> terms;       // the normalised search words, in query order
    std::vector<std::size_t> term_params; // for each term, the index in params of its pattern
    std::string base_sql;                 // sql before the search words
    std::size_t base_params = 0;          // the parameters base_sql uses
    bool plain = false;                   // exactly the default catalogue: every live work
};

// Compiles the filter on `client`, which the caller keeps for every query built from the result:
// the connection's trigram threshold and plan cache mode are set here and the correction relies on
// them. Fails with the database's text, or "catalog_norm is missing — has sql/catalog been applied?
// " and it when a search word cannot be normalised.
[[nodiscard]] common::Result<Built> build_filter(door::pg::Connection& client,
                                                 const Filter& filter);

// The filter's parameters with each search word that is unknown to the lexicon and finds no work as
// typed replaced by the nearest known word's pattern; a word found as typed, or known to the
// lexicon, is never replaced. The SQL text stays the same. Fails with the database's text.
[[nodiscard]] common::Result<Params> corrected_params(door::pg::Connection& client,
                                                      const Built& built);

// The corrected parameters with the search words they stand for: each word as typed or the word
// that replaced it, in query order; `replaced` when at least one word was replaced.
struct Correction {
    Params params;
    std::vector<std::string> words;
    bool replaced = false;
};

// As corrected_params, also naming the words searched.
[[nodiscard]] common::Result<Correction> correct_search(door::pg::Connection& client,
                                                        const Built& built);

// Adds the works of the compiled filter to the selection's works, with `params` (the filter's own
// or corrected ones); gives how many were added. Takes the compiled filter, never SQL text, so only
// a condition this module built reaches the statement. Fails with "selection fill failed: " and the
// database's error in full.
[[nodiscard]] common::Result<std::int64_t> fill_selection_works(door::pg::Connection& client,
                                                                std::string_view selection_id,
                                                                const Built& built,
                                                                const Params& params);

} // namespace catalog
