#include "rings/origin.hpp"

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "library/registry.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace rings::origin {

namespace {

using door::pg::Rows;

constexpr std::string_view previous_catalogue = "previous catalogue";

std::optional<std::int64_t> optional_int(const Rows& rows, int row, int column) {
    if (rows.is_null(row, column)) {
        return std::nullopt;
    }
    return std::strtoll(std::string(rows.text(row, column)).c_str(), nullptr, 10);
}

bool flag(const Rows& rows, int row, int column) { return rows.text(row, column) == "t"; }

// The origin of a fact row; the same CASE as the facts script's in-use rule.
constexpr std::string_view origin_case = R"sql(
    CASE WHEN source_type = 'curator' OR (source_type = 'derived' AND layer = 'curator-override') THEN 'curator'
         WHEN source_type = 'museum' THEN 'museum'
         WHEN source_type = 'internet' THEN 'internet'
         ELSE 'measured' END)sql";

constexpr std::string_view precedence_case = R"sql(
    CASE WHEN source_type = 'curator' OR (source_type = 'derived' AND layer = 'curator-override') THEN 1
         WHEN source_type = 'museum' THEN 2
         WHEN source_type = 'internet' THEN 3
         ELSE 4 END)sql";

RingResult<WorkCard> card_of(const ring1::SourceDb& db, const std::string& id) {
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query_opt(R"sql(SELECT id::text, seq, source, source_id, title, artist_display, date_text,
                                  coalesce(license, ''), coalesce(rights, 'unknown'), has_picture,
                                  image_width_px, image_height_px, (withdrawn_at IS NOT NULL)
                           FROM art_works WHERE id = $1::uuid)sql",
                     {id}));
    if (rows.row_count() == 0) {
        return refuse(RingError(RingError::Database{fmt::format("No work found with ID \"{}\"", id)}));
    }
    auto width = optional_int(rows, 0, 10);
    auto height = optional_int(rows, 0, 11);
    return WorkCard{
        .id = std::string(rows.text(0, 0)),
        .seq = optional_int(rows, 0, 1),
        .source = rows.value(0, 2),
        .source_id = rows.value(0, 3),
        .title = rows.value(0, 4),
        .artist_display = rows.value(0, 5),
        .date_text = rows.value(0, 6),
        .license = std::string(rows.text(0, 7)),
        .rights = std::string(rows.text(0, 8)),
        .has_picture = flag(rows, 0, 9),
        .thumb = std::nullopt,
        .image_width_px = width ? std::optional<std::int32_t>(static_cast<std::int32_t>(*width)) : std::nullopt,
        .image_height_px = height ? std::optional<std::int32_t>(static_cast<std::int32_t>(*height)) : std::nullopt,
        .withdrawn = flag(rows, 0, 12),
    };
}

RingResult<std::vector<FieldView>> fields_of(const ring1::SourceDb& db, const std::string& id) {
    TC_ASSIGN_OR_RETURN(
        const Rows facts,
        db.query(fmt::format(R"sql(SELECT field, value #>> '{{}}', source_type, layer, reference, added_at::text,
                                          {0} AS origin,
                                          row_number() OVER (PARTITION BY field ORDER BY {1}, added_at DESC,
                                                             id DESC) = 1 AS in_use
                                   FROM art_facts WHERE work_id = $1::uuid
                                   ORDER BY field, added_at, id)sql",
                             origin_case, precedence_case),
                 {id}));
    TC_ASSIGN_OR_RETURN(
        const Rows actors,
        db.query(R"sql(SELECT DISTINCT ON (attribute) attribute, actor FROM archive_events
                       WHERE entity_type = 'work' AND entity_id = $1::uuid
                         AND ((source_type = 'curator' AND layer = 'curator')
                              OR (source_type = 'derived' AND layer = 'curator-override'))
                       ORDER BY attribute, id DESC)sql",
                 {id}));
    std::map<std::string, std::string, std::less<>> actor_of;
    for (int row = 0; row < actors.row_count(); ++row) {
        actor_of.emplace(std::string(actors.text(row, 0)), std::string(actors.text(row, 1)));
    }
    std::vector<FieldView> views;
    for (int row = 0; row < facts.row_count(); ++row) {
        const std::string_view field = facts.text(row, 0);
        if (views.empty() || views.back().field != field) {
            views.push_back(FieldView{.field = std::string(field), .values = {}, .why = std::string(why_sentence(""))});
        }
        const std::string origin(facts.text(row, 6));
        std::optional<std::string> actor;
        if (origin == "curator") {
            if (const auto found = actor_of.find(field); found != actor_of.end()) {
                actor = found->second;
            }
        }
        const bool in_use = flag(facts, row, 7);
        if (in_use) {
            views.back().why = std::string(why_sentence(origin));
        }
        // A stored JSON null has no text form; it is shown as "null".
        views.back().values.push_back(FactValueView{
            .value = facts.is_null(row, 1) ? std::string("null") : std::string(facts.text(row, 1)),
            .origin = origin,
            .reference = facts.value(row, 4),
            .actor = std::move(actor),
            .added_at = std::string(facts.text(row, 5)),
            .layer = std::string(facts.text(row, 3)),
            .in_use = in_use,
        });
    }
    return views;
}

