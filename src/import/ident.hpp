#pragma once

// The rule for names that must be written into SQL text (museum tables and columns): plain names
// only, always between double quotes.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace import::ident {

// Passes a non-empty name of ASCII letters, digits and "_" only (a leading digit is fine); anything
// else gives "'{name}' is not a plain {what}".
[[nodiscard]] common::Result<void> check_plain_ident(std::string_view name, std::string_view what);

// A name that passed check_plain_ident, between double quotes.
[[nodiscard]] std::string quoted(std::string_view plain_name);

} // namespace import::ident
