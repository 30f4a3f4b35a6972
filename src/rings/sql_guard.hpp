#pragma once

// The read-only guard in front of Ring 1: a text check that stops write statements, locking reads
// and anything that is not one single read before it is sent. It is a deny-list over the program's
// own SQL, not access control; guarded reads also run in a read-only transaction
// (rings::ring1::SourceDb). Everything here is pure and may be called from any thread.

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::sql_guard {

// Drops line and (nested) block comments without regard to quotes, collapses runs of Unicode white
// space to one blank, trims, and lower-cases (Unicode). Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string normalize(std::string_view text);

// The number of statements in normalised text: semicolons outside single and double quotes end a
// statement that had content. At least 1 for text that is not blank.
[[nodiscard]] std::size_t statement_count(std::string_view normalized);

struct Classification {
    std::optional<std::string_view> verb; // the first write token that matches, e.g. "update"
    std::vector<std::string_view>
        tables; // protected tables named, in list order; empty without verb

    friend bool operator==(const Classification&, const Classification&) = default;
};

// Normalises the text (again, when it already is) and looks for write tokens and protected tables.
[[nodiscard]] Classification classify(std::string_view text);

struct Refusal {
    std::string message;   // "empty statement", "`update` against protected art_works", ...
    std::string_view kind; // "empty-statement", "multi-statement" or "write-on-read-path"

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Accepts one single read; refuses blank text, more than one statement, and any write token.
[[nodiscard]] tl::expected<void, Refusal> assert_read_only(std::string_view text);

} // namespace rings::sql_guard
