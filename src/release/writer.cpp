/*
 * Carries release changes into the database and gathers the file work that follows from them.
 * Sends, withdrawals, restores and rebuilds all end in the SQL function release_apply on the
 * writer's own connection, and hand back jobs that pair a group and its places with the payloads
 * to write. A session object collects those jobs for one transaction, turns them into staged
 * files, and then either places or discards them. Database steps come first, then staging, then
 * placing, because a staged set is built from the jobs known at that moment. Errors travel as
 * common::Result in the free functions and become ring errors at the session's edge.
 */
#include "release/writer.hpp"

#include "common/pg_array.hpp"
#include "common/uuid.hpp"
#include "release/payloads.hpp"
#include "rings/ring1/group_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace release {

namespace {

namespace ws = rings::workspace;
using door::pg::Connection;

// Fills the release id argument of release_apply for a withdrawal, which brings no new release:
// the group and the place say what is to end.
constexpr std::string_view nil_uuid = "00000000-0000-0000-0000-000000000000";

// Drops the rows and keeps only success or the error's text, so a release_apply call can be passed
// on by TC_TRY like the other steps here.
common::Result<void> executed(door::pg::Result<door::pg::Rows> result) {
    if (!result) {
        return common::fail(result.error().text());
    }
    return common::ok();
}

// Serves both a curator's withdrawal and the rollback of a send that had no prior release; only
// the reason differs. The last argument is NULL because there is no payload to record.
common::Result<void> withdraw(Connection& connection,
                              std::string_view group_id,
                              std::string_view place,
                              std::string_view actor,
                              std::string_view reason,
                              std::string_view batch) {
    return executed(connection.exec(
        "SELECT release_apply($1::uuid, $2::uuid, $3, 'withdraw', $4, $5, $6, NULL)",
        {nil_uuid, group_id, place, actor, reason, batch}));
}

// Runs its checks and builds the payloads of all places before the first release_apply, so a
// refusal or a failed build leaves no release row written. A failure at a later place undoes
// nothing here: the rows of earlier places go only when the transaction's owner rolls back.
common::Result<PendingReleaseFiles> send(Connection& connection,
                                         const ws::SendRelease& change,
                                         const ReleaseBuildContext& context,
                                         const ReleaseSite& site,
                                         const rings::ring1::SourceDb& db,
                                         std::string_view actor,
                                         std::string_view batch) {
    auto name = db.query_opt("SELECT current_database()");
    if (!name) {
        return common::fail(name.error().display());
    }
    // The ban on sending is looked up by library folder, and the folder by database name. Without
    // open_folders, or with no folder known for this database, there is no folder to ask and the
    // send goes on.
    const std::string database = name->row_count() > 0 ? std::string(name->text(0, 0)) : "";
    if (site.open_folders != nullptr) {
        if (const auto folder = site.open_folders->folder_for(database)) {
            TC_TRY(ensure_may_send_from_library(*folder));
        }
    }
    auto group = rings::ring1::read_group_core(db, change.group_id);
    if (!group) {
        return common::fail(group.error().display());
    }
    // The outer result tells whether the read worked, the inner optional whether the group exists,
    // so the two cases give different texts.
    if (!*group) {
        return common::fail("no group {}", change.group_id);
    }
    // One entry per place matters: payloads are looked up by place, so a place listed twice would
    // apply the same payload, with the same release id, a second time.
    std::vector<std::string> places = rings::ring1::distinct_places(change);
    TC_ASSIGN_OR_RETURN(SendPayloads payloads,
                        build_send_payloads_excluding(db, change.group_id, places, {}, context));
    for (const std::string& place : places) {
        const SendPlacePayload& payload = payloads.at(place);
        // The NULL stands where the other operations pass a reason; a send has none. From there on
        // the parameter numbers are one lower than in the restore and replace calls, so the batch
        // is $5 and the payload $6.
        TC_TRY(executed(connection.exec(
            "SELECT release_apply($1::uuid, $2::uuid, $3, 'send', $4, NULL, $5, $6::jsonb)",
            {payload.release_id,
             change.group_id,
             place,
             actor,
             batch,
             pretty_sorted(payload_apply_value(payload, context.rights_rule))})));
    }
    return PendingReleaseFiles{.ctx = context,
                               .group = std::move(**group),
                               .places = std::move(places),
                               .payloads = std::move(payloads)};
}

// Puts the prior live release back. When its file is still on disk as it was sent, the ended row
// is made live again under its own id and that same file goes back in place; otherwise a new file
// is built from the prior release's own works, in their order, under a new id.
common::Result<PendingReleaseFiles> restore_prior(Connection& in_transaction,
                                                  const ws::RestoreReleaseLive& restore,
                                                  const ReleaseBuildContext& context,
                                                  const rings::ring1::SourceDb& db,
                                                  std::string_view actor,
                                                  std::string_view batch) {
    // The caller must have checked that a prior release is set, as apply_release_op does, since it
    // is read here without a test.
    const ReleaseLiveSnapshot& prior = *restore.prior;
    constexpr std::string_view reason = "rollback to prior live release";
    TC_ASSIGN_OR_RETURN(GroupCore group, group_or_unknown(db, restore.group_id));
    const std::vector<std::string> places{restore.place};
    // Reuse needs both the old file's bytes and an ended row to revive. If either is lacking,
    // control falls through to the rebuild below, and nothing has been written by then.
    if (auto bytes = release_file_back(context.releases_folder, prior.file, prior.file_sha256)) {
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows guide,
            in_transaction.exec(
                "SELECT guide_file FROM releases WHERE id = $1::uuid AND state <> 'live'",
                {prior.release_id}));
        // No row means that the prior release is gone or is already live. Neither can be revived,
        // so both go on to the rebuild under a new id.
        if (guide.row_count() == 1) {
            TC_TRY(executed(in_transaction.exec(
                "SELECT release_apply($1::uuid, $2::uuid, $3, 'revive', $4, $5, $6, NULL)",
                {prior.release_id, restore.group_id, restore.place, actor, reason, batch})));
            // The payload is copied from the snapshot instead of being built again, so the bytes,
            // their hash and the item lists stay those of the release that was sent. Only
            // guide_file comes from the row, and a NULL there stays an empty value.
            SendPayloads payloads;
            payloads.emplace(restore.place,
                             SendPlacePayload{.file = prior.file,
                                              .bytes = std::move(*bytes),
                                              .file_sha256 = prior.file_sha256,
                                              .release_id = prior.release_id,
                                              .items = prior.items,
                                              .works_sent = prior.works_sent,
                                              .works_held = prior.works_held,
                                              .guide_file = guide.value(0, 0)});
            return PendingReleaseFiles{.ctx = context,
                                       .group = std::move(group),
                                       .places = places,
                                       .payloads = std::move(payloads)};
        }
    }
    // A held work is entered in both lists, so it keeps its place in the order. With items A sent,
    // B held for "x" and C sent, work_ids is A, B, C and held is B with "x". A held work without a
    // recorded reason gets an empty one.
    std::vector<std::string> work_ids;
    HeldWorks held;
    for (const ReleaseItemSnapshot& item : prior.items) {
        work_ids.push_back(item.work_id);
        if (!item.sent) {
            held.emplace(item.work_id, item.held_reason.value_or(""));
        }
    }
    TC_ASSIGN_OR_RETURN(
        SendPayloads payloads,
        build_release_payloads(db, restore.group_id, places, work_ids, held, context));
    const SendPlacePayload& payload = payloads.at(restore.place);
    // The payload names the prior release's sender and receipt, while the call's own arguments
    // carry the actor and batch of the rollback. Leaving out these two lines would pass on the
    // values of the fresh build instead.
    nlohmann::json value = payload_apply_value(payload, context.rights_rule);
    value["sent_by"] = prior.sent_by;
    value["receipt"] = prior.receipt;
    TC_TRY(executed(in_transaction.exec(
        "SELECT release_apply($1::uuid, $2::uuid, $3, 'restore', $4, $5, $6, $7::jsonb)",
        {payload.release_id,
         restore.group_id,
         restore.place,
         actor,
         reason,
         batch,
         pretty_sorted(value)})));
    return PendingReleaseFiles{.ctx = context,
                               .group = std::move(group),
                               .places = places,
                               .payloads = std::move(payloads)};
}

} // namespace

