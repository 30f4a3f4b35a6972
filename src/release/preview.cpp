#include "release/preview.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace release {

nlohmann::ordered_json SendPreview::to_json() const {
    using json = nlohmann::ordered_json;
    json held = json::array();
    for (const SendPreviewWork& work : may_not) {
        held.push_back(
            json{{"work_id", work.work_id}, {"title", work.title}, {"reason", work.reason}});
    }
    return json{{"may", may},
                {"may_not", std::move(held)},
                {"may_not_total", may_not_total},
                {"hidden", hidden},
                {"next", next ? json(*next) : json(nullptr)},
                {"rule", rule}};
}

common::Result<SendPreview> send_preview(const rings::ring1::SourceDb& db,
                                         std::string_view group_id,
                                         std::string_view rule,
                                         const std::optional<PreviewCursor>& after,
                                         std::int64_t limit,
                                         std::string_view tables_missing) {
    limit = std::clamp<std::int64_t>(limit, 1, preview_limit_max);
    const std::optional<std::string> position =
        after ? std::optional<std::string>(std::to_string(after->first)) : std::nullopt;
    const std::optional<std::string> after_work =
        after ? std::optional<std::string>(after->second) : std::nullopt;
    const std::string page_limit = std::to_string(limit);
    // The counts are over every item of the group (a work no longer in the library is one that may
    // not be sent); the page lists only works the library still holds. Each row carries the
    // counts; with an empty page one row carries them alone.
    auto read = db.query(
        R"sql(WITH items AS (
    SELECT array_agg(i.work_id ORDER BY i.position, i.work_id) AS ids,
           array_agg(i.position ORDER BY i.position, i.work_id) AS positions
    FROM collection_group_items i WHERE i.group_id = $1::uuid),
asked AS MATERIALIZED (
    SELECT t.positions[m.n] AS position, m.work_id, m.allowed, m.reason,
           w.id IS NOT NULL AS present, w.title, w.hidden_at IS NOT NULL AS hidden
    FROM items t
    CROSS JOIN LATERAL may_send_set(coalesce(t.ids, '{}'), $2) m
    LEFT JOIN art_works w ON w.id = m.work_id),
counted AS (
    SELECT count(*) FILTER (WHERE allowed) AS may,
           count(*) FILTER (WHERE NOT allowed) AS may_not,
           count(*) FILTER (WHERE hidden) AS hidden
    FROM asked)
SELECT c.may, c.may_not, c.hidden, p.position, p.work_id::text, p.title, p.reason
FROM counted c
LEFT JOIN LATERAL (
    SELECT a.position, a.work_id, coalesce(a.title, 'Untitled') AS title, a.reason
    FROM asked a
    WHERE a.present AND NOT a.allowed
      AND ($3::int IS NULL OR (a.position, a.work_id) > ($3::int, $4::uuid))
    ORDER BY a.position, a.work_id
    LIMIT $5::bigint) p ON true
ORDER BY p.position, p.work_id)sql",
        {group_id, rule, position, after_work, page_limit});
    if (!read) {
        return common::fail("{}: {}", tables_missing, read.error().display());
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
             .reason = read->value(i, 6).value_or("cannot go into a release file")});
    }
    if (static_cast<std::int64_t>(preview.may_not.size()) == limit) {
        const int last = read->row_count() - 1;
        preview.next = fmt::format("{}|{}", read->text(last, 3), read->text(last, 4));
    }
    return preview;
}

} // namespace release
