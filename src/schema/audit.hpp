#pragma once

// The audit table collection_app_audit (made by the library script): the short, readable list of
// what was done to the collection, beside the full archive. Writers append rows; the page reads
// them newest first.

#include "common/result.hpp"
#include "door/door.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace schema {

// One audit row as the page receives it.
struct AuditRow {
    std::string occurred_at{}; // the database's text form of a timestamp with time zone
    std::string action{};
    std::optional<std::string> work_id{}; // hyphenated, lower case
    std::optional<std::string>
        work_title{}; // none when no work is named, it is gone, or has no title
    std::optional<std::string> field{};
    std::optional<std::string> old_value{};
    std::optional<std::string> new_value{};

    friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

// Three counts for the page.
struct PipelineStats {
    std::int64_t on_device = 0; // the on-device total held in the shared state
    std::int64_t ingested = 0;  // rows of art_works
    std::int64_t online = 0;    // rows of art_works with is_active true

    friend bool operator==(const PipelineStats&, const PipelineStats&) = default;
};

// The newest `limit` rows, newest first, with the current title of the work each names. The limit
// is passed unchanged: a negative one is refused by the database with its own text.
[[nodiscard]] common::Result<std::vector<AuditRow>> recent_audit(door::pg::Connection& connection,
                                                                 std::int64_t limit);

// recent_audit on a connection of the pool; without a pool (no library open): "No library is open.
// Open or create one first.".
[[nodiscard]] common::Result<std::vector<AuditRow>>
recent_audit(const std::shared_ptr<door::Pool>& pool, std::int64_t limit);

// The three counts, from one statement.
[[nodiscard]] common::Result<PipelineStats> pipeline_stats(door::pg::Connection& connection,
                                                           std::int64_t on_device);

// pipeline_stats on a connection of the pool, or none without a pool (no library open).
[[nodiscard]] common::Result<std::optional<PipelineStats>>
pipeline_stats(const std::shared_ptr<door::Pool>& pool, std::int64_t on_device);

} // namespace schema
