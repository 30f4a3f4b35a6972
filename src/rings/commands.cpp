/*
 * Answers commands about a work's record, a fact's history, the export of changes, the audit rows
 * and the pipeline figures. Each handler reads its arguments, takes the open library's pool, lets
 * the ring or schema code do the work and turns the result into JSON; the first failing step ends
 * the command with its error. The reading handlers borrow their connection through
 * library::read_for_command, while the export hands the pool itself on. The table at the end ties
 * each command name to its handler and its argument keys.
 */
#include "rings/commands.hpp"

#include "commands/app_state.hpp"
#include "common/app_support.hpp"
#include "common/id.hpp"
#include "library/commands.hpp"
#include "library/picked.hpp"
#include "rings/archive.hpp"
#include "rings/origin.hpp"
#include "schema/audit.hpp"
#include "schema/commands.hpp"

#include <fmt/format.h>

namespace rings {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// Fails with the shared text for a missing library. The caller gets a shared pointer, which keeps
// the pool alive until its command ends even if the state lets go of it meanwhile.
Result<std::shared_ptr<door::Pool>> open_pool(const commands::Call& call) {
    auto pool = call.context.state.read_pool().pool;
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    return pool;
}

// The library is looked for before the id is parsed, so without an open library a malformed id
// still gets the answer that no library is open.
Result<json> work_record_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string given, commands::required<std::string>(call, "id"));
    TC_ASSIGN_OR_RETURN(auto pool, open_pool(call));
    TC_ASSIGN_OR_RETURN(const common::WorkId id, common::work_id_argument(given));
    TC_ASSIGN_OR_RETURN(
        const origin::WorkRecord record,
        library::read_for_command<origin::WorkRecord>(
            call, *pool, [&](door::pg::Connection& connection) {
                // The record is built through a SourceDb that exists only inside this callback, on
                // the connection lent to the command. Its ring result is then turned into the
                // plain result that commands return.
                return ring1::SourceDb::read_only_on(
                           connection,
                           [&](const ring1::SourceDb& db) { return origin::work_record(db, id); })
                    .to_result();
            }));
    return origin::to_json(record);
}

// Takes the pool from the rings rather than from the read pool, so a missing library is reported
// by rings_of. The field name is passed on as given, and the events keep the oldest-first order of
// archive::history.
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
    // Starts as an array so that a fact without events gives an empty list; a default JSON value
    // would give null.
    json reply = json::array();
    for (const auto& event : events) {
        reply.push_back(archive::to_json(event));
    }
    return reply;
}

// Both arguments may be left out: an absent since is passed on as none, and an absent folder
// selects the default place. The reply gives the number of changes and the path as the export
// reports them.
Result<json> changes_export_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> since,
                        commands::optional<std::string>(call, "since"));
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> folder,
                        commands::optional<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(auto pool, open_pool(call));
    // Without a chosen folder the changes go to "exports" in the support folder of the start.
    std::filesystem::path into = common::app_support_dir(call.context.environment) / "exports";
    if (folder) {
        // A folder named in the call is accepted only if the picker's record contains it, so a
        // caller cannot have files written to a path of its own choosing. The default folder needs
        // no such check, as it does not come from the call.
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

// Both only read, with statements of their own, outside any transaction.
Result<json> recent_audit_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(auto pool, open_pool(call));
    TC_ASSIGN_OR_RETURN(const std::vector<schema::AuditRow> rows,
                        library::read_for_command<std::vector<schema::AuditRow>>(
                            call, *pool, [&](door::pg::Connection& connection) {
                                return schema::recent_audit(connection, limit);
                            }));
    json reply = json::array();
    for (const schema::AuditRow& row : rows) {
        reply.push_back(schema::to_json(row));
    }
    return reply;
}

// Null without an open library.
Result<json> pipeline_stats_command(const commands::Call& call) {
    // Read once into a local copy, so the pool and the on-device total passed on below come from
    // the same reading of the state. The pool is tested here rather than through open_pool, which
    // would fail where this command answers null.
    const commands::ReadPool read = call.context.state.read_pool();
    if (!read.pool) {
        return json(nullptr);
    }
    TC_ASSIGN_OR_RETURN(const schema::PipelineStats stats,
                        library::read_for_command<schema::PipelineStats>(
                            call, *read.pool, [&](door::pg::Connection& connection) {
                                return schema::pipeline_stats(connection, read.on_device_total);
                            }));
    return schema::to_json(stats);
}

} // namespace

// The keys listed for a command must agree in name, type and optionality with what its handler
// reads from the call, so a change to one needs the same change in the other. The export is the
// one row run as library_write; the others run as library_read.
std::vector<commands::CommandRow> command_rows() {
    return {
        {.name = "work_record",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = work_record_command,
         .args = {commands::required_key<std::string>("id")}},
        {.name = "fact_history",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = fact_history_command,
         .args = {commands::required_key<std::string>("workId"),
                  commands::required_key<std::string>("field")}},
        {.name = "changes_export",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = changes_export_command,
         .args = {commands::optional_key<std::string>("since"),
                  commands::optional_key<std::string>("folder")}},
        {.name = "recent_audit",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = recent_audit_command,
         .args = {commands::required_key<std::int64_t>("limit")}},
        {.name = "pipeline_stats",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = pipeline_stats_command},
    };
}

} // namespace rings
