#include "rings/commands.hpp"

#include "commands/app_state.hpp"
#include "common/app_support.hpp"
#include "common/id.hpp"
#include "library/commands.hpp"
#include "library/picked.hpp"
#include "rings/archive.hpp"
#include "rings/origin.hpp"

#include <fmt/format.h>

namespace rings {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

Result<std::shared_ptr<door::Pool>> open_pool(const commands::Call& call) {
    auto pool = call.context.state.read_pool().pool;
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    return pool;
}

Result<json> work_record_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string given, commands::required<std::string>(call, "id"));
    TC_ASSIGN_OR_RETURN(auto pool, open_pool(call));
    TC_ASSIGN_OR_RETURN(const common::WorkId id, common::work_id_argument(given));
    TC_ASSIGN_OR_RETURN(
        const origin::WorkRecord record,
        library::read_for_command<origin::WorkRecord>(
            call, *pool, [&](door::pg::Connection& connection) {
                return ring1::SourceDb::read_only_on(
                           connection,
                           [&](const ring1::SourceDb& db) { return origin::work_record(db, id); })
                    .to_result();
            }));
    return origin::to_json(record);
}

Result<json> fact_history_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string given, commands::required<std::string>(call, "workId"));
    TC_ASSIGN_OR_RETURN(const std::string field, commands::required<std::string>(call, "field"));
    TC_ASSIGN_OR_RETURN(const commands::Rings rings, call.context.state.rings_of());
    TC_ASSIGN_OR_RETURN(const common::WorkId id, common::work_id_argument(given));
    TC_ASSIGN_OR_RETURN(const std::vector<archive::ArchiveEvent> events,
                        library::read_for_command<std::vector<archive::ArchiveEvent>>(
                            call, *rings.ring1, [&](door::pg::Connection& connection) {
                                return archive::history(connection, id, field).to_result();
                            }));
    json reply = json::array();
    for (const auto& event : events) {
        reply.push_back(archive::to_json(event));
    }
    return reply;
}

Result<json> changes_export_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> since,
                        commands::optional<std::string>(call, "since"));
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> folder,
                        commands::optional<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(auto pool, open_pool(call));
    // Without a chosen folder the changes go to "exports" in the support folder of the start.
    std::filesystem::path into = common::app_support_dir(call.context.environment) / "exports";
    if (folder) {
        if (!library::picked::was_picked(call.context.picked, *folder)) {
            return common::fail(
                "the changes can be written only to a folder chosen in the folder picker");
        }
        into = std::filesystem::path(*folder);
    }
    TC_ASSIGN_OR_RETURN(const origin::ExportResult result,
                        origin::changes_export(*pool, since, into));
    return json{{"changes", result.changes}, {"path", result.path}};
}

} // namespace

std::vector<commands::CommandRow> command_rows() {
    return {
        {.name = "work_record",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = work_record_command},
        {.name = "fact_history",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = fact_history_command},
        {.name = "changes_export",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = changes_export_command},
    };
}

} // namespace rings
