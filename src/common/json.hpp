#pragma once

// The strict JSON reader for files and arguments from outside: a text that a lenient reader would
// take with a silent guess (a repeated member, a byte-order mark, content after the value) is
// refused with the place where the trouble starts.

#include "common/result.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

struct JsonParseError {
    std::size_t line = 0;   // 1-based
    std::size_t column = 0; // 1-based, in characters (UTF-8 code points) from the start of the line
    std::string message{};  // e.g. "duplicate member \"name\""

    // "line {line}, column {column}: {message}"
    [[nodiscard]] std::string text() const;

    friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// Parses one JSON value. Refuses a byte-order mark, a member name repeated within one object, and
// anything but white space after the value, besides every syntax error and text that is not UTF-8.
[[nodiscard]] tl::expected<nlohmann::json, JsonParseError> parse_json_strict(std::string_view text);

// Whether a JSON text is at most `max_bytes` long and nests arrays and objects at most `max_depth`
// deep, told by one scan of its brackets outside strings before any reader builds (or later walks
// and frees) a tree of it. Malformed text within the bounds passes; the reader refuses it after.
[[nodiscard]] bool json_within(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

// read_file followed by parse_json_strict. Fails with "reading {path}: {cause}" or
// "reading {path}: line {line}, column {column}: {message}".
Result<nlohmann::json> read_json_file(const std::filesystem::path& path);

} // namespace common