// Sorts the change into one of four paths: not a release change, a send, a restore with a prior
// release, or a withdrawal. The last path is shared by a real withdrawal and by a restore that has
// nothing to go back to.
common::Result<std::optional<PendingReleaseFiles>>
apply_release_op(Connection& in_transaction,
                 const ws::Change& change,
                 const ReleaseBuildContext& context,
                 const ReleaseSite& site,
                 std::string_view actor,
                 std::string_view batch) {
    using Answer = common::Result<std::optional<PendingReleaseFiles>>;
    // Every read sees the transaction's own changes: a rights change reviewed with a send is in the
    // file the send writes.
    const auto db = rings::ring1::SourceDb::within(in_transaction);
    // Filled only for a withdrawal or a restore, for the shared withdrawal at the end. A send
    // takes its group and its several places from the change itself.
    std::string group_id;
    std::string place;
    if (const auto* withdrawal = std::get_if<ws::WithdrawRelease>(&change.value())) {
        group_id = withdrawal->group_id;
        place = withdrawal->place;
    } else if (const auto* restore = std::get_if<ws::RestoreReleaseLive>(&change.value())) {
        group_id = restore->group_id;
        place = restore->place;
    } else if (!std::holds_alternative<ws::SendRelease>(change.value())) {
        // Returned before the token is claimed, so a change of another kind does nothing to the
        // transaction.
        return Answer(std::nullopt);
    }
    // Claimed on the writer's connection before any branch reaches its first release_apply.
    TC_TRY(set_release_writer_token(in_transaction, batch));
    if (const auto* sending = std::get_if<ws::SendRelease>(&change.value())) {
        TC_ASSIGN_OR_RETURN(PendingReleaseFiles job,
                            send(in_transaction, *sending, context, site, db, actor, batch));
        return Answer(std::move(job));
    }
    const auto* restore = std::get_if<ws::RestoreReleaseLive>(&change.value());
    // A restore without a prior release means that the place had nothing live before the send.
    // Undoing that send is then just ending it, so control falls through to the withdrawal with
    // the reason "rollback of a send".
    if (restore != nullptr && restore->prior) {
        TC_ASSIGN_OR_RETURN(PendingReleaseFiles job,
                            restore_prior(in_transaction, *restore, context, db, actor, batch));
        return Answer(std::move(job));
    }
    TC_TRY(withdraw(in_transaction,
                    group_id,
                    place,
                    actor,
                    restore != nullptr ? "rollback of a send" : "withdrawn by curator",
                    batch));
    // The group is read after the withdrawal, so an unknown group still fails the whole change.
    // The job names the place but has no payload for it, since there is no new file to write.
    TC_ASSIGN_OR_RETURN(GroupCore group, group_or_unknown(db, group_id));
    return Answer(PendingReleaseFiles{
        .ctx = context, .group = std::move(group), .places = {place}, .payloads = {}});
}

