#include "rings/sets/apply.hpp"

#include "common/uuid.hpp"
#include "rings/claim_writer.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/sets/sets_internal.hpp"

#include <chrono>
#include <thread>

namespace rings::sets {

namespace {

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace

RingResult<bool> is_trial_set(door::pg::Connection& connection, std::string_view set_id) {
    // A split copies the run id but not the run's set id, so the run is found either way.
    TC_ASSIGN_OR_RETURN(const door::pg::Rows trial,
                        connection.exec(R"sql(
        SELECT EXISTS (
            SELECT 1
            FROM runner_runs r
            JOIN trezzolane_workspace.selections s ON s.selection_id::text = r.scope ->> 'selection_id'
            WHERE (r.set_id = $1::uuid
                   OR r.id = (SELECT x.run_id FROM trezzolane_workspace.staged_sets x WHERE x.set_id = $1::uuid))
              AND s.filter ? 'trial'
        ))sql",
                                        {set_id}));
    return trial.text(0, 0) == "t";
}

namespace {

// The apply's transaction, on one connection; `writing` turns true once the set's rows are being
// written. Once committed, what placing the release files gave.
RingResult<ring1::AfterCommit> apply_set(const door::Pool& pool,
                                         std::string_view set_id,
                                         std::string_view reviewed_hash,
                                         std::string_view actor,
                                         const std::string& receipt,
                                         std::chrono::steady_clock::time_point start,
                                         const ring1::ReleaseSteps* releases,
                                         bool& writing) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    TC_TRY(claim_writer(*lease, "sets::apply"));
    TC_ASSIGN_OR_RETURN(const bool trial, is_trial_set(*lease, set_id));
    if (trial) {
        return refuse(RingError(RingError::Fixed{trial_set_text}));
    }
    TC_TRY(lease->exec("SELECT set_config('trezzolane.sets_writer', $1, true)", {receipt}));
    TC_TRY(take_writer_lock(*lease));
    TC_ASSIGN_OR_RETURN(const door::pg::Rows current,
                        lease->exec("SELECT trezzolane_workspace.set_plan_current($1::uuid, $2)",
                                    {set_id, reviewed_hash}));
    if (current.text(0, 0) != "t") {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows hash,
            lease->exec("SELECT trezzolane_workspace.set_plan_hash($1::uuid)", {set_id}));
        return refuse(RingError(
            RingError::PlanMismatch{std::string(reviewed_hash), std::string(hash.text(0, 0))}));
    }
    writing = true;
    TC_TRY(lease->exec("SELECT trezzolane_workspace.set_apply($1::uuid, $2, $3, $4::bigint)",
                       {set_id, actor, receipt, ms_since(start)}));
    return ring1::commit_ending_unsendable(std::move(transaction),
                                           *lease,
                                           pool,
                                           releases,
                                           actor,
                                           receipt,
                                           "a change set made a work unsendable");
}

// Waits, up to ten minutes, while the upkeep's concurrent rebuild of the works' indexes runs. The
// rebuild waits for every transaction that starts meanwhile, so the apply could not analyse the
// works it writes (the analyse would wait for the rebuild), and on the figures an undo leaves the
// key check of each new fact would scan a whole index of the works. The change in flight keeps the
// upkeep from starting another rebuild until the apply ends.
void wait_for_works_index_rebuild(const door::Pool& pool) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < give_up) {
        {
            auto lease = pool.get();
            if (!lease) {
                return;
            }
            auto running = (*lease)->exec(
                "SELECT trezzolane_workspace.index_build_running('art_works'::regclass)");
            if (!running || running->row_count() != 1 || running->text(0, 0) != "t") {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// How many rows the set stages, for the upkeep after a failed apply.
std::int64_t staged_rows(const door::Pool& pool, std::string_view set_id) {
    auto lease = pool.get();
    if (!lease) {
        return 0;
    }
    auto rows = (*lease)->exec(
        "SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1::uuid",
        {set_id});
    if (!rows || rows->row_count() != 1) {
        return 0;
    }
    return rows->int64(0, 0).value_or(0);
}

} // namespace

RingResult<Receipt> set_apply(maintenance::Upkeep& upkeep,
                              const std::shared_ptr<door::Pool>& pool,
                              std::string_view set_id,
                              std::string_view reviewed_hash,
                              std::string_view actor,
                              const ring1::ReleaseSteps* releases) {
    const maintenance::ChangeGuard in_flight(upkeep);
    wait_for_works_index_rebuild(*pool);
    const std::string receipt = "set-" + common::uuid_v4();
    const auto start = std::chrono::steady_clock::now();
    bool writing = false;
    auto applied =
        apply_set(*pool, set_id, reviewed_hash, actor, receipt, start, releases, writing);
    if (!applied) {
        if (writing) {
            detail::tidy_after_failure(upkeep, pool, staged_rows(*pool, set_id));
        }
        return tl::make_unexpected(std::move(applied).error());
    }
    const ring1::AfterCommit placed = *std::move(applied);

    // The apply is committed: the catalogue upkeep starts whatever happens to the answer, also when
    // its release files could not be put in place.
    auto answer = detail::upkeep_and_read_back(upkeep, pool, receipt, ms_since(start));
    TC_TRY(placed);
    return answer;
}

} // namespace rings::sets
