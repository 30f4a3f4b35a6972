#include "rings/sets/undo.hpp"

#include "rings/claim_writer.hpp"
#include "rings/maintenance.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/sets_internal.hpp"
#include "rings/sets/undo_review.hpp"
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>

#include <chrono>

namespace rings::sets {

namespace {

// The set undo's transaction, on one connection; `writing` turns true once the set's rows are
// being removed. Once committed, what placing the release files gave.
RingResult<ring1::AfterCommit> undo_set(const door::Pool& pool,
                                        std::string_view receipt,
                                        std::string_view actor,
                                        const ring1::ReleaseSteps* releases,
                                        bool& writing) {
    const std::string undo_id = "undo-" + std::string(receipt);
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
    TC_TRY(claim_writer(*lease, "sets::undo"));
    TC_TRY(lease->exec("SELECT set_config('trezzolane.sets_writer', $1, true)", {undo_id}));
    TC_TRY(take_writer_lock(*lease));
    // Again under the lock: a change that landed since the first review is caught here.
    TC_ASSIGN_OR_RETURN(const std::vector<UndoConflict> conflicts, undo_review_in(*lease, receipt));
    TC_TRY(refuse_if_conflicts(receipt, conflicts));
    writing = true;
    TC_TRY(lease->exec("SELECT trezzolane_workspace.set_undo($1, $2)", {receipt, actor}));
    return ring1::commit_ending_unsendable(std::move(transaction),
                                           *lease,
                                           pool,
                                           releases,
                                           actor,
                                           undo_id,
                                           "an undo made a work unsendable");
}

// Any other receipt is a promotion's: it is rolled back from its snapshot through the one writer.
RingResult<void> undo_promotion(const std::shared_ptr<door::Pool>& pool,
                                std::string_view receipt,
                                std::string_view actor,
                                const ring1::ReleaseSteps* releases) {
    auto workspace = std::make_shared<workspace::LocalSchemaWorkspace>(pool, "default");
    const promotion::Promotion promotion(workspace, pool, releases);
    TC_TRY(promotion.rollback(receipt, actor));
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
    TC_TRY(
        lease->exec("UPDATE trezzolane_workspace.receipts SET undone_at = now() WHERE receipt = $1",
                    {receipt}));
    return {};
}

} // namespace

RingResult<Receipt> undo_unreviewed(maintenance::Upkeep& upkeep,
                                    const std::shared_ptr<door::Pool>& pool,
                                    std::string_view receipt,
                                    std::string_view actor,
                                    const ring1::ReleaseSteps* releases) {
    std::string kind;
    // What the receipt's change wrote, which a set undo removes.
    std::int64_t written = 0;
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
        TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                            lease->exec("SELECT kind, works_added + facts_written FROM "
                                        "trezzolane_workspace.receipts WHERE receipt = $1",
                                        {receipt}));
        if (rows.row_count() == 0) {
            return database_error(fmt::format("no receipt {}", receipt));
        }
        kind = std::string(rows.text(0, 0));
        TC_ASSIGN_OR_RETURN(written, rows.int64(0, 1));
    }
    // A rollback of a promotion, like a set's undo, keeps no saved copy of what it replaced: there
    // is nothing to go back to, so it is refused plainly before anything is tried.
    if (receipt.starts_with("rollback-")) {
        return database_error(
            fmt::format("receipt {} records an undo, which cannot itself be undone", receipt));
    }
    const maintenance::ChangeGuard in_flight(upkeep);
    const auto start = std::chrono::steady_clock::now();
    ring1::AfterCommit placed;
    if (kind == "set") {
        bool writing = false;
        auto undone = undo_set(*pool, receipt, actor, releases, writing);
        if (!undone) {
            if (writing) {
                detail::tidy_after_failure(upkeep, pool, written);
            }
            return tl::make_unexpected(std::move(undone).error());
        }
        placed = *std::move(undone);
    } else {
        TC_TRY(undo_promotion(pool, receipt, actor, releases));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    auto answer = detail::upkeep_and_read_back(upkeep,
                                               pool,
                                               kind == "set" ? "undo-" + std::string(receipt)
                                                             : std::string(receipt),
                                               elapsed);
    TC_TRY(placed);
    return answer;
}

RingResult<Receipt> undo(maintenance::Upkeep& upkeep,
                         const std::shared_ptr<door::Pool>& pool,
                         std::string_view receipt,
                         std::string_view actor,
                         const ring1::ReleaseSteps* releases) {
    // Both kinds of receipt are reviewed inside their transaction, under the writer's lock, where
    // nothing can land between the review and the undo; a review before the lock as well would
    // only repeat it (at a large set, as long as the undo's own writes).
    return undo_unreviewed(upkeep, pool, receipt, actor, releases);
}

} // namespace rings::sets
