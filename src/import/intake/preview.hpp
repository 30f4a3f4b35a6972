#pragma once

// How the first records of a source look under a mapping that need not be saved or valid yet:
// nothing is written, no library needs to be open, no run is made.

#include "common/result.hpp"
#include "door/door.hpp"
#include "import/intake/museum_db.hpp"
#include "import/mapping/mapping.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace import::intake {

inline constexpr std::size_t preview_records = 50;

struct PreviewRecord {
    // The record as read (a SQLite row after its JSON column was merged, when that succeeded).
    nlohmann::json raw;
    // source_id and work_id (when the identifier gives a value), then the fields, picture_path and
    // rights_statement; a later entry replaces an earlier one of the same name.
    std::map<std::string, std::string> work;
    mapping::Rights rights = mapping::Rights::unknown;
    // "no identifier", the long identifier's or long value's reason, or a SQLite row's merge
    // failure; none otherwise.
    std::optional<std::string> held_reason;
    // The sentence saying why `rights` stands (rights_reason).
    std::string rights_reason;
    // Whether the work would pass the sending rule as it arrives: free rights from the museum's
    // record with the death year agreeing, and a licence value.
    bool sendable = false;
    // The origin the bring-in stamps on the record's facts before "#" and the column
    // (engine::record_origin); none for a record it would hold.
    std::optional<std::string> origin;

    friend bool operator==(const PreviewRecord&, const PreviewRecord&) = default;
};

// {"raw", "work", "rights", "held_reason", "rights_reason", "sendable", "origin"} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const PreviewRecord& record);

// Why the record's rights under the mapping are what they are, as one sentence: which rule or the
// default gave them, and for a free right whether the creator's death year let it stand. `licensed`
// tells whether the record has a licence value; a free right without one is said to be held from
// release files.
[[nodiscard]] std::string rights_reason(const mapping::Mapping& mapping,
                                        const nlohmann::json& record,
                                        bool licensed,
                                        std::chrono::system_clock::time_point now);

// The record's preview; `now` fixes the current year of the rights check. Cannot fail.
[[nodiscard]] PreviewRecord preview_of(const mapping::Mapping& mapping,
                                       const nlohmann::json& record,
                                       std::chrono::system_clock::time_point now);

// Up to preview_records previews of the source at `location` (a file path, or for the reader kind
// "postgres" a database name), read with the mapping's reader, in reading order. The source gate is
// the caller's. Fails with the reader's own text, "the sqlite reader needs a table", "'{}' is not a
// database NAME", "the postgres reader needs a table", "'{}' is not a plain table name", the museum
// read's texts, the client's text of the query, or "unknown reader kind '{}'"; never with part of
// the previews. A SQLite file's statement still running after `limit`, or a museum database's
// statement running longer, is stopped with museum_db::too_slow_text.
[[nodiscard]] common::Result<std::vector<PreviewRecord>>
preview_source(const door::Setup& setup,
               const mapping::Mapping& mapping,
               std::string_view location,
               std::chrono::seconds limit = museum_db::read_time_limit);

} // namespace import::intake
