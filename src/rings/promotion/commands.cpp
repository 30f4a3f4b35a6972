/*
 * Answers the page's promotion commands by borrowing the workspace and the ring 1 pool from the
 * call's state and turning each result into JSON. The two reads do their work on a connection that
 * library::read_for_command hands to a lambda. The two writes take their required argument first
 * and then act through a Promotion made by promotion_of. The hash in the reply of promotion_plan
 * is the value promote expects back as reviewedHash, so a plan comes before a promotion.
 */
#include "rings/promotion/commands.hpp"

#include "commands/app_state.hpp"
#include "library/commands.hpp"
#include "library/registry.hpp"
#include "rings/promotion/promotion.hpp"

namespace rings::promotion {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

Result<Promotion> promotion_of(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::Rings rings, call.context.state.rings_of());
    return Promotion(std::move(rings.workspace), std::move(rings.ring1), call.context.releases);
}

Result<json> promotion_plan(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::Rings rings, call.context.state.rings_of());
    // Copied out before Promotion takes its own share, because the read below still needs the
    // pool.
    const std::shared_ptr<door::Pool> pool = rings.ring1;
    const Promotion promotion(std::move(rings.workspace), pool, call.context.releases);
    TC_ASSIGN_OR_RETURN(const PromotionPlan plan,
                        library::read_for_command<PromotionPlan>(
                            call, *pool, [&](door::pg::Connection& connection) {
                                return promotion.plan_on(connection).to_result();
                            }));
    json reply = plan.to_json();
    // The summary is no key of the plan's own JSON; it is added here, after the plan's keys.
    reply["summary"] = plan.summary();
    return reply;
}

// The argument is read first: a call without it is refused as the bridge refuses it, before the
// library is asked for.
Result<json> promote(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string reviewed,
                        commands::required<std::string>(call, "reviewedHash"));
    TC_ASSIGN_OR_RETURN(const Promotion promotion, promotion_of(call));
    TC_ASSIGN_OR_RETURN(
        const PromotionOutcome outcome,
        promotion
            .apply(reviewed, ring1::curator_actor(library::registry::settings_of(call.context)))
            .to_result());
    // A change may name other pictures: whether their files are found is looked at again.
    if (call.context.recheck_pictures) {
        // Reached only when apply succeeded, since a failure has already returned above; the hook
        // may be unset.
        call.context.recheck_pictures();
    }
    return outcome.to_json();
}

Result<json> promotion_snapshots(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::Rings rings, call.context.state.rings_of());
    TC_ASSIGN_OR_RETURN(const auto snapshots,
                        library::read_for_command<std::vector<workspace::SnapshotMeta>>(
                            call, *rings.ring1, [&](door::pg::Connection& connection) {
                                return rings.workspace->list_snapshots_in(connection).to_result();
                            }));
    // Starts as an array, so a workspace without snapshots answers [] and not null.
    json reply = json::array();
    for (const workspace::SnapshotMeta& meta : snapshots) {
        reply.push_back(json(meta.to_json()));
    }
    return reply;
}

Result<json> promotion_rollback(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string id, commands::required<std::string>(call, "snapshotId"));
    TC_ASSIGN_OR_RETURN(const Promotion promotion, promotion_of(call));
    TC_ASSIGN_OR_RETURN(
        const ring1::ApplyReceipt receipt,
        promotion.rollback(id, ring1::curator_actor(library::registry::settings_of(call.context)))
            .to_result());
    return json(ring1::to_json(receipt));
}

} // namespace

// Each args key must match the name its handler passes to commands::required. The handlers that
// change the library carry the history_store_writable gate, the reads carry none.
std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {.name = "promotion_plan",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = promotion_plan},
        {.name = "promote",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = promote,
         .args = {commands::required_key<std::string>("reviewedHash")}},
        {.name = "promotion_snapshots",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = promotion_snapshots},
        {.name = "promotion_rollback",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = promotion_rollback,
         .args = {commands::required_key<std::string>("snapshotId")}},
    };
}

} // namespace rings::promotion
