/*
 * Shows what the first records of a source would become under a mapping. preview_source picks the
 * reader by the mapping's kind: SQLite and Postgres tables are read here, and file kinds go
 * through detail::sample_file. The records then go through preview_of, which fills in the work's
 * values, decides whether the record is held and asks rights_reason for the sentence that explains
 * its rights. One `now`, taken in preview_source, serves the whole answer, so the year cannot
 * change between two records. A failing reader ends the call with its error, and previews gathered
 * before it are dropped.
 */
#include "import/intake/preview.hpp"

#include "common/label.hpp"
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
    // The deadline is one fixed point in time, so the scan and the reading of its rows share
    // `limit` instead of getting it anew for each row. The steady clock keeps it unmoved when the
    // system time is changed.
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
    // The nullopt means there is no earlier row to continue after; `where` is empty too when the
    // mapping sets no condition.
    auto scan = db->scan_after(*mapping.reader.table, std::nullopt, where);
    if (!scan) {
        return failed(scan.failure_text());
    }
    std::vector<PreviewRecord> previews;
    // The count is tested before a row is fetched, so once 50 previews exist no further row is
    // read.
    while (previews.size() < preview_records) {
        auto row = scan->next_row();
        // Two layers of answer: a failed result is a read error, while a good result holding
        // nothing is the end of the table. An error at row 30 therefore returns the error and not
        // the 29 previews before it.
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
            // A row whose JSON column cannot be merged is still shown, built from the unmerged
            // row. The merge failure replaces whatever reason preview_of found, and the origin
            // goes because a held record has none.
            PreviewRecord preview = preview_of(mapping, **row, now);
            preview.held_reason = merged.failure_text();
            preview.origin.reset();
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
    // The name ends up inside the query text, where a parameter cannot stand, so it must be a
    // plain identifier before a connection is opened. It is quoted as well when the query is
    // built.
    TC_TRY(ident::check_plain_ident(table, "table name"));
    TC_ASSIGN_OR_RETURN(museum_read::MuseumRead read,
                        museum_read::open_museum_read(setup, location));
    // The limit is set before the SELECT check and the query, so that both run under it.
    TC_TRY(museum_read::limit_statement_time(read.connection(), limit));
    TC_TRY(museum_read::require_select(read.connection(), table));
    // row_to_json delivers the whole row as one JSON text in column 0, so no column type needs
    // handling here. Without an ORDER BY the server chooses which rows fill the limit.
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
        // A row that does not parse to a JSON object is left out, so there can be fewer previews
        // than rows.
        if (record && record->is_object()) {
            previews.push_back(preview_of(mapping, *record, now));
        }
    }
    return previews;
}

} // namespace

namespace {

// The words fit the middle of a sentence, hence lower case. The return after the switch answers
// for a value outside the enumerators.
std::string words_of_rights(mapping::Rights rights) {
    switch (rights) {
    case mapping::Rights::unknown:
        return "not known";
    case mapping::Rights::cc0:
        return "CC0";
    case mapping::Rights::public_domain:
        return "public domain";
    case mapping::Rights::attribution:
        return "attribution required";
    case mapping::Rights::restricted:
        return "restricted";
    }
    return "not known";
}

// Changes only an ASCII letter at the start: "a rule says CC0" becomes "A rule says CC0", while an
// empty text or another first byte stays as it is.
std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// The latest four-digit year in the value at `path`, as the death-year check reads it.
std::optional<int> latest_year(const json& record, const std::string& path) {
    // With no value the loop does not run and the answer is none. Adding 4 to `at`, not
    // subtracting it from the size, keeps a value shorter than four bytes from wrapping around.
    // For "1850-1923" the starts 0 to 5 are tried; 1850 is found at 0, 1923 at 5, and 1923 wins.
    const std::optional<std::string> value = mapping::lookup(record, path);
    std::optional<int> latest;
    for (std::size_t at = 0; value && at + 4 <= value->size(); ++at) {
        if (const std::optional<int> year = mapping::year_in(*value, at);
            year && (!latest || *year > *latest)) {
            latest = year;
        }
    }
    return latest;
}

} // namespace

// ordered_json keeps the order of insertion, so these lines fix the order of the keys. A missing
// reason or origin is written as null, not left out.
nlohmann::ordered_json to_json(const PreviewRecord& record) {
    nlohmann::ordered_json out;
    out["raw"] = record.raw;
    out["work"] = record.work;
    out["rights"] = std::string(mapping::word_of(record.rights));
    out["held_reason"] =
        record.held_reason ? nlohmann::ordered_json(*record.held_reason) : nlohmann::ordered_json();
    out["rights_reason"] = record.rights_reason;
    out["sendable"] = record.sendable;
    out["origin"] =
        record.origin ? nlohmann::ordered_json(*record.origin) : nlohmann::ordered_json();
    return out;
}

