/*
 * Answers the page's three commands about museum sources with JSON. Each row function builds a
 * museum_db::Access from the call's environment and passes it to the reply function that does the
 * work, so the same body can also run with an Access made elsewhere. The preview and inspection
 * replies take their arguments first, then pass source_gate, and only then read the source; a step
 * that fails ends the command with its failure.
 */
#include "import/intake/museum_commands.hpp"

#include "import/intake/preview.hpp"
#include "import/intake/source_gate.hpp"
#include "import/intake/source_probe.hpp"
#include "import/mapping/commands.hpp"

namespace import::intake {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

Result<json> museum_databases_row(const commands::Call& call) {
    // The Access is built anew for each call, with the read limit at its default of 30 seconds.
    return museum_databases_reply(call, museum_db::access_from(call.context.environment));
}

Result<json> import_preview_row(const commands::Call& call) {
    return import_preview_reply(call, museum_db::access_from(call.context.environment));
}

Result<json> import_inspect_row(const commands::Call& call) {
    return import_inspect_reply(call, museum_db::access_from(call.context.environment));
}

} // namespace

std::vector<commands::CommandRow> source_command_rows() {
    return {
        {"museum_databases", commands::Runs::task, commands::Gate::none, &museum_databases_row},
        // They read what the page names, which may take until the read time limit: on the blocking
        // pool, so that a few slow sources never hold every worker the other commands need.
        {"import_preview", commands::Runs::blocking, commands::Gate::none, &import_preview_row},
        {"import_inspect", commands::Runs::blocking, commands::Gate::none, &import_inspect_row},
    };
}

Result<json> museum_databases_reply(const commands::Call& /*call*/,
                                    const museum_db::Access& access) {
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> names, museum_db::list(access));
    // With no museum database found, the empty vector still converts to [], not null.
    return json(names);
}

Result<json> import_preview_reply(const commands::Call& call, const museum_db::Access& access) {
    // Not validated: a mapping still being written can be previewed.
    TC_ASSIGN_OR_RETURN(const mapping::Mapping read, mapping::mapping_argument(call, "mapping"));
    TC_ASSIGN_OR_RETURN(const std::string location,
                        commands::required<std::string>(call, "location"));
    // The reader kind comes from the mapping itself, so the gate judges the same kind and location
    // that preview_source is then given.
    TC_TRY(source_gate(call.context.picked, access, read.reader.kind, location));
    TC_ASSIGN_OR_RETURN(const std::vector<PreviewRecord> previews,
                        preview_source(access.door, read, location, access.read_limit));
    // Made an array from the start: a default json is null, which is what a source with no
    // previews would otherwise answer.
    json reply = json::array();
    for (const PreviewRecord& preview : previews) {
        reply.push_back(json(to_json(preview)));
    }
    return reply;
}

Result<json> import_inspect_reply(const commands::Call& call, const museum_db::Access& access) {
    TC_ASSIGN_OR_RETURN(const std::string kind,
                        commands::required<std::string>(call, "readerKind"));
    TC_ASSIGN_OR_RETURN(const std::string location,
                        commands::required<std::string>(call, "location"));
    // The table may be left out; import_inspect then receives an empty optional. The gate below
    // judges only kind and location, not the table.
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> table,
                        commands::optional<std::string>(call, "table"));
    TC_TRY(source_gate(call.context.picked, access, kind, location));
    TC_ASSIGN_OR_RETURN(const Inspect inspect,
                        import_inspect(access.door, kind, location, table, access.read_limit));
    return json(to_json(inspect));
}

} // namespace import::intake
