/*
 * Turns a group's ordered work ids into the text of a release file and a record of what became of
 * each work. assemble_works does the reading: one query answers for the works not left out
 * beforehand, then a walk over the ids either holds a work with a reason or appends its JSON entry
 * to a growing text. release_file_bytes wraps that text in the group, library and place details
 * without touching the database, so works built once can serve several places. The
 * assemble_release_file functions run both steps for one place, and a failure in the first returns
 * before any bytes exist.
 */
#include "release/assembly.hpp"

#include "common/pg_array.hpp"
#include "rings/ring0/originals.hpp"

#include <algorithm>
#include <set>

namespace release {

namespace {

using nlohmann::json;

// Only SQL NULL becomes JSON null; an empty text stays an empty string.
json text_or_null(const door::pg::Rows& rows, int row, int column) {
    if (rows.is_null(row, column)) {
        return nullptr;
    }
    return json(std::string(rows.text(row, column)));
}

// Null also stands for a value that int64 cannot give as a number, so one bad size does not fail
// the file.
json int_or_null(const door::pg::Rows& rows, int row, int column) {
    if (rows.is_null(row, column)) {
        return nullptr;
    }
    auto value = rows.int64(row, column);
    return value ? json(*value) : json(nullptr);
}

// may_send_set over the works, in the given order, and the columns of a written work's entry when
// it is allowed (all null for a work that is not in art_works). One read, so every work is seen as
// of the same commit.
common::Result<door::pg::Rows> asked_and_read(const rings::ring1::SourceDb& db,
                                              const std::vector<std::string>& work_ids,
                                              std::string_view rule) {
    // The test of m.allowed sits in the join condition, so a refused work keeps its row, with
    // nulls for the catalogue columns; in a WHERE clause it would drop the row and the count below
    // would not match. Readers address the columns by number, from allowed as 0 to rights_origin
    // as 14, so a column added in the middle shifts them.
    auto read = db.query(
        R"sql(SELECT m.allowed, m.reason, w.id IS NOT NULL,
                     w.source, w.source_id, w.title, w.artist_display, w.date_text, w.license,
                     w.rights, w.has_picture, w.picture_path, w.image_width_px, w.image_height_px,
                     m.rights_origin
              FROM may_send_set($1::uuid[], $2) m
              LEFT JOIN art_works w ON m.allowed AND w.id = m.work_id
              ORDER BY m.n)sql",
        {common::text_array(work_ids), rule});
    if (!read) {
        return common::fail(read.error().display());
    }
    // assemble_works pairs rows with ids by position alone, so a missing or extra row would give a
    // work another work's answer.
    if (read->row_count() != static_cast<int>(work_ids.size())) {
        return common::fail("may_send returned no row");
    }
    return std::move(*read);
}

// The picture folders of the context that can be opened now; the others hold no picture.
std::vector<rings::ring0::Originals> opened_roots(const ReleaseBuildContext& context) {
    std::vector<rings::ring0::Originals> roots;
    for (const std::filesystem::path& folder : context.picture_roots) {
        if (auto opened = rings::ring0::Originals::open(folder)) {
            roots.push_back(std::move(*opened));
        }
    }
    return roots;
}

// The entry of one written work at its place among the written works, from row `row` of
// asked_and_read. The picture is named only when a picture folder holds its file now, as the
// thumbnail the screens show is found; a work whose file is missing goes out as one with no
// picture, and a later rebuild names it once the file is there, whether or not the catalogue's
// last look at the picture files (has_picture) has seen it yet.
json work_entry(const door::pg::Rows& rows,
                int row,
                const std::string& work_id,
                std::int32_t position,
                std::span<const rings::ring0::Originals> roots) {
    // Stays null when the catalogue has no path (column 11) or no opened folder holds the file.
    // Column 10, has_picture, plays no part in the choice.
    json picture = nullptr;
    if (!rows.is_null(row, 11) &&
        rings::ring0::holds_original(roots, std::string(rows.text(row, 11)))) {
        picture =
            json{{"height", int_or_null(rows, row, 13)},
                 {"path",
                  rings::ring0::normal_relative(std::string(rows.text(row, 11))).generic_string()},
                 {"width", int_or_null(rows, row, 12)}};
    }
    return json{{"artist", text_or_null(rows, row, 6)},
                {"credit", text_or_null(rows, row, 8)},
                {"date", text_or_null(rows, row, 7)},
                {"museum", nullptr},
                {"picture", std::move(picture)},
                {"position", position},
                {"rights", text_or_null(rows, row, 9)},
                {"rights_origin", text_or_null(rows, row, 14)},
                {"source", text_or_null(rows, row, 3)},
                {"source_id", text_or_null(rows, row, 4)},
                {"source_url", nullptr},
                {"title", text_or_null(rows, row, 5)},
                {"work_id", work_id}};
}

} // namespace

std::string pretty_sorted(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> covers_sent(std::span<const std::string> ids,
                                     std::span<const ReleaseItemSnapshot> items) {
    // A cover is dropped when its work is held and also when no item names it.
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
        const bool sent = std::any_of(items.begin(), items.end(), [&](const auto& item) {
            return item.sent && item.work_id == id;
        });
        if (sent) {
            kept.push_back(id);
        }
    }
    return kept;
}

