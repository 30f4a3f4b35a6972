/*
 * Turns the text of a page's message into one typed request, and results back into JSON text. A
 * message is measured against the size and depth bounds, parsed without exceptions, then matched
 * by key in a fixed order: zoom, path, join, command. The first key present decides, so a bad
 * value under it is refused even if a later key would be valid. Replies are an object holding
 * either "value" or "error".
 */
#include "commands/bridge.hpp"

#include "common/json.hpp"

namespace commands::bridge {

namespace {

using nlohmann::json;

// Runs on the raw text before parsing, so no oversized or too deeply nested document is ever built
// in memory.
common::Result<void> within_bounds(std::string_view text) {
    if (!common::json_within(text, max_message_bytes, max_message_depth)) {
        return common::fail(std::string(message_too_big_text));
    }
    return common::ok();
}

common::Result<json> checked_args(json args) {
    if (!args.is_object()) {
        return common::fail(std::string(args_not_object_text));
    }
    return args;
}

} // namespace

common::Result<Message> read_message(std::string_view text) {
    TC_TRY(within_bounds(text));
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // meets the same refusal as a bare number or array.
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return common::fail(std::string(not_understood_text));
    }
    if (const auto zoom = message.find("zoom"); zoom != message.end()) {
        // The type test comes first because reading a non-number as double throws. Both ends are
        // allowed: 0.25 and 5.0 pass, 0.2 does not.
        if (!zoom->is_number() || zoom->get<double>() < 0.25 || zoom->get<double>() > 5.0) {
            return common::fail(std::string(zoom_range_text));
        }
        return Message(Zoom{.factor = zoom->get<double>()});
    }
    if (const auto path = message.find("path"); path != message.end()) {
        if (*path != "pictures") {
            return common::fail(std::string(not_understood_text));
        }
        return Message(PicturesFolder{});
    }
    if (const auto join = message.find("join"); join != message.end()) {
        if (!join->is_array() || join->empty()) {
            return common::fail(std::string(join_parts_text));
        }
        JoinPaths asked;
        for (const json& part : *join) {
            if (!part.is_string()) {
                return common::fail(std::string(join_parts_text));
            }
            asked.parts.push_back(part.get<std::string>());
        }
        return Message(std::move(asked));
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
        return common::fail(std::string(not_understood_text));
    }
    // Absent args become an empty object, but an explicit null is kept and refused as not an
    // object.
    TC_ASSIGN_OR_RETURN(json args, checked_args(message.value("args", json::object())));
    return Message(Command{.name = command->get<std::string>(), .args = std::move(args)});
}

// Joins with single slashes: "/a/", "/b", "c/" gives "/a/b/c". Only the first part keeps its
// leading slash, so only it can make the result absolute.
std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (i > 0) {
            while (part.starts_with('/')) {
                part.remove_prefix(1);
            }
        }
        // Stops at one character so that a first part "/" survives as the root: "/" and "x" give
        // "/x".
        while (part.size() > 1 && part.ends_with('/')) {
            part.remove_suffix(1);
        }
        if (part.empty()) {
            continue;
        }
        if (!joined.empty() && !joined.ends_with('/')) {
            joined += '/';
        }
        joined += part;
    }
    return joined;
}

common::Result<json> read_args(std::string_view text) {
    if (text.empty()) {
        return json::object();
    }
    TC_TRY(within_bounds(text));
    return checked_args(json::parse(text, nullptr, false));
}

// Invalid UTF-8 in a string is replaced; the default handler would throw.
std::string json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_text(std::string_view sentence) {
    return json_text(json{{"error", std::string(sentence)}});
}

// A separate overload, so that keys keep their insertion order instead of being sorted.
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_text(const common::Result<nlohmann::ordered_json>& result) {
    if (!result) {
        return error_text(result.failure_text());
    }
    nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
    wrapped["value"] = *result;
    return json_text(wrapped);
}

} // namespace commands::bridge
