/*
 * Turns the JSON arguments of a call into C++ values and words the sentences that refuse it. A
 * read_value overload gives no reason on success and the reason on failure; required and optional
 * in the header, and check_args here, wrap that reason with the key and the command. Because these
 * paths share find_key, the readers and the texts, a call refused before it is queued gets the
 * sentence its handler would have given.
 */
#include "commands/command.hpp"

#include <fmt/format.h>

#include <limits>

namespace commands {

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string missing_key_text(std::string_view name, std::string_view key) {
    return fmt::format("command {} missing required key {}", name, key);
}

// The text puts the key before the command, the reverse of the parameters. All three are string
// views, so swapped arguments still compile.
std::string
invalid_args_text(std::string_view name, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

namespace detail {

// Scalars show their value, arrays and objects only their kind, which keeps their contents out of
// the sentence.
std::string unexpected(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
        // dump keeps the fraction, so 5.0 is shown as `5.0` and cannot be taken for an integer.
        return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
        return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        return "unknown value";
    }
    return "unknown value";
}

namespace {

std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

} // namespace

std::optional<std::string> read_value(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) {
        return wrong_type(value, "a string");
    }
    out = value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_value(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) {
        return wrong_type(value, "a boolean");
    }
    out = value.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_value(const nlohmann::json& value, std::int64_t& out) {
    // The unsigned case must come first: is_number_integer is true for unsigned values too, and
    // reading 9223372036854775808 as signed would wrap to a negative number. The parser stores
    // non-negative integers as unsigned, so ordinary values pass here.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fmt::format("invalid value: integer `{}`, expected i64", number);
        }
        out = static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    if (!value.is_number_integer()) {
        return wrong_type(value, "i64");
    }
    out = value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> read_value(const nlohmann::json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return std::nullopt;
    }
    // Only integers stored as signed get here: -1 is refused as an invalid value, while a 5 built
    // from a signed C++ integer is accepted.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) {
            return fmt::format("invalid value: integer `{}`, expected u64", number);
        }
        out = static_cast<std::uint64_t>(number);
        return std::nullopt;
    }
    return wrong_type(value, "u64");
}

std::optional<std::string> read_value(const nlohmann::json& value, nlohmann::json& out) {
    out = value;
    return std::nullopt;
}

// Stops at the first item that is not a string, leaving the earlier ones in out. The reason
// describes the item without its key: {"a": 1} gives "invalid type: integer `1`, expected a
// string".
std::optional<std::string> read_value(const nlohmann::json& value,
                                      std::map<std::string, std::string>& out) {
    if (!value.is_object()) {
        return wrong_type(value, "a map");
    }
    out.clear();
    for (const auto& [key, item] : value.items()) {
        std::string text;
        if (auto reason = read_value(item, text)) {
            return reason;
        }
        out.emplace(key, std::move(text));
    }
    return std::nullopt;
}

// The pointer leads into args and is good only while args lives unchanged. Arguments that are no
// object count as having no keys.
const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) {
        return nullptr;
    }
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

} // namespace detail

common::Result<void>
check_args(std::string_view name, const nlohmann::json& args, const std::vector<ArgKey>& keys) {
    for (const ArgKey& arg : keys) {
        const nlohmann::json* value = detail::find_key(args, arg.key);
        // Null counts as missing for an optional key only. For a required key it goes on to the
        // reader, so a string key answers "invalid type: null, expected a string", not that the
        // key is missing.
        if (value == nullptr || (!arg.required && value->is_null())) {
            if (arg.required) {
                return common::fail(missing_key_text(name, arg.key));
            }
            continue;
        }
        // reads is called unchecked, so a row's key must have it set, as required_key and
        // optional_key do.
        if (auto reason = arg.reads(*value)) {
            return common::fail(invalid_args_text(name, arg.key, *reason));
        }
    }
    return common::ok();
}

} // namespace commands
