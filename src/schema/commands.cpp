#include "schema/commands.hpp"

#include "commands/app_state.hpp"

namespace schema {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// Both read outside any transaction and pass neither the history-store gate nor the read guard:
// they only read, with statements of their own.
Result<json> recent_audit_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::vector<AuditRow> rows,
                        recent_audit(call.context.state.read_pool().pool, limit));
    json reply = json::array();
    for (const AuditRow& row : rows) {
        reply.push_back(to_json(row));
    }
    return reply;
}

Result<json> pipeline_stats_command(const commands::Call& call) {
    const commands::ReadPool read = call.context.state.read_pool();
    TC_ASSIGN_OR_RETURN(const std::optional<PipelineStats> stats,
                        pipeline_stats(read.pool, read.on_device_total));
    return stats ? to_json(*stats) : json(nullptr);
}

} // namespace

json to_json(const AuditRow& row) {
    return json{
        {"occurred_at", row.occurred_at},
        {"action", row.action},
        {"work_id", optional_text(row.work_id)},
        {"work_title", optional_text(row.work_title)},
        {"field", optional_text(row.field)},
        {"old_value", optional_text(row.old_value)},
        {"new_value", optional_text(row.new_value)},
    };
}

json to_json(const PipelineStats& stats) {
    return json{
        {"on_device", stats.on_device}, {"ingested", stats.ingested}, {"online", stats.online}};
}

std::vector<commands::CommandRow> command_rows() {
    return {
        {.name = "recent_audit",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = recent_audit_command},
        {.name = "pipeline_stats",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = pipeline_stats_command},
    };
}

} // namespace schema
