#include "common/text.hpp"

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

} // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char32_t code_point : common::decode_utf8(text)) {
        switch (code_point) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
        }
        if (is_printable(static_cast<utf8proc_int32_t>(code_point))) {
            common::append_utf8(out, code_point);
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        }
    }
    out += '"';
    return out;
}

} // namespace library::detail
