/*
 * Checks a text before it is staged: first its length in bytes, then, for the rights field alone,
 * its membership of the vocabulary. The answer is a sentence for the curator, or nothing when the
 * text may stand.
 */
#include "rings/rights_words.hpp"

#include "common/label.hpp"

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

std::optional<std::string> staged_value_problem(std::string_view field, std::string_view value) {
    // Length goes first, so an overlong rights value is never quoted back in the message.
    if (value.size() > common::longest_value_bytes) {
        return fmt::format("Nothing was changed: {}.", common::long_value_reason(field));
    }
    return rights_value_problem(field, value);
}

} // namespace rings
