#include "catalog/commands.hpp"

#include "lib/app_state.hpp"

namespace catalog {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The `filter` argument; a value that is no filter is refused as an invalid argument.
Result<Filter> filter_argument(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const nlohmann::json value, lib::required<nlohmann::json>(call, "filter"));
    auto filter = read_filter(value);
    if (!filter) {
        return common::fail(lib::invalid_args_text(call.name, "filter", filter.failure_text()));
    }
    return std::move(*filter);
}

json pairs_json(const std::vector<FacetPair>& pairs) {
    json list = json::array();
    for (const auto& [name, n] : pairs) {
        list.push_back(json::array({name ? json(*name) : json(nullptr), n}));
    }
    return list;
}

Result<json> catalog_count_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const bool exact, lib::required<bool>(call, "exact"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const Timed<CountOut> counted, count(*pool, filter, exact));
    return to_json(counted);
}

Result<json> catalog_facets_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const Timed<FacetsOut> divided, facets(*pool, filter));
    return to_json(divided);
}

Result<json> catalog_field_names_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> names, field_names(*pool));
    return json(names);
}

Result<json> catalog_pending_search_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const std::int64_t waiting, pending_search(*pool));
    return json(waiting);
}

} // namespace

json to_json(const CountOut& count) {
    return json{{"n", count.n}, {"exact", count.exact}};
}

json to_json(const FacetsOut& facets) {
    return json{{"sources", pairs_json(facets.sources)}, {"rights", pairs_json(facets.rights)}};
}

std::vector<lib::CommandRow> command_rows() {
    return {
        {.name = "catalog_count",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = catalog_count_command},
        {.name = "catalog_facets",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = catalog_facets_command},
        {.name = "catalog_field_names",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = catalog_field_names_command},
        {.name = "catalog_pending_search",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = catalog_pending_search_command},
    };
}

} // namespace catalog
