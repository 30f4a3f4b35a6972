/*
 * Writes bytes as hexadecimal text and checks such text; is_hex accepts exactly the digits
 * hex_value can convert.
 */
#include "common/hex.hpp"

#include <algorithm>

namespace common {

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High half first: 0xA7 gives 'a' (10), then '7'.
        text.push_back(digits[byte >> 4U]);
        text.push_back(digits[byte & 0x0FU]);
    }
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_hex(std::string_view text, std::size_t length) {
    // A wrong size is refused before any digit is read; empty text passes when `length` is 0.
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

} // namespace common
