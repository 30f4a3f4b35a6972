/*
 * Serves the conflict review as a command: the handler reads the receipt id, runs the review on
 * the read pool and turns each conflict into JSON, while the row function registers that handler
 * with its gate and required key.
 */
#include "rings/sets/review_commands.hpp"

#include "commands/app_state.hpp"
#include "rings/sets/undo_review.hpp"

namespace rings::sets {

namespace {

common::Result<nlohmann::ordered_json> undo_review_command(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string receipt,
                        commands::required<std::string>(call, "receiptId"));
    const auto pool = call.context.state.read_pool().pool;
    if (!pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    // Conflicts found are a normal answer; only a review that could not run returns an error.
    TC_ASSIGN_OR_RETURN(const auto conflicts, undo_review(*pool, receipt).to_result());
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (const UndoConflict& conflict : conflicts) {
        reply.push_back(conflict.to_json());
    }
    // With no conflicts this is an empty array, not null.
    return reply;
}

} // namespace

std::vector<commands::CommandRow> review_command_rows() {
    return {{.name = "undo_review",
             .runs = commands::Runs::library_write,
             .gate = commands::Gate::history_store_writable,
             .handler = undo_review_command,
             .args = {commands::required_key<std::string>("receiptId")}}};
}

} // namespace rings::sets
