/*
 * Turns the staged changes of a workspace into a plan, applies a plan whose hash the curator has
 * confirmed, and undoes one that was applied. An apply computes the plan, compares the hash, and
 * hands the effective changes to ring1::apply_ops with two hooks. The first plans again on the
 * writer's connection, stores the before-state as a snapshot and marks the staged changes; the
 * second compares the release files with the reviewed figures. A rollback loads that snapshot,
 * turns its rows into inverse changes and sends them through the same writer. One promotion id
 * ties the steps together, so a snapshot must hold enough to rebuild whatever its changes touch.
 */
#include "rings/promotion/promotion.hpp"

#include "common/uuid.hpp"
#include "rings/overloaded_internal.hpp"
#include "rings/ring1/group_reads.hpp"
#include "rings/sets/undo_review.hpp"

#include <fmt/format.h>

#include <set>

namespace rings::promotion {

namespace {

using door::pg::Connection;
namespace row = workspace::snapshot_row;
using Text = std::optional<std::string>;

using rings::detail::Overloaded;

// The work a refusal names when its message begins "work " and a UUID.
Text refused_work(std::string_view message) {
    // For "work {id} has no licence value on record; ..." the first five characters are dropped
    // and the text up to the next white space goes to canonical_uuid. A message that begins
    // otherwise names no work, and the label is then written without one.
    constexpr std::string_view prefix = "work ";
    // A message shorter than the prefix is no special case: substr from position 0 gives what
    // there is, and the comparison fails.
    if (message.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    message.remove_prefix(prefix.size());
    // Without white space the result is npos, and the substr below then takes the whole rest of
    // the message.
    const auto end = message.find_first_of(" \t\n\r\f\v");
    return common::canonical_uuid(message.substr(0, end));
}

// Records a refused plan as a receipt of its own, committed at once so that it stays whatever
// happens to the apply that found it; gives the error the caller returns.
RingError record_refusal(const door::Pool& pool, const RingViolation& violation) {
    const std::string text = violation.display();
    const Text work = refused_work(violation.message);
    // A refusal of kind no-license-online gives "refused no-license-online: work {id}", or
    // "refused no-license-online" when the message names no work.
    const std::string label = work ? fmt::format("refused {}: work {}", violation.kind, *work)
                                   : fmt::format("refused {}", violation.kind);
    std::string failure;
    // The lease stays in scope through the whole chain, so the insert runs while the connection is
    // still held. When the refusal arises inside the apply hook, the writer's own connection is
    // busy with its transaction, and the receipt must not go there because it would be lost with a
    // rolled back apply.
    if (auto lease = pool.get(); !lease) {
        failure = lease.failure_text();
    } else if (auto inserted = (*lease)->exec(
                   "INSERT INTO trezzolane_workspace.receipts (receipt, kind, label, actor) "
                   "VALUES ($1, 'refusal', $2, $3)",
                   {"refusal-" + common::uuid_v4(), label, text});
               !inserted) {
        failure = "could not record the refusal: " + server_message_or_generic(inserted.error());
    } else {
        // Reached when the receipt is stored: the caller gets the violation itself, as if nothing
        // else had happened.
        return RingError(violation);
    }
    // The reason for the refusal stays in front and the failure to record it follows, so neither
    // hides the other. The error is then a Database one and no longer a violation.
    return RingError(RingError::Database{
        text + "; and " + RingError(RingError::Database{std::move(failure)}).display()});
}

// A missing work is recorded with existed = false and no other field set, which inverse_ops turns
// into PurgeWork. A work that was there carries its column values, which go back through
// RestoreWork.
row::Work work_row(const std::string& work_id, const std::optional<ring1::WorkRow>& found) {
    if (!found) {
        return row::Work{.work_id = work_id, .existed = false};
    }
    return row::Work{.work_id = work_id,
                     .existed = true,
                     .title = found->title,
                     .artist_display = found->artist_display,
                     .date_text = found->date_text,
                     .license = found->license,
                     .rights = found->rights,
                     .withdrawn_at = found->withdrawn_at,
                     .is_active = found->is_active,
                     .source = found->source,
                     .source_id = found->source_id};
}

// Whether the change gives the field a value or removes it.
enum class FactChange {
    // If no curator value stood before, the rollback has to take the new one away, so that absence
    // must be recorded.
    sets_value,
    // If nothing stood before, there is nothing to put back, and no fact row is recorded.
    removes
};

// Adds one row for each standing curator value and curator override of the field, then a row
// without a value if the change sets one where no curator value stood, then the row of the work
// itself. It must run before the change is made, since it reads the tables as they are.
RingResult<void> record_fact_rows(const ring1::SourceDb& db,
                                  const std::string& work_id,
                                  const std::string& field,
                                  FactChange change,
                                  std::vector<workspace::SnapshotRow>& rows) {
    // The operator #>> with an empty path yields the whole JSON value as text, a JSON string
    // without its quotes. The filter takes just the two pairs of source and layer that stand for a
    // curator's decision; facts from other sources are not part of the snapshot.
    TC_ASSIGN_OR_RETURN(auto facts,
                        db.query(R"sql(
        SELECT source_type, layer, reference, confidence, value #>> '{}'
        FROM art_facts
        WHERE work_id = $1 AND field = $2
          AND ((source_type = 'curator' AND layer = 'curator')
               OR (source_type = 'derived' AND layer = 'curator-override'))
        ORDER BY source_type, layer)sql",
                                 {work_id, field}));
    bool curator_stood = false;
    for (int i = 0; i < facts.row_count(); ++i) {
        row::FactShape shape{.work_id = work_id,
                             .field = field,
                             .source_type = std::string(facts.text(i, 0)),
                             .layer = std::string(facts.text(i, 1)),
                             .reference = facts.value(i, 2),
                             .confidence = facts.value(i, 3),
                             .value = facts.value(i, 4)};
        // Worked out before the shape is moved into rows, which may leave its strings empty.
        // Joined with the earlier result so that a derived row following the curator row does not
        // reset the flag.
        curator_stood =
            curator_stood || (shape.source_type == "curator" && shape.layer == "curator");
        rows.emplace_back(std::move(shape));
    }
    // Example: a field with a curator-override row alone gets two rows, the override with its
    // value and this one without. On rollback the empty one becomes RemoveFact and the override
    // becomes RestoreFact.
    if (change == FactChange::sets_value && !curator_stood) {
        rows.emplace_back(row::FactShape{
            .work_id = work_id, .field = field, .source_type = "curator", .layer = "curator"});
    }
    // Lets a rollback put the work's own columns back along with the fact. A missing work is left
    // out here, because a row with existed = false would become a PurgeWork on rollback, and a
    // fact change does not ask for that.
    TC_ASSIGN_OR_RETURN(auto work, db.current_row(work_id));
    if (work) {
        rows.emplace_back(work_row(work_id, work));
    }
    return {};
}

// The work's row as it stands, or that it did not exist.
RingResult<void> record_work_row(const ring1::SourceDb& db,
                                 const std::string& work_id,
                                 std::vector<workspace::SnapshotRow>& rows) {
    // Unlike for facts, a missing work is recorded too: after AddWork that is what tells the
    // rollback to purge the work.
    TC_ASSIGN_OR_RETURN(auto work, db.current_row(work_id));
    rows.emplace_back(work_row(work_id, work));
    return {};
}

// A group that does not exist yet is recorded with an empty group, which a rollback answers with
// GroupDelete.
RingResult<void> record_group_row(const ring1::SourceDb& db,
                                  const std::string& group_id,
                                  std::vector<workspace::SnapshotRow>& rows) {
    TC_ASSIGN_OR_RETURN(auto group, ring1::read_group_core(db, group_id));
    rows.emplace_back(row::Group{.group_id = group_id, .group = std::move(group)});
    return {};
}

// Holds the complete list in its order, because the rollback sets the list as a whole and does not
// undo single moves.
RingResult<void> record_items_row(const ring1::SourceDb& db,
                                  const std::string& group_id,
                                  std::vector<workspace::SnapshotRow>& rows) {
    TC_ASSIGN_OR_RETURN(auto items, ring1::read_items(db, group_id));
    rows.emplace_back(row::GroupItems{.group_id = group_id, .work_ids_in_order = std::move(items)});
    return {};
}

// One row is for one surface. No publication there is recorded as such, and the rollback then
// retracts what the promotion published.
RingResult<void> record_publication_row(const ring1::SourceDb& db,
                                        const std::string& group_id,
                                        const std::string& surface,
                                        std::vector<workspace::SnapshotRow>& rows) {
    TC_ASSIGN_OR_RETURN(auto publication, ring1::read_publication(db, group_id, surface));
    rows.emplace_back(row::GroupPublication{
        .group_id = group_id, .surface = surface, .publication = std::move(publication)});
    return {};
}

// One row is for one group and place; what was live there is handed back as the prior of
// RestoreReleaseLive.
RingResult<void> record_release_row(const ring1::SourceDb& db,
                                    const std::string& group_id,
                                    const std::string& place,
                                    std::vector<workspace::SnapshotRow>& rows) {
    TC_ASSIGN_OR_RETURN(auto live, ring1::read_live_release(db, group_id, place));
    rows.emplace_back(
        row::ReleaseLive{.group_id = group_id, .place = place, .live = std::move(live)});
    return {};
}

// Chooses by the type of the change what has to be read before it is applied, and appends it to
// rows. A change type without a lambda of its own falls to the generic one at the end, which still
// compiles but records nothing, so a new type that a promotion can carry needs its own lambda here
// for its rollback to work.
RingResult<void> record_rows(const ring1::SourceDb& db,
                             const workspace::Change& change,
                             std::vector<workspace::SnapshotRow>& rows) {
    using namespace workspace;
    return std::visit(
        Overloaded{
            [&](const UpsertFact& c) {
                return record_fact_rows(db, c.work_id, c.field, FactChange::sets_value, rows);
            },
            [&](const RemoveFact& c) {
                return record_fact_rows(db, c.work_id, c.field, FactChange::removes, rows);
            },
            [&](const SetActive& c) -> RingResult<void> {
                // With no active flag to read there is no earlier state, so no row is added and
                // the rollback has no SetActive for this work.
                TC_ASSIGN_OR_RETURN(auto active, db.current_active(c.work_id));
                if (active) {
                    rows.emplace_back(row::Active{.work_id = c.work_id, .active = *active});
                }
                return {};
            },
            [&](const WithdrawWork& c) { return record_work_row(db, c.work_id, rows); },
            [&](const AddWork& c) { return record_work_row(db, c.work_id, rows); },
            [&](const GroupUpsert& c) { return record_group_row(db, c.group.group_id, rows); },
            [&](const GroupSetItems& c) { return record_items_row(db, c.group_id, rows); },
            [&](const GroupSetPublication& c) {
                return record_publication_row(db, c.group_id, c.surface, rows);
            },
            [&](const GroupRetractPublication& c) {
                return record_publication_row(db, c.group_id, c.surface, rows);
            },
            [&](const GroupDelete& c) -> RingResult<void> {
                // Deleting a group also takes its items and publications into account, so all four
                // rows are needed to rebuild it. Their order matters: inverse_ops keeps it, which
                // puts the group back before the items and publications that refer to it.
                TC_TRY(record_group_row(db, c.group_id, rows));
                TC_TRY(record_items_row(db, c.group_id, rows));
                TC_TRY(record_publication_row(db, c.group_id, "app", rows));
                return record_publication_row(db, c.group_id, "guide", rows);
            },
            [&](const SendRelease& c) -> RingResult<void> {
                // A send can name several places, and each has its own live release, so each gets
                // its own row.
                for (const std::string& place : ring1::distinct_places(c)) {
                    TC_TRY(record_release_row(db, c.group_id, place, rows));
                }
                return {};
            },
            [&](const WithdrawRelease& c) {
                return record_release_row(db, c.group_id, c.place, rows);
            },
            // Rollback-only changes record nothing.
            [](const auto&) -> RingResult<void> { return {}; },
        },
        change.value());
}

// A release file the apply must leave as the review counted it: the last reviewed send of the
// group that names the place.
struct PromisedFile {
    std::string group_id;
    std::string place;
    SendFigure figure;
    bool withdrawn_later = false; // a withdrawal of the place comes after that send
};

// Walks the lines in plan order, so what remains per group and place comes from the last send.
// Example: send, withdraw, send again to one place leaves a single entry with the second send's
// figure and withdrawn_later false.
std::vector<PromisedFile> promised_files(const std::vector<const DiffEntry*>& effective) {
    std::vector<PromisedFile> files;
    for (const DiffEntry* line : effective) {
        if (const auto* send = std::get_if<workspace::SendRelease>(&line->change.value())) {
            for (const std::string& place : ring1::distinct_places(*send)) {
                // Drops the entry of an earlier send to the same place, whose file the later send
                // replaces; keeping it would hold the final file to an outdated figure.
                std::erase_if(files, [&](const PromisedFile& file) {
                    return file.group_id == send->group_id && file.place == place;
                });
                files.push_back(PromisedFile{.group_id = send->group_id,
                                             .place = place,
                                             .figure = line->sends.value_or(SendFigure{})});
            }
        } else if (const auto* withdrawal =
                       std::get_if<workspace::WithdrawRelease>(&line->change.value())) {
            // The entry is marked and not erased, so that a file still found at the place is
            // compared with its figure. A withdrawal with no earlier send in the plan matches no
            // entry.
            for (PromisedFile& file : files) {
                if (file.group_id == withdrawal->group_id && file.place == withdrawal->place) {
                    file.withdrawn_later = true;
                }
            }
        }
    }
    return files;
}

// The sentence of a release file that would not be what the review counted.
RingError not_as_reviewed(const PromisedFile& file, const std::optional<SendFigure>& written) {
    // Both forms end in "not the " because the reviewed figure follows directly. With 12 written
    // and 1 held found against 13 and 0 reviewed, the sentence reads "would hold 12 written · 1
    // held, not the 13 written · 0 held that was reviewed".
    const std::string found =
        written
            ? fmt::format("{} written \u00B7 {} held, not the ", written->written, written->held)
            : std::string("no live file, not the ");
    return RingError(RingError::Fixed{fmt::format(
        "Nothing was added: the release file for {} would hold {}{} written \u00B7 {} held that "
        "was reviewed. Review the changes again.",
        workspace::place_word(file.place),
        found,
        file.figure.written,
        file.figure.held)});
}

} // namespace

nlohmann::json PromotionOutcome::to_json() const {
    return nlohmann::json{{"receipt", nlohmann::json(ring1::to_json(receipt))},
                          {"snapshot_id", snapshot_id},
                          {"summary", summary},
                          {"plan_hash", plan_hash}};
}

// The id serves as snapshot id and as the id given to the writer; a rollback of it runs under
// "rollback-snap-" and the same UUID.
std::string new_promotion_id() {
    return "snap-" + common::uuid_v4();
}

// Builds the changes that bring back the recorded state. Removals of facts and purges of works are
// gathered in first, everything else in then, and within each list the order of the snapshot is
// kept.
std::vector<workspace::Change> inverse_ops(std::span<const workspace::SnapshotRow> rows) {
    using namespace workspace;
    // A field can have both an empty curator row and an override with a value. The removal has to
    // come before the restoration, or it could take away what was just put back.
    std::vector<Change> first;
    std::vector<Change> then;
    for (const SnapshotRow& r : rows) {
        std::visit(
            Overloaded{
                [&](const row::FactShape& f) {
                    // Source, layer, reference and confidence go back with the value, so an
                    // override returns to its own layer and does not become a plain curator value.
                    if (f.value) {
                        then.emplace_back(RestoreFact{.work_id = f.work_id,
                                                      .field = f.field,
                                                      .value = *f.value,
                                                      .source_type = f.source_type,
                                                      .layer = f.layer,
                                                      .reference = f.reference,
                                                      .confidence = f.confidence});
                    } else {
                        first.emplace_back(RemoveFact{.work_id = f.work_id, .field = f.field});
                    }
                },
                [&](const row::Fact& f) {
                    // Rows of this shape are put back by an ordinary upsert without a citation,
                    // since no source or layer is passed along.
                    if (f.value) {
                        then.emplace_back(UpsertFact{.work_id = f.work_id,
                                                     .field = f.field,
                                                     .value = *f.value,
                                                     .citation = std::nullopt});
                    } else {
                        first.emplace_back(RemoveFact{.work_id = f.work_id, .field = f.field});
                    }
                },
                [&](const row::Active& a) {
                    then.emplace_back(SetActive{.work_id = a.work_id, .active = a.active});
                },
                [&](const row::Group& g) {
                    if (g.group) {
                        then.emplace_back(GroupUpsert{.group = *g.group});
                    } else {
                        // An empty group means it did not exist before the promotion, so undoing
                        // means deleting it. This stays in the second list, unlike the removal of
                        // facts and works.
                        then.emplace_back(
                            GroupDelete{.group_id = g.group_id, .purge_projection = true});
                    }
                },
                [&](const row::GroupItems& g) {
                    then.emplace_back(GroupSetItems{.group_id = g.group_id,
                                                    .work_ids_in_order = g.work_ids_in_order});
                },
                [&](const row::GroupPublication& g) {
                    if (g.publication) {
                        then.emplace_back(
                            GroupSetPublication{.group_id = g.group_id,
                                                .surface = g.surface,
                                                .guide_slug = g.publication->guide_slug,
                                                .guide_slots = g.publication->guide_slots,
                                                .state = g.publication->state});
                    } else {
                        then.emplace_back(
                            GroupRetractPublication{.group_id = g.group_id, .surface = g.surface});
                    }
                },
                [&](const row::ReleaseLive& l) {
                    then.emplace_back(RestoreReleaseLive{
                        .group_id = l.group_id, .place = l.place, .prior = l.live});
                },
                [&](const row::Work& w) {
                    // An empty withdrawn_at is passed on as empty, so that undoing a withdrawal
                    // can clear the mark.
                    if (w.existed) {
                        then.emplace_back(RestoreWork{.work_id = w.work_id,
                                                      .title = w.title,
                                                      .artist_display = w.artist_display,
                                                      .date_text = w.date_text,
                                                      .license = w.license,
                                                      .rights = w.rights,
                                                      .withdrawn_at = w.withdrawn_at,
                                                      .is_active = w.is_active});
                    } else {
                        first.emplace_back(PurgeWork{.work_id = w.work_id});
                    }
                },
            },
            r);
    }
    // Moves the elements, so then must not be read after this.
    first.insert(
        first.end(), std::make_move_iterator(then.begin()), std::make_move_iterator(then.end()));
    return first;
}

// Reads what each change is about to touch, on the writer's own connection and before the writer
// changes anything; called later, it would record the new state as the old one. The first failed
// read ends it with that error.
RingResult<std::vector<workspace::SnapshotRow>>
before_state(Connection& in_transaction, std::span<const workspace::Change> changes) {
    const ring1::SourceDb db = ring1::SourceDb::within(in_transaction);
    std::vector<workspace::SnapshotRow> rows;
    std::set<std::string> keys;
    for (const workspace::Change& change : changes) {
        // All reads see the same unchanged collection, so the first change with a target key
        // settles the before-state for that key and later ones add no row.
        if (!keys.insert(change.target_key()).second) {
            continue;
        }
        TC_TRY(record_rows(db, change, rows));
    }
    return rows;
}

// Workspace and pool are shared, but releases is kept as a bare pointer that this object does not
// own: what it points to must outlive the object.
Promotion::Promotion(std::shared_ptr<const workspace::Workspace> workspace,
                     std::shared_ptr<door::Pool> pool,
                     const ring1::ReleaseSteps* releases)
    : workspace_(std::move(workspace))
    , pool_(std::move(pool))
    , releases_(releases) {}

// The common path of plan, plan_on and the apply hook. A no-license-online refusal leaves a
// receipt before it is returned; other errors, among them other refusals, pass through unchanged
// and unrecorded.
RingResult<PromotionPlan> Promotion::plan_over(std::span<const workspace::StagedChange> staged,
                                               const ring1::SourceDb& db) const {
    auto plan = PromotionPlan::compute(workspace_->id(), staged, db);
    if (!plan) {
        const auto* refused = std::get_if<RingError::Refused>(&plan.error().value());
        if (refused != nullptr && refused->violation.kind == "no-license-online") {
            return refuse(record_refusal(*pool_, refused->violation));
        }
    }
    return plan;
}

// Meant for review: the collection may change after it returns, which is why the apply hook
// computes the plan once more under the writer's lock.
RingResult<PromotionPlan> Promotion::plan() const {
    TC_ASSIGN_OR_RETURN(auto staged, workspace_->staged());
    return plan_over(staged, ring1::SourceDb(pool_));
}

// Reads both the staged changes and the collection through the caller's connection, the latter
// inside read_only_on.
RingResult<PromotionPlan> Promotion::plan_on(door::pg::Connection& connection) const {
    TC_ASSIGN_OR_RETURN(auto staged, workspace_->staged_in(connection));
    return ring1::SourceDb::read_only_on(
        connection, [&](const ring1::SourceDb& db) { return plan_over(staged, db); });
}

// The hook owns the hash, the id and the seqs, but changes is a view and this a bare pointer. The
// vector behind the view and the Promotion must both live until the hook has run.
ring1::ApplyHook Promotion::apply_hook(std::string reviewed_hash,
                                       std::string promotion_id,
                                       std::span<const workspace::Change> changes,
                                       std::vector<std::int64_t> seqs) const {
    return [this,
            hash = std::move(reviewed_hash),
            id = std::move(promotion_id),
            changes,
            seqs = std::move(seqs)](Connection& connection) -> RingResult<void> {
        // The writer holds the lock and has changed nothing yet: this plan sees the collection
        // the changes are applied to.
        TC_ASSIGN_OR_RETURN(auto staged, workspace_->staged_in(connection));
        TC_ASSIGN_OR_RETURN(auto plan, plan_over(staged, ring1::SourceDb::within(connection)));
        // Catches what changed between the review and the lock, for instance an edit that turns an
        // Added line into Overwritten. The error carries the reviewed hash first and the present
        // one second.
        if (plan.hash != hash) {
            return refuse(RingError(RingError::PlanMismatch{hash, plan.hash}));
        }
        // Must come before the hook returns, since the writer starts on the changes after it.
        TC_ASSIGN_OR_RETURN(auto rows, before_state(connection, changes));
        // On the writer's transaction: a failed apply leaves no snapshot that a later rollback
        // could mistake for a promotion, and no staged change marked that was never applied.
        if (auto stored = workspace_->store_snapshot_in(
                connection,
                workspace::Snapshot{
                    .id = id, .created_at = {}, .plan_hash = hash, .rows = std::move(rows)});
            !stored) {
            return stored;
        }
        // Only the seqs handed in are marked, under the id by which the snapshot was stored just
        // above.
        return workspace_->mark_promoted_in(connection, seqs, id);
    };
}

// The hash is compared twice. The check here turns away an outdated review before the writer is
// called; the one in the hook, made under the lock, is the one that decides.
RingResult<PromotionOutcome> Promotion::apply(std::string_view reviewed_hash,
                                              std::string_view actor) const {
    TC_ASSIGN_OR_RETURN(auto plan, this->plan());
    if (plan.hash != reviewed_hash) {
        return refuse(RingError(RingError::PlanMismatch{std::string(reviewed_hash), plan.hash}));
    }
    std::vector<workspace::Change> changes;
    std::vector<std::int64_t> seqs;
    // Unchanged lines are left out of both lists, so they are neither applied nor marked as
    // promoted, although they count in the hash. Both lists keep plan order, which the writer
    // needs because later changes can build on earlier ones.
    for (const DiffEntry* line : plan.effective()) {
        changes.push_back(line->change);
        seqs.push_back(line->seq);
    }
    const std::string id = new_promotion_id();
    // The files the apply leaves, read before it commits, are the files the review counted, or
    // nothing is written.
    const ring1::ApplyHook as_reviewed = [files = promised_files(plan.effective()),
                                          &id](Connection& connection) -> RingResult<void> {
        for (const PromisedFile& file : files) {
            TC_ASSIGN_OR_RETURN(auto written,
                                written_figure(connection, file.group_id, file.place, id));
            // With 12 written and 1 held reviewed, a file with the same figures passes and one
            // with 11 and 2 is refused. No file at all is refused too, unless a later withdrawal
            // in the plan explains it; a file that is there is compared even then.
            if (written ? *written != file.figure : !file.withdrawn_later) {
                return refuse(not_as_reviewed(file, written));
            }
        }
        return {};
    };
    // The hook views the same changes vector that is passed here, so it must not be moved into the
    // call; seqs can be, as nothing reads it afterwards.
    TC_ASSIGN_OR_RETURN(auto receipt,
                        ring1::apply_ops(*pool_,
                                         changes,
                                         actor,
                                         id,
                                         apply_hook(plan.hash, id, changes, std::move(seqs)),
                                         releases_,
                                         as_reviewed));
    return PromotionOutcome{.receipt = std::move(receipt),
                            .snapshot_id = id,
                            .summary = plan.summary(),
                            .plan_hash = plan.hash};
}

// Undoes a promotion by applying the inverse of its snapshot as a new apply with its own id. The
// checks and the marking happen in the hook, on the writer's connection.
RingResult<ring1::ApplyReceipt> Promotion::rollback(std::string_view snapshot_id,
                                                    std::string_view actor) const {
    TC_ASSIGN_OR_RETURN(auto snapshot, workspace_->load_snapshot(snapshot_id));
    // The load can succeed and still find nothing; an unknown id is reported here, before the
    // writer is called.
    if (!snapshot) {
        return database_error(fmt::format("no snapshot {}", snapshot_id));
    }
    const std::vector<workspace::Change> changes = inverse_ops(snapshot->rows);
    // An owned copy, because the hook refers to it and the queries take it as a parameter.
    const std::string id(snapshot_id);
    auto hook = [this, &id](Connection& connection) -> RingResult<void> {
        // Asked under the writer's lock, so two rollbacks of one promotion cannot both pass: the
        // second would put the before-state back over everything done since the first.
        TC_ASSIGN_OR_RETURN(auto undone,
                            connection.exec(
                                R"sql(SELECT EXISTS (SELECT 1 FROM trezzolane_workspace.snapshots
                                 WHERE id = $1 AND rolled_back_at IS NOT NULL)
                      OR EXISTS (SELECT 1 FROM trezzolane_workspace.receipts
                                 WHERE receipt = $1 AND undone_at IS NOT NULL))sql",
                                {id}));
        // PostgreSQL sends a true boolean as the text "t". Either mark is enough, the one on the
        // snapshot or the one on the receipt.
        if (undone.text(0, 0) == "t") {
            return database_error(fmt::format("receipt {} has already been undone", id));
        }
        // Asked after the check above, so that a promotion already undone is reported as such and
        // not as a list of conflicts.
        TC_ASSIGN_OR_RETURN(auto conflicts, sets::undo_review_in(connection, id));
        TC_TRY(sets::refuse_if_conflicts(id, conflicts));
        // Sets the snapshot's mark, and the update below sets the receipt's: the two that the
        // check at the top of the hook reads, so a second rollback is turned away.
        TC_TRY(workspace_->mark_rolled_back_in(connection, id));
        TC_TRY(connection.exec(
            "UPDATE trezzolane_workspace.receipts SET undone_at = now() WHERE receipt = $1", {id}));
        return {};
    };
    // The hook holds id by reference, which works because id lives until this call returns. No
    // check against reviewed figures is passed, since a rollback has no reviewed plan.
    return ring1::apply_ops(*pool_, changes, actor, "rollback-" + id, hook, releases_);
}

} // namespace rings::promotion
