#pragma once

// One page of the catalogue as work cards: the page after a cursor (keyset or, for searches in
// arrival order, over the word postings) and the page that starts at a position of the list, found
// from the jump blocks of its slice or by OFFSET. Either page retries once with the
// spelling-corrected search words when it comes back empty.

#include "catalog/counts.hpp"
#include "catalog/filter.hpp"
#include "catalog/keyset.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace catalog {

// One work as a catalogue page shows it. A work without a source, source id or arrival number
// shows an empty text or 0 there.
struct WorkCard {
    std::string id;
    std::int64_t seq = 0;
    std::string source;
    std::string source_id;
    std::optional<std::string> title;
    std::optional<std::string> artist_display;
    std::optional<std::string> date_text;
    std::string rights;
    bool has_picture = false;
    std::optional<std::string> thumb; // the thumbnail's file name: "{id}.jpg" with a picture
    std::optional<std::int32_t> image_width_px;
    std::optional<std::int32_t> image_height_px;
    bool withdrawn = false;
    bool hidden = false;

    friend bool operator==(const WorkCard&, const WorkCard&) = default;
};

// The card of row `row` of a page query (its first thirteen columns).
[[nodiscard]] WorkCard card(const door::pg::Rows& rows, int row);

struct PageOut {
    std::vector<WorkCard> works;
    std::optional<std::string> next; // none on the last page
    // The corrected search words the page shows, when the words as typed found nothing.
    std::optional<std::string> showing_for = std::nullopt;
};

struct PageAtOut {
    std::vector<WorkCard> works;
    std::int64_t position = 0;
    std::optional<std::string> next;
    std::optional<std::string> showing_for = std::nullopt; // as in PageOut
};

// The value with the whole milliseconds since `started`.
template <typename T>
[[nodiscard]] Timed<T> timed(std::chrono::steady_clock::time_point started, T value) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return Timed<T>{.value = std::move(value),
                    .elapsed_ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()};
}

// The page after `after` (none: the first page) of at most `limit` works, the limit brought into
// 1..1000. A table another session holds is waited for at most `wait`
// (library::layout::read_within). Fails with the pool's text, the filter's, "bad cursor", "cursor
// belongs to a different order", "bad cursor key", library::layout::held_for_command_text, or the
// database's text.
[[nodiscard]] common::Result<Timed<PageOut>>
page(const door::Pool& pool,
     const Filter& filter,
     Order order,
     const std::optional<std::string>& after,
     std::int64_t limit,
     const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

// The page whose first work stands at the 0-based `position` of the filtered, ordered list (a
// position that does not fit 63 bits counts as 0); past the end an empty page at that position.
// Fails as `page` does, or with "jump cursor".
[[nodiscard]] common::Result<Timed<PageAtOut>>
page_at(const door::Pool& pool,
        const Filter& filter,
        Order order,
        std::uint64_t position,
        std::uint64_t limit,
        const library::layout::CommandBound& wait = library::layout::opening_wait_limit);

} // namespace catalog
