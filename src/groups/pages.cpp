/*
 * Reads groups and their items from the database, a page at a time or one group in full, and turns
 * the results into JSON. A paged read asks for one row more than the limit: the extra row is not
 * shown but tells that another page exists, and the cursor is then made from the last row shown.
 * The next call passes that cursor back, and the query continues strictly after it, so no offset
 * is counted. Both paged reads share the limit range of clamp_limit. Absent database values stay
 * empty optionals until to_json writes them as null.
 */
#include "groups/pages.hpp"

#include "common/json.hpp"
#include "groups/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

namespace groups {

namespace {

using nlohmann::ordered_json;
using rings::ring1::SourceDb;
using Clock = std::chrono::steady_clock;

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

template <typename T>
ordered_json number_or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

std::uint64_t elapsed_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string missing_then(std::string_view lead, const rings::RingError& error) {
    return fmt::format("{}: {}", lead, error.display());
}

// A JSON array of texts from a column cast with to_json; NULL gives an empty list.
std::vector<std::string> texts_of(const std::optional<std::string>& json_text) {
    std::vector<std::string> texts;
    if (!json_text) {
        return texts;
    }
    // Text that does not parse, or is not an array, also gives an empty list, and elements that
    // are not strings are skipped: ["a",null,"b"] gives a and b.
    if (auto parsed = common::parse_json_strict(*json_text); parsed && parsed->is_array()) {
        for (const auto& element : *parsed) {
            if (element.is_string()) {
                texts.push_back(element.get<std::string>());
            }
        }
    }
    return texts;
}

// The whole text has to be one number in range. "12" gives 12, while "12a", " 12", "+12", an empty
// text and 3000000000 give no value.
std::optional<std::int32_t> int32_of(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

// The places a collection is live at come from its live releases, the record that sending and
// withdrawing release files keep. The search text is matched literally: its %, _ and \ are escaped
// before it becomes a LIKE pattern.
constexpr std::string_view groups_page_sql =
    R"sql(SELECT g.group_id, g.kind, g.slug, g.title, to_json(g.cover_work_ids)::text, ic.n AS items, to_json(live.places)::text AS live_on FROM collection_groups g LEFT JOIN LATERAL ( SELECT count(*) AS n FROM collection_group_items i WHERE i.group_id = g.group_id ) ic ON true LEFT JOIN LATERAL ( SELECT array_agg(r.place ORDER BY r.place) AS places FROM releases r WHERE r.group_id = g.group_id AND r.state = 'live' ) live ON true CROSS JOIN ( SELECT '%' || replace(replace(replace($2::text, '\', '\\'), '%', '\%'), '_', '\_') || '%' AS pattern ) q WHERE ($1::text IS NULL OR g.kind = $1) AND ($2::text IS NULL OR g.title ILIKE q.pattern OR g.slug ILIKE q.pattern) AND ($3::text IS NULL OR (g.title, g.group_id) > ($3::text, $4::uuid)) ORDER BY g.title, g.group_id LIMIT $5::bigint + 1)sql";

} // namespace

ordered_json to_json(const GroupsPageValue& page) {
    ordered_json groups = ordered_json::array();
    for (const GroupCard& card : page.groups) {
        groups.push_back(ordered_json{{"group_id", card.group_id},
                                      {"kind", card.kind},
                                      {"slug", card.slug},
                                      {"title", card.title},
                                      {"items", card.items},
                                      {"covers", card.covers},
                                      {"live_on", card.live_on}});
    }
    return ordered_json{{"groups", std::move(groups)}, {"next", text_or_null(page.next)}};
}

// Absent values are written as null instead of being left out, so a reader finds the same keys in
// the same order for each work.
ordered_json to_json(const GroupItemsPageValue& page) {
    ordered_json works = ordered_json::array();
    for (const GroupWorkCard& card : page.works) {
        works.push_back(ordered_json{{"id", card.id},
                                     {"position", card.position},
                                     {"source", text_or_null(card.source)},
                                     {"source_id", text_or_null(card.source_id)},
                                     {"title", text_or_null(card.title)},
                                     {"artist_display", text_or_null(card.artist_display)},
                                     {"date_text", text_or_null(card.date_text)},
                                     {"rights", card.rights},
                                     {"has_picture", card.has_picture},
                                     {"thumb", text_or_null(card.thumb)},
                                     {"image_width_px", number_or_null(card.image_width_px)},
                                     {"image_height_px", number_or_null(card.image_height_px)},
                                     {"withdrawn", card.withdrawn}});
    }
    return ordered_json{
        {"works", std::move(works)}, {"next", text_or_null(page.next)}, {"total", page.total}};
}

// guide_slots already holds parsed JSON, so it is nested as it is and not written as a quoted
// text.
ordered_json to_json(const Group& group) {
    ordered_json items = ordered_json::array();
    for (const GroupItem& item : group.items) {
        items.push_back(ordered_json{{"work_id", item.work_id},
                                     {"position", item.position},
                                     {"source", text_or_null(item.source)},
                                     {"source_id", text_or_null(item.source_id)},
                                     {"title", text_or_null(item.title)},
                                     {"artist_display", text_or_null(item.artist_display)}});
    }
    ordered_json publication = ordered_json::array();
    for (const GroupPublication& row : group.publication) {
        publication.push_back(
            ordered_json{{"surface", row.surface},
                         {"guide_slug", text_or_null(row.guide_slug)},
                         {"guide_slots",
                          row.guide_slots ? ordered_json(*row.guide_slots) : ordered_json(nullptr)},
                         {"state", row.state},
                         {"changed_at", text_or_null(row.changed_at)}});
    }
    return ordered_json{{"group_id", group.group_id},
                        {"kind", group.kind},
                        {"slug", group.slug},
                        {"title", group.title},
                        {"blurb", text_or_null(group.blurb)},
                        {"seed_mood", text_or_null(group.seed_mood)},
                        {"cover_work_ids", group.cover_work_ids},
                        {"retracted_at", text_or_null(group.retracted_at)},
                        {"items", std::move(items)},
                        {"publication", std::move(publication)}};
}

// A limit of 0 or less becomes 1 and 1000 becomes 500. The lower bound means that a page has a
// last row whenever the query finds one; the upper bound keeps the limit plus one, and the cast of
// the row count to int, far from overflow.
std::int64_t clamp_limit(std::int64_t limit) {
    return std::clamp<std::int64_t>(limit, 1, 500);
}

// Pages are ordered by title and then by group id, so groups with equal titles still have a fixed
// order and the pair marks one exact place. A bad kind or cursor is refused before the query runs.
common::Result<Timed<GroupsPageValue>> groups_page(const SourceDb& db, const GroupsPageArgs& args) {
    if (args.kind) {
        TC_TRY(check_kind(*args.kind));
    }
    const std::int64_t limit = clamp_limit(args.limit);
    std::optional<std::string> after_title;
    std::optional<std::string> after_id;
    // Title and id are set together or not at all. The query tests just the title, $3, for NULL to
    // recognise a first page, and compares the pair otherwise.
    if (args.after) {
        TC_ASSIGN_OR_RETURN(auto cursor, decode_groups_cursor(*args.after));
        after_title = std::move(cursor.first);
        after_id = std::move(cursor.second);
    }
    const auto start = Clock::now();
    // The order of the parameters must match the query: $1 is the kind, $2 the search text, $3 and
    // $4 the cursor, $5 the limit. Empty optionals switch their conditions off.
    auto rows = db.query(groups_page_sql, {args.kind, args.query, after_title, after_id, limit});
    if (!rows) {
        return common::fail(missing_then(rings::ring1::groups_missing_text, rows.error()));
    }
    GroupsPageValue page;
    const int kept = static_cast<int>(std::min<std::int64_t>(rows->row_count(), limit));
    for (int row = 0; row < kept; ++row) {
        // Column numbers follow the SELECT list, where the covers stand at 4, before the item
        // count at 5. Changing that list means changing these numbers too.
        TC_ASSIGN_OR_RETURN(const std::int64_t items, rows->int64(row, 5));
        page.groups.push_back(GroupCard{.group_id = std::string(rows->text(row, 0)),
                                        .kind = std::string(rows->text(row, 1)),
                                        .slug = std::string(rows->text(row, 2)),
                                        .title = std::string(rows->text(row, 3)),
                                        .items = items,
                                        .covers = texts_of(rows->value(row, 4)),
                                        .live_on = texts_of(rows->value(row, 6))});
    }
    // The cursor comes from the last group shown, not from the extra one, because the next query
    // looks for strictly greater pairs. With limit 2 and groups A, B, C, the page shows A and B,
    // the cursor names B, and the next page starts at C.
    if (rows->row_count() > kept && kept > 0) {
        const GroupCard& last = page.groups.back();
        page.next = encode_groups_cursor(last.title, last.group_id);
    }
    return Timed<GroupsPageValue>{.value = std::move(page), .elapsed_ms = elapsed_since(start)};
}

// Leaves out retracted groups, a condition that the query of groups_page does not have, so the two
// can give different numbers. A count without grouping yields one row even for an empty table,
// which is why row 0 can be read directly.
common::Result<Timed<std::uint64_t>> groups_count(const SourceDb& db) {
    const auto start = Clock::now();
    auto rows =
        db.query("SELECT count(*)::bigint FROM collection_groups WHERE retracted_at IS NULL");
    if (!rows) {
        return common::fail(missing_then(
            "the collection group tables are missing — run migrate on this library", rows.error()));
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t n, rows->int64(0, 0));
    return Timed<std::uint64_t>{.value = static_cast<std::uint64_t>(n),
                                .elapsed_ms = elapsed_since(start)};
}

// The cursor is the position of the last item shown, as decimal text. Since the next page takes
// greater positions, gaps do no harm, but positions must differ within a group for paging to reach
// each item. A group id with no items gives an empty page and a total of 0, not a failure.
common::Result<Timed<GroupItemsPageValue>> group_items_page(const SourceDb& db,
                                                            const common::GroupId& id,
                                                            const std::optional<std::string>& after,
                                                            std::int64_t limit) {
    const std::string& group_id = id.text();
    limit = clamp_limit(limit);
    std::optional<std::int32_t> after_position;
    if (after) {
        after_position = int32_of(*after);
        if (!after_position) {
            return common::fail("the page cursor is not one this tool handed out");
        }
    }
    // A query that names a column the table lacks would fail as a whole. The columns present are
    // therefore looked up first, and a missing one is replaced by a constant, so that a library
    // without, say, image_width_px can still be read.
    auto columns_read = db.query("SELECT column_name FROM information_schema.columns "
                                 "WHERE table_schema = 'public' AND table_name = 'art_works'");
    if (!columns_read) {
        return common::fail(columns_read.error().display());
    }
    // The transparent comparison lets contains take a string_view without building a string.
    std::set<std::string, std::less<>> columns;
    for (int row = 0; row < columns_read->row_count(); ++row) {
        columns.emplace(columns_read->text(row, 0));
    }
    auto pick = [&](std::string_view column, std::string_view present, std::string_view absent) {
        return std::string(columns.contains(column) ? present : absent);
    };
    // Only the fixed fragments given to pick enter the SQL text; the group id, position and limit
    // travel as parameters. The constants stand in the same places as the columns they replace, so
    // the picked values stay at 6 to 12 and the reading code below need not know which columns
    // exist.
    const std::string sql = fmt::format(
        "SELECT i.work_id, i.position, w.source, w.source_id, w.title, w.artist_display, {}, {}, "
        "{}, {}, {}, {}, {} FROM collection_group_items i JOIN art_works w ON w.id = i.work_id "
        "WHERE i.group_id = $1 AND ($2::int IS NULL OR i.position > $2) ORDER BY i.position "
        "LIMIT $3::bigint + 1",
        pick("date_text", "w.date_text", "NULL::text"),
        pick("rights", "w.rights", "'unknown'::text"),
        pick("has_picture", "w.has_picture", "false"),
        pick("picture_path", "w.picture_path", "NULL::text"),
        pick("image_width_px", "w.image_width_px", "NULL::int"),
        pick("image_height_px", "w.image_height_px", "NULL::int"),
        pick("withdrawn_at", "w.withdrawn_at IS NOT NULL", "false"));
    // The time covers the page query and the count, but not the column lookup above.
    const auto start = Clock::now();
    std::optional<std::string> position_param;
    if (after_position) {
        position_param = std::to_string(*after_position);
    }
    auto rows = db.query(sql, {group_id, position_param, limit});
    if (!rows) {
        return common::fail(missing_then(rings::ring1::groups_missing_text, rows.error()));
    }
    // This ignores the cursor and the limit, so the total does not shrink from page to page. It
    // also has no join with art_works, so items whose work is absent there are counted although
    // the page query leaves them out.
    auto total =
        db.query("SELECT count(*) FROM collection_group_items WHERE group_id = $1", {group_id});
    if (!total) {
        return common::fail(missing_then(rings::ring1::groups_missing_text, total.error()));
    }
    GroupItemsPageValue page;
    TC_ASSIGN_OR_RETURN(page.total, total->int64(0, 0));
    const int kept = static_cast<int>(std::min<std::int64_t>(rows->row_count(), limit));
    for (int row = 0; row < kept; ++row) {
        // The fallback for rights is needed even though pick supplies 'unknown', since a column
        // that exists can still hold NULL. Booleans arrive as text, and "t" is how PostgreSQL
        // writes true.
        page.works.push_back(GroupWorkCard{.id = std::string(rows->text(row, 0)),
                                           .position = int32_of(rows->value(row, 1)).value_or(0),
                                           .source = rows->value(row, 2),
                                           .source_id = rows->value(row, 3),
                                           .title = rows->value(row, 4),
                                           .artist_display = rows->value(row, 5),
                                           .date_text = rows->value(row, 6),
                                           .rights = rows->value(row, 7).value_or("unknown"),
                                           .has_picture = rows->text(row, 8) == "t",
                                           .thumb = rows->value(row, 9),
                                           .image_width_px = int32_of(rows->value(row, 10)),
                                           .image_height_px = int32_of(rows->value(row, 11)),
                                           .withdrawn = rows->text(row, 12) == "t"});
    }
    // With limit 2 and items at positions 1, 4 and 7, the page shows 1 and 4, next is "4", and the
    // following page begins at 7.
    if (rows->row_count() > kept && kept > 0) {
        page.next = std::to_string(page.works.back().position);
    }
    return Timed<GroupItemsPageValue>{.value = std::move(page), .elapsed_ms = elapsed_since(start)};
}

// An id that no group has gives an empty optional; a failure means that one of the reads went
// wrong. The items are read in full here, without a limit.
common::Result<std::optional<Group>> group_detail(const SourceDb& db, const common::GroupId& id) {
    const std::string& group_id = id.text();
    // Converts the database's own result type into the common one that this function returns, so
    // that the macros below can pass a failure on. It takes the result by value because to_result
    // is called on a moved object.
    auto plain = [](auto result) {
        return std::move(result).to_result();
    };
    TC_ASSIGN_OR_RETURN(auto core, plain(read_group_core(db, group_id)));
    if (!core) {
        return std::optional<Group>();
    }
    TC_ASSIGN_OR_RETURN(
        const auto retracted,
        plain(db.query_opt("SELECT retracted_at::text FROM collection_groups WHERE group_id = $1",
                           {group_id})));
    // The left join keeps an item whose work is not in art_works, with its source, title and
    // artist empty, whereas group_items_page drops such an item.
    TC_ASSIGN_OR_RETURN(
        const auto items,
        plain(db.query(
            "SELECT i.work_id, i.position, w.source, w.source_id, w.title, w.artist_display "
            "FROM collection_group_items i LEFT JOIN art_works w ON w.id = i.work_id "
            "WHERE i.group_id = $1 ORDER BY i.position",
            {group_id})));
    TC_ASSIGN_OR_RETURN(
        const auto publications,
        plain(db.query("SELECT surface, guide_slug, guide_slots::text, state, changed_at::text "
                       "FROM collection_group_publication WHERE group_id = $1",
                       {group_id})));
    Group group{.group_id = core->group_id,
                .kind = core->kind,
                .slug = core->slug,
                .title = core->title,
                .blurb = core->blurb,
                .seed_mood = core->seed_mood,
                .cover_work_ids = core->cover_work_ids,
                .retracted_at = retracted.row_count() == 0 ? std::nullopt : retracted.value(0, 0),
                .items = {},
                .publication = {}};
    for (int row = 0; row < items.row_count(); ++row) {
        group.items.push_back(GroupItem{.work_id = std::string(items.text(row, 0)),
                                        .position = int32_of(items.value(row, 1)).value_or(0),
                                        .source = items.value(row, 2),
                                        .source_id = items.value(row, 3),
                                        .title = items.value(row, 4),
                                        .artist_display = items.value(row, 5)});
    }
    for (int row = 0; row < publications.row_count(); ++row) {
        GroupPublication publication{.surface = std::string(publications.text(row, 0)),
                                     .guide_slug = publications.value(row, 1),
                                     .guide_slots = std::nullopt,
                                     .state = std::string(publications.text(row, 3)),
                                     .changed_at = publications.value(row, 4)};
        // Slots that are NULL or do not parse leave guide_slots empty, and the publication is
        // still listed with its other values.
        if (const auto slots = publications.value(row, 2)) {
            if (auto parsed = common::parse_json_strict(*slots)) {
                publication.guide_slots = std::move(*parsed);
            }
        }
        group.publication.push_back(std::move(publication));
    }
    return group;
}

} // namespace groups