// Reads the full list of affected releases before replacing the first, so the releases made in the
// loop are not themselves picked up. An empty `works` matches no row and gives an empty list of
// jobs.
common::Result<std::vector<PendingReleaseFiles>>
rebuild_live_releases_without_works(Connection& in_transaction,
                                    const ReleaseBuildContext& context,
                                    std::span<const std::string> works,
                                    std::string_view actor,
                                    std::string_view receipt,
                                    std::string_view reason) {
    TC_TRY(set_release_writer_token(in_transaction, receipt));
    const auto db = rings::ring1::SourceDb::within(in_transaction);
    const std::vector<std::string> given(works.begin(), works.end());
    // DISTINCT keeps a release that carries two of the given works from being rebuilt twice. Works
    // the release already held do not count, because holding them again would change nothing.
    // Sorting by group and place makes the order of the jobs repeatable.
    auto live = in_transaction.exec(R"sql(SELECT DISTINCT r.id::text, r.group_id::text, r.place
FROM release_items i
JOIN releases r ON r.id = i.release_id
WHERE i.work_id = ANY($1::uuid[]) AND i.sent AND r.state = 'live'
ORDER BY 2, 3)sql",
                                    {common::text_array(given)});
    if (!live) {
        return common::fail(live.error().text());
    }
    const std::set<std::string, std::less<>> leaving(given.begin(), given.end());
    std::vector<PendingReleaseFiles> jobs;
    for (int row = 0; row < live->row_count(); ++row) {
        const std::string release_id(live->text(row, 0));
        const std::string group_id(live->text(row, 1));
        const std::string place(live->text(row, 2));
        // Read anew for each release, even when two places share a group, because the job at the
        // end of the loop takes the group over by move.
        auto group = rings::ring1::read_group_core(db, group_id);
        if (!group) {
            return common::fail(group.error().display());
        }
        if (!*group) {
            return common::fail("no group {}", group_id);
        }
        // The release's own works, in its order: a work added to the group since was never sent
        // and stays out; a work taken out of the group since was sent and stays in.
        auto items = in_transaction.exec(R"sql(SELECT work_id::text, sent, held_reason
FROM release_items WHERE release_id = $1::uuid ORDER BY position)sql",
                                         {release_id});
        if (!items) {
            return common::fail(items.error().text());
        }
        std::vector<std::string> work_ids;
        HeldWorks held;
        for (int item = 0; item < items->row_count(); ++item) {
            std::string work(items->text(item, 0));
            // The test for an unsent work comes first, so a work that was already held keeps its
            // old reason even when it is also in `works`. With A sent, B held for "x" and C sent,
            // and B and C given, A stays, B keeps "x" and C gets left_out_reason. PostgreSQL gives
            // a true boolean as the text "t".
            if (items->text(item, 1) != "t") {
                held.emplace(work, items->value(item, 2).value_or(""));
            } else if (leaving.contains(work)) {
                held.emplace(work, left_out_reason);
            }
            // Comes last because the move empties `work`, which the held entries above still copy
            // from.
            work_ids.push_back(std::move(work));
        }
        const std::vector<std::string> places{place};
        TC_ASSIGN_OR_RETURN(SendPayloads payloads,
                            build_release_payloads(db, group_id, places, work_ids, held, context));
        const SendPlacePayload& payload = payloads.at(place);
        TC_TRY(executed(in_transaction.exec(
            "SELECT release_apply($1::uuid, $2::uuid, $3, 'replace', $4, $5, $6, $7::jsonb)",
            {payload.release_id,
             group_id,
             place,
             actor,
             reason,
             receipt,
             pretty_sorted(payload_apply_value(payload, context.rights_rule))})));
        jobs.push_back(PendingReleaseFiles{.ctx = context,
                                           .group = std::move(**group),
                                           .places = places,
                                           .payloads = std::move(payloads)});
    }
    return jobs;
}

