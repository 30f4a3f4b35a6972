#pragma once

// PostgreSQL array literals of text, sent as one parameter ("{...}").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends one element to `literal`, which starts with "{" and is closed with "}" by the caller. The
// element is always quoted, so no value can be read as NULL, a separator or a nested array; an
// empty optional is the NULL element.
void append_array_element(std::string& literal, const std::optional<std::string_view>& value);

// The literal of a text[] holding `values`, e.g. {"a","b \"c\""}.
[[nodiscard]] std::string text_array(const std::vector<std::string>& values);

} // namespace common
