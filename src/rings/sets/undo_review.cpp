#include "rings/sets/undo_review.hpp"

#include "common/label.hpp"
#include "rings/ring1/receipt_deeds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

namespace rings::sets {

namespace {

using door::pg::Connection;
using door::pg::Rows;

// A later event counts unless it belongs to the receipt itself, to an undo or a rollback, or to a
// receipt that has been undone since.
constexpr std::string_view later_event_counts = R"sql(
          coalesce(e.promotion_id, '') <> $1
          AND left(coalesce(e.promotion_id, ''), 5) <> 'undo-'
          AND left(coalesce(e.promotion_id, ''), 9) <> 'rollback-'
          AND NOT EXISTS (SELECT 1 FROM trezzolane_workspace.receipts undone
                          WHERE undone.receipt = e.promotion_id AND undone.undone_at IS NOT NULL))sql";

// The counting events after $2 (the receipt's last event, or its first when other events are
// interleaved with its own), read once along the primary key: after an apply nothing or little
// follows it, so the review costs what came later rather than a probe per value the apply wrote.
// For each (work, attribute) the receipt wrote and a later event changed, the first such event.
const std::string later_changes_sql = fmt::format(R"sql(
    WITH later AS (
        SELECT e.id, e.entity_id, e.attribute, e.promotion_id, e.actor
        FROM archive_events e
        WHERE e.id > $2::bigint AND e.entity_type = 'work'
          AND {later}
    ), mine AS (
        SELECT m.entity_id AS work_id, m.attribute, max(m.id) AS last_id
        FROM archive_events m
        WHERE m.entity_type = 'work' AND m.promotion_id = $1
          AND (m.entity_id, m.attribute) IN (SELECT l.entity_id, l.attribute FROM later l)
        GROUP BY m.entity_id, m.attribute
    ), first_later AS (
        SELECT DISTINCT ON (mine.work_id, mine.attribute)
               mine.work_id, mine.attribute, l.id, l.promotion_id, l.actor
        FROM mine
        JOIN later l ON l.entity_id = mine.work_id AND l.attribute = mine.attribute
                    AND l.id > mine.last_id
        ORDER BY mine.work_id, mine.attribute, l.id
    )
    SELECT f.work_id::text, w.title, f.attribute, 'changed_later',
           coalesce(f.promotion_id, f.actor)
    FROM first_later f
    LEFT JOIN art_works w ON w.id = f.work_id
    ORDER BY f.work_id, f.attribute, f.id
    LIMIT 500)sql",
                                                  fmt::arg("later", later_event_counts));

// For each work the receipt added and each attribute, the first counting event after the
// receipt's last one ($2).
const std::string added_works_changed_sql = fmt::format(R"sql(
    WITH later AS (
        SELECT DISTINCT ON (e.entity_id, e.attribute)
               e.entity_id AS work_id, e.attribute, e.id, e.promotion_id, e.actor
        FROM archive_events e
        JOIN trezzolane_workspace.set_undo_works added
          ON added.receipt = $1 AND added.existed = false AND added.work_id = e.entity_id
        WHERE e.id > $2::bigint AND e.entity_type = 'work'
          AND {later}
        ORDER BY e.entity_id, e.attribute, e.id
    )
    SELECT later.work_id::text, w.title, later.attribute, 'changed_later',
           coalesce(later.promotion_id, later.actor)
    FROM later
    LEFT JOIN art_works w ON w.id = later.work_id
    ORDER BY later.work_id, later.attribute, later.id
    LIMIT 500)sql",
                                                        fmt::arg("later", later_event_counts));

// Where the receipt's events lie: the id after which a later event may count (its last event's,
// or its first's when ids between them belong to other events too), its last event's id, and how
// many events it wrote. The first and last are one probe each of the receipt's index. An apply
// keeps its events' span on its receipt: while the probes find the same first and last event, no
// event of the receipt was written since (ids only grow) and its count holds; otherwise, and for
// receipts that keep none, the receipt's index is counted.
constexpr std::string_view receipt_span_sql = R"sql(
    WITH probe AS (
        SELECT (SELECT e.id FROM archive_events e WHERE e.promotion_id = $1 ORDER BY e.id LIMIT 1) AS first,
               (SELECT e.id FROM archive_events e WHERE e.promotion_id = $1 ORDER BY e.id DESC LIMIT 1) AS last
    ), span AS (
        SELECT p.first, p.last,
               coalesce((SELECT r.events FROM trezzolane_workspace.receipts r
                         WHERE r.receipt = $1 AND r.first_event = p.first AND r.last_event = p.last),
                        (SELECT count(*) FROM archive_events e WHERE e.promotion_id = $1)) AS events
        FROM probe p
    )
    SELECT CASE WHEN events < last - first + 1 THEN first ELSE last END, coalesce(last, 0), events
    FROM span)sql";

