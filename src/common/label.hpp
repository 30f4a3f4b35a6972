#pragma once

// The longest value the library takes in, and labels: a value cut to a readable length where an
// answer shows it to name something.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The longest value, in bytes of UTF-8, that a record, a curator's edit or a bulk edit brings into
// the library: 1 MiB, far above any catalogue text (an essay of 100,000 characters is at most
// 400,000 bytes) and far below what makes every answer that shows the value tens of megabytes. A
// record with a longer value is held with `long_value_reason`; an edit with one is refused with the
// same words.
inline constexpr std::size_t longest_value_bytes = std::size_t{1} << 20;

// "a value of {field} longer than 1,048,576 bytes (1 MiB)", the field name as a label.
[[nodiscard]] std::string long_value_reason(std::string_view field);

// The longest name the program takes in for a library or for the curator, in characters (code
// points): a name heads a screen, fills a menu line and signs every change, and 200 characters hold
// any museum's or person's name. A longer one is refused with long_name_text; one stored longer by
// an earlier version is kept, and shown cut (label_text).
inline constexpr std::size_t longest_name_characters = 200;

// The characters (code points) of a UTF-8 text; a byte that starts no sequence counts as one.
[[nodiscard]] std::size_t character_count(std::string_view text);

// "{what} is at most 200 characters long, and this one has {n}", `what` as given ("a library's
// name").
[[nodiscard]] std::string long_name_text(std::string_view what, std::size_t characters);

// The length of a label in an answer (a work's title naming a line, a set's label, a line that
// describes a change), in user-perceived characters.
inline constexpr std::size_t label_characters = 200;

// The text as a label: whole when it holds at most `characters` user-perceived characters (grapheme
// clusters), else its first `characters` of them followed by "…". The cut never falls inside a
// UTF-8 sequence nor a combining sequence, except that a cluster counts again every 64 bytes, so
// that endless combining marks are cut too (at a code point); invalid bytes of a kept part become
// U+FFFD.
[[nodiscard]] std::string label_text(std::string_view text,
                                     std::size_t characters = label_characters);

// Cuts, in place, each string of the value (not member names) longer than longest_value_bytes to a
// label: what an answer shows of a stored record whose text the library would not take in as a
// value.
template <typename Json>
void cut_long_strings(Json& value) {
    if (value.is_string()) {
        if (const auto& text = value.template get_ref<const std::string&>();
            text.size() > longest_value_bytes) {
            value = label_text(text);
        }
        return;
    }
    if (value.is_object() || value.is_array()) {
        for (auto& inner : value) {
            cut_long_strings(inner);
        }
    }
}

} // namespace common