void add_previous_catalogue(const WorkCard& card, std::vector<FieldView>& views) {
    const std::pair<std::string_view, std::optional<std::string>> members[] = {
        {"title", card.title},
        {"artist_display", card.artist_display},
        {"date_text", card.date_text},
        {"license", card.license},
    };
    for (const auto& [name, value] : members) {
        const bool has_view =
            std::any_of(views.begin(), views.end(), [&](const FieldView& view) { return view.field == name; });
        if (has_view || !value || value->empty()) {
            continue;
        }
        views.push_back(FieldView{
            .field = std::string(name),
            .values = {FactValueView{.value = *value, .origin = std::string(previous_catalogue), .reference = {},
                                     .actor = {}, .added_at = {}, .layer = {}, .in_use = true}},
            .why = std::string(why_sentence(previous_catalogue)),
        });
    }
}

RingResult<bool> tables_exist(const ring1::SourceDb& db, std::string_view sql) {
    TC_ASSIGN_OR_RETURN(const Rows rows, db.query_opt(sql));
    return rows.row_count() == 1 && flag(rows, 0, 0);
}

RingResult<std::vector<CollectionRef>> collections_of(const ring1::SourceDb& db, const std::string& id) {
    TC_ASSIGN_OR_RETURN(const bool present,
                             tables_exist(db, "SELECT to_regclass('collection_group_items') IS NOT NULL "
                                              "AND to_regclass('collection_groups') IS NOT NULL"));
    std::vector<CollectionRef> refs;
    if (!present) {
        return refs;
    }
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query(R"sql(SELECT g.group_id::text, g.title FROM collection_groups g
                       JOIN collection_group_items i ON i.group_id = g.group_id
                       WHERE i.work_id = $1::uuid AND g.retracted_at IS NULL
                       GROUP BY g.group_id, g.title
                       ORDER BY min(i.position), g.group_id)sql",
                 {id}));
    for (int row = 0; row < rows.row_count(); ++row) {
        refs.push_back(CollectionRef{.group_id = std::string(rows.text(row, 0)), .title = std::string(rows.text(row, 1))});
    }
    return refs;
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string work_uuid(std::string_view source, std::string_view source_id) {
    return common::work_id(source, source_id);
}

std::string_view why_sentence(std::string_view origin) {
    if (origin == "curator") {
        return "The curator's value is in use: a curator's value outranks the museum's.";
    }
    if (origin == "museum") {
        return "The museum's value is in use: no curator or internet value stands beside it.";
    }
    if (origin == "internet") {
        return "The internet value is in use: no curator or museum value stands beside it.";
    }
    if (origin == "measured") {
        return "The value measured by the tool is in use: no other origin has one.";
    }
    return "No fact stands behind this value; it is previous catalogue, no origin recorded.";
}

std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) {
                return std::nullopt;
            }
            if (!hyphen_place) {
                digits.push_back(text[i]);
            }
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        if (std::isxdigit(c) == 0) {
            return std::nullopt;
        }
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out.push_back('-');
        }
        out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
}

RingResult<std::optional<MuseumRecord>> museum_record_of(const ring1::SourceDb& db, std::string_view source,
                                                         std::string_view source_id) {
    TC_ASSIGN_OR_RETURN(const bool present, tables_exist(db, "SELECT to_regclass('source_records') IS NOT NULL"));
    if (!present) {
        return std::optional<MuseumRecord>();
    }
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query_opt(R"sql(SELECT source, source_id, version, raw, imported_at::text FROM source_records
                           WHERE source = $1 AND source_id = $2 ORDER BY version DESC LIMIT 1)sql",
                     {source, source_id}));
    if (rows.row_count() == 0) {
        return std::optional<MuseumRecord>();
    }
    nlohmann::json raw = nlohmann::json::parse(rows.text(0, 3), nullptr, false);
    return std::optional<MuseumRecord>(MuseumRecord{
        .source = std::string(rows.text(0, 0)),
        .source_id = std::string(rows.text(0, 1)),
        .version = static_cast<std::int32_t>(std::strtol(std::string(rows.text(0, 2)).c_str(), nullptr, 10)),
        .raw = raw.is_discarded() ? nlohmann::json(nullptr) : std::move(raw),
        .imported_at = std::string(rows.text(0, 4)),
    });
}

