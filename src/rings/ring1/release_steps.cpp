/*
 * Ends a writer's transaction together with its release files, in the order stage, commit, place.
 * Files are written before the commit so that a failure there can still stop the database change,
 * and take their final place only once the commit has succeeded. Both entry points share one
 * helper and differ in how they report a failure after the commit.
 */
#include "rings/ring1/release_steps.hpp"

namespace rings::ring1 {

namespace {

// Stages, commits (removing the staged files when that fails) and gives what placing gave.
RingResult<AfterCommit> commit_then_place(door::pg::Transaction transaction,
                                          ReleaseSession* session) {
    if (session != nullptr) {
        TC_TRY(session->stage());
    }
    if (auto committed = transaction.commit(); !committed) {
        if (session != nullptr) {
            session->discard();
        }
        return refuse(RingError::from(committed.error()));
    }
    return session != nullptr ? session->place() : AfterCommit();
}

} // namespace

RingResult<void> commit_and_place(door::pg::Transaction transaction, ReleaseSession* session) {
    // This folds a failed placing into the same error as a failed commit, so the caller cannot
    // tell from the result whether the database changed.
    TC_ASSIGN_OR_RETURN(AfterCommit placed, commit_then_place(std::move(transaction), session));
    return placed;
}

RingResult<AfterCommit> commit_ending_unsendable(door::pg::Transaction transaction,
                                                 door::pg::Connection& connection,
                                                 const door::Pool& pool,
                                                 const ReleaseSteps* releases,
                                                 std::string_view actor,
                                                 std::string_view receipt,
                                                 std::string_view reason) {
    std::unique_ptr<ReleaseSession> session;
    if (releases != nullptr) {
        TC_ASSIGN_OR_RETURN(const door::pg::Rows name,
                            connection.exec("SELECT current_database()"));
        session = releases->begin(pool, name.text(0, 0));
        // Must precede staging, which writes the files for the releases rebuilt here.
        TC_TRY(session->end_unsendable(connection, actor, receipt, reason));
    }
    return commit_then_place(std::move(transaction), session.get());
}

} // namespace rings::ring1
