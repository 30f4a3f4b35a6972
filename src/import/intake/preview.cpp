#include "import/intake/preview.hpp"

#include "common/uuid.hpp"
#include "import/ident.hpp"
#include "import/intake/batch.hpp"
#include "import/intake/museum_read.hpp"
#include "import/intake/sample_internal.hpp"
#include "import/jsonl_source.hpp"
#include "import/sqlite_source.hpp"

#include <fmt/format.h>

namespace import::intake {

namespace {

using nlohmann::json;

common::Result<std::vector<PreviewRecord>> preview_sqlite(const mapping::Mapping& mapping,
                                                          std::string_view location,
                                                          std::chrono::system_clock::time_point now,
                                                          std::chrono::seconds limit) {
    auto db = sqlite_source::SqliteDb::open_immutable(std::filesystem::path(std::string(location)));
    if (!db) {
        return common::fail(db.error());
    }
    if (!mapping.reader.table) {
        return common::fail("the sqlite reader needs a table");
    }
    db->limit_time(std::chrono::steady_clock::now() + limit);
    // A statement stopped at the deadline says so; every other failure keeps SQLite's text.
    auto failed = [&](std::string text) {
        return common::fail(db->interrupted() ? museum_db::too_slow_text(limit) : std::move(text));
    };
    std::optional<sqlite_source::WhereEq> where;
    if (mapping.reader.where) {
        where = sqlite_source::WhereEq{.column = mapping.reader.where->column,
                                       .equals = mapping.reader.where->equals};
    }
    auto scan = db->scan_after(*mapping.reader.table, std::nullopt, where);
    if (!scan) {
        return failed(scan.failure_text());
    }
    std::vector<PreviewRecord> previews;
    while (previews.size() < preview_records) {
        auto row = scan->next_row();
        if (!row) {
            return failed(row.failure_text());
        }
        if (!*row) {
            break;
        }
        auto merged = merge_json_column(mapping, **row);
        if (merged) {
            previews.push_back(preview_of(mapping, *merged, now));
        } else {
            PreviewRecord preview = preview_of(mapping, **row, now);
            preview.held_reason = merged.failure_text();
            previews.push_back(std::move(preview));
        }
    }
    return previews;
}

common::Result<std::vector<PreviewRecord>>
preview_postgres(const door::Setup& setup,
                 const mapping::Mapping& mapping,
                 std::string_view location,
                 std::chrono::system_clock::time_point now,
                 std::chrono::seconds limit) {
    if (!door::name_ok(location)) {
        return common::fail("'{}' is not a database NAME", location);
    }
    if (!mapping.reader.table) {
        return common::fail("the postgres reader needs a table");
    }
    const std::string& table = *mapping.reader.table;
    TC_TRY(ident::check_plain_ident(table, "table name"));
    TC_ASSIGN_OR_RETURN(museum_read::MuseumRead read,
                        museum_read::open_museum_read(setup, location));
    TC_TRY(museum_read::limit_statement_time(read.connection(), limit));
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows rows,
        museum_read::within_limit(read.connection().exec(fmt::format(
                                      "SELECT row_to_json(t.*) AS rec FROM \"public\".{} t "
                                      "LIMIT {}",
                                      ident::quoted(table),
                                      preview_records)),
                                  museum_db::too_slow_text(limit)));
    std::vector<PreviewRecord> previews;
    for (int row = 0; row < rows.row_count(); ++row) {
        auto record = jsonl_source::parse_value(rows.text(row, 0));
        if (record && record->is_object()) {
            previews.push_back(preview_of(mapping, *record, now));
        }
    }
    return previews;
}

} // namespace

nlohmann::ordered_json to_json(const PreviewRecord& record) {
    nlohmann::ordered_json out;
    out["raw"] = record.raw;
    out["work"] = record.work;
    out["rights"] = std::string(mapping::word_of(record.rights));
    out["held_reason"] =
        record.held_reason ? nlohmann::ordered_json(*record.held_reason) : nlohmann::ordered_json();
    return out;
}

PreviewRecord preview_of(const mapping::Mapping& mapping,
                         const json& record,
                         std::chrono::system_clock::time_point now) {
    PreviewRecord preview{
        .raw = record, .work = {}, .rights = mapping.rights_of(record, now), .held_reason = {}};
    const std::optional<std::string> id = mapping.identifier.value(record);
    if (id) {
        preview.work["source_id"] = *id;
        preview.work["work_id"] = common::work_id(mapping.source, *id);
    } else {
        preview.held_reason = "no identifier";
    }
    for (const auto& [field, from] : mapping.fields) {
        if (auto value = from.value(record)) {
            preview.work[field] = std::move(*value);
        }
    }
    if (mapping.picture) {
        if (auto value = mapping.picture->value(record)) {
            preview.work["picture_path"] = std::move(*value);
        }
    }
    if (auto statement = mapping.statement_of(record)) {
        preview.work["rights_statement"] = std::move(*statement);
    }
    return preview;
}

common::Result<std::vector<PreviewRecord>> preview_source(const door::Setup& setup,
                                                          const mapping::Mapping& mapping,
                                                          std::string_view location,
                                                          std::chrono::seconds limit) {
    const auto now = std::chrono::system_clock::now();
    const std::string& kind = mapping.reader.kind;
    if (kind == "sqlite") {
        return preview_sqlite(mapping, location, now, limit);
    }
    if (kind == "postgres") {
        return preview_postgres(setup, mapping, location, now, limit);
    }
    if (!detail::is_sampled_file_kind(kind)) {
        return common::fail("unknown reader kind '{}'", kind);
    }
    TC_ASSIGN_OR_RETURN(detail::Sampled sampled,
                        detail::sample_file(kind,
                                            std::filesystem::path(std::string(location)),
                                            mapping.reader.table,
                                            preview_records));
    std::vector<PreviewRecord> previews;
    for (const json& record : sampled.records) {
        previews.push_back(preview_of(mapping, record, now));
    }
    return previews;
}

} // namespace import::intake
