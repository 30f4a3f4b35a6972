#pragma once

// Where every value kept about a work comes from and which one is in use: the work id rule, the
// work record and the change export.

#include "common/id.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::origin {

// The sentence that explains why a value of this origin is in use; the previous-catalogue sentence
// for any other text.
[[nodiscard]] std::string_view why_sentence(std::string_view origin);

struct WorkCard {
    std::string id;
    std::optional<std::int64_t> seq;
    std::optional<std::string> source;
    std::optional<std::string> source_id;
    std::optional<std::string> title;
    std::optional<std::string> artist_display;
    std::optional<std::string> date_text;
    std::string license; // empty when the work has none
    std::string rights;  // "unknown" when the work has none
    bool has_picture = false;
    std::optional<std::string> thumb; // always none in a work record
    std::optional<std::int32_t> image_width_px;
    std::optional<std::int32_t> image_height_px;
    bool withdrawn = false;
    friend bool operator==(const WorkCard&, const WorkCard&) = default;
};

struct FactValueView {
    std::string value;
    std::string origin;
    std::optional<std::string> reference;
    std::optional<std::string> actor;
    std::string added_at;
    std::string layer;
    bool in_use = false;
    friend bool operator==(const FactValueView&, const FactValueView&) = default;
};

struct FieldView {
    std::string field;
    std::vector<FactValueView> values;
    std::string why;
    friend bool operator==(const FieldView&, const FieldView&) = default;
};

struct MuseumRecord {
    std::string source;
    std::string source_id;
    std::int32_t version = 0;
    nlohmann::json raw;
    std::string imported_at;
    friend bool operator==(const MuseumRecord&, const MuseumRecord&) = default;
};

struct CollectionRef {
    std::string group_id;
    std::string title;
    friend bool operator==(const CollectionRef&, const CollectionRef&) = default;
};

struct WorkRecord {
    WorkCard work;
    std::vector<FieldView> fields;
    std::optional<MuseumRecord> museum_record;
    std::vector<CollectionRef> collections;
    std::vector<std::string> live_on;
    friend bool operator==(const WorkRecord&, const WorkRecord&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const WorkRecord& record);

// Reads the record through the guarded read path, one statement after another. Fails with
// `No work found with ID "{id}"` or the first failing statement's RingError; a missing source,
// group or release table is no failure.
[[nodiscard]] RingResult<WorkRecord> work_record(const ring1::SourceDb& db,
                                                 const common::WorkId& work_id);

// The newest source record of (source, source id), none when the table is missing or holds none.
[[nodiscard]] RingResult<std::optional<MuseumRecord>>
museum_record_of(const ring1::SourceDb& db, std::string_view source, std::string_view source_id);
// The places of live releases that sent the work, ordered; empty when the release tables are
// missing.
[[nodiscard]] RingResult<std::vector<std::string>> live_on_of(const ring1::SourceDb& db,
                                                              const common::WorkId& work_id);

struct ExportResult {
    std::uint64_t changes = 0;
    std::string path;
    friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// The events per page of an export.
inline constexpr std::int64_t export_page_size = 5000;

// Writes the archive's work events with id order, from `since` on when given (any text the database
// reads as a timestamp with time zone), as JSON Lines into `folder` (made when missing, owner
// only). The file is "changes-{UTC %Y%m%d-%H%M%S}.jsonl", with "-2", "-3", ... before the extension
// when that name is taken, so two exports never write one file; it is written under a temporary
// name and renamed only when complete. Fails with the pool's, the database's or the file system's
// text; a failed export leaves no file under the final name.
[[nodiscard]] common::Result<ExportResult> changes_export(const door::Pool& pool,
                                                          const std::optional<std::string>& since,
                                                          const std::filesystem::path& folder);

} // namespace rings::origin
