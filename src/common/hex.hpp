#pragma once

// Hexadecimal digits.

#include <span>
#include <string>
#include <string_view>

namespace common {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string to_hex(std::span<const unsigned char> bytes);

// The value of one hexadecimal digit in either case, or -1 when `c` is none.
[[nodiscard]] int hex_value(char c);

// Whether `text` is `length` hexadecimal digits in either case.
[[nodiscard]] bool is_hex(std::string_view text, std::size_t length);

} // namespace common
