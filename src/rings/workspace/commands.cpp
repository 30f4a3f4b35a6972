/*
 * Turns the page's staging requests into change values and hands them to the workspace, which
 * answers each with a sequence number. A staging handler gets the open workspace, reads and checks
 * its arguments, and calls stage last; the first failure ends the handler, so a refused argument
 * leaves nothing staged. The status handler is the reading side, and the two discard handlers undo
 * staging by number or as a whole. The table at the end ties each handler to its name, gate and
 * argument keys; the handlers do not test the gate themselves, so they rely on being reached
 * through their rows.
 */
#include "rings/workspace/commands.hpp"

#include "commands/app_state.hpp"
#include "common/id.hpp"
#include "common/uuid.hpp"
#include "library/commands.hpp"
#include "rings/rights_words.hpp"
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>

namespace rings::workspace {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The workspace answers with RingResult and the commands with common::Result. The result is taken
// by value because to_result is called on a moved object, which must not be used afterwards.
template <typename T>
Result<T> plain(RingResult<T> result) {
    return std::move(result).to_result();
}

// The handler gets its own shared pointer, so the workspace stays alive until the handler ends
// even if the state lets go of its rings meanwhile.
Result<std::shared_ptr<Workspace>> workspace_of(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::Rings rings, call.context.state.rings_of());
    return std::move(rings.workspace);
}

// The "workId" argument as the text every staged change keeps.
Result<std::string> work_id_argument(const commands::Call& call) {
    // The text goes through WorkId and back, so the change keeps the form id.text() gives and not
    // the spelling the page sent.
    TC_ASSIGN_OR_RETURN(const std::string text, commands::required<std::string>(call, "workId"));
    TC_ASSIGN_OR_RETURN(const common::WorkId id, common::work_id_argument(text));
    return id.text();
}

// No citation is fine. One that is given passes the same check as a field's value, under the name
// "citation".
Result<void> citation_ok(const std::optional<std::string>& citation) {
    if (citation) {
        if (auto problem = staged_value_problem("citation", *citation)) {
            // The message is an argument to "{}" and not the format itself, so braces inside it
            // are printed and not read as placeholders.
            return common::fail("{}", *problem);
        }
    }
    return {};
}

// The checks run in this order: the gate and the declared argument keys (the dispatcher's), the
// open workspace, then what the arguments say, so a refusing gate or a closed library answers
// before a bad work id is noticed.
Result<json> stage_correction(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_ASSIGN_OR_RETURN(std::string work_id, work_id_argument(call));
    TC_ASSIGN_OR_RETURN(std::string field, commands::required<std::string>(call, "field"));
    TC_ASSIGN_OR_RETURN(std::string value, commands::required<std::string>(call, "value"));
    // The value is judged before the citation is even read: when both are bad, the page hears
    // about the value.
    if (auto problem = staged_value_problem(field, value)) {
        return common::fail("{}", *problem);
    }
    TC_ASSIGN_OR_RETURN(std::optional<std::string> citation,
                        commands::optional<std::string>(call, "citation"));
    TC_TRY(citation_ok(citation));
    // The strings are moved into the change, so none of them may be used after this call. The
    // answer is the bare sequence number, which discard_staged_change takes as "seq".
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        plain(workspace->stage(UpsertFact{.work_id = std::move(work_id),
                                                          .field = std::move(field),
                                                          .value = std::move(value),
                                                          .citation = std::move(citation)})));
    return json(seq);
}

// The field name goes to the workspace as it came: staged_value_problem judges a field together
// with a value, and a removal has none.
Result<json> stage_remove_correction(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_ASSIGN_OR_RETURN(std::string work_id, work_id_argument(call));
    TC_ASSIGN_OR_RETURN(std::string field, commands::required<std::string>(call, "field"));
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        plain(workspace->stage(
                            RemoveFact{.work_id = std::move(work_id), .field = std::move(field)})));
    return json(seq);
}

// A withdrawal cannot be staged without a reason, and the reason is checked like a value, under
// the name "reason".
Result<json> stage_withdraw_work(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_ASSIGN_OR_RETURN(std::string work_id, work_id_argument(call));
    TC_ASSIGN_OR_RETURN(std::string reason, commands::required<std::string>(call, "reason"));
    if (auto problem = staged_value_problem("reason", reason)) {
        return common::fail("{}", *problem);
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        plain(workspace->stage(WithdrawWork{.work_id = std::move(work_id),
                                                            .reason = std::move(reason)})));
    return json(seq);
}

