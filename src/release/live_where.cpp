/*
 * Lists the live releases one page at a time and, as a separate step, compares their files with
 * the recorded hashes. A cursor text is parsed into title, place and group, the query returns the
 * rows beyond that triple, and the last row of a full page becomes the next cursor text. The disk
 * check works on a page already built and changes only the rows' file_state, so until it has run a
 * row's "ok" is just the default.
 */
#include "release/live_where.hpp"

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "release/files.hpp"
#include "rings/workspace/change.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace release {

namespace {

using json = nlohmann::ordered_json;

// After every group id of a title and place: a cursor that names no group.
constexpr std::string_view last_uuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";

} // namespace

json LiveWherePage::to_json() const {
    json listed = json::array();
    for (const LiveWhereRow& row : rows) {
        listed.push_back(json{{"collection_gone", row.collection_gone},
                              {"file", row.file},
                              {"file_state", row.file_state},
                              {"group_id", row.group_id},
                              {"place", row.place},
                              {"since", row.since},
                              {"sent_by", row.sent_by},
                              {"title", row.title},
                              {"works_held", row.works_held},
                              {"works_sent", row.works_sent}});
    }
    // "next" is written as null on a last page instead of being dropped, so the key is there in
    // both cases.
    return json{{"ever_written", ever_written},
                {"next", next ? json(*next) : json(nullptr)},
                {"rows", std::move(listed)}};
}

std::string live_cursor_of(const LiveWhereRow& row) {
    return fmt::format("{}|{}|{}", row.title, row.place, row.group_id);
}

// Reading from the end lets a title hold bars: "a|b|guides|" followed by a group id gives the
// title "a|b" and the place "guides".
common::Result<LiveCursor> parse_live_cursor(std::string_view text) {
    const auto last = text.rfind('|');
    if (last == std::string_view::npos) {
        return common::fail(std::string(live_cursor_refusal));
    }
    const std::string_view rest = text.substr(0, last);
    const std::string_view tail = text.substr(last + 1);
    const auto group_id = common::canonical_uuid(tail);
    const auto place_bar = rest.rfind('|');
    // Both conditions are needed for the three-part form. In "Title|guides" the tail is no UUID,
    // so it is taken as the place; a UUID after the only bar is taken as a place too.
    if (group_id && place_bar != std::string_view::npos) {
        return LiveCursor{.title = std::string(rest.substr(0, place_bar)),
                          .place = std::string(rest.substr(place_bar + 1)),
                          .group_id = group_id};
    }
    return LiveCursor{
        .title = std::string(rest), .place = std::string(tail), .group_id = std::nullopt};
}

common::Result<LiveWherePage> live_where_for(const rings::ring1::SourceDb& db,
                                             const std::optional<std::string>& after,
                                             std::int64_t limit) {
    std::optional<LiveCursor> cursor;
    if (after) {
        TC_ASSIGN_OR_RETURN(cursor, parse_live_cursor(*after));
    }
    // Clamped before the query and the full-page test, so both use one number. A limit of 0
    // becomes 1; left at 0, an empty page would count as full and back() would be called on an
    // empty vector.
    limit = std::clamp<std::int64_t>(limit, 1, live_where_limit_max);
    // Without a cursor all three parts are null, and the query's first condition then lets every
    // live release through.
    const auto part = [&](auto member) -> std::optional<std::string> {
        return cursor ? std::optional<std::string>(member(*cursor)) : std::nullopt;
    };
    // The compared triple is the same as the sort order, so a page resumes right after the cursor
    // even if rows were added or ended in between. The inner select names the computed title so
    // that the outer filter and sort can use it.
    auto rows = db.query(
        fmt::format(R"sql(SELECT r.group_id::text, r.title, r.place, r.sent_at::text, r.sent_by,
       r.works_sent, r.works_held, r.file, r.file_sha256, r.gone
FROM (SELECT r.*, {title} AS title, g.group_id IS NULL AS gone
      FROM releases r {group} WHERE r.state = 'live') r
WHERE $1::text IS NULL
   OR (r.title, r.place, r.group_id) > ($1::text, $2::text, $3::uuid)
ORDER BY r.title, r.place, r.group_id
LIMIT $4::bigint)sql",
                    fmt::arg("title", release_title_sql),
                    fmt::arg("group", release_group_join_sql)),
        {part([](const LiveCursor& c) { return c.title; }),
         part([](const LiveCursor& c) { return c.place; }),
         part([](const LiveCursor& c) { return c.group_id.value_or(std::string(last_uuid)); }),
         std::to_string(limit)});
    if (!rows) {
        return common::fail(rows.error().display());
    }
    LiveWherePage page;
    for (int row = 0; row < rows->row_count(); ++row) {
        // The column numbers here and below follow the SELECT list, so a column added in its
        // middle shifts them.
        TC_ASSIGN_OR_RETURN(const std::int64_t works_sent, rows->int64(row, 5));
        TC_ASSIGN_OR_RETURN(const std::int64_t works_held, rows->int64(row, 6));
        page.rows.push_back({.group_id = std::string(rows->text(row, 0)),
                             .title = std::string(rows->text(row, 1)),
                             .place = std::string(rows->text(row, 2)),
                             .since = std::string(rows->text(row, 3)),
                             .sent_by = std::string(rows->text(row, 4)),
                             .works_sent = works_sent,
                             .works_held = works_held,
                             .file = std::string(rows->text(row, 7)),
                             .file_sha256 = std::string(rows->text(row, 8)),
                             .collection_gone = rows->text(row, 9) == "t"});
    }
    // A full page may also be the last one: with 50 releases and a limit of 50 a cursor is still
    // given, and the page after it is empty with no cursor.
    if (static_cast<std::int64_t>(page.rows.size()) == limit) {
        page.next = live_cursor_of(page.rows.back());
    }
    // Ended releases keep their rows, so one row of any state means a file was written once.
    page.ever_written = !page.rows.empty();
    // An empty page proves little, as the cursor may simply stand after the last live release or
    // every release may have ended, so the whole table is asked.
    if (!page.ever_written) {
        auto ever = db.query("SELECT EXISTS (SELECT 1 FROM releases)");
        if (!ever) {
            return common::fail(ever.error().display());
        }
        page.ever_written = ever->text(0, 0) == "t";
    }
    return page;
}

void live_where_checked(LiveWherePage& page, const std::filesystem::path& releases_folder) {
    for (LiveWhereRow& row : page.rows) {
        // Tested before the name is joined to the folder, because joining an absolute path would
        // replace the folder altogether.
        if (!plain_file_name(row.file)) {
            row.file_state = "missing";
            continue;
        }
        // Hashed as it is read: a release file is never held whole for its check.
        common::Sha256 digest;
        auto read =
            common::read_file_pieces(releases_folder / row.file,
                                     release_file_limit,
                                     [&digest](std::string_view piece) { digest.update(piece); });
        // The read's result comes first: after a read that failed midway the digest covers only
        // part of the file and says nothing about a change.
        if (!read) {
            row.file_state = "missing";
        } else if (digest.hex_digest() != row.file_sha256) {
            row.file_state = "changed";
        }
    }
}

} // namespace release
