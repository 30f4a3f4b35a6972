/*
 * Turns the page's JSON change into a typed edit or withdrawal, then stages it for a saved
 * selection as one change set. The JSON is checked before stage_bulk touches the database. Staging
 * runs in one transaction: the set is inserted as "filling", a database function writes its rows,
 * the set becomes "ready" with a digest, and the selection is deleted. The fill functions come
 * from the facts script, so ensure_set_layout belongs before stage_bulk.
 */
#include "rings/sets/bulk.hpp"

#include "common/label.hpp"
#include "common/uuid.hpp"
#include "rings/rights_words.hpp"
#include "rings/sets/sets_internal.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

namespace rings::sets {

namespace {

using nlohmann::json;

// A missing key, a value that is not a string and a change that is not an object all read as empty
// text, so {"field": 5} ends in the same refusal as no field at all.
std::string text_at(const json& change, const char* key) {
    if (change.is_object()) {
        if (auto found = change.find(key); found != change.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return {};
}

// The value as a JSON string for the jsonb parameter; a stray invalid byte is replaced rather than
// thrown across the module.
std::string json_string(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

common::Result<BulkChange> bulk_change_of(const json& change) {
    if (change.is_object()) {
        // Only a literal true selects the withdrawal: {"withdraw": false} and {"withdraw": "yes"}
        // fall through to the field edit. When it is true, a field or value beside it is ignored.
        if (auto withdraw = change.find("withdraw");
            withdraw != change.end() && withdraw->is_boolean() && withdraw->get<bool>()) {
            std::string reason = text_at(change, "reason");
            if (auto problem = staged_value_problem("reason", reason)) {
                return common::fail("{}", *problem);
            }
            return BulkChange(Withdrawal{.reason = std::move(reason)});
        }
    }
    std::string field = text_at(change, "field");
    if (field.empty()) {
        return common::fail(std::string(bulk_needs_text));
    }
    std::optional<std::string> citation;
    if (change.is_object()) {
        // A citation that is absent or not a string stays nullopt and skips its check below, while
        // an empty string counts as a given citation and is checked.
        if (auto found = change.find("citation"); found != change.end() && found->is_string()) {
            citation = found->get<std::string>();
        }
    }
    std::string value = text_at(change, "value");
    if (auto problem = staged_value_problem(field, value)) {
        return common::fail("{}", *problem);
    }
    if (citation) {
        if (auto problem = staged_value_problem("citation", *citation)) {
            return common::fail("{}", *problem);
        }
    }
    return BulkChange(
        FieldEdit{.field = std::move(field), .value = std::move(value), .citation = citation});
}

RingResult<void> ensure_set_layout(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    const auto script = schema::schema_script("facts");
    if (!script) {
        return database_error("the facts script is not compiled into this program");
    }
    TC_TRY(lease->exec_script(*script));
    return {};
}

RingResult<StagedBulk> stage_bulk(const door::Pool& pool,
                                  std::string_view selection_id,
                                  const BulkChange& change,
                                  std::string_view actor) {
    StagedBulk staged{.set_id = common::uuid_v4()};
    // Null means the change is a Withdrawal, as the variant has no third alternative; the std::get
    // further down relies on that.
    const auto* edit = std::get_if<FieldEdit>(&change);
    const std::string label =
        edit != nullptr ? fmt::format("bulk: {} = {}", edit->field, common::label_text(edit->value))
                        : "bulk: withdraw works";

    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    TC_TRY(lease->exec(
        "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state) "
        "VALUES ($1, $2, $3, $4, $5)",
        {staged.set_id, "bulk", label, actor, "filling"}));
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows filled,
        edit != nullptr
            ? lease->exec("SELECT trezzolane_workspace.bulk_fill($1, $2, $3, $4, $5)",
                          {staged.set_id,
                           selection_id,
                           edit->field,
                           json_string(edit->value),
                           edit->citation})
            : lease->exec("SELECT trezzolane_workspace.bulk_fill_withdraw($1, $2, $3)",
                          {staged.set_id, selection_id, std::get<Withdrawal>(change).reason}));
    TC_ASSIGN_OR_RETURN(staged.n, filled.int64(0, 0));
    // State and digest change in one statement after the fill, so this path never marks a set
    // ready without also assigning its digest.
    TC_TRY(lease->exec("UPDATE trezzolane_workspace.staged_sets SET state = 'ready', "
                       "digest = trezzolane_workspace.staged_set_digest(set_id) WHERE set_id = $1",
                       {staged.set_id}));
    // The selection can go only now, because the fill functions look up its works by selection_id.
    TC_TRY(lease->exec("DELETE FROM trezzolane_workspace.selection_works WHERE selection_id = $1",
                       {selection_id}));
    TC_TRY(lease->exec("DELETE FROM trezzolane_workspace.selections WHERE selection_id = $1",
                       {selection_id}));
    TC_TRY(transaction.commit());
    return staged;
}

} // namespace rings::sets
