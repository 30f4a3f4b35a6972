#pragma once

// The rights vocabulary as a value a curator may write: a rights value outside it would be counted
// as unknown everywhere it is read, so it is refused where it is staged. So is a value longer than
// the library takes in.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rings {

inline constexpr std::array<std::string_view, 5> rights_words = {
    "unknown", "cc0", "public_domain", "attribution", "restricted"};

// The refusal of `value` for `field`: none for any field but "rights" and for a word of the
// vocabulary; otherwise the sentence naming the allowed words.
[[nodiscard]] std::optional<std::string> rights_value_problem(std::string_view field,
                                                              std::string_view value);

// The refusal of a text a curator stages under `field` (a value, a citation, a reason): a text
// longer than common::longest_value_bytes is refused with "Nothing was changed: " and
// common::long_value_reason; then rights_value_problem.
[[nodiscard]] std::optional<std::string> staged_value_problem(std::string_view field,
                                                              std::string_view value);

} // namespace rings
