#pragma once

// The page's commands that look at a source before any run: museum_databases, import_preview and
// import_inspect. None needs an open library or passes the history-store gate.

#include "commands/command.hpp"
#include "import/intake/museum_db.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace import::intake {

// The three rows; each reaches the local server and the registry as the program was started.
[[nodiscard]] std::vector<commands::CommandRow> source_command_rows();

// The bodies, given how to reach the server and the registry. Replies: an array of database names;
// an array of previews; an inspection object. A `mapping` argument without the shape of a mapping
// is refused as invalid arguments.
[[nodiscard]] common::Result<nlohmann::ordered_json>
museum_databases_reply(const commands::Call& call, const museum_db::Access& access);
[[nodiscard]] common::Result<nlohmann::ordered_json>
import_preview_reply(const commands::Call& call, const museum_db::Access& access);
[[nodiscard]] common::Result<nlohmann::ordered_json>
import_inspect_reply(const commands::Call& call, const museum_db::Access& access);

} // namespace import::intake
