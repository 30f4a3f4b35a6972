/*
 * Connects command names to functions that unpack a call's arguments, run one operation on the
 * library and turn its outcome into JSON. command_rows is the way in: its table gives the
 * function, the declared keys and the gate of a command. Reads go through read_groups to a guarded
 * connection from the pool, while stagings work on the database and workspace that opened returns
 * and answer with a sequence number. The first step that fails ends the command with that failure.
 */
#include "groups/commands.hpp"

#include "commands/app_state.hpp"
#include "common/id.hpp"
#include "groups/groups.hpp"
#include "groups/pages.hpp"
#include "groups/staging.hpp"
#include "library/commands.hpp"

namespace groups {

namespace {

using common::Result;
using json = nlohmann::ordered_json;
using rings::ring1::SourceDb;

// Shared ownership keeps the pool and the workspace alive until the command returns, even if the
// application state lets go of them meanwhile.
struct Opened {
    std::shared_ptr<door::Pool> pool;
    SourceDb db;
    std::shared_ptr<rings::workspace::Workspace> workspace;
};

// Passes on the refusals of groups_of, so a command that calls this needs an accepted target, a
// pool and a workspace, even if it just reads. The pool is copied, not moved, because db is built
// from it as well.
Result<Opened> opened(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(LibraryAccess access, groups_of(call.context));
    return Opened{
        .pool = access.pool, .db = SourceDb(access.pool), .workspace = std::move(access.workspace)};
}

// A read of the library's groups on a connection whose waits for a table another session holds
// end at the bound (library::read_for_command), through a guarded reader.
template <typename T, typename Read>
Result<T> read_groups(const commands::Call& call, const door::Pool& pool, Read&& read) {
    // T appears only in the return type, so callers must name it, while Read is deduced. The
    // callback receives a SourceDb bound to this one connection, not the db member of Opened.
    return library::read_for_command<T>(call, pool, [&](door::pg::Connection& connection) {
        return SourceDb::read_only_on(connection, read);
    });
}

// The kind and the cursor travel on as plain text and are checked by groups_page inside the read.
// A missing limit therefore fails before the read starts, an unknown kind during it.
Result<json> groups_page_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    GroupsPageArgs args;
    TC_ASSIGN_OR_RETURN(args.query, commands::optional<std::string>(call, "query"));
    TC_ASSIGN_OR_RETURN(args.kind, commands::optional<std::string>(call, "kind"));
    TC_ASSIGN_OR_RETURN(args.after, commands::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(args.limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(
        auto page,
        read_groups<Timed<GroupsPageValue>>(
            call, *library.pool, [&](const SourceDb& db) { return groups_page(db, args); }));
    return to_json(page);
}

// Takes the pool straight from the state instead of calling opened, so the count also works while
// no workspace is open. The value is a bare number, hence the JSON is built here: 12 groups in 3
// ms give {"value":{"n":12},"elapsed_ms":3}.
Result<json> groups_count_command(const commands::Call& call) {
    auto pool = call.context.state.read_pool().pool;
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    TC_ASSIGN_OR_RETURN(const auto count,
                        read_groups<Timed<std::uint64_t>>(
                            call, *pool, [](const SourceDb& db) { return groups_count(db); }));
    return json{{"value", json{{"n", count.value}}}, {"elapsed_ms", count.elapsed_ms}};
}

// The group id is parsed after the other arguments are read, so a missing limit is reported before
// a malformed id. The cursor is checked later, in group_items_page.
Result<json> group_items_page_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const std::string group_text,
                        commands::required<std::string>(call, "groupId"));
    TC_ASSIGN_OR_RETURN(const auto after, commands::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, common::group_id_argument(group_text));
    TC_ASSIGN_OR_RETURN(
        auto page,
        read_groups<Timed<GroupItemsPageValue>>(call, *library.pool, [&](const SourceDb& db) {
            return group_items_page(db, group_id, after, limit);
        }));
    return to_json(page);
}

Result<json> group_detail_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const std::string group_text,
                        commands::required<std::string>(call, "groupId"));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, common::group_id_argument(group_text));
    TC_ASSIGN_OR_RETURN(
        const auto group,
        read_groups<std::optional<Group>>(
            call, *library.pool, [&](const SourceDb& db) { return group_detail(db, group_id); }));
    // An unknown group is a successful read with an empty result, so it has to be turned into a
    // failure here. The message quotes the id as the caller wrote it, not its parsed form.
    if (!group) {
        return common::fail("no group {}", group_text);
    }
    return to_json(*group);
}