// Narrows the transaction's changed works to those a live release shows and may_send refuses, then
// leaves the rebuilding to rebuild_live_releases_without_works. The match on event_time works
// because PostgreSQL's now() keeps one value throughout a transaction. The rule asked is the fixed
// 'strict', as the context with its rights_rule is fetched only afterwards.
common::Result<std::vector<PendingReleaseFiles>>
end_unsendable_in_live_releases(Connection& in_transaction,
                                const ReleaseSite& site,
                                std::string_view actor,
                                std::string_view receipt,
                                std::string_view reason) {
    // Only the works this transaction changed can have stopped being sendable: those with an
    // archive event of its own (stamped with its start time, or carrying its receipt), hides and
    // shows included.
    auto unsendable = in_transaction.exec(R"sql(WITH changed AS (
    SELECT e.entity_id AS work_id FROM archive_events e
    WHERE e.event_time = now() AND e.entity_type = 'work'
    UNION
    SELECT e.entity_id FROM archive_events e
    WHERE e.promotion_id = $1 AND e.entity_type = 'work')
SELECT DISTINCT i.work_id::text
FROM changed c
JOIN release_items i ON i.work_id = c.work_id AND i.sent
JOIN releases r ON r.id = i.release_id AND r.state = 'live'
WHERE NOT (SELECT m.allowed FROM may_send(i.work_id, 'strict') m))sql",
                                          {receipt});
    if (!unsendable) {
        return common::fail(unsendable.error().text());
    }
    // Leaves before the library folder is looked for, so a transaction that touches no released
    // work succeeds even when that folder is not open.
    if (unsendable->row_count() == 0) {
        return std::vector<PendingReleaseFiles>{};
    }
    std::vector<std::string> works;
    for (int row = 0; row < unsendable->row_count(); ++row) {
        works.emplace_back(unsendable->text(row, 0));
    }
    auto name = in_transaction.exec("SELECT current_database()");
    if (!name) {
        return common::fail(name.error().text());
    }
    // The context is found from the name of the database this connection is on, so the rebuilt
    // files belong to the same library as the rows.
    const auto context = ctx_for_apply_with_database(site, name->text(0, 0));
    if (!context) {
        return common::fail(std::string(folder_not_open_text));
    }
    return rebuild_live_releases_without_works(
        in_transaction, *context, works, actor, receipt, reason);
}

