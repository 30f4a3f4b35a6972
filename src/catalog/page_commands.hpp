#pragma once

#include "catalog/pages.hpp"
#include "catalog/selections.hpp"
#include "commands/command.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace catalog {

// catalog_page, catalog_page_at, catalog_select, catalog_select_ids and selection_drop.
[[nodiscard]] std::vector<commands::CommandRow> page_command_rows();

// The page's forms, keys in this order: a card's fourteen members; {"works", "next"};
// {"works", "position", "next"}; {"selection_id", "n"}.
[[nodiscard]] nlohmann::ordered_json to_json(const WorkCard& card);
[[nodiscard]] nlohmann::ordered_json to_json(const PageOut& page);
[[nodiscard]] nlohmann::ordered_json to_json(const PageAtOut& page);
[[nodiscard]] nlohmann::ordered_json to_json(const SelectionOut& selection);

} // namespace catalog
