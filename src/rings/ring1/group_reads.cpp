/*
 * Reads a collection group's items, core record, publication on a surface and live release through
 * a SourceDb, and builds the workspace records from the rows. Each function maps columns by their
 * place in its SELECT, so the query and the indexes below it must change together. In the three
 * single-record reads, no row is a successful empty optional, distinct from an error. Failed
 * queries on the group tables pass through wrapped, which puts the missing-tables text in front;
 * the live release queries and the messages about unreadable values go out without that prefix.
 */
#include "rings/ring1/group_reads.hpp"

#include "common/json.hpp"
#include "common/uuid.hpp"

namespace rings::ring1 {

namespace {

// The cause is kept only as its display text: whatever kind of error came in, a Database error
// goes out.
RingError groups_missing(const RingError& cause) {
    return RingError(
        RingError::Database{std::string(groups_missing_text) + ": " + cause.display()});
}

template <typename T>
RingResult<T> wrapped(RingResult<T> result) {
    // A good result passes through untouched, and returning the by-value parameter moves it, so
    // the rows are not copied. Wrapping the query before TC_ASSIGN_OR_RETURN matters, because that
    // macro returns the error to the caller at once.
    if (!result) {
        return tl::unexpected(groups_missing(result.error()));
    }
    return result;
}

// A uuid[] column as its JSON text (to_json), read back into lower-case UUID texts.
RingResult<std::vector<std::string>> uuid_list(std::string_view json_text) {
    auto parsed = common::parse_json_strict(json_text);
    if (!parsed || !parsed->is_array()) {
        return database_error("the group's cover works could not be read");
    }
    std::vector<std::string> ids;
    for (const auto& element : *parsed) {
        // A NULL inside the uuid[] arrives as a JSON null and fails the whole read instead of
        // being dropped, so a cover list is never silently shortened. An empty array arrives as []
        // and gives an empty list.
        if (!element.is_string()) {
            return database_error("the group's cover works could not be read");
        }
        ids.push_back(element.get<std::string>());
    }
    return ids;
}

} // namespace

// The order of the returned ids is the only trace of position, so the ORDER BY must stay. An
// unknown group and a group without items both give an empty list; read_group_core tells them
// apart.
RingResult<std::vector<std::string>> read_items(const SourceDb& db, std::string_view group_id) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        wrapped(db.query(
            "SELECT work_id FROM collection_group_items WHERE group_id = $1 ORDER BY position",
            {group_id})));
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        ids.emplace_back(rows.text(row, 0));
    }
    return ids;
}

RingResult<std::optional<workspace::GroupCore>> read_group_core(const SourceDb& db,
                                                                std::string_view group_id) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        wrapped(
            db.query_opt("SELECT kind, slug, title, blurb, seed_mood, "
                         "to_json(cover_work_ids)::text, (retracted_at IS NOT NULL) AS retracted "
                         "FROM collection_groups WHERE group_id = $1",
                         {group_id})));
    // Must come before any column is read, since row 0 does not exist for an unknown group. A
    // retracted group still has its row and is returned with its flag set.
    if (rows.row_count() == 0) {
        return std::optional<workspace::GroupCore>();
    }
    TC_ASSIGN_OR_RETURN(std::vector<std::string> covers, uuid_list(rows.text(0, 5)));
    // The id is the caller's own, brought to canonical form, or kept as given when it cannot be.
    // The blurb and seed mood stay optional, so a NULL column is not turned into empty text.
    // PostgreSQL writes a true boolean as "t", hence the comparison for retracted.
    return std::optional<workspace::GroupCore>(workspace::GroupCore{
        .group_id = common::canonical_uuid(group_id).value_or(std::string(group_id)),
        .kind = std::string(rows.text(0, 0)),
        .slug = std::string(rows.text(0, 1)),
        .title = std::string(rows.text(0, 2)),
        .blurb = rows.value(0, 3),
        .seed_mood = rows.value(0, 4),
        .cover_work_ids = std::move(covers),
        .retracted = rows.text(0, 6) == "t"});
}

RingResult<std::optional<workspace::PublicationCore>>
read_publication(const SourceDb& db, std::string_view group_id, std::string_view surface) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        wrapped(db.query_opt("SELECT guide_slug, guide_slots::text, state "
                                             "FROM collection_group_publication "
                                             "WHERE group_id = $1 AND surface = $2",
                                             {group_id, surface})));
    if (rows.row_count() == 0) {
        return std::optional<workspace::PublicationCore>();
    }
    workspace::PublicationCore publication{
        .guide_slug = rows.value(0, 0), .guide_slots = std::nullopt, .state = {}};
    // A NULL column leaves the slots unset and is no error; only text that is present but does not
    // parse fails the read.
    if (const auto slots = rows.value(0, 1)) {
        auto parsed = common::parse_json_strict(*slots);
        if (!parsed) {
            return database_error("the group's guide slots could not be read");
        }
        publication.guide_slots = std::move(*parsed);
    }
    publication.state = std::string(rows.text(0, 2));
    return std::optional<workspace::PublicationCore>(std::move(publication));
}

RingResult<std::optional<workspace::ReleaseLiveSnapshot>>
read_live_release(const SourceDb& db, std::string_view group_id, std::string_view place) {
    using Answer = RingResult<std::optional<workspace::ReleaseLiveSnapshot>>;
    // Not passed through wrapped, so a failure here keeps its own kind and text.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows row,
        db.query_opt(
            R"sql(SELECT id::text, sent_by, file, file_sha256, works_sent, works_held, rights_rule,
                     receipt
                  FROM releases
                  WHERE group_id = $1::uuid AND place = $2 AND state = 'live')sql",
            {group_id, place}));
    if (row.row_count() == 0) {
        return Answer(std::nullopt);
    }
    workspace::ReleaseLiveSnapshot snapshot{.release_id = std::string(row.text(0, 0)),
                                            .sent_by = std::string(row.text(0, 1)),
                                            .file = std::string(row.text(0, 2)),
                                            .file_sha256 = std::string(row.text(0, 3)),
                                            .rights_rule = std::string(row.text(0, 6)),
                                            .receipt = std::string(row.text(0, 7)),
                                            .items = {}};
    const auto sent = row.int64(0, 4);
    const auto held = row.int64(0, 5);
    // Checked before the narrowing below, so an unreadable count fails the read instead of being
    // recorded as zero.
    if (!sent || !held) {
        return database_error("the live release's counts could not be read");
    }
    snapshot.works_sent = static_cast<std::int32_t>(*sent);
    snapshot.works_held = static_cast<std::int32_t>(*held);
    // Keyed by the id of the row just read, not by group and place again, so the items belong to
    // that very release.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows items,
                        db.query(R"sql(SELECT work_id::text, position, sent, held_reason
                                       FROM release_items WHERE release_id = $1::uuid
                                       ORDER BY position)sql",
                                 {snapshot.release_id}));
    for (int i = 0; i < items.row_count(); ++i) {
        // One item without a readable position fails the whole read, so a snapshot is never
        // returned with only part of its items.
        const auto position = items.int64(i, 1);
        if (!position) {
            return database_error("the live release's items could not be read");
        }
        snapshot.items.push_back({.work_id = std::string(items.text(i, 0)),
                                  .position = static_cast<std::int32_t>(*position),
                                  .sent = items.text(i, 2) == "t",
                                  .held_reason = items.value(i, 3)});
    }
    return Answer(std::move(snapshot));
}

} // namespace rings::ring1
