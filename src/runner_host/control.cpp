/*
 * Starts, pauses, stops and resumes runs, keeping the database rows of a run in step with the
 * driver that works through it. A start writes the staged set, the run, its items and its costs in
 * one transaction and spawns the driver after the commit. Pausing and stopping let a going driver
 * leave before they read or change the row; resuming checks the stored row and spawns a driver for
 * the same run and set. Where no driver is going, a claim on the run keeps another call from
 * starting one meanwhile.
 */
#include "runner_host/control.hpp"

#include "common/pg_array.hpp"
#include "common/uuid.hpp"
#include "runner_host/permission.hpp"
#include "runner_host/works.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace runner_host::control {

namespace {

// Works move into the run's items in batches of this many ids.
constexpr int fill_batch = 2000;

// The UPDATE statements in pause and stop return these same columns, so one_run can hand the rows
// of all three to row_to_run.
const std::string select_run =
    fmt::format("SELECT {} FROM runner_runs WHERE id = $1", records::run_columns);

common::Result<records::RunnerRun> one_run(door::pg::Result<door::pg::Rows> rows,
                                           const common::RunId& run_id) {
    if (!rows) {
        return common::fail(rows.failure_text());
    }
    if (rows->row_count() == 0) {
        return common::fail("no run {}", run_id);
    }
    return records::row_to_run(*rows, 0);
}

// Moves the scope's works into the run's items through a cursor, in the run's order.
common::Result<void> fill_items(door::pg::Connection& connection,
                                const manifest::Manifest& manifest,
                                const records::Scope& scope,
                                std::optional<records::Order> order,
                                const common::RunId& run_id) {
    const works::ScopeSql sql = works::scope_sql(scope, 1);
    // A cursor declared without WITH HOLD exists only inside a transaction block, so the caller
    // must have begun one, as start does. Reading through it keeps memory to one batch of ids,
    // whatever the size of the scope.
    std::string declare =
        "DECLARE run_fill_cursor NO SCROLL CURSOR FOR SELECT w.id FROM art_works w WHERE " +
        sql.condition;
    if (manifest.needs_picture) {
        declare += " AND w.has_picture";
    }
    declare += " ORDER BY ";
    declare += records::order_by(order);
    auto declared = sql.id ? connection.exec(declare, {*sql.id}) : connection.exec(declare);
    if (!declared) {
        return common::fail(declared.failure_text());
    }
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM run_fill_cursor", fill_batch);
    while (true) {
        auto rows = connection.exec(fetch);
        if (!rows) {
            return common::fail(rows.failure_text());
        }
        if (rows->row_count() == 0) {
            break;
        }
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(rows->row_count()));
        for (int row = 0; row < rows->row_count(); ++row) {
            ids.emplace_back(rows->text(row, 0));
        }
        auto inserted = connection.exec(
            "INSERT INTO runner_run_items (run_id, work_id, state) SELECT $1, u.id, 'pending' "
            "FROM UNNEST($2::uuid[]) AS u(id)",
            {run_id.text(), common::text_array(ids)});
        if (!inserted) {
            return common::fail(inserted.failure_text());
        }
        // A short batch is the last one: 4500 works come as 2000, 2000 and 500, and the loop stops
        // here. 4000 works come as two full batches, and the empty third fetch ends the loop
        // above.
        if (rows->row_count() < fill_batch) {
            break;
        }
    }
    auto closed = connection.exec("CLOSE run_fill_cursor");
    if (!closed) {
        return common::fail(closed.failure_text());
    }
    return common::ok();
}

common::Result<void> statement(door::pg::Connection& connection,
                               std::string_view sql,
                               std::initializer_list<door::pg::Param> params = {}) {
    auto done = connection.exec(sql, params);
    if (!done) {
        return common::fail(done.failure_text());
    }
    return common::ok();
}

// A paid program runs one run at a time in a library, so no work is paid twice and its cap is
// spent once. Starts of it queue on a lock held to the end of the start's transaction; one that
// finds a run of it going or paused is refused, naming that run.
common::Result<void> refuse_second_paid_run(door::pg::Connection& connection,
                                            const std::string& runner) {
    // The lock must come before the query: a second start waits here until the first one's
    // transaction ends, and in PostgreSQL's read committed mode the query then sees the run that
    // was committed. Two names with the same hash merely wait for each other, as the query
    // compares the name itself.
    TC_TRY(statement(connection,
                     "SELECT pg_advisory_xact_lock(hashtext('trezzolane.paid_runner'), "
                     "hashtext($1))",
                     {runner}));
    auto going = connection.exec("SELECT id::text, state FROM runner_runs WHERE runner = $1 AND "
                                 "state IN ('running','paused') ORDER BY started_at LIMIT 1",
                                 {runner});
    if (!going) {
        return common::fail(going.failure_text());
    }
    if (going->row_count() == 0) {
        return common::ok();
    }
    return common::fail("program \"{}\" costs money and already has run {} ({}); a paid program "
                        "runs one run at a time, so let that run end or stop it first",
                        runner,
                        going->text(0, 0),
                        going->text(0, 1));
}

