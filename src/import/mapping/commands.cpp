/*
 * Answers three commands that fetch, save and list mappings as JSON. Each row function works out
 * the mappings folder from the call's environment and hands it to a reply body, which reads the
 * arguments, calls storage and shapes the reply. Save goes through mapping_argument first, so an
 * argument of the wrong shape never reaches storage.
 */
#include "import/mapping/commands.hpp"

#include "common/app_support.hpp"
#include "common/environment.hpp"
#include "common/label.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/storage.hpp"

#include <algorithm>

namespace import::mapping {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The mapping as its file holds it, keys in the file's order; a name stored longer than a name
// may now be (by an earlier version) is shown cut.
json reply_of(const mapping::Mapping& mapping) {
    json out = mapping::to_json(mapping);
    // Assigning to a key an ordered_json already holds replaces its value in place, so the name
    // keeps its position.
    out["name"] = common::label_text(mapping.name, common::longest_name_characters);
    return out;
}

std::filesystem::path started_mappings_dir(const commands::Call& call) {
    return mappings_dir(common::app_support_dir(call.context.environment));
}

Result<json> mapping_get_row(const commands::Call& call) {
    return mapping_get_reply(call, started_mappings_dir(call));
}

Result<json> mapping_save_row(const commands::Call& call) {
    return mapping_save_reply(call, started_mappings_dir(call));
}

Result<json> mapping_list_row(const commands::Call& call) {
    return mapping_list_reply(call, started_mappings_dir(call));
}

} // namespace

std::vector<commands::CommandRow> command_rows() {
    return {
        {"mapping_get", commands::Runs::task, commands::Gate::none, &mapping_get_row},
        {"mapping_save", commands::Runs::task, commands::Gate::none, &mapping_save_row},
        {"mapping_list", commands::Runs::task, commands::Gate::none, &mapping_list_row},
    };
}

Result<mapping::Mapping> mapping_argument(const commands::Call& call, std::string_view key) {
    TC_ASSIGN_OR_RETURN(const nlohmann::json given, commands::required<nlohmann::json>(call, key));
    // The argument is dumped back to text so that it goes through the same reader as a mapping
    // file. The dump is compact, so a position in the reason counts columns of that single line.
    // Invalid UTF-8 is replaced, where dump would otherwise throw.
    Result<mapping::Mapping> read = mapping::Mapping::read(
        given.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!read) {
        std::string_view reason = read.failure_text();
        // Cuts the 26-character lead-in Mapping::read puts on its failures: "the mapping is not
        // valid: X" leaves "X". This literal must stay the same as the one there.
        reason.remove_prefix(
            std::min(reason.size(), std::string_view("the mapping is not valid: ").size()));
        return common::fail(commands::invalid_args_text(call.name, key, reason));
    }
    return read;
}

Result<json> mapping_get_reply(const commands::Call& call,
                               const std::filesystem::path& mappings_folder) {
    TC_ASSIGN_OR_RETURN(const std::string id, commands::required<std::string>(call, "id"));
    TC_ASSIGN_OR_RETURN(const mapping::Mapping found, mapping_get(mappings_folder, id));
    return reply_of(found);
}

Result<json> mapping_save_reply(const commands::Call& call,
                                const std::filesystem::path& mappings_folder) {
    // Not validated: a mapping it would refuse is saved and refused when read.
    TC_ASSIGN_OR_RETURN(const mapping::Mapping read, mapping_argument(call, "mapping"));
    TC_TRY(mapping_save(mappings_folder, read));
    return json(nullptr);
}

Result<json> mapping_list_reply(const commands::Call& call,
                                const std::filesystem::path& mappings_folder) {
    const std::filesystem::path log_dir = call.context.error_log_dir;
    // The sink refers to the local log_dir, so it must not outlive this call. A failed log write
    // is ignored and does not fail the listing.
    ErrorSink to_error_log = [&log_dir](std::string_view place, std::string_view message) {
        (void)errlog::record_in(log_dir, place, message);
    };
    TC_ASSIGN_OR_RETURN(const std::vector<mapping::Mapping> mappings,
                        patterns::list_in(mappings_folder, to_error_log));
    // Starting from an array makes an empty listing [] and not null.
    json list = json::array();
    for (const mapping::Mapping& found : mappings) {
        list.push_back(reply_of(found));
    }
    return list;
}

} // namespace import::mapping
