#include "common/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid multi-byte sequence at the start of `s`, or 0 when it is invalid; on 0,
// `skip` is the length of its maximal invalid subpart (at least 1), so each such subpart becomes
// one U+FFFD.
std::size_t multi_byte_length(std::string_view s, std::size_t& skip) {
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const unsigned char c = b(0);
    skip = 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            skip = i;
            return 0;
        }
        const unsigned char low = i == 1 ? lo : 0x80;
        const unsigned char high = i == 1 ? hi : 0xBF;
        if (b(i) < low || b(i) > high) {
            skip = i;
            return 0;
        }
    }
    return need + 1;
}

// The length of the longest prefix of `bytes` that is valid UTF-8 (without NUL for Nul::invalid):
// the text that can be copied as it stands. Plain ASCII, most of any text, is checked many bytes at
// a time; the CSV reader checks every field of a non-ASCII block through here.
template <Nul nul>
std::size_t clean_prefix(std::string_view bytes) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the processor has it: a set high bit (or a zero byte) ends
        // the run.
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= size) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            int stops = _mm_movemask_epi8(block);
            if constexpr (nul == Nul::invalid) {
                stops |= _mm_movemask_epi8(_mm_cmpeq_epi8(block, zero));
            }
            if (stops != 0) {
                break;
            }
            i += 16;
        }
#endif
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, 8);
            std::uint64_t stops = word & high_bits;
            if constexpr (nul == Nul::invalid) {
                stops |= (word - low_bits) & ~word & high_bits;
            }
            if (stops != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (nul == Nul::invalid && c == 0) {
            return i;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t skip = 1;
        const std::size_t length = multi_byte_length(bytes.substr(i), skip);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return size;
}

std::size_t clean_prefix(std::string_view bytes, Nul nul) {
    return nul == Nul::invalid ? clean_prefix<Nul::invalid>(bytes) : clean_prefix<Nul::text>(bytes);
}

// The length of the white-space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
    const std::size_t length = utf8_sequence_length(text);
    return length > 0 && is_white_space(utf8_code_point(text, length)) ? length : 0;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
        return 1;
    }
    std::size_t skip = 1;
    return multi_byte_length(bytes, skip);
}

bool is_utf8(std::string_view bytes, Nul nul) {
    return clean_prefix(bytes, nul) == bytes.size();
}

void append_repaired_utf8(std::string& out, std::string_view bytes, Nul nul) {
    while (!bytes.empty()) {
        const std::size_t clean = clean_prefix(bytes, nul);
        out.append(bytes.substr(0, clean));
        bytes.remove_prefix(clean);
        if (bytes.empty()) {
            break;
        }
        // A NUL byte, or the maximal invalid subpart of a sequence, becomes one U+FFFD.
        std::size_t skip = 1;
        if (bytes[0] != '\0') {
            (void)multi_byte_length(bytes, skip);
        }
        out.append(replacement);
        bytes.remove_prefix(skip);
    }
}

std::string repaired_utf8(std::string_view bytes, Nul nul) {
    if (is_utf8(bytes, nul)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    append_repaired_utf8(out, bytes, nul);
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    const auto put = [&](std::uint32_t byte) {
        out.push_back(static_cast<char>(byte));
    };
    const auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
        out += replacement;
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        out += replacement;
    }
}

char32_t utf8_code_point(std::string_view bytes, std::size_t length) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
    };
    switch (length) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence_length(bytes);
        if (length == 0) {
            out.push_back(U'\uFFFD');
            bytes.remove_prefix(1);
            continue;
        }
        out.push_back(utf8_code_point(bytes, length));
        bytes.remove_prefix(length);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = white_space_at(text);
        if (length == 0) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::string_view last = text.substr(start);
        if (white_space_at(last) != last.size()) {
            break;
        }
        text.remove_suffix(last.size());
    }
    return text;
}

std::vector<std::string_view> split_on_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = white_space_at(text.substr(at));
        if (space == 0) {
            const std::size_t length = utf8_sequence_length(text.substr(at));
            at += length == 0 ? 1 : length;
            continue;
        }
        if (at > start) {
            pieces.push_back(text.substr(start, at - start));
        }
        at += space;
        start = at;
    }
    if (text.size() > start) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
    // from_chars takes a leading '-' but no '+' and no white space; it stops at the first other
    // byte.
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

} // namespace common