std::optional<std::string> stored_order(std::optional<records::Order> order) {
    if (!order) {
        return std::nullopt;
    }
    return std::string(records::stored_name(*order));
}

} // namespace

common::Result<records::RunnerRun> run_row(const RunnerHost& host, const common::RunId& run_id) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    return one_run(lease->exec(select_run, {run_id.text()}), run_id);
}

// Refusals over permission, an empty scope or the cost come before the transaction begins, so they
// write no rows. From there a failure returns before the commit, which alone makes the rows
// lasting, and no driver is spawned for a run whose rows were not committed.
common::Result<common::RunId> start(const manifest::Manifest& manifest,
                                    const std::shared_ptr<RunnerHost>& host,
                                    const commands::ProgressSender& progress,
                                    const records::Scope& scope,
                                    std::optional<records::Order> order,
                                    const DriveFunction& drive) {
    const common::RunId run_id = common::RunId::fresh();
    const std::string set_id = common::uuid_v4();
    TC_ASSIGN_OR_RETURN(const std::string network, permission::mode_for(*host, manifest));
    TC_ASSIGN_OR_RETURN(door::Lease lease, host->pool()->get());
    TC_ASSIGN_OR_RETURN(const std::int64_t count, works::count(*lease, manifest, scope));
    if (count == 0) {
        return common::fail(std::string(no_usable_works_text));
    }
    const double price = manifest.cost_per_work_usd;
    const double estimate = price * static_cast<double>(count);
    // At $0.01 each, 250 works come to $2.50, over a cap of $2.00. The message reads the cap
    // without testing it, so within_cap has to accept any estimate when the manifest has no cap.
    if (!records::within_cap(estimate, manifest.cost_cap_usd)) {
        return common::fail("this run would cost ${:.2f} ({} works at ${:.4f} each), above the "
                            "program's cap of ${:.2f}; choose fewer works",
                            estimate,
                            count,
                            price,
                            *manifest.cost_cap_usd);
    }
    const std::string label = fmt::format("{} \u2014 {} works", manifest.title, count);
    auto transaction = lease->begin();
    if (!transaction) {
        return common::fail(transaction.failure_text());
    }
    // Programs without a price skip the lock and may have several runs going at once. For the
    // others the lock is held until the commit below, so the check and the insertion of the new
    // run act as one step.
    if (price > 0) {
        TC_TRY(refuse_second_paid_run(*lease, manifest.name));
    }
    TC_TRY(statement(*lease,
                     "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, run_id, "
                     "actor, state) VALUES ($1, 'runner', $2, $3, $4, 'filling')",
                     {set_id, label, run_id.text(), host->config()->actor}));
    TC_TRY(statement(*lease,
                     "INSERT INTO runner_runs (id, runner, runner_version, scope, state, total, "
                     "set_id, network) VALUES ($1, $2, $3, $4, 'running', $5, $6, $7)",
                     {run_id.text(),
                      manifest.name,
                      manifest.version,
                      records::scope_json(scope, order).dump(),
                      count,
                      set_id,
                      network}));
    TC_TRY(statement(*lease, "SAVEPOINT run_fill"));
    TC_TRY(fill_items(*lease, manifest, scope, order, run_id));
    TC_TRY(statement(*lease, "RELEASE SAVEPOINT run_fill"));
    // With {} fmt writes the shortest decimal that reads back as the same double, so a price of
    // 0.0015 reaches the database unrounded; two fixed decimals would make it 0.00.
    const auto number = [](double value) {
        return fmt::format("{}", value);
    };
    TC_TRY(statement(*lease,
                     "INSERT INTO runner_run_costs (run_id, cost_per_work_usd, cost_cap_usd, "
                     "estimate_usd) VALUES ($1, $2::float8, $3::float8, $4::float8)",
                     {run_id.text(),
                      number(price),
                      manifest.cost_cap_usd
                          ? std::optional<std::string>(number(*manifest.cost_cap_usd))
                          : std::nullopt,
                      number(estimate)}));
    auto committed = transaction->commit();
    if (!committed) {
        return common::fail(committed.failure_text());
    }
    // Other connections see the new rows only after the commit, so a driver started earlier could
    // find no run to work on.
    host->spawn_driver(
        manifest, run_id.text(), set_id, stored_order(order), network, progress, drive);
    return run_id;
}

common::Result<common::RunId> runner_start(const std::shared_ptr<RunnerHost>& host,
                                           const std::string& runner,
                                           const records::Scope& scope,
                                           std::optional<records::Order> order,
                                           const commands::ProgressSender& progress,
                                           const DriveFunction& drive) {
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host->config()->runner_dirs, runner));
    if (!manifest.usable) {
        return common::fail("program \"{}\" is unusable: {}",
                            manifest.name,
                            manifest.reason.value_or("unknown reason"));
    }
    TC_TRY(host->ensure_staged_set_layout());
    TC_TRY(host->ensure_schema());
    return start(manifest, host, progress, scope, order, drive);
}