std::string rights_reason(const mapping::Mapping& mapping,
                          const json& record,
                          bool licensed,
                          std::chrono::system_clock::time_point now) {
    // `decided_by` is "default", "rule" or otherwise the name to quote. A CC0 proposal decided by
    // "licence" gives “the rule on “licence” says CC0”.
    const auto [proposed, decided_by] = engine::proposed_rights(mapping, record);
    const std::string source = decided_by == "default"
                                   ? std::string("no rule matches, so the default")
                               : decided_by == "rule" ? std::string("a rule")
                                                      : fmt::format("the rule on “{}”", decided_by);
    const std::string given = fmt::format("{} says {}", source, words_of_rights(proposed));
    const bool is_free =
        proposed == mapping::Rights::public_domain || proposed == mapping::Rights::cc0;
    // Only a free right depends on the death year, so for the others the sentence ends here.
    if (!is_free) {
        return capitalised(given) + ".";
    }
    // The calendar year is taken in UTC, not in local time.
    const int year = static_cast<int>(
        std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)}.year());
    const mapping::RightsCfg& rights = mapping.rights;
    // corroborate makes the decision; a result other than the proposal means the free right did
    // not stand. The branches below only find words for it, in this order: no column chosen, no
    // year in the row, death too recent. With a term of 70, a death in 1960 seen in 2025 gets the
    // last one.
    if (mapping.corroborate(record, proposed, now) != proposed) {
        std::string why;
        if (!rights.death_year_from) {
            why = "no death-year column is chosen, and a free right stands only when the "
                  "creator's death year agrees";
        } else if (const std::optional<int> died = latest_year(record, *rights.death_year_from);
                   !died) {
            why = fmt::format("this row has no death year in “{}”", *rights.death_year_from);
        } else {
            why = fmt::format("the creator died in {}, not more than {} years before {}",
                              *died,
                              rights.term_years,
                              year);
        }
        return fmt::format("Not known: {}, but {}.", given, why);
    }
    // Reading the column name here relies on corroborate keeping a free right only when a
    // death-year column is set.
    std::string reason =
        fmt::format("{}, and the creator died in {}, more than {} years before {}.",
                    capitalised(given),
                    latest_year(record, *rights.death_year_from).value_or(0),
                    rights.term_years,
                    year);
    if (!licensed) {
        reason += " It has no licence value, so release files hold it back.";
    }
    return reason;
}

PreviewRecord preview_of(const mapping::Mapping& mapping,
                         const json& record,
                         std::chrono::system_clock::time_point now) {
    PreviewRecord preview{.raw = record,
                          .work = {},
                          .rights = mapping.rights_of(record, now),
                          .held_reason = {},
                          .rights_reason = {},
                          .sendable = false,
                          .origin = {}};
    const std::optional<std::string> id = mapping.identifier.value(record);
    // The length is counted in bytes, and an identifier of exactly the longest size still passes.
    // One that is too long gets neither source_id nor work_id.
    if (id && id->size() > engine::longest_identifier_bytes) {
        preview.held_reason = std::string(engine::long_identifier_reason);
    } else if (id) {
        preview.work["source_id"] = *id;
        preview.work["work_id"] = common::work_id(mapping.source, *id);
    } else {
        preview.held_reason = "no identifier";
    }
    // A field without a value adds no key. The licence test below depends on that, since it only
    // asks whether "license" is present.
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
    // The bring-in's own test, so that the preview holds what the bring-in would hold.
    if (!preview.held_reason) {
        // Runs only when the identifier raised no objection, so that reason is not overwritten. It
        // works on `record`, whose values are still whole.
        preview.held_reason = engine::long_value_in(engine::facts_of(mapping, record, now));
    }
    // A value past the bound never comes in: the preview names it, cut like a label.
    common::cut_long_strings(preview.raw);
    // Only the preview's copies are shortened; rights_reason below still reads the full record.
    for (auto& [field, value] : preview.work) {
        if (value.size() > common::longest_value_bytes) {
            value = common::label_text(value);
        }
    }
    if (id && !preview.held_reason) {
        preview.origin = engine::record_origin(mapping.source, *id);
    }
    const bool licensed = preview.work.contains("license");
    preview.rights_reason = rights_reason(mapping, record, licensed, now);
    // A held record, a missing licence or a right that is not free is each enough to make this
    // false. The rights tested are those of rights_of, not the mere proposal.
    preview.sendable = !preview.held_reason && licensed &&
                       (preview.rights == mapping::Rights::public_domain ||
                        preview.rights == mapping::Rights::cc0);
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
    // The kind is checked before the location is used as a path, so an unknown kind gets its own
    // message and not a file error.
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