constexpr std::string_view added_works_in_collection_sql = R"sql(
    SELECT added.work_id::text, w.title, NULL, 'in_collection', g.title
    FROM trezzolane_workspace.set_undo_works added
    JOIN collection_group_items items ON items.work_id = added.work_id
    JOIN collection_groups g ON g.group_id = items.group_id
    LEFT JOIN art_works w ON w.id = added.work_id
    WHERE added.receipt = $1 AND added.existed = false
    ORDER BY added.work_id, g.group_id
    LIMIT 500)sql";

// The works in a collection that the receipt added (an add event of the work), found from the
// receipt's events: for a receipt with fewer events than there are collection items.
constexpr std::string_view event_added_works_in_collection_sql = R"sql(
    WITH added AS (
        SELECT DISTINCT entity_id AS work_id FROM archive_events
        WHERE promotion_id = $1 AND entity_type = 'work' AND attribute = 'work' AND action = 'assert'
    )
    SELECT added.work_id::text, w.title, NULL, 'in_collection', g.title
    FROM added
    JOIN collection_group_items items ON items.work_id = added.work_id
    JOIN collection_groups g ON g.group_id = items.group_id
    LEFT JOIN art_works w ON w.id = added.work_id
    ORDER BY added.work_id, g.group_id
    LIMIT 500)sql";

// The works the receipt wrote that a live release sent since, found from the receipt's events:
// for a receipt with fewer events than such releases hold items.
constexpr std::string_view sent_since_sql = R"sql(
    WITH touched AS (
        SELECT DISTINCT entity_id AS work_id FROM archive_events
        WHERE entity_type = 'work' AND promotion_id = $1
    ), applied AS (
        SELECT applied_at FROM trezzolane_workspace.receipts WHERE receipt = $1
    )
    SELECT DISTINCT ON (touched.work_id)
           touched.work_id::text, w.title, NULL, 'sent', r.place
    FROM touched
    JOIN release_items items ON items.work_id = touched.work_id AND items.sent
    JOIN releases r ON r.id = items.release_id AND r.state = 'live'
    JOIN applied ON r.sent_at > applied.applied_at
    LEFT JOIN art_works w ON w.id = touched.work_id
    ORDER BY touched.work_id, r.sent_at, r.id
    LIMIT 500)sql";

// The same two answers found from the other side, each item's work looked up among its own events
// (one probe per item): a large receipt's events are then not all read. Same rows, same order.
constexpr std::string_view items_added_works_in_collection_sql = R"sql(
    SELECT items.work_id::text, w.title, NULL, 'in_collection', g.title
    FROM collection_group_items items
    JOIN collection_groups g ON g.group_id = items.group_id
    CROSS JOIN LATERAL (SELECT 1 FROM archive_events e
                        WHERE e.entity_type = 'work' AND e.entity_id = items.work_id AND e.attribute = 'work'
                          AND e.promotion_id = $1 AND e.action = 'assert'
                        LIMIT 1) added
    LEFT JOIN art_works w ON w.id = items.work_id
    ORDER BY items.work_id, g.group_id
    LIMIT 500)sql";

constexpr std::string_view items_sent_since_sql = R"sql(
    SELECT DISTINCT ON (items.work_id)
           items.work_id::text, w.title, NULL, 'sent', r.place
    FROM release_items items
    JOIN releases r ON r.id = items.release_id AND r.state = 'live'
    JOIN trezzolane_workspace.receipts applied ON applied.receipt = $1 AND r.sent_at > applied.applied_at
    CROSS JOIN LATERAL (SELECT 1 FROM archive_events e
                        WHERE e.entity_type = 'work' AND e.entity_id = items.work_id AND e.promotion_id = $1
                        LIMIT 1) touched
    LEFT JOIN art_works w ON w.id = items.work_id
    WHERE items.sent
    ORDER BY items.work_id, r.sent_at, r.id
    LIMIT 500)sql";

// Whether the collections hold fewer items than $1 (the receipt's events), reading at most $1.
constexpr std::string_view fewer_collection_items_sql = R"sql(
    SELECT count(*) < $1::bigint
    FROM (SELECT 1 FROM collection_group_items LIMIT $1::bigint) x)sql";

