#pragma once

// Promotion carries the curator's staged changes into the collection and back out again. It never
// writes the collection itself: every change goes through the one writer (ring1::apply_ops), and
// what promotion must do inside the writer's transaction it does in the writer's hook, on the
// writer's own connection: plan again and compare the reviewed hash, store the before-state
// snapshot, mark the staged changes promoted (or, for a rollback, review what was built on the
// promotion since and mark it undone). So a promotion and everything it records commit together,
// or nothing of it does.

#include "door/door.hpp"
#include "rings/promotion/plan.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring_error.hpp"
#include "rings/workspace/snapshot.hpp"
#include "rings/workspace/workspace.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::promotion {

// The reply of a promotion.
struct PromotionOutcome {
    ring1::ApplyReceipt receipt; // its id is the promotion id
    std::string snapshot_id;     // the promotion id, the argument of a later rollback
    std::string summary;
    std::string plan_hash; // equal to the reviewed hash

    // {"plan_hash", "receipt" (the receipt's object), "snapshot_id", "summary"}.
    [[nodiscard]] nlohmann::json to_json() const;
};

// "snap-" and a new random UUID.
[[nodiscard]] std::string new_promotion_id();

// The changes that put the recorded before-state back: every RemoveFact and PurgeWork first, in row
// order, then every other change in row order.
[[nodiscard]] std::vector<workspace::Change>
inverse_ops(std::span<const workspace::SnapshotRow> rows);

// The before-state of every target of `changes`, read on the writer's connection before it changes
// anything; the first change of a target key decides what is recorded.
[[nodiscard]] RingResult<std::vector<workspace::SnapshotRow>>
before_state(door::pg::Connection& in_transaction, std::span<const workspace::Change> changes);

class Promotion {
public:
    // Made per command from the open library's workspace and pool; `releases` (which must outlive
    // it) lets the writer apply release changes and keep the live releases sendable.
    Promotion(std::shared_ptr<const workspace::Workspace> workspace,
              std::shared_ptr<door::Pool> pool,
              const ring1::ReleaseSteps* releases = nullptr);

    // The plan of the workspace's open staged changes. A "no-license-online" refusal is first
    // recorded as a refusal receipt; when that fails, the error is Database with the refusal's
    // text, "; and ", and the recording failure's display text.
    [[nodiscard]] RingResult<PromotionPlan> plan() const;
    // The same, read on a connection the caller holds (a refusal is still recorded on one of the
    // pool's).
    [[nodiscard]] RingResult<PromotionPlan> plan_on(door::pg::Connection& connection) const;

    // Promotes the plan the curator reviewed. A plan that no longer has the reviewed hash, before
    // the apply or inside the writer's transaction, is refused with PlanMismatch and nothing is
    // stored or changed. On success the collection, the snapshot, the receipt and the marks of the
    // promoted staged changes are committed together, written as `actor`.
    [[nodiscard]] RingResult<PromotionOutcome> apply(std::string_view reviewed_hash,
                                                     std::string_view actor) const;

    // Undoes a promotion from its snapshot under the receipt "rollback-" and its id. Refused with
    // Database "no snapshot {id}" when none has the id; with "receipt {id} has already been undone"
    // when it was rolled back or undone before; with the undo review's refusal when something was
    // built on the promotion since. Nothing changes on a refusal; on success the snapshot is marked
    // rolled back and the promotion's receipt undone in the same transaction, written as `actor`.
    [[nodiscard]] RingResult<ring1::ApplyReceipt> rollback(std::string_view snapshot_id,
                                                           std::string_view actor) const;

    // The writer's hook of a promotion: plans again on the writer's connection, refuses a plan
    // whose hash is not `reviewed_hash`, stores the snapshot of `changes` under `promotion_id`
    // and marks `seqs` promoted under it. `changes` must outlive the hook.
    [[nodiscard]] ring1::ApplyHook apply_hook(std::string reviewed_hash,
                                              std::string promotion_id,
                                              std::span<const workspace::Change> changes,
                                              std::vector<std::int64_t> seqs) const;

private:
    [[nodiscard]] RingResult<PromotionPlan>
    plan_over(std::span<const workspace::StagedChange> staged, const ring1::SourceDb& db) const;

    std::shared_ptr<const workspace::Workspace> workspace_;
    std::shared_ptr<door::Pool> pool_;
    const ring1::ReleaseSteps* releases_ = nullptr;
};

} // namespace rings::promotion
