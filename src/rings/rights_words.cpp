#include "rings/rights_words.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rings {

std::optional<std::string> rights_value_problem(std::string_view field, std::string_view value) {
    if (field != "rights" ||
        std::find(rights_words.begin(), rights_words.end(), value) != rights_words.end()) {
        return std::nullopt;
    }
    return fmt::format("Rights are one of “unknown”, “cc0”, “public_domain”, “attribution” or "
                       "“restricted”; “{}” is not one of them, so nothing was changed.",
                       value);
}

} // namespace rings
