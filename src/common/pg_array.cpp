/*
 * Builds array literals one element at a time, leaving the opening and closing braces to the
 * caller of append_array_element.
 */
#include "common/pg_array.hpp"

namespace common {

void append_array_element(std::string& literal, const std::optional<std::string_view>& value) {
    // A literal of one byte is just the opening brace, so the first element gets no comma before
    // it and later ones do.
    if (literal.size() > 1) {
        literal.push_back(',');
    }
    if (!value) {
        literal.append("NULL");
        return;
    }
    literal.push_back('"');
    for (const char c : *value) {
        if (c == '"' || c == '\\') {
            literal.push_back('\\');
        }
        literal.push_back(c);
    }
    literal.push_back('"');
}

std::string text_array(const std::vector<std::string>& values) {
    std::string literal = "{";
    for (const std::string& value : values) {
        append_array_element(literal, value);
    }
    literal.push_back('}');
    return literal;
}

} // namespace common
