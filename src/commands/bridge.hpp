#pragma once

// The page's messages and the program's replies as text, read and made the same way by both hosts
// of the page: the desktop window's script message handler and the test host's HTTP bridge. Nothing
// here knows GTK or HTTP.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace commands::bridge {

// A command called by the page.
struct Command {
    std::string name;
    nlohmann::json args; // always an object
};

// The window's zoom, asked by the page (0.25 to 5).
struct Zoom {
    double factor = 1.0;
};

// The user's Pictures folder, asked by the page ({"path": "pictures"}).
struct PicturesFolder {};

// Paths joined into one, asked by the page ({"join": ["<path>", "<part>", ...]}).
struct JoinPaths {
    std::vector<std::string> parts;
};

using Message = std::variant<Command, Zoom, PicturesFolder, JoinPaths>;

inline constexpr std::string_view not_understood_text =
    "the program did not understand the message";
inline constexpr std::string_view zoom_range_text = "the zoom must be a number from 0.25 to 5";
inline constexpr std::string_view join_parts_text =
    "the paths to join must be a list of one or more texts";
inline constexpr std::string_view args_not_object_text =
    "The arguments of a command must be a JSON object.";

// The most a message from the page may hold, checked before it is read: a message nested deeper
// would exhaust the stack of the code that walks or frees it, and no command takes anything near
// either bound (the longest lists of work ids stay far below the length).
inline constexpr std::size_t max_message_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_message_depth = 64;
inline constexpr std::string_view message_too_big_text =
    "The message is too large or nested too deeply to read: a command's arguments may hold at "
    "most 64 MB of text nested at most 64 levels deep.";

// Reads the window's message, the JSON text {"command": name, "args": {...}} (no "args" is {}),
// {"zoom": factor}, {"path": "pictures"} or {"join": [...]}. Fails with not_understood_text,
// zoom_range_text, join_parts_text, args_not_object_text or message_too_big_text.
common::Result<Message> read_message(std::string_view text);

// The parts as one path, each after the first with the separators at its ends taken off, so a
// part never replaces what stands before it; empty parts are left out.
std::string join_paths(const std::vector<std::string>& parts);

// Reads the arguments of a call whose name came apart from them (the test host's POST /ipc/<name>
// body); empty text is {}. Fails with args_not_object_text or message_too_big_text.
common::Result<nlohmann::json> read_args(std::string_view text);

// A value as JSON text; text that is not UTF-8 is replaced, never refused. An ordered value keeps
// its keys in the order they were written.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// The JSON text {"error": "<sentence>"}.
std::string error_text(std::string_view sentence);

// The window's reply: the JSON text {"value": ...}, or error_text of the failure. The value's keys
// stay in the order the handler wrote them.
std::string reply_text(const common::Result<nlohmann::ordered_json>& result);

} // namespace commands::bridge
