/*
 * Keeps the record of a run's progress and decides which version an incoming record becomes.
 * load_state rebuilds the driver's state from the database at the start of a drive, decide
 * consults and updates its table of known versions, and set_state writes the counters back with
 * the run's new state. When a run becomes ready, the digest of its set is computed from those same
 * counters, so they have to be final by then. Database failures pass through pg_err, which gives
 * them one wording.
 */
#include "import/intake/engine.hpp"

#include "common/sha256.hpp"
#include "door/door.hpp"
#include "import/intake/intake_internal.hpp"

#include <fmt/format.h>

namespace import::intake::detail {

// Callers read row 0 straight after this check, so it has to come before any access to the result.
common::Result<void> expect_one_row(const door::pg::Rows& rows) {
    if (rows.row_count() != 1) {
        return common::fail(
            fmt::format("query returned an unexpected number of rows: {}", rows.row_count()));
    }
    return {};
}

} // namespace import::intake::detail

namespace import::intake {

std::string_view run_state_name(RunState state) {
    switch (state) {
    case RunState::reading:
        return "reading";
    case RunState::paused:
        return "paused";
    case RunState::ready:
        return "ready";
    case RunState::applied:
        return "applied";
    case RunState::undone:
        return "undone";
    case RunState::failed:
        return "failed";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast. Leaving out a
    // default label lets compilers warn when a new state has no case.
    return "failed";
}

// Compares against run_state_name, so the spellings live in one place. The match is exact, and a
// new state must be added to this list or its stored name is not recognised.
std::optional<RunState> run_state_named(std::string_view name) {
    for (const RunState state : {RunState::reading,
                                 RunState::paused,
                                 RunState::ready,
                                 RunState::applied,
                                 RunState::undone,
                                 RunState::failed}) {
        if (run_state_name(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

} // namespace import::intake

namespace import::intake::engine {

using common::Result;

std::string pg_err(const door::pg::Error& error) {
    if (!error.from_server()) {
        return error.text();
    }
    // The constraint is worded as an optional value: a violated constraint named runs_key ends the
    // text with (Some("runs_key")), an error without one with (None).
    const std::string constraint = error.constraint.empty()
                                       ? std::string("None")
                                       : "Some(" + mapping::quoted(error.constraint) + ")";
    return fmt::format("db error: {} ({})", error.primary_message(), constraint);
}

// The separators keep neighbouring numbers apart: last_n 1 with rows_in 23 gives "1|23", last_n 12
// with rows_in 3 gives "12|3". Changing the order or the format changes the digest of the same
// set.
std::string set_digest(const DriverState& state) {
    return common::sha256_hex(
        fmt::format("{}|{}|{}|{}", state.set_id, state.last_n, state.rows_in, state.rows_held));
}

Result<void> set_state(door::Pool& pool,
                       const DriverState& state,
                       RunState to,
                       const std::optional<std::string>& error) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    // The run and its set change together: a failed run update never leaves a "ready" set behind
    // that could be applied.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, detail::db(lease->begin()));
    if (to == RunState::ready) {
        TC_TRY(detail::db(lease->exec("UPDATE trezzolane_workspace.staged_sets SET state = "
                                      "'ready', digest = $2 WHERE set_id = $1",
                                      {state.set_id, set_digest(state)})));
    }
    const bool finished = to == RunState::ready || to == RunState::failed;
    // The finish time is an SQL expression and cannot be a bound value, so one of two fixed words
    // is put into the statement; the rest is bound. The error column is written on each call, so
    // the text of an earlier failure does not outlast the next state change.
    const std::string statement = fmt::format(
        "UPDATE import_runs SET state = $2, rows_read = $3, rows_in = $4, rows_held = $5, "
        "finished_at = {}, error = $6 WHERE id = $1",
        finished ? "now()" : "NULL");
    TC_TRY(detail::db(lease->exec(statement,
                                  {state.run_id,
                                   std::string(run_state_name(to)),
                                   state.rows_read,
                                   state.rows_in,
                                   state.rows_held,
                                   error})));
    TC_TRY(detail::db(transaction.commit()));
    return {};
}

Result<Decision> decide(std::unordered_map<std::string, KnownVersion>& known,
                        const std::string& source_id,
                        const std::string& raw_sha256) {
    auto found = known.find(source_id);
    if (found == known.end()) {
        // The new entry counts as in the library and with a work, by its defaults, so the same id
        // and digest later in the table's life is refused as a duplicate.
        known.emplace(source_id, KnownVersion{.version = 1, .raw_sha256 = raw_sha256});
        return Decision{.version = 1, .is_new = true};
    }
    if (found->second.in_library && found->second.raw_sha256 == raw_sha256) {
        return common::fail("duplicate source_id (record already in, unchanged)");
    }
    // Worked out before the flags below are overwritten. A known version 2 with its work in the
    // library and a changed digest becomes version 3, not new; if no version counts, it becomes
    // version 3 as new, even with the same digest.
    const bool is_new = !found->second.in_library || !found->second.has_work;
    found->second.version += 1;
    found->second.raw_sha256 = raw_sha256;
    found->second.in_library = true;
    found->second.has_work = true;
    return Decision{.version = found->second.version, .is_new = is_new};
}

std::string column_of(const mapping::ValueFrom& value) {
    // A source path wins over a template when a value has both.
    if (value.from) {
        return *value.from;
    }
    if (value.template_text) {
        return "template:" + *value.template_text;
    }
    return "?";
}

Result<DriverState> load_state(door::Pool& pool, const std::string& run_id) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows run,
        detail::db(lease->exec("SELECT set_id, rows_read, rows_in, rows_held FROM import_runs "
                               "WHERE id = $1",
                               {run_id})));
    TC_TRY(detail::expect_one_row(run));
    TC_ASSIGN_OR_RETURN(const std::int64_t rows_read, run.int64(0, 1));
    TC_ASSIGN_OR_RETURN(const std::int64_t rows_in, run.int64(0, 2));
    TC_ASSIGN_OR_RETURN(const std::int64_t rows_held, run.int64(0, 3));
    // The counters go on from their stored values, so a resumed run adds to what its earlier
    // drives counted. The last_n given here is a placeholder until the query below.
    DriverState state{
        .run_id = run_id,
        .set_id = std::string(run.text(0, 0)),
        .rows_read = rows_read,
        .rows_in = rows_in,
        .rows_held = rows_held,
        .last_n = -1,
        .peak_known = 0,
        .known = {},
    };
    // An aggregate without grouping gives one row even for an empty set, and COALESCE turns its
    // null maximum into -1, so the integer read below does not meet a null.
    TC_ASSIGN_OR_RETURN(door::pg::Rows last,
                        detail::db(lease->exec(
                            "SELECT COALESCE(MAX(n), -1) FROM trezzolane_workspace.staged_set_rows "
                            "WHERE set_id = $1",
                            {run.value(0, 0)})));
    TC_TRY(detail::expect_one_row(last));
    TC_ASSIGN_OR_RETURN(state.last_n, last.int64(0, 0));
    return state;
}

} // namespace import::intake::engine
