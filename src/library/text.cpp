#include "library/text_internal.hpp"

#include <fmt/format.h>

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace library::detail {

namespace {

// Printable means what a reader can see: every assigned letter, mark, number, punctuation and
// symbol, and the plain space. Controls, format characters, surrogates, private use, unassigned
// code points, line and paragraph separators and the other spaces are written as escapes so nothing
// hides in a message.
bool is_printable(utf8proc_int32_t code_point) {
    if (code_point == 0x20) {
        return true;
    }
    switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
        return false;
    default:
        return true;
    }
}

void append_code_point(std::string& out, utf8proc_int32_t code_point) {
    std::array<utf8proc_uint8_t, 4> buffer{};
    const auto length = utf8proc_encode_char(code_point, buffer.data());
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// Walks the bytes as UTF-8, calling `on_code_point` for each code point and U+FFFD for each bad
// sequence.
template <typename OnCodePoint>
bool walk_utf8(std::string_view bytes, OnCodePoint on_code_point) {
    bool all_valid = true;
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto remaining = static_cast<utf8proc_ssize_t>(bytes.size());
    while (remaining > 0) {
        utf8proc_int32_t code_point = 0;
        auto length = utf8proc_iterate(data, remaining, &code_point);
        if (length <= 0) {
            all_valid = false;
            code_point = 0xFFFD;
            length = 1;
        }
        on_code_point(code_point);
        data += length;
        remaining -= length;
    }
    return all_valid;
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    walk_utf8(text, [&out](utf8proc_int32_t code_point) {
        switch (code_point) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case 0:
            out += "\\0";
            return;
        default:
            break;
        }
        if (is_printable(code_point)) {
            append_code_point(out, code_point);
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        }
    });
    out += '"';
    return out;
}

} // namespace library::detail
