/*
 * Answers the page's import commands by turning each call's arguments into typed values, passing
 * them to the run functions with the pool, drivers and history the call carries, and wrapping the
 * result as JSON. The table at the end ties each command name to its handler, its gate and the
 * argument keys it takes. A handler stops at its first failing step, and that failure's text
 * becomes the reply. Nothing is kept here between calls: the drivers and the pool belong to the
 * program's state.
 */
#include "import/intake/commands.hpp"

#include "commands/app_state.hpp"
#include "common/app_support.hpp"
#include "common/environment.hpp"
#include "common/id.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/storage.hpp"
#include "library/commands.hpp"

#include <algorithm>
#include <cctype>

namespace import::intake {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

std::filesystem::path started_mappings_dir(const commands::Call& call) {
    return mapping::mappings_dir(common::app_support_dir(call.context.environment));
}

// The pool may be null when no library is open, so a caller that dereferences it has to check
// first, as runs_row does. The returned shared pointer keeps the pool alive while the handler uses
// it.
std::shared_ptr<door::Pool> pool_of(const commands::Call& call) {
    return call.context.state.read_pool().pool;
}

// The program's import drivers; every run command needs them.
Result<Runs*> runs_of(const commands::Call& call) {
    if (call.context.runs == nullptr) {
        return common::fail("the import drivers are not running");
    }
    return call.context.runs;
}

// The run id argument, parsed once; text that is not a UUID is refused as the command layer
// refuses an argument of the wrong shape.
Result<common::ImportRunId> run_id_of(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string given, commands::required<std::string>(call, "runId"));
    // The key table only asks for a string, so the UUID form is checked here, before a handler
    // reaches the drivers or the database.
    auto id = common::ImportRunId::parse(given);
    if (!id) {
        return common::fail(commands::invalid_args_text(call.name, "runId", "UUID parsing failed"));
    }
    return *std::move(id);
}

json reply(const ImportRun& run) {
    return to_json(run);
}

// The arguments are read before the drivers are looked up, so a malformed call is answered with
// its argument error even when no drivers are running. The reply is the new run's id as a bare
// JSON string, not the run object the pause, resume and end commands give.
Result<json> start_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(std::string mapping_id, commands::required<std::string>(call, "mappingId"));
    TC_ASSIGN_OR_RETURN(std::string location, commands::required<std::string>(call, "location"));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> reader_kind,
                        commands::optional<std::string>(call, "readerKind"));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> table,
                        commands::optional<std::string>(call, "table"));
    TC_ASSIGN_OR_RETURN(Runs * runs, runs_of(call));
    TC_ASSIGN_OR_RETURN(const std::string run_id,
                        import_start(*runs,
                                     call.context.picked,
                                     call.context.history,
                                     pool_of(call),
                                     started_mappings_dir(call),
                                     StartArgs{.mapping_id = std::move(mapping_id),
                                               .location = std::move(location),
                                               .reader_kind = std::move(reader_kind),
                                               .table = std::move(table)}));
    return json(run_id);
}

// Needs neither the history nor the mappings directory, which is why its row in the table has no
// history gate.
Result<json> pause_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::ImportRunId run_id, run_id_of(call));
    TC_ASSIGN_OR_RETURN(Runs * runs, runs_of(call));
    TC_ASSIGN_OR_RETURN(const ImportRun run, import_pause(*runs, pool_of(call), run_id));
    return reply(run);
}

// Passes the mappings directory as start does, because a resumed run needs its mapping again to go
// on reading.
Result<json> resume_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::ImportRunId run_id, run_id_of(call));
    TC_ASSIGN_OR_RETURN(Runs * runs, runs_of(call));
    TC_ASSIGN_OR_RETURN(
        const ImportRun run,
        import_resume(
            *runs, call.context.history, pool_of(call), started_mappings_dir(call), run_id));
    return reply(run);
}

Result<json> end_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::ImportRunId run_id, run_id_of(call));
    TC_ASSIGN_OR_RETURN(Runs * runs, runs_of(call));
    TC_ASSIGN_OR_RETURN(const ImportRun run,
                        import_end(*runs, call.context.history, pool_of(call), run_id));
    return reply(run);
}

Result<json> runs_row(const commands::Call& call) {
    const std::shared_ptr<door::Pool> pool = pool_of(call);
    // The pool is dereferenced below, so a missing library has to be answered here. Coming before
    // runs_of, this text wins when the drivers are missing as well.
    if (!pool) {
        return common::fail(std::string(no_library_text));
    }
    TC_ASSIGN_OR_RETURN(Runs * runs, runs_of(call));
    TC_ASSIGN_OR_RETURN(const std::vector<ImportRun> listed,
                        library::read_for_command<std::vector<ImportRun>>(
                            call, *pool, [&](door::pg::Connection& connection) {
                                return import_runs(*runs, connection);
                            }));
    // Made an array explicitly: a default JSON value is null, and a library without runs should
    // answer with an empty list.
    json list = json::array();
    for (const ImportRun& run : listed) {
        list.push_back(reply(run));
    }
    return list;
}

} // namespace

// The keys named here must match the ones the handlers ask for, in spelling and in being required
// or optional. The three rows whose handlers pass on the history (start, resume and end) carry the
// history gate; a handler that begins to use the history needs it too.
std::vector<commands::CommandRow> command_rows() {
    return {
        {"import_start",
         commands::Runs::library_write,
         commands::Gate::history_store_writable,
         &start_row,
         {commands::required_key<std::string>("mappingId"),
          commands::required_key<std::string>("location"),
          commands::optional_key<std::string>("readerKind"),
          commands::optional_key<std::string>("table")}},
        {"import_pause",
         commands::Runs::library_write,
         commands::Gate::none,
         &pause_row,
         {commands::required_key<std::string>("runId")}},
        {"import_resume",
         commands::Runs::library_write,
         commands::Gate::history_store_writable,
         &resume_row,
         {commands::required_key<std::string>("runId")}},
        {"import_end",
         commands::Runs::library_write,
         commands::Gate::history_store_writable,
         &end_row,
         {commands::required_key<std::string>("runId")}},
        {"import_runs", commands::Runs::library_read, commands::Gate::none, &runs_row},
    };
}

} // namespace import::intake