RingResult<std::vector<std::string>> live_on_of(const ring1::SourceDb& db, std::string_view work_id) {
    TC_ASSIGN_OR_RETURN(const bool present,
                             tables_exist(db, "SELECT to_regclass('releases') IS NOT NULL "
                                              "AND to_regclass('release_items') IS NOT NULL"));
    std::vector<std::string> places;
    if (!present) {
        return places;
    }
    TC_ASSIGN_OR_RETURN(
        const Rows rows,
        db.query(R"sql(SELECT DISTINCT r.place FROM releases r
                       JOIN release_items i ON i.release_id = r.id
                       WHERE i.work_id = $1::uuid AND i.sent AND r.state = 'live'
                       ORDER BY r.place)sql",
                 {work_id}));
    for (int row = 0; row < rows.row_count(); ++row) {
        places.emplace_back(rows.text(row, 0));
    }
    return places;
}

RingResult<WorkRecord> work_record(const ring1::SourceDb& db, std::string_view work_id) {
    const std::string id(work_id);
    TC_ASSIGN_OR_RETURN(WorkCard card, card_of(db, id));
    TC_ASSIGN_OR_RETURN(std::vector<FieldView> fields, fields_of(db, id));
    add_previous_catalogue(card, fields);
    std::optional<MuseumRecord> museum;
    if (card.source && card.source_id) {
        TC_ASSIGN_OR_RETURN(museum, museum_record_of(db, *card.source, *card.source_id));
    }
    TC_ASSIGN_OR_RETURN(std::vector<CollectionRef> collections, collections_of(db, id));
    TC_ASSIGN_OR_RETURN(std::vector<std::string> live_on, live_on_of(db, id));
    return WorkRecord{.work = std::move(card),
                      .fields = std::move(fields),
                      .museum_record = std::move(museum),
                      .collections = std::move(collections),
                      .live_on = std::move(live_on)};
}

nlohmann::ordered_json to_json(const WorkRecord& record) {
    using Json = nlohmann::ordered_json;
    const WorkCard& card = record.work;
    auto optional_number = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    Json fields = Json::array();
    for (const FieldView& view : record.fields) {
        Json values = Json::array();
        for (const FactValueView& value : view.values) {
            values.push_back(Json{{"value", value.value},       {"origin", value.origin},
                                  {"reference", optional_json(value.reference)},
                                  {"actor", optional_json(value.actor)},
                                  {"added_at", value.added_at}, {"layer", value.layer},
                                  {"in_use", value.in_use}});
        }
        fields.push_back(Json{{"field", view.field}, {"values", std::move(values)}, {"why", view.why}});
    }
    Json collections = Json::array();
    for (const CollectionRef& ref : record.collections) {
        collections.push_back(Json{{"group_id", ref.group_id}, {"title", ref.title}});
    }
    Json museum = nullptr;
    if (record.museum_record) {
        const MuseumRecord& m = *record.museum_record;
        museum = Json{{"source", m.source},
                      {"source_id", m.source_id},
                      {"version", m.version},
                      {"raw", Json::parse(m.raw.dump())},
                      {"imported_at", m.imported_at}};
    }
    return Json{
        {"work",
         Json{{"id", card.id},
              {"seq", optional_number(card.seq)},
              {"source", optional_json(card.source)},
              {"source_id", optional_json(card.source_id)},
              {"title", optional_json(card.title)},
              {"artist_display", optional_json(card.artist_display)},
              {"date_text", optional_json(card.date_text)},
              {"license", card.license},
              {"rights", card.rights},
              {"has_picture", card.has_picture},
              {"thumb", optional_json(card.thumb)},
              {"image_width_px", optional_number(card.image_width_px)},
              {"image_height_px", optional_number(card.image_height_px)},
              {"withdrawn", card.withdrawn}}},
        {"fields", std::move(fields)},
        {"museum_record", std::move(museum)},
        {"collections", std::move(collections)},
        {"live_on", record.live_on},
    };
}

} // namespace rings::origin