common::Result<AssembledFile> assemble_release_file(const rings::ring1::SourceDb& db,
                                                    std::string_view release_id,
                                                    std::string_view place,
                                                    const GroupCore& group,
                                                    const ReleaseBuildContext& context,
                                                    std::span<const std::string> work_ids,
                                                    std::span<const std::string> leave_out,
                                                    Clock clock) {
    // The map keeps one entry per id, so an id repeated in leave_out does no harm.
    HeldWorks held;
    for (const std::string& work_id : leave_out) {
        held.emplace(work_id, left_out_reason);
    }
    return assemble_release_file_holding(
        db, release_id, place, group, context, work_ids, held, clock);
}

common::Result<AssembledWorks> assemble_works(const rings::ring1::SourceDb& db,
                                              const ReleaseBuildContext& context,
                                              std::span<const std::string> work_ids,
                                              const HeldWorks& left_out) {
    AssembledWorks built;
    // This filter and the left_out test in the loop below must agree, since the rows come back
    // only for the ids gathered here.
    std::vector<std::string> asked_ids;
    for (const std::string& work_id : work_ids) {
        if (!left_out.contains(work_id)) {
            asked_ids.push_back(work_id);
        }
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows asked,
                        asked_and_read(db, asked_ids, context.rights_rule));
    const std::vector<rings::ring0::Originals> roots = opened_roots(context);
    built.items.reserve(work_ids.size());
    std::int32_t n = 0;
    int row = 0;
    // `n` counts every work and `row` only those asked. For works A, B and C with B left out, the
    // query gets A and C: A reads row 0, B reads none, and C reads row 1 while its item has
    // position 3.
    for (const std::string& work_id : work_ids) {
        ++n;
        if (const auto held = left_out.find(work_id); held != left_out.end()) {
            ++built.works_held;
            built.items.push_back(
                {.work_id = work_id, .position = n, .sent = false, .held_reason = held->second});
            continue;
        }
        // Advances before the answer is looked at, so a refused work uses up its row too.
        const int at = row++;
        if (asked.text(at, 0) != "t") {
            ++built.works_held;
            built.items.push_back({.work_id = work_id,
                                   .position = n,
                                   .sent = false,
                                   .held_reason = asked.value(at, 1)});
            continue;
        }
        // An allowed work without an art_works row stops the whole assembly rather than going out
        // with empty values.
        if (asked.text(at, 2) != "t") {
            return common::fail("work {} missing", work_id);
        }
        // Counted before the entry is built, so positions in the file start at 1 and have no gaps:
        // with A sent, B held and C sent, C is 2 in the file but 3 among the items.
        ++built.works_sent;
        // Written as it sits in the file: inside "works" of the top-level object, four spaces in.
        const std::string entry =
            pretty_sorted(work_entry(asked, at, work_id, built.works_sent, roots));
        built.text += built.text.empty() ? "[\n    " : ",\n    ";
        // JSON writes a line feed inside a string as an escape, so each one met here belongs to
        // the layout and the added indent cannot alter a value.
        for (const char c : entry) {
            built.text += c;
            if (c == '\n') {
                built.text += "    ";
            }
        }
        built.items.push_back(
            {.work_id = work_id, .position = n, .sent = true, .held_reason = std::nullopt});
    }
    // With no work sent the text is "[]", just what the JSON writer gives for an empty list.
    built.text += built.text.empty() ? "[]" : "\n  ]";
    return built;
}

std::string release_file_bytes(const AssembledWorks& works,
                               std::string_view release_id,
                               std::string_view place,
                               const GroupCore& group,
                               const ReleaseBuildContext& context,
                               std::string_view sent_at) {
    const json document{
        {"collection",
         json{{"cover_work_ids", covers_sent(group.cover_work_ids, works.items)},
              {"id", group.group_id},
              {"kind", group.kind},
              {"slug", group.slug},
              {"text", group.blurb ? json(*group.blurb) : json(nullptr)},
              {"title", group.title}}},
        {"format", release_format},
        {"held", works.works_held},
        {"library",
         json{{"id", context.meta.id}, {"label", context.meta.label}, {"name", context.meta.name}}},
        {"places", json::array({place})},
        {"release_id", release_id},
        {"rights_rule", context.rights_rule},
        {"sent_at", sent_at},
        {"sent_by", context.actor},
        {"works", json::array()}};
    // "works" is the last key: its empty list closes the document and the works built once go in
    // its place.
    std::string bytes = pretty_sorted(document);
    // The cut below removes exactly these four bytes, which holds only while "works" sorts last
    // among the top-level keys and is empty in the document. A new key sorting after it would make
    // the cut damage that key instead. With no works, putting back "[]" and the closing brace
    // restores the same text.
    constexpr std::string_view empty_end = "[]\n}";
    bytes.resize(bytes.size() - empty_end.size());
    bytes.reserve(bytes.size() + works.text.size() + 2);
    bytes += works.text;
    bytes += "\n}";
    return bytes;
}

common::Result<AssembledFile> assemble_release_file_holding(const rings::ring1::SourceDb& db,
                                                            std::string_view release_id,
                                                            std::string_view place,
                                                            const GroupCore& group,
                                                            const ReleaseBuildContext& context,
                                                            std::span<const std::string> work_ids,
                                                            const HeldWorks& left_out,
                                                            Clock clock) {
    TC_ASSIGN_OR_RETURN(AssembledWorks works, assemble_works(db, context, work_ids, left_out));
    AssembledFile file;
    // The clock is read after the works are built, so sent_at is later than the database read.
    file.bytes = release_file_bytes(
        works, release_id, place, group, context, common::format_rfc3339(clock()));
    // Moved only now because release_file_bytes needs the items to choose the covers.
    file.items = std::move(works.items);
    file.works_sent = works.works_sent;
    file.works_held = works.works_held;
    return file;
}

} // namespace release
