/*
 * Handles the page's change-set commands: a handler takes the library pool, reads whatever
 * arguments it has, calls the matching set function and turns the answer into JSON. Reads run
 * through library::read_for_command on the connection it supplies, while writes are given the
 * pool. Ring errors are converted to the command layer's result on the way out. Apply and undo
 * also need the run's upkeep, and have picture files looked at again once they succeed.
 * command_rows ties each handler to its name, run class, gate and argument keys.
 */
#include "rings/sets/commands.hpp"

#include "commands/app_state.hpp"
#include "common/id.hpp"
#include "common/uuid.hpp"
#include "library/commands.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/bulk.hpp"
#include "rings/sets/receipts.hpp"
#include "rings/sets/review.hpp"
#include "rings/sets/undo.hpp"
#include "rings/workspace/commands.hpp"

#include <fmt/format.h>

#include <chrono>

namespace rings::sets {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// Wraps a ring call so that TC_ASSIGN_OR_RETURN and TC_TRY in the handlers pass on the command
// layer's error type instead of the ring's.
template <typename T>
Result<T> plain(RingResult<T> result) {
    return std::move(result).to_result();
}

// Answers a shared pointer, so the pool outlives the handler's work even if the state drops its
// own pointer meanwhile. A null pool ends the call with no_library_text, which is why the handlers
// dereference the result without a check of their own.
Result<std::shared_ptr<door::Pool>> pool_of(const commands::Call& call) {
    std::shared_ptr<door::Pool> pool = call.context.state.read_pool().pool;
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    return pool;
}

// The "setId" argument, parsed once. The set functions take its text: they are called as often
// with a set id the program read back from the database.
Result<common::SetId> set_id_argument(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, commands::required<std::string>(call, "setId"));
    return common::set_id_argument(text);
}

Result<json> set_plan_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_ASSIGN_OR_RETURN(
        const SetPlan plan,
        library::read_for_command<SetPlan>(call, *pool, [&](door::pg::Connection& connection) {
            return plain(set_plan(connection, set_id.text()));
        }));
    return to_json(plan);
}

// The limit and the cursor go to set_proposals as the page sent them; an absent `after` arrives
// there as nullopt.
Result<json> proposals_page(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::optional<std::int64_t> after,
                        commands::optional<std::int64_t>(call, "after"));
    TC_ASSIGN_OR_RETURN(
        const ProposalPage page,
        library::read_for_command<ProposalPage>(call, *pool, [&](door::pg::Connection& connection) {
            return plain(set_proposals(connection, set_id.text(), limit, after));
        }));
    return to_json(page);
}

Result<json> proposals_split(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_ASSIGN_OR_RETURN(const auto rows,
                        commands::required<std::vector<std::int64_t>>(call, "rows"));
    TC_ASSIGN_OR_RETURN(const std::string new_set,
                        plain(set_split_rows(*pool, set_id.text(), rows)));
    // The reply is a bare JSON string, the set id that set_split_rows answered, not an object.
    return json(new_set);
}

Result<json> proposals_reject(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_ASSIGN_OR_RETURN(const auto rows,
                        commands::required<std::vector<std::int64_t>>(call, "rows"));
    TC_ASSIGN_OR_RETURN(const std::int64_t left,
                        plain(set_reject_rows(*pool, set_id.text(), rows)));
    // The reply is a bare number, the count that set_reject_rows answered.
    return json(left);
}

Result<json> set_discard_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_TRY(plain(set_discard(*pool, set_id.text())));
    // A discard has nothing to report, so success is a JSON null and a failure has already
    // returned above.
    return json(nullptr);
}

Result<json> proposals_ready_sets(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const std::vector<ReadySet> sets,
                        library::read_for_command<std::vector<ReadySet>>(
                            call, *pool, [](door::pg::Connection& connection) {
                                return plain(ready_sets(connection));
                            }));
    // Started as an array, so that with no ready sets the page receives [] and not null.
    json reply = json::array();
    for (const ReadySet& set : sets) {
        reply.push_back(to_json(set));
    }
    return reply;
}

// Who the writes of this call are recorded as: the curator name of the settings of this moment.
std::string actor_of(const commands::Call& call) {
    return ring1::curator_actor(library::registry::settings_of(call.context));
}

Result<json> stage_bulk_command(const commands::Call& call) {
    // Only a failure matters here: it ends the call before the pool is taken or the script is run.
    TC_TRY(call.context.state.rings_of());
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(const std::string selection_text,
                        commands::required<std::string>(call, "selectionId"));
    // bulk_change_of takes the plain nlohmann::json, not the ordered_json that `json` stands for
    // in this file, so the type is spelled out.
    TC_ASSIGN_OR_RETURN(const nlohmann::json change_value,
                        commands::required<nlohmann::json>(call, "change"));
    // stage_bulk calls fill functions that the facts script defines, so the script runs before it.
    // It also runs before the selection id and the change are checked, so a call refused for
    // either has still brought the layout up to date.
    TC_TRY(plain(ensure_set_layout(*pool)));
    auto selection_id = common::parse_uuid(selection_text);
    if (!selection_id) {
        return common::fail("{} is not a valid selection ID", selection_text);
    }
    TC_ASSIGN_OR_RETURN(const BulkChange change, bulk_change_of(change_value));
    TC_ASSIGN_OR_RETURN(const StagedBulk staged,
                        plain(stage_bulk(*pool, *selection_id, change, actor_of(call))));
    return json{{"set_id", staged.set_id}, {"n", staged.n}};
}

