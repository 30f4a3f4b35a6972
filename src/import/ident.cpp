/*
 * Vets names bound for SQL text by explicit ASCII ranges, so the locale plays no part; quoted
 * escapes nothing and therefore relies on check_plain_ident having passed the name first.
 */
#include "import/ident.hpp"

namespace import::ident {

common::Result<void> check_plain_ident(std::string_view name, std::string_view what) {
    bool plain = !name.empty();
    for (char c : name) {
        plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_');
    }
    if (!plain) {
        return common::fail("'{}' is not a plain {}", name, what);
    }
    return common::ok();
}

std::string quoted(std::string_view plain_name) {
    return "\"" + std::string(plain_name) + "\"";
}

} // namespace import::ident
