#pragma once

// The page's mapping commands: mapping_get, mapping_save and mapping_list.

#include "commands/command.hpp"
#include "import/mapping/mapping.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace import::mapping {

// The three rows; each works on the mappings folder of the application-support folder the program
// was started with (TREZZOLANE_APP_SUPPORT when set, else the per-user folder).
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// The bodies, given the mappings folder. Replies: the mapping as a compact JSON object; null; an
// array of mapping objects. Failures are the sentences of mapping_get, mapping_save and
// patterns::list_in; a `mapping` argument without the shape of a mapping is refused as invalid
// arguments. The argument `key` read by the mapping file's rules, without its validation checks; an
// argument without the shape of a mapping gives the invalid-args text with the reader's reason.
[[nodiscard]] common::Result<mapping::Mapping> mapping_argument(const commands::Call& call,
                                                                std::string_view key);

[[nodiscard]] common::Result<nlohmann::ordered_json>
mapping_get_reply(const commands::Call& call, const std::filesystem::path& mappings_folder);
[[nodiscard]] common::Result<nlohmann::ordered_json>
mapping_save_reply(const commands::Call& call, const std::filesystem::path& mappings_folder);
[[nodiscard]] common::Result<nlohmann::ordered_json>
mapping_list_reply(const commands::Call& call, const std::filesystem::path& mappings_folder);

} // namespace import::mapping
