#include "release/preview.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace release {

nlohmann::ordered_json SendPreview::to_json() const {
    using ordered = nlohmann::ordered_json;
    ordered held = ordered::array();
    for (const SendPreviewWork& work : may_not) {
        held.push_back(ordered{{"work_id", work.work_id},
                               {"title", work.title},
                               {"reason", work.reason},
                               {"artist", work.artist ? ordered(*work.artist) : ordered(nullptr)}});
    }
    return ordered{{"may", may},
                   {"may_not", std::move(held)},
                   {"may_not_total", may_not_total},
                   {"hidden", hidden},
                   {"next", next ? ordered(*next) : ordered(nullptr)},
                   {"rule", rule}};
}

common::Result<SendPreview> send_preview(const rings::ring1::SourceDb& db,
                                         const common::GroupId& group_id,
                                         std::string_view rule,
                                         const std::optional<PreviewCursor>& after,
                                         std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, preview_limit_max);
    const std::optional<std::string> position =
        after ? std::optional<std::string>(std::to_string(after->first)) : std::nullopt;
    const std::optional<std::string> after_work =
        after ? std::optional<std::string>(after->second) : std::nullopt;
    const std::string page_limit = std::to_string(limit);
    // The works that may not be sent are kept ahead of time in release_unsendable, and every item
    // of a group is either held there or may be sent (a work no longer in the library is held as
    // one that may not), so the preview reads the group's count and its held items only. The rule
    // changes nothing in may_send's answer, so the held works are the same under either rule. The
    // page lists only works the library still holds; each row carries the counts, and with an
    // empty page one row carries them alone.
    auto read = db.query(
        R"sql(WITH held AS MATERIALIZED (
    SELECT i.position, i.work_id, u.reason, w.id IS NOT NULL AS present, w.title,
           w.artist_display, w.hidden_at IS NOT NULL AS hidden
    FROM collection_group_items i
    JOIN release_unsendable u ON u.work_id = i.work_id
    LEFT JOIN art_works w ON w.id = i.work_id
    WHERE i.group_id = $1::uuid),
counted AS (
    SELECT (SELECT count(*) FROM collection_group_items i WHERE i.group_id = $1::uuid) - count(*) AS may,
           count(*) AS may_not,
           count(*) FILTER (WHERE hidden) AS hidden
    FROM held)
SELECT c.may, c.may_not, c.hidden, p.position, p.work_id::text, p.title, p.reason,
       nullif(p.artist_display, '')
FROM counted c
LEFT JOIN LATERAL (
    SELECT h.position, h.work_id, coalesce(h.title, 'Untitled') AS title, h.reason, h.artist_display
    FROM held h
    WHERE h.present
      AND ($2::int IS NULL OR (h.position, h.work_id) > ($2::int, $3::uuid))
    ORDER BY h.position, h.work_id
    LIMIT $4::bigint) p ON true
ORDER BY p.position, p.work_id)sql",
        {group_id.text(), position, after_work, page_limit});
    if (!read) {
        return common::fail(read.error().display());
    }
    SendPreview preview{.rule = std::string(rule)};
    if (read->row_count() == 0) {
        return preview;
    }
    TC_ASSIGN_OR_RETURN(preview.may, read->int64(0, 0));
    TC_ASSIGN_OR_RETURN(preview.may_not_total, read->int64(0, 1));
    TC_ASSIGN_OR_RETURN(preview.hidden, read->int64(0, 2));
    for (int i = 0; i < read->row_count(); ++i) {
        if (read->is_null(i, 4)) {
            continue;
        }
        preview.may_not.push_back(
            {.work_id = std::string(read->text(i, 4)),
             .title = std::string(read->text(i, 5)),
             .reason = read->value(i, 6).value_or("cannot go into a release file"),
             .artist = read->value(i, 7)});
    }
    if (static_cast<std::int64_t>(preview.may_not.size()) == limit) {
        const int last = read->row_count() - 1;
        preview.next = fmt::format("{}|{}", read->text(last, 3), read->text(last, 4));
    }
    return preview;
}

} // namespace release
