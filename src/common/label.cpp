/*
 * Measures and shortens UTF-8 text, and words the refusals of values and names that are too long.
 * Both scanning loops step over a whole sequence, or over one byte where none starts, so they move
 * forward on broken input too. Name lengths are counted in code points, labels in grapheme
 * clusters.
 */
#include "common/label.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <utf8proc.h>

#include <cstdint>

namespace common {

std::string long_value_reason(std::string_view field) {
    // The size is written out in the sentence, so it must be changed together with
    // longest_value_bytes.
    return fmt::format("a value of {} longer than 1,048,576 bytes (1 MiB)", label_text(field));
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t length = utf8_sequence_length(text.substr(at));
        at += length == 0 ? 1 : length;
    }
    return count;
}

std::string long_name_text(std::string_view what, std::size_t characters) {
    return fmt::format("{} is at most {} characters long, and this one has {}",
                       what,
                       longest_name_characters,
                       characters);
}

std::string label_text(std::string_view text, std::size_t characters) {
    // One cluster may hold any number of combining marks; past this many bytes it counts again.
    constexpr std::size_t longest_cluster_bytes = 64;
    std::size_t clusters = 0;
    std::size_t cluster_start = 0;
    std::int32_t state = 0;
    utf8proc_int32_t previous = -1;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8_sequence_length(text.substr(at));
        // A byte that starts no sequence is a cluster of its own.
        const utf8proc_int32_t code_point =
            length == 0 ? 0xFFFD
                        : static_cast<utf8proc_int32_t>(utf8_code_point(text.substr(at), length));
        const bool breaks = previous < 0 || length == 0 ||
                            utf8proc_grapheme_break_stateful(previous, code_point, &state) ||
                            at - cluster_start >= longest_cluster_bytes;
        if (breaks) {
            // The cut waits for a cluster beyond the limit: with a limit of 2, "ab" comes back
            // whole and "abc" becomes "ab…".
            if (clusters == characters) {
                std::string label = repaired_utf8(text.substr(0, at));
                label += "…";
                return label;
            }
            ++clusters;
            cluster_start = at;
            if (length == 0) {
                state = 0;
            }
        }
        previous = length == 0 ? -1 : code_point;
        at += length == 0 ? 1 : length;
    }
    return std::string(text);
}

} // namespace common