// Whether the live releases sent since the apply hold fewer sent items than $2, reading at most $2.
constexpr std::string_view fewer_sent_items_sql = R"sql(
    SELECT count(*) < $2::bigint
    FROM (SELECT 1
          FROM release_items items
          JOIN releases r ON r.id = items.release_id AND r.state = 'live'
          JOIN trezzolane_workspace.receipts applied ON applied.receipt = $1 AND r.sent_at > applied.applied_at
          WHERE items.sent
          LIMIT $2::bigint) x)sql";

// The live releases an undo of a promotion would leave without their collection as it was sent:
// from the promotion's snapshot, the collections the undo removes (none stood before) and those
// whose works it puts back to another list, live at a place whose release the same undo does not
// put back itself. Other receipts keep no snapshot and find none.
constexpr std::string_view live_collections_sql = R"sql(
    WITH kept AS (
        SELECT r.value AS row
        FROM trezzolane_workspace.snapshots s
        CROSS JOIN LATERAL jsonb_array_elements(s.rows) r
        WHERE s.id = $1 AND jsonb_typeof(s.rows) = 'array'
    ), touched AS (
        SELECT (row ->> 'group_id')::uuid AS group_id
        FROM kept
        WHERE row ->> 'kind' = 'Group' AND jsonb_typeof(row -> 'group') IS DISTINCT FROM 'object'
        UNION
        SELECT (row ->> 'group_id')::uuid
        FROM kept
        WHERE row ->> 'kind' = 'GroupItems'
          AND row -> 'work_ids_in_order' IS DISTINCT FROM
              (SELECT coalesce(jsonb_agg(i.work_id::text ORDER BY i.position), '[]'::jsonb)
               FROM collection_group_items i WHERE i.group_id = (row ->> 'group_id')::uuid)
    ), restored AS (
        SELECT (row ->> 'group_id')::uuid AS group_id, row ->> 'place' AS place
        FROM kept
        WHERE row ->> 'kind' = 'ReleaseLive'
    )
    SELECT t.group_id::text,
           coalesce(g.title,
                    (SELECT e.value ->> 'title' FROM group_events e
                     WHERE e.group_id = t.group_id AND e.attribute = 'group' AND e.value IS NOT NULL
                     ORDER BY e.id DESC LIMIT 1)),
           NULL, 'live', r.place
    FROM touched t
    JOIN releases r ON r.group_id = t.group_id AND r.state = 'live'
    LEFT JOIN collection_groups g ON g.group_id = t.group_id
    WHERE NOT EXISTS (SELECT 1 FROM restored x WHERE x.group_id = t.group_id AND x.place = r.place)
    ORDER BY t.group_id, r.place
    LIMIT 500)sql";

RingResult<bool> is_true(Connection& connection,
                         std::string_view sql,
                         std::initializer_list<door::pg::Param> params) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, connection.exec(sql, params));
    return rows.text(0, 0) == "t";
}

RingResult<std::vector<UndoConflict>> conflicts_of(Connection& connection,
                                                   std::string_view sql,
                                                   std::initializer_list<door::pg::Param> params) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, connection.exec(sql, params));
    std::vector<UndoConflict> out;
    out.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        out.push_back(UndoConflict{.work_id = std::string(rows.text(row, 0)),
                                   .title = rows.value(row, 1),
                                   .field = rows.value(row, 2),
                                   .kind = std::string(rows.text(row, 3)),
                                   .by = std::string(rows.text(row, 4))});
    }
    return out;
}

} // namespace

nlohmann::ordered_json UndoConflict::to_json() const {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    // The title names the line, and so does "by" when it is a collection's title.
    return nlohmann::ordered_json{{"work_id", work_id},
                                  {"title",
                                   title ? nlohmann::ordered_json(common::label_text(*title))
                                         : nlohmann::ordered_json(nullptr)},
                                  {"field", optional(field)},
                                  {"kind", kind},
                                  {"by", common::label_text(by)}};
}

