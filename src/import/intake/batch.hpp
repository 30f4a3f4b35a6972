#pragma once

// Batch writing: one transaction per batch copies the versioned source records and the staged rows
// (COPY, text format, lines built in memory) and moves the run's counters and cursor forward.

#include "common/result.hpp"
#include "import/intake/engine.hpp"
#include "import/mapping/mapping.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace door {
class Pool;

namespace pg {
class Connection;
}
} // namespace door

namespace import::intake::engine {

struct Batch {
    // Records to import, in source order.
    std::vector<nlohmann::json> records;
    // Records read but not prepared, with the reason (a JSON record column that did not merge).
    std::vector<std::pair<nlohmann::json, std::string>> held;
    // Reasons of rows the reader failed to read.
    std::vector<std::string> unreadable;

    [[nodiscard]] std::size_t size() const {
        return records.size() + held.size() + unreadable.size();
    }
};

// The longest identifier a record is taken in with: the identifier keys the record's versions and
// its work in indexes whose rows hold about 2.7 kB. A longer one holds the record with this reason.
inline constexpr std::size_t longest_identifier_bytes = 1000;
inline constexpr std::string_view long_identifier_reason = "an identifier longer than 1,000 bytes";

// Where the facts of the record with this identifier, brought in under the source key `source`,
// say they came from: "record:", the source key, "/" and the identifier, both as they are. Each
// fact's reference is this, "#" and what in the record gave the fact.
[[nodiscard]] std::string record_origin(std::string_view source, std::string_view source_id);

// A batch made ready away from the database: each record's stored text, digest, identifier, work
// and the COPY text of its facts from the field on, so that writing only numbers and joins the
// lines.
struct PreparedHeld {
    std::string raw;
    std::string raw_sha256;
    std::string reason;
};

struct PreparedRecord {
    std::string raw;
    std::string raw_sha256;
    std::optional<std::string> id;
    std::string work_id; // set when there is an identifier
    // The facts' line tails one after another; fact i ends at fact_ends[i].
    std::string fact_tails;
    std::vector<std::size_t> fact_ends;
};

struct PreparedBatch {
    std::vector<PreparedHeld> held;
    std::vector<PreparedRecord> records;
    std::vector<std::string> unreadable;

    [[nodiscard]] std::size_t size() const {
        return records.size() + held.size() + unreadable.size();
    }
};

// Everything of a batch that needs no database; safe to run on another thread while an earlier
// batch is being written, as long as the mapping is not changed meanwhile.
[[nodiscard]] PreparedBatch prepare_batch(const Batch& batch,
                                          const mapping::Mapping& mapping,
                                          std::chrono::system_clock::time_point now);

// Writes a prepared batch of the source `source` like write_batch.
[[nodiscard]] common::Result<void> write_prepared(const PreparedBatch& batch,
                                                  const std::string& source,
                                                  const nlohmann::json& cursor,
                                                  door::Pool& pool,
                                                  DriverState& state);

// Writes one batch in one transaction and, after the commit, moves the driver state on. On failure
// nothing of the batch is stored; the texts are the pool's, pg_err, "copy source_records: {}" or
// the staged rows' COPY text. `now` fixes the year the rights rules compare against.
[[nodiscard]] common::Result<void>
write_batch(const Batch& batch,
            const mapping::Mapping& mapping,
            const nlohmann::json& cursor,
            door::Pool& pool,
            DriverState& state,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Starts the COPY, sends the whole buffer and finishes it; an empty buffer starts nothing.
[[nodiscard]] common::Result<void> copy_lines(door::pg::Connection& connection,
                                              std::string_view copy_statement,
                                              std::string_view lines);

// The record's stored text: compact, keys in ascending byte order, JSON escapes only where needed.
// The readers have already replaced any NUL character, which the database cannot store.
[[nodiscard]] std::string canonical_text(const nlohmann::json& record);

// Roughly the memory a record takes as a JSON value (the values, strings, containers and their
// bookkeeping); what a batch counts against batch_bytes.
[[nodiscard]] std::size_t held_bytes(const nlohmann::json& record);

// COPY text escape of one field: backslash, tab, line feed and carriage return.
[[nodiscard]] std::string esc(std::string_view text);

struct RecLine {
    std::string_view source;
    std::string_view source_id;
    std::int32_t version = 1;
    std::string_view raw;
    std::string_view raw_sha256;
    std::string_view run_id;
    std::int64_t row_no = 0;
    std::optional<std::string_view> work_id;
    std::optional<std::string_view> held_reason;
};

struct AddWorkLine {
    std::string_view set_id;
    std::int64_t n = 0;
    std::string_view work_id;
    std::string_view source;
    std::string_view source_id;
};

struct FactLine {
    std::string_view set_id;
    std::int64_t n = 0;
    std::string_view work_id;
    std::string_view field;
    std::string_view value; // the text; written as a JSON string
    std::string_view reference;
};

// One line (with its line feed) of each COPY, appended to `out`.
void rec_line(std::string& out, const RecLine& line);
void add_work_line(std::string& out, const AddWorkLine& line);
void fact_line(std::string& out, const FactLine& line);
// A fact line from its field on: field, value as a JSON string, origin, layer, reference,
// confidence.
void fact_tail(std::string& out,
               std::string_view field_name,
               std::string_view value,
               std::string_view reference);

// The rights the mapping's rules give the record before the death-year check, and what decided
// them: the most restrictive matching rule's column ("rule" for a compound condition), else
// "default".
[[nodiscard]] std::pair<mapping::Rights, std::string>
proposed_rights(const mapping::Mapping& mapping, const mapping::Record& record);

// The record's rights and what decided them: a rule's column, "rule", "default", or
// "rights: public domain needs a second source" when corroboration turned a free right down.
[[nodiscard]] std::pair<mapping::Rights, std::string>
rights_with_column(const mapping::Mapping& mapping,
                   const mapping::Record& record,
                   std::chrono::system_clock::time_point now);

// The facts staged for one record, in order: fields (ascending key), rights, rights_basis,
// rights_statement, picture_path. Each is (field, value, description).
struct Fact {
    std::string field;
    std::string value;
    std::string description;
};

[[nodiscard]] std::vector<Fact> facts_of(const mapping::Mapping& mapping,
                                         const mapping::Record& record,
                                         std::chrono::system_clock::time_point now);

// The reason a record with these facts is held for a value longer than
// common::longest_value_bytes (the first such fact's), or none.
[[nodiscard]] std::optional<std::string> long_value_in(const std::vector<Fact>& facts);

// SHA-256 of the file followed by a non-empty "-wal" and "-journal" sibling, as hex. Fails with
// "reading {path}: {cause}" when a file cannot be opened, or the cause alone when a read fails.
[[nodiscard]] common::Result<std::string> file_sha256(const std::filesystem::path& path);

// SHA-256 of the mapping's compact text, as hex.
[[nodiscard]] common::Result<std::string> mapping_sha256(const mapping::Mapping& mapping);

} // namespace import::intake::engine

namespace import::intake {

// Lifts the reader's `record_json_column` (a JSON object held as text) into the record. Fails with
// "column '{}' is not text", "column '{}' does not parse as JSON: {}" or "column '{}' is JSON but
// not an object".
[[nodiscard]] common::Result<nlohmann::json> merge_json_column(const mapping::Mapping& mapping,
                                                               nlohmann::json record);

} // namespace import::intake