// The page sends no work id, since the work does not exist yet; one is made here once every check
// has passed.
Result<json> stage_add_work(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_ASSIGN_OR_RETURN(auto fields,
                        (commands::required<std::map<std::string, std::string>>(call, "fields")));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> citation,
                        commands::optional<std::string>(call, "citation"));
    TC_TRY(citation_ok(citation));
    // The map runs in ascending order of name, so of several bad fields the first by name is
    // reported: "date_text" before "title". An empty map passes this loop.
    for (const auto& [field, value] : fields) {
        if (auto problem = staged_value_problem(field, value)) {
            return common::fail("{}", *problem);
        }
    }
    // The source id is drawn afresh on each call, so sending the same fields twice stages two
    // different works. The work id is built from the source and the source id, and must be made
    // before source_id is moved into the change.
    std::string source_id = common::uuid_v4();
    std::string work_id = common::work_id("curator", source_id);
    TC_ASSIGN_OR_RETURN(const std::int64_t seq,
                        plain(workspace->stage(AddWork{.work_id = work_id,
                                                       .source = "curator",
                                                       .source_id = std::move(source_id),
                                                       .fields = std::move(fields),
                                                       .citation = std::move(citation)})));
    // Unlike the other staging commands this answers with an object, because the page has no other
    // way to learn the new id. That is also why work_id is copied into the change and not moved.
    return json{{"staged", seq}, {"work_id", work_id}};
}

Result<json> workspace_status(const commands::Call& call) {
    // No open library is no refusal here: the page polls this and shows an empty workspace.
    auto rings = call.context.state.rings_of();
    // The same four members as the full answer below, so the page can read both alike. A failure
    // of the read further down is still returned as a failure.
    if (!rings) {
        return json{
            {"changes", json::array()}, {"id", nullptr}, {"mechanism", nullptr}, {"pending", 0}};
    }
    const auto& workspace = rings->workspace;
    // The staged changes are read on the connection that read_for_command supplies, not on one the
    // handler opens. The lambda borrows workspace, which refers into the local rings.
    TC_ASSIGN_OR_RETURN(const std::vector<StagedChange> staged,
                        library::read_for_command<std::vector<StagedChange>>(
                            call, *rings->ring1, [&](door::pg::Connection& connection) {
                                return plain(workspace->staged_in(connection));
                            }));
    json changes = json::array();
    for (const StagedChange& change : staged) {
        changes.push_back(json(change.to_json()));
    }
    // The count is taken from the list just read, so "pending" agrees with the length of
    // "changes".
    return json{{"changes", std::move(changes)},
                {"id", workspace->id()},
                {"mechanism", workspace->mechanism()},
                {"pending", staged.size()}};
}

// Success is answered with null; a number the workspace refuses comes back as its failure.
Result<json> discard_staged_change(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_ASSIGN_OR_RETURN(const std::int64_t seq, commands::required<std::int64_t>(call, "seq"));
    TC_TRY(plain(workspace->discard(seq)));
    return json(nullptr);
}

// Takes no arguments and drops everything staged in one call to clear.
Result<json> discard_all_staged(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(auto workspace, workspace_of(call));
    TC_TRY(plain(workspace->clear()));
    return json(nullptr);
}

} // namespace

// An argument has to appear twice, in the row's args for the dispatcher and in the handler that
// reads it, with the same name and type. Rows that alter the workspace run as library_write behind
// the history store gate; workspace_status has no gate, so it can answer when staging is refused.
std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    return {
        {.name = "stage_correction",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = stage_correction,
         .args = {commands::required_key<std::string>("workId"),
                  commands::required_key<std::string>("field"),
                  commands::required_key<std::string>("value"),
                  commands::optional_key<std::string>("citation")}},
        {.name = "stage_remove_correction",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = stage_remove_correction,
         .args = {commands::required_key<std::string>("workId"),
                  commands::required_key<std::string>("field")}},
        {.name = "stage_withdraw_work",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = stage_withdraw_work,
         .args = {commands::required_key<std::string>("workId"),
                  commands::required_key<std::string>("reason")}},
        {.name = "stage_add_work",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = stage_add_work,
         .args = {commands::required_key<std::map<std::string, std::string>>("fields"),
                  commands::optional_key<std::string>("citation")}},
        {.name = "workspace_status",
         .runs = Runs::library_read,
         .gate = Gate::none,
         .handler = workspace_status},
        {.name = "discard_staged_change",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = discard_staged_change,
         .args = {commands::required_key<std::int64_t>("seq")}},
        {.name = "discard_all_staged",
         .runs = Runs::library_write,
         .gate = Gate::history_store_writable,
         .handler = discard_all_staged},
    };
}

} // namespace rings::workspace
