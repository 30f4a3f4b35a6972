#pragma once

#include <string>
#include <string_view>

namespace library::detail {

// The quoted form of a value inside a message: between double quotes, a backslash before a double
// quote or a backslash, line feed, carriage return, tab and NUL as \n, \r, \t and \0, and every
// other control or non-printing character as \u{…} with its code point in lower-case hexadecimal.
std::string quoted(std::string_view text);

} // namespace library::detail