RingResult<std::vector<UndoConflict>> undo_review_in(Connection& connection,
                                                     std::string_view receipt_id) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows span, connection.exec(receipt_span_sql, {receipt_id}));
    // No events: nothing the receipt wrote can have changed later (the bound stays null).
    const std::optional<std::string> after = span.value(0, 0);
    const std::string after_last(span.text(0, 1));
    const std::string events(span.text(0, 2));
    TC_ASSIGN_OR_RETURN(std::vector<UndoConflict> conflicts,
                        conflicts_of(connection, later_changes_sql, {receipt_id, after}));

    TC_ASSIGN_OR_RETURN(
        std::vector<UndoConflict> added,
        conflicts_of(connection, added_works_changed_sql, {receipt_id, after_last}));
    std::set<std::pair<std::string, std::string>> pairs;
    for (const UndoConflict& conflict : conflicts) {
        pairs.emplace(conflict.work_id, conflict.field.value_or(""));
    }
    for (UndoConflict& conflict : added) {
        if (pairs.emplace(conflict.work_id, conflict.field.value_or("")).second) {
            conflicts.push_back(std::move(conflict));
        }
    }

    TC_ASSIGN_OR_RETURN(std::vector<UndoConflict> in_collection,
                        conflicts_of(connection, added_works_in_collection_sql, {receipt_id}));
    std::move(in_collection.begin(), in_collection.end(), std::back_inserter(conflicts));
    TC_ASSIGN_OR_RETURN(const bool few_items,
                        is_true(connection, fewer_collection_items_sql, {events}));
    TC_ASSIGN_OR_RETURN(std::vector<UndoConflict> by_events,
                        conflicts_of(connection,
                                     few_items ? items_added_works_in_collection_sql
                                               : event_added_works_in_collection_sql,
                                     {receipt_id}));
    for (UndoConflict& conflict : by_events) {
        const bool known =
            std::any_of(conflicts.begin(), conflicts.end(), [&](const UndoConflict& present) {
                return present.kind == "in_collection" && present.work_id == conflict.work_id &&
                       present.by == conflict.by;
            });
        if (!known) {
            conflicts.push_back(std::move(conflict));
        }
    }

    TC_ASSIGN_OR_RETURN(const bool few_sent,
                        is_true(connection, fewer_sent_items_sql, {receipt_id, events}));
    TC_ASSIGN_OR_RETURN(
        std::vector<UndoConflict> sent,
        conflicts_of(connection, few_sent ? items_sent_since_sql : sent_since_sql, {receipt_id}));
    std::move(sent.begin(), sent.end(), std::back_inserter(conflicts));

    TC_ASSIGN_OR_RETURN(std::vector<UndoConflict> live,
                        conflicts_of(connection, live_collections_sql, {receipt_id}));
    std::move(live.begin(), live.end(), std::back_inserter(conflicts));
    return conflicts;
}

RingResult<std::vector<UndoConflict>> undo_review(const door::Pool& pool,
                                                  std::string_view receipt_id) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return undo_review_in(*lease, receipt_id);
}

RingResult<void> refuse_if_conflicts(std::string_view receipt_id,
                                     std::span<const UndoConflict> conflicts) {
    std::size_t changed_later = 0;
    std::size_t sent = 0;
    std::size_t in_collection = 0;

    // Each collection whose live release the undo would strand, with its places in order.
    struct Stranded {
        std::string group_id;
        std::string title;
        std::vector<std::string> places;
    };

    std::vector<Stranded> live;
    for (const UndoConflict& conflict : conflicts) {
        if (conflict.kind == "live") {
            if (live.empty() || live.back().group_id != conflict.work_id) {
                live.push_back({conflict.work_id, conflict.title.value_or("Untitled"), {}});
            }
            live.back().places.push_back(conflict.by);
        } else if (conflict.kind == "changed_later") {
            ++changed_later;
        } else if (conflict.kind == "sent") {
            ++sent;
        } else if (conflict.kind == "in_collection") {
            ++in_collection;
        }
    }
    if (conflicts.empty()) {
        return {};
    }
    if (!live.empty()) {
        std::string text;
        for (const Stranded& stranded : live) {
            text += fmt::format("{}The collection “{}” is live on {}; withdraw it there before "
                                "undoing this change.",
                                text.empty() ? "" : " ",
                                stranded.title,
                                ring1::places_text(stranded.places));
        }
        return database_error(text);
    }
    if (changed_later == 0 && sent == 0 && in_collection > 0) {
        return database_error(
            "A work this change added is now in a collection; take it out of the collection "
            "before undoing the change.");
    }
    return database_error(fmt::format(
        "undo of {} needs a conflict review: {} field(s) changed later, {} work(s) written to "
        "release files since, {} work(s) now in a collection",
        receipt_id,
        changed_later,
        sent,
        in_collection));
}

} // namespace rings::sets
