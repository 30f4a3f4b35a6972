/*
 * Builds the JSON objects for audit rows and counts from key and value lists; ordered_json keeps
 * the keys in the order written here.
 */
#include "schema/commands.hpp"

namespace schema {

namespace {

using json = nlohmann::ordered_json;

json optional_text(const std::optional<std::string>& value) {
    // Both arms are built as json because the conditional needs one common type for text and null.
    return value ? json(*value) : json(nullptr);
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

} // namespace schema