// The run's upkeep, which every apply and undo starts after its commit.
Result<maintenance::Upkeep*> upkeep_of(const commands::Call& call) {
    // Apply and undo ask for this before they call their set function, so without upkeep the call
    // is refused while nothing has been written.
    if (call.context.upkeep == nullptr) {
        return common::fail("the catalogue upkeep is not running");
    }
    return call.context.upkeep;
}

// A change may name other pictures: whether their files are found is looked at again.
void look_at_pictures_again(const commands::Call& call) {
    if (call.context.recheck_pictures) {
        call.context.recheck_pictures();
    }
}

Result<json> set_apply_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    TC_ASSIGN_OR_RETURN(maintenance::Upkeep * upkeep, upkeep_of(call));
    TC_ASSIGN_OR_RETURN(const common::SetId set_id, set_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::string reviewed_hash,
                        commands::required<std::string>(call, "reviewedHash"));
    // The pool is passed as the shared pointer itself, unlike in the other writes, which pass a
    // reference to the pool. `releases` may be null, and then no live release is rebuilt. The
    // reviewed hash is the one the page saw: if the plan has changed since, the apply is refused.
    TC_ASSIGN_OR_RETURN(
        const Receipt receipt,
        plain(set_apply(
            *upkeep, pool, set_id.text(), reviewed_hash, actor_of(call), call.context.releases)));
    // Reached only when the apply answered a receipt; an error has returned by then.
    look_at_pictures_again(call);
    return to_json(receipt);
}

// Answers in two shapes. Without `after` the reply is the bare array of rows; with it, the reply
// is an object holding the page under "value" and the read time under "elapsed_ms". A caller that
// wants the total or the next cursor therefore has to send `after`, even for the first page.
Result<json> receipts_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::optional<std::int64_t> limit,
                        commands::optional<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::optional<nlohmann::json> after,
                        commands::optional<nlohmann::json>(call, "after"));
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    auto page_of = [&](const std::optional<std::string>& cursor) {
        return library::read_for_command<ReceiptsPage>(
            call, *pool, [&](door::pg::Connection& connection) {
                // An absent limit means 50. receipts_page clamps what it gets to 1..500, so 0
                // reads one row and 1000 reads 500.
                return plain(receipts_page(connection, limit.value_or(50), cursor));
            });
    };
    if (!after) {
        TC_ASSIGN_OR_RETURN(const ReceiptsPage page, page_of(std::nullopt));
        // Takes the rows out of the page's JSON and leaves "next" and "total" behind.
        return to_json(page)["rows"];
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> cursor;
    // An `after` that is present but not a string leaves the cursor empty, which asks for the
    // first page in the paged shape. An empty string does the same, because receipts_page treats
    // it like no cursor.
    if (after->is_string()) {
        cursor = after->get<std::string>();
    }
    TC_ASSIGN_OR_RETURN(const ReceiptsPage page, page_of(cursor));
    // Covers the page read but not the conversion to JSON. The cast cuts off fractions, so 12.7 ms
    // is reported as 12, and the steady clock keeps a change of the system time out of the figure.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    return json{{"value", to_json(page)}, {"elapsed_ms", elapsed}};
}

Result<json> undo_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto pool, pool_of(call));
    // Taken as text and not parsed as a UUID, since a receipt id can carry a prefix, such as the
    // "set-" that an apply puts before its UUID.
    TC_ASSIGN_OR_RETURN(const std::string receipt_id,
                        commands::required<std::string>(call, "receiptId"));
    TC_ASSIGN_OR_RETURN(maintenance::Upkeep * upkeep, upkeep_of(call));
    TC_ASSIGN_OR_RETURN(
        const Receipt receipt,
        plain(undo(*upkeep, pool, receipt_id, actor_of(call), call.context.releases)));
    look_at_pictures_again(call);
    return to_json(receipt);
}

} // namespace

// Rows that only read carry Runs::library_read with no gate; rows that change something carry
// Runs::library_write with the history_store_writable gate. A new writing command needs both. The
// argument keys repeat the names and types that the handlers ask for, so a renamed or retyped
// argument has to change in both places.
std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {.name = "set_plan",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = set_plan_command,
         .args = {commands::required_key<std::string>("setId")}},
        {.name = "proposals_page",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = proposals_page,
         .args = {commands::required_key<std::string>("setId"),
                  commands::required_key<std::int64_t>("limit"),
                  commands::optional_key<std::int64_t>("after")}},
        {.name = "proposals_split",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = proposals_split,
         .args = {commands::required_key<std::string>("setId"),
                  commands::required_key<std::vector<std::int64_t>>("rows")}},
        {.name = "proposals_reject",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = proposals_reject,
         .args = {commands::required_key<std::string>("setId"),
                  commands::required_key<std::vector<std::int64_t>>("rows")}},
        {.name = "set_discard",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = set_discard_command,
         .args = {commands::required_key<std::string>("setId")}},
        {.name = "proposals_ready_sets",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = proposals_ready_sets},
        {.name = "stage_bulk",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = stage_bulk_command,
         .args = {commands::required_key<std::string>("selectionId"),
                  commands::required_key<nlohmann::json>("change")}},
        {.name = "set_apply",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = set_apply_command,
         .args = {commands::required_key<std::string>("setId"),
                  commands::required_key<std::string>("reviewedHash")}},
        {.name = "receipts",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = receipts_command,
         .args = {commands::optional_key<std::int64_t>("limit"),
                  commands::optional_key<nlohmann::json>("after")}},
        {.name = "undo",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = undo_command,
         .args = {commands::required_key<std::string>("receiptId")}},
    };
}

} // namespace rings::sets