common::Result<records::RunnerRun> pause(RunnerHost& host, const common::RunId& run_id) {
    // The wait is for the driver that was asked, not for the run to have none: a resume may
    // start another driver for it as soon as this one has left, and nothing asks that one to stop.
    if (const std::shared_ptr<const TaskState> task = host.signal_pause(run_id.text())) {
        task->wait();
        return run_row(host, run_id);
    }
    // There was no driver to ask. The claim, held to the end of the function, keeps a resume from
    // starting one while the row is changed.
    const std::optional<RunClaim> claim = host.reserve_run(run_id.text());
    if (!claim) {
        return common::fail(std::string(being_resumed_text));
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    // The state condition lets a row still marked running become paused, and keeps a finished or
    // stopped run from being turned back into one that resume accepts.
    return one_run(lease->exec(fmt::format("UPDATE runner_runs SET state = 'paused' WHERE id = $1 "
                                           "AND state = 'running' RETURNING {}",
                                           records::run_columns),
                               {run_id.text()}),
                   run_id);
}

common::Result<records::RunnerRun> stop(RunnerHost& host, const common::RunId& run_id) {
    std::optional<TakenForStop> taken = host.take_for_stop(run_id.text());
    if (!taken) {
        return common::fail(std::string(being_resumed_text));
    }
    if (taken->handle) {
        // The driver has to be gone before the row is marked: join waits for it to end, so nothing
        // it writes can come after 'stopped'.
        taken->handle->put(Stop::quit);
        taken->handle->join();
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, host.pool()->get());
    TC_ASSIGN_OR_RETURN(
        const records::RunnerRun run,
        one_run(lease->exec(fmt::format("UPDATE runner_runs SET state = 'stopped', finished_at = "
                                        "now() WHERE id = $1 RETURNING {}",
                                        records::run_columns),
                            {run_id.text()}),
                run_id));
    // A set in a state other than these two is left as it is, so stopping a run does not discard a
    // set that has already moved on.
    if (run.set_id) {
        TC_TRY(statement(*lease,
                         "UPDATE trezzolane_workspace.staged_sets SET state = 'discarded' WHERE "
                         "set_id = $1 AND state IN ('filling','ready')",
                         {*run.set_id}));
    }
    return run;
}

common::Result<records::RunnerRun> resume(const std::shared_ptr<RunnerHost>& host,
                                          const common::RunId& run_id,
                                          const commands::ProgressSender& progress,
                                          const DriveFunction& drive) {
    TC_TRY(host->ensure_staged_set_layout());
    TC_TRY(host->ensure_schema());
    // Held until the function returns, so that no second resume can slip in between the checks and
    // the new driver.
    const std::optional<RunClaim> claim = host->reserve_run(run_id.text());
    if (!claim) {
        return common::fail(std::string(already_going_text));
    }
    TC_ASSIGN_OR_RETURN(const records::RunnerRun run, run_row(*host, run_id));
    // A row may say running although no driver is going for it, for instance after the program
    // ended in the middle of a run; such a run can be resumed like a paused one.
    if (run.state != "running" && run.state != "paused") {
        return common::fail("run {} is \"{}\", not a run that can be resumed", run_id, run.state);
    }
    TC_ASSIGN_OR_RETURN(const manifest::Manifest manifest,
                        manifest::find(host->config()->runner_dirs, run.runner));
    if (!run.set_id) {
        return common::fail("the run has no staged set to fill");
    }
    const std::optional<records::Order> order = records::scope_from_json(run.scope).order;
    TC_ASSIGN_OR_RETURN(const std::string network, permission::mode_for(*host, manifest));
    // The permission is judged again at each resume. A run stored as live is refused when the mode
    // is now replay, whereas a replay run goes on as live when the mode is now live, and the
    // UPDATE below records that.
    if (run.network == "live" && network != "live") {
        return common::fail(std::string(not_allowed_text));
    }
    {
        // The row was read on an earlier lease, so its state is tested again in the statement that
        // changes it; no returned row means that it changed in between. The block ends this lease
        // before the driver is spawned and run_row takes its own.
        TC_ASSIGN_OR_RETURN(door::Lease lease, host->pool()->get());
        auto marked = lease->exec("UPDATE runner_runs SET state = 'running', network = $2 WHERE "
                                  "id = $1 AND state IN ('paused','running') RETURNING id",
                                  {run_id.text(), network});
        if (!marked) {
            return common::fail(marked.failure_text());
        }
        if (marked->row_count() == 0) {
            return common::fail("run {} was stopped meanwhile; it is not resumed", run_id);
        }
    }
    host->spawn_driver(
        manifest, run_id.text(), *run.set_id, stored_order(order), network, progress, drive);
    return run_row(*host, run_id);
}

} // namespace runner_host::control