// Returns nothing to the caller: a library that is not open is passed over in silence, and a
// failed tidy is only logged, so neither stops the opening.
void tidy_releases_at_open(const door::Pool& pool,
                           const ReleaseSite& site,
                           std::string_view database) {
    const auto context = ctx_for_apply_with_database(site, database);
    if (!context) {
        return;
    }
    const auto db = rings::ring1::SourceDb::borrowing(pool);
    if (auto tidied = tidy_at_open(db, context->releases_folder, context->meta); !tidied) {
        release_error_log()(fmt::format("tidying the releases folder when the library opened: {}",
                                        tidied.failure_text()));
    }
}

namespace {

// Carries the failure text over into a ring database error, for results that have no value to hand
// on.
rings::RingResult<void> as_ring(common::Result<void> result) {
    if (!result) {
        return rings::database_error(result.failure_text());
    }
    return {};
}

// The release work of one writer transaction.
class WriterSession final : public rings::ring1::ReleaseSession {
public:
    // db_ reads through the pool and not through the writer's connection, so it does not see that
    // transaction's uncommitted changes. Only place() uses it; the steps inside the transaction
    // make their own reader on the connection they are given. The database name is copied, so the
    // caller's view may end.
    WriterSession(const ReleaseSite& site, const door::Pool& pool, std::string_view database)
        : site_(site)
        , db_(rings::ring1::SourceDb::borrowing(pool))
        , database_(database) {}

    // Does the database part at once and only queues the file part. No file is touched until
    // stage(), and a change that gives no job leaves the queue as it was.
    rings::RingResult<void> apply_release_change(Connection& in_transaction,
                                                 const ws::Change& change,
                                                 std::string_view actor,
                                                 std::string_view batch) override {
        TC_ASSIGN_OR_RETURN(const ReleaseBuildContext* context, context_or(no_open_library_text));
        auto job = apply_release_op(in_transaction, change, *context, site_, actor, batch);
        if (!job) {
            return rings::database_error(job.failure_text());
        }
        if (*job) {
            pending_.push_back(std::move(**job));
        }
        return {};
    }

    // The change must hold an UpsertFact or a RemoveFact, because the work and field are read from
    // one or the other. The checks run from cheap to costly: is the work shown in a live release,
    // is the library open, may the work still be sent, and only then the rebuild.
    rings::RingResult<void> after_licence_or_rights_change(Connection& in_transaction,
                                                           const ws::Change& change,
                                                           std::int64_t event_id,
                                                           std::string_view actor,
                                                           std::string_view batch) override {
        const auto* upsert = std::get_if<ws::UpsertFact>(&change.value());
        const auto* remove = std::get_if<ws::RemoveFact>(&change.value());
        const std::string work = upsert != nullptr ? upsert->work_id : remove->work_id;
        const std::string& field = upsert != nullptr ? upsert->field : remove->field;
        const bool licence_removed = remove != nullptr && field == "license";
        const bool licence_set = upsert != nullptr && field == "license";
        const bool rights_changed = field == "rights";

        TC_ASSIGN_OR_RETURN(const door::pg::Rows shown,
                            in_transaction.exec(R"sql(SELECT 1
FROM release_items i JOIN releases r ON r.id = i.release_id
WHERE i.work_id = $1::uuid AND i.sent AND r.state = 'live' LIMIT 1)sql",
                                                {work}));
        // Tested before the context is asked for, so facts of works that no live release shows can
        // be edited while the library folder is closed.
        if (shown.row_count() == 0) {
            return {};
        }
        TC_ASSIGN_OR_RETURN(const ReleaseBuildContext* context, context_or(folder_not_open_text));
        // Removing a licence forces the rebuild without asking. Setting a licence, or setting or
        // removing rights, leaves it to may_send under the context's rule: if the answer is "t"
        // the releases stay as they are. Another field gives false and ends here.
        bool rebuild = licence_removed;
        if (rights_changed || licence_set) {
            TC_ASSIGN_OR_RETURN(
                const door::pg::Rows asked,
                in_transaction.exec("SELECT m.allowed FROM may_send($1::uuid, $2) m",
                                    {work, context->rights_rule}));
            // No answer counts as a refusal, so the work is taken out unless may_send plainly
            // allows it.
            rebuild = asked.row_count() == 0 || asked.text(0, 0) != "t";
        }
        if (!rebuild) {
            return {};
        }
        const std::vector<std::string> works{work};
        // The archive event's id goes into the reason, so a replaced release can be traced to the
        // fact change that caused it.
        return add_jobs(rebuild_live_releases_without_works(
            in_transaction,
            *context,
            works,
            actor,
            batch,
            fmt::format("rights or licence change ended live releases (archive event {})",
                        event_id)));
    }

