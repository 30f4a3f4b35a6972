/*
 * Adapts the catalogue's paging and selection calls to named commands with JSON in and out. A
 * handler reads its arguments from the call, takes the database pool from the application state,
 * runs the matching catalogue function and converts the result to JSON; the first step that fails
 * ends the handler with that error. The table built at the end ties each command name to its
 * handler, its run class and the argument keys it declares. The handlers keep no state between
 * calls, so a listing continues only through the cursor or position the caller sends back.
 */
#include "catalog/page_commands.hpp"

#include "catalog/commands.hpp"
#include "commands/app_state.hpp"
#include "library/commands.hpp"

#include <fmt/format.h>

namespace catalog {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// An empty optional becomes an explicit JSON null, so the key it is stored under stays in the
// object.
template <typename T>
json or_null(const std::optional<T>& value) {
    // Both branches are wrapped in json because the conditional operator needs one common type for
    // the value and for null.
    return value ? json(*value) : json(nullptr);
}

// Takes the argument as raw JSON first, so a value of the wrong type and an unknown name each get
// their own message, both tied to the "order" key.
Result<Order> order_argument(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const nlohmann::json value,
                        commands::required<nlohmann::json>(call, "order"));
    if (!value.is_string()) {
        return common::fail(
            commands::invalid_args_text(call.name,
                                        "order",
                                        fmt::format("invalid type: {}, expected an order name",
                                                    commands::detail::unexpected(value))));
    }
    // The match is exact and case-sensitive: "title" is found, "Title" is reported as an unknown
    // variant. The names in the message below are written out by hand and must follow the table
    // that order_named searches.
    const auto order = order_named(value.get<std::string>());
    if (!order) {
        return common::fail(commands::invalid_args_text(
            call.name,
            "order",
            fmt::format("unknown variant `{}`, expected one of `arrival`, `title`, `artist`, "
                        "`date`, `changed`",
                        value.get<std::string>())));
    }
    return *order;
}

// Starting from json::array() makes an empty page come out as [] and not as null.
json cards_json(const std::vector<WorkCard>& cards) {
    json list = json::array();
    for (const WorkCard& one : cards) {
        list.push_back(to_json(one));
    }
    return list;
}

// A missing "after" stays empty and gives the first page. The limit is signed and goes on
// unchecked, because page() itself brings it into 1 to 1000.
Result<json> catalog_page_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const Order order, order_argument(call));
    TC_ASSIGN_OR_RETURN(const auto after, commands::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const Timed<PageOut> out,
                        page(*pool, filter, order, after, limit, library::held_table_wait(call)));
    return to_json(out);
}

// Position and limit are unsigned here, unlike the signed limit of catalog_page; page_at() does
// the clamping and the conversion to the signed values used in SQL.
Result<json> catalog_page_at_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const Order order, order_argument(call));
    TC_ASSIGN_OR_RETURN(const std::uint64_t position,
                        commands::required<std::uint64_t>(call, "position"));
    TC_ASSIGN_OR_RETURN(const std::uint64_t limit,
                        commands::required<std::uint64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(
        const Timed<PageAtOut> out,
        page_at(*pool, filter, order, position, limit, library::held_table_wait(call)));
    return to_json(out);
}

// A missing "except" is passed on as an empty list, so leaving it out and sending [] mean the
// same.
Result<json> catalog_select_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Filter filter, filter_argument(call));
    TC_ASSIGN_OR_RETURN(const auto except,
                        commands::optional<std::vector<std::string>>(call, "except"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const SelectionOut made,
                        select(*pool,
                               filter,
                               except.value_or(std::vector<std::string>{}),
                               library::held_table_wait(call)));
    return to_json(made);
}

// Takes the works from the caller's list of ids instead of a filter, and answers in the same form
// as catalog_select.
Result<json> catalog_select_ids_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto ids, commands::required<std::vector<std::string>>(call, "ids"));
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const SelectionOut made,
                        select_ids(*pool, ids, library::held_table_wait(call)));
    return to_json(made);
}

// The pool is taken before the argument is read, so when both would fail the caller sees the
// pool's error. Success has no value to report and answers null.
Result<json> selection_drop_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const auto pool, call.context.state.state_pool());
    TC_ASSIGN_OR_RETURN(const std::string id, commands::required<std::string>(call, "selectionId"));
    TC_TRY(selection_drop(*pool, id));
    return json(nullptr);
}

} // namespace

// The ordered JSON type keeps insertion order, so the order of these entries is the order of the
// keys in the output. Optional members are written as null and never dropped, which gives every
// card the same fourteen keys.
json to_json(const WorkCard& card) {
    return json{{"id", card.id},
                {"seq", card.seq},
                {"source", card.source},
                {"source_id", card.source_id},
                {"title", or_null(card.title)},
                {"artist_display", or_null(card.artist_display)},
                {"date_text", or_null(card.date_text)},
                {"rights", card.rights},
                {"has_picture", card.has_picture},
                {"thumb", or_null(card.thumb)},
                {"image_width_px", or_null(card.image_width_px)},
                {"image_height_px", or_null(card.image_height_px)},
                {"withdrawn", card.withdrawn},
                {"hidden", card.hidden}};
}

json to_json(const PageOut& page) {
    json out{{"works", cards_json(page.works)}, {"next", or_null(page.next)}};
    // Unlike "next", which is present even when null, this key appears only when corrected search
    // words produced the rows.
    if (page.showing_for) {
        out["showing_for"] = *page.showing_for;
    }
    return out;
}

// The position is the one page_at() worked with, which is 0 when the requested number was too
// large for a signed 64-bit integer.
json to_json(const PageAtOut& page) {
    json out{{"works", cards_json(page.works)},
             {"position", page.position},
             {"next", or_null(page.next)}};
    if (page.showing_for) {
        out["showing_for"] = *page.showing_for;
    }
    return out;
}

json to_json(const SelectionOut& selection) {
    return json{{"selection_id", selection.selection_id}, {"n", selection.n}};
}

// The keys and types declared here repeat what the handlers read by name, so a change to an
// argument has to be made in both places. Of the five rows only selection_drop runs as a library
// write.
std::vector<commands::CommandRow> page_command_rows() {
    return {
        {.name = "catalog_page",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_page_command,
         .args = {commands::required_key<nlohmann::json>("filter"),
                  commands::required_key<nlohmann::json>("order"),
                  commands::optional_key<std::string>("after"),
                  commands::required_key<std::int64_t>("limit")}},
        {.name = "catalog_page_at",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_page_at_command,
         .args = {commands::required_key<nlohmann::json>("filter"),
                  commands::required_key<nlohmann::json>("order"),
                  commands::required_key<std::uint64_t>("position"),
                  commands::required_key<std::uint64_t>("limit")}},
        {.name = "catalog_select",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_select_command,
         .args = {commands::required_key<nlohmann::json>("filter"),
                  commands::optional_key<std::vector<std::string>>("except")}},
        {.name = "catalog_select_ids",
         .runs = commands::Runs::library_read,
         .gate = commands::Gate::none,
         .handler = catalog_select_ids_command,
         .args = {commands::required_key<std::vector<std::string>>("ids")}},
        {.name = "selection_drop",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = selection_drop_command,
         .args = {commands::required_key<std::string>("selectionId")}},
    };
}

} // namespace catalog
