#pragma once

// The rights vocabulary as a value a curator may write: a rights value outside it would be counted
// as unknown everywhere it is read, so it is refused where it is staged.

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

} // namespace rings
