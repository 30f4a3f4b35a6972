#pragma once

#include "schema/audit.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace schema {

// The page's forms of recent_audit and pipeline_stats: an object per row with nulls written, and
// the three counts.
[[nodiscard]] nlohmann::ordered_json to_json(const AuditRow& row);
[[nodiscard]] nlohmann::ordered_json to_json(const PipelineStats& stats);

} // namespace schema
