#pragma once

// The release side of a writer's transaction. The releases subsystem sits above the rings (it reads
// the collection through them), so the writers here reach it through this interface, installed
// once by the program that composes both; without it a writer refuses release changes and leaves
// release files alone.

#include "door/door.hpp"
#include "door/pg.hpp"
#include "rings/ring1/change.hpp"
#include "rings/ring_error.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace rings::ring1 {

// The reason a release's items record for a work that a change made unsendable after it was sent,
// when the release is rebuilt without it.
inline constexpr std::string_view left_out_reason = "removed after a change to what may be sent";

// The release work of one transaction: what it recorded in the database and the files that must
// follow. Every step that runs before the commit runs on the writer's transaction; its failure
// rolls the whole transaction back.
class ReleaseSession {
public:
    virtual ~ReleaseSession() = default;

    // SendRelease, WithdrawRelease or RestoreReleaseLive, applied through release_apply.
    [[nodiscard]] virtual RingResult<void>
    apply_release_change(door::pg::Connection& in_transaction,
                         const Change& change,
                         std::string_view actor,
                         std::string_view batch) = 0;

    // After the licence or rights fact change `change` appended the archive event `event_id`:
    // rebuilds the live releases that may no longer show its work.
    [[nodiscard]] virtual RingResult<void>
    after_licence_or_rights_change(door::pg::Connection& in_transaction,
                                   const Change& change,
                                   std::int64_t event_id,
                                   std::string_view actor,
                                   std::string_view batch) = 0;

    // After the last change: rebuilds every live release that carries a work that may no longer be
    // sent, labelling the replaced releases with `reason`.
    [[nodiscard]] virtual RingResult<void> end_unsendable(door::pg::Connection& in_transaction,
                                                          std::string_view actor,
                                                          std::string_view batch,
                                                          std::string_view reason) = 0;

    // Before the commit: writes every file the transaction needs under a temporary name.
    [[nodiscard]] virtual RingResult<void> stage() = 0;

    // After a failed commit: removes the temporaries. Never fails.
    virtual void discard() = 0;

    // After the commit: puts the files in place and brings the releases folder up to date. A
    // failure here comes after the commit, which stays.
    [[nodiscard]] virtual RingResult<void> place() = 0;
};

class ReleaseSteps {
public:
    virtual ~ReleaseSteps() = default;

    // The release work of one transaction on the library database `database`, whose committed
    // state is read through `pool` (which must outlive the session).
    [[nodiscard]] virtual std::unique_ptr<ReleaseSession>
    begin(const door::Pool& pool, std::string_view database) const = 0;
};

// Stages the session's files (none without a session), commits, and places them; the commit's own
// failure removes the staged files first.
[[nodiscard]] RingResult<void> commit_and_place(door::pg::Transaction transaction,
                                                ReleaseSession* session);

// What placing the files gave, once the transaction is committed.
using AfterCommit = RingResult<void>;

// The end of a set apply or undo: ends the live releases that carry works which may no longer be
// sent (labelled `reason`), stages their files, commits, and places the files; with no steps it
// only commits. A failure up to the commit (the commit's own removes the staged files) rolls
// everything back and is the outer failure; once committed, the value is the result of placing the
// files, so the caller can still do what follows every commit.
[[nodiscard]] RingResult<AfterCommit> commit_ending_unsendable(door::pg::Transaction transaction,
                                                               door::pg::Connection& connection,
                                                               const door::Pool& pool,
                                                               const ReleaseSteps* releases,
                                                               std::string_view actor,
                                                               std::string_view receipt,
                                                               std::string_view reason);

} // namespace rings::ring1
