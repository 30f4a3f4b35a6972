/*
 * Draws a small, repeatable sample of works, stores it as a selection marked as a trial, and
 * starts an ordinary run over it. The drawing, the selection's works and its marked row share one
 * transaction, which is committed before the run is started. From then on a rollback can no longer
 * undo the selection, so a refused run start is followed by explicit deletes.
 */
#include "runner_host/trial.hpp"

#include "common/pg_array.hpp"
#include "common/uuid.hpp"
#include "runner_host/control.hpp"
#include "runner_host/works.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace runner_host::trial {

namespace {

// The read fields a work also carries in its own column.
constexpr std::array<std::string_view, 5> own_columns = {
    "title", "artist_display", "date_text", "license", "rights"};

// One pass of the sample: the lowest ids of the scope, not yet collected, that (when strict) carry
// every field the program reads.
common::Result<void> sample_pass(door::pg::Connection& connection,
                                 const manifest::Manifest& manifest,
                                 const records::Scope& scope,
                                 std::int64_t size,
                                 bool strict,
                                 std::vector<std::string>& collected) {
    // $1 is the limit and $2 the ids already collected, so the scope's id, when it has one, must
    // be $3. The parameters below are pushed in that same order.
    const works::ScopeSql scope_sql = works::scope_sql(scope, 3);
    // The limit is what is still lacking: with a size of 5 and 2 ids from the strict pass, the
    // second pass asks for 3.
    std::vector<door::pg::Param> params = {
        door::pg::Param(size - static_cast<std::int64_t>(collected.size())),
        door::pg::Param(common::text_array(collected))};
    if (scope_sql.id) {
        params.emplace_back(*scope_sql.id);
    }
    std::string reads;
    if (strict) {
        for (const std::string& field : manifest.reads) {
            params.emplace_back(field);
            // A field name enters the SQL text itself only when it equals one of own_columns; the
            // name compared with x.field is bound as a parameter.
            const bool own =
                std::find(own_columns.begin(), own_columns.end(), field) != own_columns.end();
            // Straight after the push, params.size() is the number of this field's placeholder:
            // the first field is $4 when the scope has an id and $3 when it has none. Each field
            // adds its own AND, so one missing field rules a work out of the strict pass.
            reads += fmt::format(" AND (EXISTS (SELECT 1 FROM art_facts x WHERE x.work_id = w.id "
                                 "AND x.field = ${}){})",
                                 params.size(),
                                 own ? fmt::format(" OR w.{} IS NOT NULL", field) : std::string());
        }
    }
    // In the first pass the array is empty, and <> ALL over an empty array is true, so nothing is
    // left out. In the second it keeps a work from being drawn twice. Ordering by id makes the
    // sample repeatable.
    auto rows = connection.exec(fmt::format("SELECT w.id FROM art_works w WHERE {}{}{} AND w.id "
                                            "<> ALL($2::uuid[]) ORDER BY w.id LIMIT $1",
                                            scope_sql.condition,
                                            manifest.needs_picture ? " AND w.has_picture" : "",
                                            reads),
                                params);
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    for (int row = 0; row < rows->row_count(); ++row) {
        collected.emplace_back(rows->text(row, 0));
    }
    return common::ok();
}

// Removes a trial selection whose run did not start; what cannot be removed stays.
void remove_selection(const RunnerHost& host, const std::string& selection_id) {
    // Cleaning up is best effort: start reports the run's refusal whatever happens here, so a
    // missing lease or a failed delete is not passed on.
    auto lease = host.pool()->get();
    if (!lease) {
        return;
    }
    static_cast<void>(
        (*lease)->exec("DELETE FROM trezzolane_workspace.selection_works WHERE selection_id = $1",
                       {selection_id}));
    static_cast<void>((*lease)->exec(
        "DELETE FROM trezzolane_workspace.selections WHERE selection_id = $1", {selection_id}));
}

} // namespace

// For example, -5 and 0 give 1, 7 stays 7, and 50 gives 20.
std::int64_t sample_size(std::int64_t n) {
    return std::clamp<std::int64_t>(n, 1, 20);
}

common::Result<std::vector<std::string>> sample(door::pg::Connection& connection,
                                                const manifest::Manifest& manifest,
                                                const records::Scope& scope,
                                                std::int64_t size) {
    std::vector<std::string> collected;
    // The strict pass goes first, so works with all the fields take the places and the loose pass
    // only fills the rest. A full sample skips the second pass, and a size of 0 or less runs
    // neither.
    for (const bool strict : {true, false}) {
        if (static_cast<std::int64_t>(collected.size()) < size) {
            TC_TRY(sample_pass(connection, manifest, scope, size, strict, collected));
        }
    }
    return collected;
}

nlohmann::ordered_json to_json(const Started& started) {
    return nlohmann::ordered_json{{"run_id", started.run_id},
                                  {"selection_id", started.selection_id}};
}

common::Result<Started> start(const std::shared_ptr<RunnerHost>& host,
                              const std::string& runner,
                              std::int64_t n,
                              const std::optional<records::Scope>& scope,
                              const commands::ProgressSender& progress,
                              const DriveFunction& drive) {
    const records::Scope drawn_from = scope.value_or(records::Scope{});
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host->config()->runner_dirs, runner));
    const std::string selection_id = common::uuid_v4();
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, host->pool()->get());
        // The count looks at the scope and the need for a picture, not at the fields read. A scope
        // where no work carries those fields therefore still gets a sample, through the loose
        // pass.
        TC_ASSIGN_OR_RETURN(const std::int64_t usable, works::count(*lease, manifest, drawn_from));
        if (usable == 0) {
            return common::fail(std::string(no_works_text));
        }
        auto transaction = lease->begin();
        if (!transaction) {
            return common::fail(transaction.failure_text());
        }
        TC_ASSIGN_OR_RETURN(const std::vector<std::string> works,
                            sample(*lease, manifest, drawn_from, sample_size(n)));
        // unnest turns the array into one row per work, all under the same selection id.
        auto saved = lease->exec("INSERT INTO trezzolane_workspace.selection_works (selection_id, "
                                 "work_id) SELECT $1, unnest($2::uuid[])",
                                 {selection_id, common::text_array(works)});
        if (!saved) {
            return common::fail(saved.failure_text());
        }
        // Stores the number of rows really inserted, not the number asked for: asking for 20 in a
        // scope with 6 usable works stores 6.
        auto marked =
            lease->exec("INSERT INTO trezzolane_workspace.selections (selection_id, "
                        "filter, n) VALUES ($1, '{\"trial\": true}'::jsonb, $2)",
                        {selection_id, static_cast<std::int64_t>(saved->affected_rows())});
        if (!marked) {
            return common::fail(marked.failure_text());
        }
        // runner_start is given the host and not this connection, and other connections can see
        // the selection only once it is committed.
        TC_TRY(transaction->commit());
    }
    auto run_id = control::runner_start(host,
                                        runner,
                                        records::Scope{.kind = records::Scope::Kind::selection,
                                                       .id = selection_id,
                                                       .whole_library = false},
                                        std::nullopt,
                                        progress,
                                        drive);
    // The selection is already committed here, so it has to be deleted by hand.
    if (!run_id) {
        remove_selection(*host, selection_id);
        return common::fail(run_id.failure_text());
    }
    return Started{.run_id = run_id->text(), .selection_id = selection_id};
}

} // namespace runner_host::trial
