/*
 * Translates between the JSON text of the page and the program's messages, arguments and results.
 * Incoming text is parsed without exceptions and checked for shape before a value is handed on;
 * outgoing results become an object with either "value" or "error".
 */
#include "lib/bridge.hpp"

namespace lib::bridge {

namespace {

using nlohmann::json;

common::Result<json> checked_args(json args) {
    // Also catches text that failed to parse, since the discarded value json::parse then gives is
    // not an object.
    if (!args.is_object()) {
        return common::fail(std::string(args_not_object_text));
    }
    return args;
}

} // namespace

common::Result<Message> read_message(std::string_view text) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return common::fail(std::string(not_understood_text));
    }
    // A "zoom" key decides the message even if "command" is there too. Both 0.25 and 5.0 are
    // accepted.
    if (const auto zoom = message.find("zoom"); zoom != message.end()) {
        if (!zoom->is_number() || zoom->get<double>() < 0.25 || zoom->get<double>() > 5.0) {
            return common::fail(std::string(zoom_range_text));
        }
        return Message(Zoom{.factor = zoom->get<double>()});
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) {
        return common::fail(std::string(not_understood_text));
    }
    // Missing args count as {}, but an explicit null is refused.
    TC_ASSIGN_OR_RETURN(json args, checked_args(message.value("args", json::object())));
    return Message(Command{.name = command->get<std::string>(), .args = std::move(args)});
}

common::Result<json> read_args(std::string_view text) {
    if (text.empty()) {
        return json::object();
    }
    return checked_args(json::parse(text, nullptr, false));
}

std::string json_text(const json& value) {
    // Invalid UTF-8 is replaced, because dump would otherwise throw on it.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string error_text(std::string_view sentence) {
    return json_text(json{{"error", std::string(sentence)}});
}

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

} // namespace lib::bridge
