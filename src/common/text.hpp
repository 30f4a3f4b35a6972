#pragma once

// UTF-8 checking and repair, white space in a text, and whole numbers written as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Whether a NUL byte counts as text, or as a byte to be replaced: PostgreSQL can store NUL neither
// in text nor in jsonb, so text bound for it treats NUL as invalid.
enum class Nul {
    text,
    invalid
};

// The length of the well-formed UTF-8 sequence at the start of `bytes` (1 for any ASCII byte, NUL
// included), or 0 when there is none: an overlong form, a surrogate, a code point above U+10FFFF, a
// stray continuation byte or a sequence cut short.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (and, with Nul::invalid, holds no NUL byte).
[[nodiscard]] bool is_utf8(std::string_view bytes, Nul nul = Nul::text);

// The bytes as UTF-8 text: each maximal invalid subpart of a sequence becomes one U+FFFD, and so
// does each NUL byte with Nul::invalid. Text that is already valid comes back unchanged.
[[nodiscard]] std::string repaired_utf8(std::string_view bytes, Nul nul = Nul::text);

// Appends `repaired_utf8(bytes, nul)` to `out`.
void append_repaired_utf8(std::string& out, std::string_view bytes, Nul nul = Nul::text);

// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The code point of the well-formed sequence of `length` bytes at the start of `bytes`, where
// `length` is what utf8_sequence_length gave (not 0).
[[nodiscard]] char32_t utf8_code_point(std::string_view bytes, std::size_t length);

// The scalar values of `bytes`: each well-formed sequence gives its code point, and each byte that
// starts none gives U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view bytes);

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without the Unicode white space at either end. Bytes that are not a whole UTF-8
// character are not white space.
[[nodiscard]] std::string_view trimmed(std::string_view text);

// The pieces of the text between runs of Unicode white space, empty pieces left out. Bytes that are
// not a whole UTF-8 character are not white space.
[[nodiscard]] std::vector<std::string_view> split_on_white_space(std::string_view text);

// The signed decimal number that makes up the whole text, as PostgreSQL writes an integer ("-12",
// "0"); none for an empty text, a sign or "+", white space, any other character, or a value outside
// 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_int64(std::string_view text);

} // namespace common