Result<json> stage_group_upsert_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const nlohmann::json group,
                        commands::required<nlohmann::json>(call, "group"));
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        stage_group_upsert(library.db, *library.workspace, group));
    return json(seq);
}

Result<json> stage_group_items_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const std::string group_text,
                        commands::required<std::string>(call, "groupId"));
    TC_ASSIGN_OR_RETURN(const auto ids,
                        commands::required<std::vector<std::string>>(call, "workIdsInOrder"));
    TC_ASSIGN_OR_RETURN(const auto mode, commands::optional<std::string>(call, "mode"));
    // An absent mode passes this check and later compares unequal to "append", so leaving it out
    // means the same as "replace".
    if (mode && *mode != "replace" && *mode != "append") {
        return common::fail("mode must be 'replace' or 'append', got '{}'", *mode);
    }
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, common::group_id_argument(group_text));
    // Appending is handed the source database as well as the workspace; replacing needs just the
    // workspace, since the given ids are the whole new list.
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        mode == "append"
                            ? stage_group_append_for(library.db, *library.workspace, group_id, ids)
                            : stage_group_items(*library.workspace, group_id, ids));
    return json(seq);
}

Result<json> stage_group_move_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const std::string group_text,
                        commands::required<std::string>(call, "groupId"));
    TC_ASSIGN_OR_RETURN(const auto ids,
                        commands::required<std::vector<std::string>>(call, "workIds"));
    TC_ASSIGN_OR_RETURN(const std::int64_t to,
                        commands::required<std::int64_t>(call, "toPosition"));
    // The group id becomes a typed id here, but the work ids and the target position are passed on
    // as received, in the caller's order.
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, common::group_id_argument(group_text));
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        stage_group_move_for(library.db, *library.workspace, group_id, ids, to));
    return json(seq);
}

// Unlike in stage_group_items_command, the mode is required, and its text is passed on without
// being compared with a list of known modes here.
Result<json> stage_group_from_selection_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Opened library, opened(call));
    TC_ASSIGN_OR_RETURN(const std::string group_text,
                        commands::required<std::string>(call, "groupId"));
    TC_ASSIGN_OR_RETURN(const std::string selection_id,
                        commands::required<std::string>(call, "selectionId"));
    TC_ASSIGN_OR_RETURN(const std::string mode, commands::required<std::string>(call, "mode"));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, common::group_id_argument(group_text));
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        stage_group_from_selection_for(
                            library.db, *library.workspace, group_id, selection_id, mode));
    return json(seq);
}

} // namespace

// The keys in a row must agree in name and type with what its function asks of the call, so a new
// argument has to be added in both places. The reads have no gate; the four stagings share the
// gate on a writable history store. A row without a key list, such as groups_count, declares no
// arguments.
std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {"groups_page",
         Runs::library_read,
         Gate::none,
         &groups_page_command,
         {commands::optional_key<std::string>("query"),
          commands::optional_key<std::string>("kind"),
          commands::optional_key<std::string>("after"),
          commands::required_key<std::int64_t>("limit")}},
        {"groups_count", Runs::library_read, Gate::none, &groups_count_command},
        {"group_detail",
         Runs::library_read,
         Gate::none,
         &group_detail_command,
         {commands::required_key<std::string>("groupId")}},
        {"group_items_page",
         Runs::library_read,
         Gate::none,
         &group_items_page_command,
         {commands::required_key<std::string>("groupId"),
          commands::optional_key<std::string>("after"),
          commands::required_key<std::int64_t>("limit")}},
        {"stage_group_upsert",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_group_upsert_command,
         {commands::required_key<nlohmann::json>("group")}},
        {"stage_group_items",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_group_items_command,
         {commands::required_key<std::string>("groupId"),
          commands::required_key<std::vector<std::string>>("workIdsInOrder"),
          commands::optional_key<std::string>("mode")}},
        {"stage_group_move",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_group_move_command,
         {commands::required_key<std::string>("groupId"),
          commands::required_key<std::vector<std::string>>("workIds"),
          commands::required_key<std::int64_t>("toPosition")}},
        {"stage_group_from_selection",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_group_from_selection_command,
         {commands::required_key<std::string>("groupId"),
          commands::required_key<std::string>("selectionId"),
          commands::required_key<std::string>("mode")}},
    };
}

} // namespace groups
