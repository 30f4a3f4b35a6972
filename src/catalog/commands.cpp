/*
 * Answers the page's requests about the catalog and its pictures. A handler takes its arguments,
 * pool, settings or picture state from the call, leaves the real work to the catalog, library or
 * thumb functions, and shapes what they give into JSON. The handlers keep no state between calls,
 * and a failed step ends the handler with that failure as its result. command_rows() ties the
 * handlers to their command names, to the way they are run and to declared arguments.
 */
#include "catalog/commands.hpp"

#include "catalog/picture_check.hpp"
#include "catalog/thumb.hpp"
#include "catalog/work_thumb.hpp"
#include "commands/app_state.hpp"
#include "common/uuid.hpp"
#include "library/commands.hpp"

namespace catalog {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// Gives each pair as a two-element array, in the order received: "a" with 3 and a missing name
// with 2 become [["a",3],[null,2]]. An object could not hold the missing name, since a JSON key
// cannot be null.
json pairs_json(const std::vector<FacetPair>& pairs) {
    // Starts as an array, so no pairs give [] and not null.
    json list = json::array();
    for (const auto& [name, n] : pairs) {
        list.push_back(json::array({name ? json(*name) : json(nullptr), n}));
    }
    return list;
}

Result<json> catalog_count_command(const commands::Call& call) {
    // The arguments are read before the pool is asked for, so a bad filter is reported even when
    // no pool can be had.
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const bool exact, commands::required<bool>(call, "exact"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const Timed<CountOut> counted,
                        count(*pool, filter, exact, library::held_table_wait(call)));
    return to_json(counted);
}

Result<json> catalog_facets_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const Timed<FacetsOut> divided,
                        facets(*pool, filter, library::held_table_wait(call)));
    return to_json(divided);
}

Result<json> catalog_field_names_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    // The lambda holds only the query; read_for_command supplies the connection, and its template
    // argument is the type the query gives back.
    TC_ASSIGN_OR_RETURN(
        const std::vector<std::string> names,
        library::read_for_command<std::vector<std::string>>(
            call, *pool, [](door::pg::Connection& connection) { return field_names(connection); }));
    return json(names);
}

Result<json> catalog_pending_search_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(
        const std::int64_t waiting,
        library::read_for_command<std::int64_t>(call, *pool, [](door::pg::Connection& connection) {
            return pending_search(connection);
        }));
    // The answer is a bare number, not an object with a key.
    return json(waiting);
}

// The picture folders of settings.json as it is now.
thumb::PictureSettings pictures_of(const commands::Call& call) {
    return thumb::picture_settings(library::registry::settings_of(call.context),
                                   call.context.environment);
}

// The thumbnail of a work: its path, or null when the work has no picture that can be found, or
// {"busy": true} when the thumbnail is still to be made and the maker is too busy to take it now
// (the page asks again shortly). The thumbnail is named by the work id as the page sent it.
Result<json> thumb_path_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const std::string work_id, commands::required<std::string>(call, "workId"));
    // The id goes on to name the thumbnail, so text that is not a UUID, such as "../x", is refused
    // before work_thumb gets it.
    if (!common::is_uuid(work_id)) {
        return common::fail("bad work id");
    }
    TC_ASSIGN_OR_RETURN(const thumb::Made made,
                        thumb::work_thumb(*pool, pictures_of(call), work_id));
    // Tested before the path: a busy answer without a path would otherwise go out as null, which
    // tells the page that the work has no picture.
    if (made.busy) {
        return json{{"busy", true}};
    }
    return made.path ? json(*made.path) : json(nullptr);
}

// Uses no database pool, so the folders can be listed without one.
Result<json> picture_folders_command(const commands::Call& call) {
    json states = json::array();
    for (const thumb::FolderState& state : thumb::folder_states(pictures_of(call))) {
        states.push_back(json{{"path", state.path}, {"reachable", state.reachable}});
    }
    return states;
}

// Where the look at the picture files stands: `looking` while a pass runs or is asked for, and
// `round`, which grows by one when a pass ends having changed which works count as pictured.
Result<json> picture_look_command(const commands::Call& call) {
    // A context without a picture look gives a default PictureLook instead of failing. Both fields
    // of the answer come from this one look() call, so they describe the same moment.
    const PictureLook look =
        call.context.pictures != nullptr ? call.context.pictures->look() : PictureLook{};
    return json{{"looking", look.looking}, {"round", look.round}};
}

} // namespace

// Fails in two ways: the key is missing or unusable, or its value is JSON that read_filter
// refuses. The second is worded as an invalid argument, with the command's name, the key and
// read_filter's reason, so handlers can pass either failure on as it is.
common::Result<Filter> filter_argument(const commands::Call& call) {
    // This is the plain nlohmann::json, the type the rows below declare for "filter"; the alias
    // json is the ordered kind, used for answers.
    TC_ASSIGN_OR_RETURN(const nlohmann::json value,
                        commands::required<nlohmann::json>(call, "filter"));
    auto filter = read_filter(value);
    if (!filter) {
        return common::fail(
            commands::invalid_args_text(call.name, "filter", filter.failure_text()));
    }
    return std::move(*filter);
}

json to_json(const CountOut& count) {
    // The exact given here is the count's own, which says what the number is, not the flag the
    // page asked with. The ordered JSON type keeps n before exact.
    return json{{"n", count.n}, {"exact", count.exact}};
}

json to_json(const FacetsOut& facets) {
    return json{{"sources", pairs_json(facets.sources)}, {"rights", pairs_json(facets.rights)}};
}

// The filter and exact keys stand both here and in the code that reads them, so a change of name
// or type must be made in both places. The four database reads share library_read, while
// thumb_path runs under pictures although it takes the pool too.
std::vector<commands::CommandRow> command_rows() {
    return {
        {.name = "catalog_count",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_count_command,
         .args = {commands::required_key<nlohmann::json>("filter"),
                  commands::required_key<bool>("exact")}},
        {.name = "catalog_facets",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_facets_command,
         .args = {commands::required_key<nlohmann::json>("filter")}},
        {.name = "catalog_field_names",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_field_names_command},
        {.name = "catalog_pending_search",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_pending_search_command},
        {.name = "thumb_path",
         .runs = commands::Runs::pictures,
         .gate = commands::Gate::none,
         .handler = thumb_path_command},
        {.name = "picture_folders",
         .runs = commands::Runs::blocking,
         .gate = commands::Gate::none,
         .handler = picture_folders_command},
        {.name = "picture_look",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = picture_look_command},
    };
}

} // namespace catalog
