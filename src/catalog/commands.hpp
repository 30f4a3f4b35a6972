#pragma once

#include "catalog/counts.hpp"
#include "commands/command.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace catalog {

// catalog_count, catalog_facets, catalog_field_names, catalog_pending_search, thumb_path,
// picture_folders and picture_look.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// The `filter` argument of a command; a value that is no filter is refused as an invalid argument.
[[nodiscard]] common::Result<Filter> filter_argument(const commands::Call& call);

// The page's forms: {"n", "exact"}, {"sources", "rights"} with each pair as [name, count], and
// {"value", "elapsed_ms"}.
[[nodiscard]] nlohmann::ordered_json to_json(const CountOut& count);
[[nodiscard]] nlohmann::ordered_json to_json(const FacetsOut& facets);

template <typename T>
[[nodiscard]] nlohmann::ordered_json to_json(const Timed<T>& timed) {
    return nlohmann::ordered_json{{"value", to_json(timed.value)},
                                  {"elapsed_ms", timed.elapsed_ms}};
}

} // namespace catalog
