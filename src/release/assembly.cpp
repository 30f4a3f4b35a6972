#include "release/assembly.hpp"

#include <algorithm>

namespace release {

namespace {

using nlohmann::json;

json text_or_null(const door::pg::Rows& rows, int column) {
    if (rows.is_null(0, column)) {
        return nullptr;
    }
    return json(std::string(rows.text(0, column)));
}

json int_or_null(const door::pg::Rows& rows, int column) {
    if (rows.is_null(0, column)) {
        return nullptr;
    }
    auto value = rows.int64(0, column);
    return value ? json(*value) : json(nullptr);
}

// The entry of one written work at its place among the written works.
common::Result<json>
work_entry(const rings::ring1::SourceDb& db, const std::string& work_id, std::int32_t position) {
    auto read = db.query_opt(
        R"sql(SELECT w.source, w.source_id, w.title, w.artist_display, w.date_text, w.license,
                     w.rights, w.has_picture, w.picture_path, w.image_width_px, w.image_height_px,
                     f.origin
              FROM art_works w
              LEFT JOIN LATERAL fact_in_use(w.id, 'rights') f ON true
              WHERE w.id = $1::uuid)sql",
        {work_id});
    if (!read) {
        return common::fail(read.error().display());
    }
    const door::pg::Rows& rows = *read;
    if (rows.row_count() == 0) {
        return common::fail("work {} missing", work_id);
    }
    json picture = nullptr;
    if (rows.text(0, 7) == "t" && !rows.is_null(0, 8)) {
        picture = json{{"height", int_or_null(rows, 10)},
                       {"path", std::string(rows.text(0, 8))},
                       {"width", int_or_null(rows, 9)}};
    }
    return json{{"artist", text_or_null(rows, 3)},
                {"credit", text_or_null(rows, 5)},
                {"date", text_or_null(rows, 4)},
                {"museum", nullptr},
                {"picture", std::move(picture)},
                {"position", position},
                {"rights", text_or_null(rows, 6)},
                {"rights_origin", text_or_null(rows, 11)},
                {"source", text_or_null(rows, 0)},
                {"source_id", text_or_null(rows, 1)},
                {"source_url", nullptr},
                {"title", text_or_null(rows, 2)},
                {"work_id", work_id}};
}

} // namespace

std::string pretty_sorted(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> covers_sent(std::span<const std::string> ids,
                                     std::span<const ReleaseItemSnapshot> items) {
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

nlohmann::json items_to_json(std::span<const ReleaseItemSnapshot> items) {
    json array = json::array();
    for (const ReleaseItemSnapshot& item : items) {
        array.push_back(
            json{{"work_id", item.work_id},
                 {"position", item.position},
                 {"sent", item.sent},
                 {"held_reason", item.held_reason ? json(*item.held_reason) : json(nullptr)}});
    }
    return array;
}

common::Result<AssembledFile> assemble_release_file(const rings::ring1::SourceDb& db,
                                                    std::string_view release_id,
                                                    std::string_view place,
                                                    const GroupCore& group,
                                                    const ReleaseBuildContext& context,
                                                    std::span<const std::string> work_ids,
                                                    std::span<const std::string> leave_out,
                                                    Clock clock) {
    AssembledFile file;
    json works = json::array();
    std::int32_t n = 0;
    for (const std::string& work_id : work_ids) {
        ++n;
        if (std::find(leave_out.begin(), leave_out.end(), work_id) != leave_out.end()) {
            ++file.works_held;
            file.items.push_back({.work_id = work_id,
                                  .position = n,
                                  .sent = false,
                                  .held_reason = std::string(left_out_reason)});
            continue;
        }
        auto asked = db.query("SELECT m.allowed, m.reason FROM may_send($1::uuid, $2) m",
                              {work_id, context.rights_rule});
        if (!asked) {
            return common::fail(asked.error().display());
        }
        if (asked->row_count() == 0) {
            return common::fail("may_send returned no row");
        }
        if (asked->text(0, 0) != "t") {
            ++file.works_held;
            file.items.push_back({.work_id = work_id,
                                  .position = n,
                                  .sent = false,
                                  .held_reason = asked->value(0, 1)});
            continue;
        }
        ++file.works_sent;
        TC_ASSIGN_OR_RETURN(json entry, work_entry(db, work_id, file.works_sent));
        works.push_back(std::move(entry));
        file.items.push_back(
            {.work_id = work_id, .position = n, .sent = true, .held_reason = std::nullopt});
    }
    const std::string sent_at = common::format_rfc3339(clock());
    const json document{
        {"collection",
         json{{"cover_work_ids", covers_sent(group.cover_work_ids, file.items)},
              {"id", group.group_id},
              {"kind", group.kind},
              {"slug", group.slug},
              {"text", group.blurb ? json(*group.blurb) : json(nullptr)},
              {"title", group.title}}},
        {"format", release_format},
        {"held", file.works_held},
        {"library",
         json{{"id", context.meta.id}, {"label", context.meta.label}, {"name", context.meta.name}}},
        {"places", json::array({place})},
        {"release_id", release_id},
        {"rights_rule", context.rights_rule},
        {"sent_at", sent_at},
        {"sent_by", context.actor},
        {"works", std::move(works)}};
    file.bytes = pretty_sorted(document);
    return file;
}

} // namespace release
