#pragma once

// Where collections are live: every live release of the library, page by page, with its release
// file checked on disk against the SHA-256 recorded when it was sent.

#include "common/result.hpp"
#include "rings/ring1/source_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace release {

inline constexpr std::string_view live_cursor_refusal = "after cursor must be title|place";
inline constexpr std::int64_t live_where_limit_max = 200;

struct LiveWhereRow {
    std::string group_id;
    std::string title;
    std::string place;
    std::string since;
    std::string sent_by;
    std::int64_t works_sent = 0;
    std::int64_t works_held = 0;
    std::string file;
    std::string file_state = "ok"; // "ok", "missing" or "changed"
    std::string file_sha256;       // what the check compares with; not sent to the page
    // The collection it was sent from no longer exists: the title is its last recorded one.
    bool collection_gone = false;

    friend bool operator==(const LiveWhereRow&, const LiveWhereRow&) = default;
};

struct LiveWherePage {
    std::vector<LiveWhereRow> rows;
    std::optional<std::string> next;
    // Whether this library ever recorded a release, live or ended: with no live release the
    // screen may say that none was ever written only when this is false.
    bool ever_written = false;

    // {ever_written, next, rows}, each row's keys in alphabetical order too.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Where a page starts: after the release of this title, place and group. Without a group id the
// page starts after every release of the title and place.
struct LiveCursor {
    std::string title;
    std::string place;
    std::optional<std::string> group_id;

    friend bool operator==(const LiveCursor&, const LiveCursor&) = default;
};

// "title|place|group id", the cursor of a row. Titles repeat and may hold "|", so the group id
// keeps the order whole and the parts are read from the end.
[[nodiscard]] std::string live_cursor_of(const LiveWhereRow& row);

// The cursor a page gave ("title|place|group id") or one naming a title and a place
// ("title|place"): split at the last "|" (a place never holds one). Fails with live_cursor_refusal
// for a text without "|".
[[nodiscard]] common::Result<LiveCursor> parse_live_cursor(std::string_view text);

// One page of live releases ordered by group title, place and group, after the cursor; a release
// whose collection is gone is listed under the collection's last recorded title. `limit`
// is held within 1..200, and "next" is the last row's cursor when the page is full. Every row's
// state is "ok"; `ever_written` tells whether any release, ended ones included, was recorded. Fails
// with the read's text.
[[nodiscard]] common::Result<LiveWherePage> live_where_for(const rings::ring1::SourceDb& db,
                                                           const std::optional<std::string>& after,
                                                           std::int64_t limit);

// Reads each row's file in the releases folder (common::read_file_pieces, within
// release_file_limit): "missing" when it cannot be read (its recorded name is not a plain file
// name, or what stands there is a link, a named pipe, a folder or anything but a regular file, or
// is larger than any release file), "changed" when its SHA-256 differs from the recorded one.
void live_where_checked(LiveWherePage& page, const std::filesystem::path& releases_folder);

} // namespace release
