#include "rings/sets/apply.hpp"

#include "common/uuid.hpp"
#include "rings/claim_writer.hpp"
#include "rings/maintenance.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/sets/sets_internal.hpp"

#include <chrono>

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

RingResult<Receipt> set_apply(maintenance::Upkeep& upkeep,
                              const std::shared_ptr<door::Pool>& pool,
                              std::string_view set_id,
                              std::string_view reviewed_hash,
                              std::string_view actor,
                              const ring1::ReleaseSteps* releases) {
    const maintenance::ChangeGuard in_flight(upkeep);
    const std::string receipt = "set-" + common::uuid_v4();
    const auto start = std::chrono::steady_clock::now();

    TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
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
    TC_TRY(lease->exec("SELECT trezzolane_workspace.set_apply($1::uuid, $2, $3, $4::bigint)",
                       {set_id, actor, receipt, ms_since(start)}));
    TC_ASSIGN_OR_RETURN(const ring1::AfterCommit placed,
                        ring1::commit_ending_unsendable(std::move(transaction),
                                                        *lease,
                                                        *pool,
                                                        releases,
                                                        actor,
                                                        receipt,
                                                        "a change set made a work unsendable"));

    // The apply is committed: the catalogue upkeep starts whatever happens to the answer, also when
    // its release files could not be put in place.
    auto answer = detail::upkeep_and_read_back(upkeep, pool, receipt, ms_since(start));
    TC_TRY(placed);
    return answer;
}

} // namespace rings::sets
