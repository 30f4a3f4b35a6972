#pragma once

#include "commands/command.hpp"
#include "schema/audit.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace schema {

// recent_audit and pipeline_stats.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

// The page's forms: an object per row with nulls written, and the three counts.
[[nodiscard]] nlohmann::ordered_json to_json(const AuditRow& row);
[[nodiscard]] nlohmann::ordered_json to_json(const PipelineStats& stats);

} // namespace schema