    rings::RingResult<void> end_unsendable(Connection& in_transaction,
                                           std::string_view actor,
                                           std::string_view batch,
                                           std::string_view reason) override {
        return add_jobs(
            end_unsendable_in_live_releases(in_transaction, site_, actor, batch, reason));
    }

    // Leaves pending_ filled, because place() needs the same jobs again. With no jobs staged_
    // stays empty, which turns both place() and discard() into no-ops. Jobs added after this call
    // are not in the staged set.
    rings::RingResult<void> stage() override {
        if (pending_.empty()) {
            return {};
        }
        auto staged = stage_pending_files(pending_);
        if (!staged) {
            return rings::database_error(staged.failure_text());
        }
        staged_.emplace(std::move(*staged));
        return {};
    }

    // Clearing staged_ after the discard makes a second call, or a later place(), do nothing.
    void discard() override {
        if (staged_) {
            std::move(*staged_).discard();
            staged_.reset();
        }
    }

    rings::RingResult<void> place() override {
        if (!staged_) {
            return {};
        }
        // Taken out of the member before placing starts, so whether placing works or fails, a
        // later discard() finds nothing and cannot act on files already handed over.
        StagedReleaseFiles staged = std::move(*staged_);
        staged_.reset();
        return as_ring(place_staged_files(std::move(staged), pending_, db_));
    }

private:
    // Looks the context up once and keeps it for the session, so its jobs share the same settings.
    // A failed lookup is not kept and is tried again on the next call. The pointer leads into
    // context_ and is good only while the session lives.
    rings::RingResult<const ReleaseBuildContext*> context_or(std::string_view refusal) {
        if (!context_) {
            context_ = ctx_for_apply_with_database(site_, database_);
        }
        if (!context_) {
            return rings::database_error(std::string(refusal));
        }
        return &*context_;
    }

    // A failed result adds nothing, so pending_ then holds just the jobs of earlier steps.
    rings::RingResult<void> add_jobs(common::Result<std::vector<PendingReleaseFiles>> jobs) {
        if (!jobs) {
            return rings::database_error(jobs.failure_text());
        }
        for (PendingReleaseFiles& job : *jobs) {
            pending_.push_back(std::move(job));
        }
        return {};
    }

    ReleaseSite site_;
    rings::ring1::SourceDb db_;
    std::string database_;
    std::optional<ReleaseBuildContext> context_;
    // Grows in the order the changes were applied and is not cleared by staging or placing, so a
    // session serves one transaction only.
    std::vector<PendingReleaseFiles> pending_;
    // Set only between a successful stage() and the place() or discard() that uses it up.
    std::optional<StagedReleaseFiles> staged_;
};

} // namespace

// Gives each writer transaction a new session with its own copy of the site, so jobs and staged
// files do not pass from one transaction to the next.
std::unique_ptr<rings::ring1::ReleaseSession>
WriterReleases::begin(const door::Pool& pool, std::string_view database) const {
    return std::make_unique<WriterSession>(site_, pool, database);
}

} // namespace release
