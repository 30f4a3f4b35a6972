/*
 * Applies a list of changes in one database transaction and gives back a receipt. apply_ops claims
 * the writer role and lock, then walks the list in order: fact changes gather in a FactBatch, and
 * a change of another kind first sends what has gathered, so the database sees the changes in list
 * order. Group changes go through apply_group_op, the rest through work_op or the release session.
 * The catalogue's upkeep, the receipt row and the last hooks follow the loop, and the commit comes
 * last. A failed step returns at once, before the commit is reached.
 */
#include "rings/ring1/apply_ops.hpp"

#include "common/json.hpp"
#include "common/label.hpp"
#include "common/pg_array.hpp"
#include "common/time.hpp"
#include "library/registry.hpp"
#include "rings/archive.hpp"
#include "rings/claim_writer.hpp"
#include "rings/ring1/receipt_deeds.hpp"

#include <array>

namespace rings::ring1 {

namespace {

using door::pg::Connection;
using door::pg::Param;

// One lease, one transaction: the receipt's work is owned here for the length of one apply.
struct Counts {
    // Facts set or restored, plus one for each field of an added work.
    std::int64_t facts_written = 0;
    std::int64_t facts_removed = 0;
    // Reported in the ApplyReceipt alone; the receipts row is not given it.
    std::int64_t works_toggled = 0;
    // This count and the next go the other way: into the receipts row, not into the ApplyReceipt.
    std::int64_t works_added = 0;
    std::int64_t works_withdrawn = 0;
};

// A text as a JSON string value for a jsonb parameter. The texts come from parsed JSON, so they are
// valid UTF-8; a stray invalid byte is replaced rather than thrown across the module.
std::string json_string(std::string_view text) {
    // The quotes belong to the result: Untitled becomes "Untitled" with its quotation marks,
    // without which the cast to jsonb would fail.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the first column of the first row as an event id. A statement that ran but gave no row, or
// a null, counts as a failure here, so a missing id stops the apply instead of entering the
// receipt.
RingResult<std::int64_t> first_id(door::pg::Result<door::pg::Rows> result) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, std::move(result));
    if (rows.row_count() == 0 || rows.is_null(0, 0)) {
        return database_error("the statement gave back no event id");
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t id, rows.int64(0, 0));
    return id;
}

// For statements run for their effect: the result is dropped and only the failure is passed on.
RingResult<void>
run(Connection& connection, std::string_view sql, std::initializer_list<Param> params) {
    TC_TRY(connection.exec(sql, params));
    return {};
}

using common::append_array_element;

// The catalogue's upkeep of one apply, once at its end: the works of the batch's events at once
// (archive_apply leaves its own per-fact upkeep to this while trezzolane.catalog_deferred is set,
// so a batch of n facts costs one pass, not n growing ones), and the restored work rows, which
// write no event, through the catch-up queue.
RingResult<void> catalogue_upkeep(Connection& connection,
                                  std::string_view batch,
                                  const std::vector<std::string>& restored_rows) {
    TC_TRY(run(connection, "SELECT catalog_after_apply($1)", {batch}));
    if (!restored_rows.empty()) {
        // DISTINCT is needed: Postgres refuses an ON CONFLICT DO UPDATE that would touch the same
        // row twice in one statement, so a work restored twice in the list would fail the insert.
        // It compares uuids, not texts, so two spellings of one id also count as one.
        TC_TRY(
            run(connection,
                "INSERT INTO catalog_pending (work_id) SELECT DISTINCT unnest($1::text[]::uuid[]) "
                "ON CONFLICT (work_id) DO UPDATE SET queued_at = now(), words_known = false",
                {common::text_array(restored_rows)}));
    }
    return {};
}

// Consecutive fact changes, sent as one statement instead of two per change: the round trips,
// not the work, were most of an apply's time. Each row runs archive_apply exactly as a statement
// of its own would, in change order, so every call sees the calls before it; the audit rows follow
// in the same statement. Nothing within the transaction reads the audit rows, so writing them
// after the events rather than between them changes no outcome.
class FactBatch {
public:
    // Enough to make the round trips negligible; few enough to keep the parameters small.
    static constexpr std::size_t max_changes = 1000;

    // The columns need their opening brace before the first add().
    FactBatch() { clear(); }

    // Adds one element to each of the eleven columns, which keeps them in step. An is_active event
    // goes in with source type state and layer publication; any other, such as title, has curator
    // for both.
    void add(const archive::NewEvent& event, const Change& change) {
        // The origin of a curator's value, except the publication flag, which is state.
        const bool state = event.attribute == "is_active";
        std::optional<std::string> value;
        // An event without a value leaves the optional empty, so no JSON text is made up for it.
        if (event.value) {
            value = json_string(*event.value);
        }
        append_array_element(columns_[0], event.work);
        append_array_element(columns_[1], event.attribute);
        append_array_element(columns_[2], value);
        append_array_element(columns_[3], std::string(event.retract ? "retract" : "assert"));
        append_array_element(columns_[4], std::string(state ? "state" : "curator"));
        append_array_element(columns_[5], std::string(state ? "publication" : "curator"));
        // Unlike a missing value, a missing reference goes in as an empty text.
        append_array_element(columns_[6], event.reference.value_or(""));
        append_array_element(columns_[7], event.reason);
        append_array_element(columns_[8], std::string(promotion_action(change)));
        append_array_element(columns_[9], promotion_field(change));
        append_array_element(columns_[10], promotion_value(change));
        ++count_;
    }

    [[nodiscard]] std::size_t size() const { return count_; }

    // Applies the changes gathered so far and appends their event ids in change order.
    RingResult<void> apply(Connection& connection,
                           std::string_view actor,
                           std::string_view batch,
                           std::vector<std::int64_t>& event_ids) {
        // Makes a flush with nothing gathered free, so callers can flush before any change that
        // needs it without asking first.
        if (count_ == 0) {
            return {};
        }
        std::vector<Param> params;
        params.reserve(columns_.size() + 2);
        for (auto& column : columns_) {
            // Closes the array text that clear() opened. The string is then moved into its
            // parameter, so the column must not be read again until clear() has reset it.
            column += '}';
            params.emplace_back(std::move(column));
        }
        // Plain parameters after the eleven arrays: the actor is $12 and the batch $13, the same
        // for each row.
        params.emplace_back(actor);
        params.emplace_back(batch);
        // Taken before clear() sets the count back to zero.
        const std::size_t expected = count_;
        // Emptied before the statement runs, so the batch is ready for new changes afterwards and
        // the same changes cannot be sent a second time, even when the statement fails.
        clear();
        // The ordinality n carries the list order through the whole statement: it orders the
        // calls, pairs each call with its audit columns and orders the ids given back. applied is
        // read twice, and MATERIALIZED makes archive_apply run once per row all the same. Postgres
        // carries out the audit insert to its end although the final SELECT does not read from it.
        TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                            connection.exec(
                                R"sql(WITH changes AS MATERIALIZED (
                      SELECT *
                      FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],
                                  $7::text[], $8::text[], $9::text[], $10::text[], $11::text[])
                           WITH ORDINALITY AS c (work, attribute, value, action, source_type, layer,
                                                 reference, reason, audit_action, audit_field,
                                                 audit_value, n)
                  ), applied AS MATERIALIZED (
                      SELECT c.n,
                             archive_apply(c.work::uuid, c.attribute, c.value::jsonb, c.action, $12,
                                           c.source_type, c.layer, c.reference, 'validated', c.reason,
                                           $13) AS id
                      FROM changes c
                      ORDER BY c.n
                  ), audit AS (
                      INSERT INTO collection_app_audit (action, work_id, field, new_value)
                      SELECT c.audit_action, c.work::uuid, c.audit_field, c.audit_value
                      FROM applied a
                      JOIN changes c ON c.n = a.n
                      ORDER BY c.n
                  )
                  SELECT id FROM applied ORDER BY n)sql",
                                std::span<const Param>(params)));
        // Each change must give one id. With a row too few, the ids after the gap would be
        // credited to the wrong changes.
        if (static_cast<std::size_t>(rows.row_count()) != expected) {
            return database_error("the statement gave back no event id");
        }
        for (int row = 0; row < rows.row_count(); ++row) {
            if (rows.is_null(row, 0)) {
                return database_error("the statement gave back no event id");
            }
            TC_ASSIGN_OR_RETURN(const std::int64_t id, rows.int64(row, 0));
            // Appended, not assigned: the vector already holds the ids of earlier batches and of
            // the changes sent between them.
            event_ids.push_back(id);
        }
        return {};
    }

private:
    // Also restores columns that apply() has moved from, whose content is unspecified until then.
    void clear() {
        for (auto& column : columns_) {
            column.clear();
            column.push_back('{');
        }
        count_ = 0;
    }

    // One Postgres array literal for each of $1 to $11, in that order, grown as text: the brace
    // from clear(), an element per change, the closing brace from apply(). They must stay equal in
    // length, because unnest fills a shorter array up with nulls and would pair a change with
    // another's data.
    std::array<std::string, 11> columns_;
    std::size_t count_ = 0;
};

// A withdrawal is recorded as a fact named withdrawn, whose value is the JSON string "true", not a
// JSON boolean. The curator's reason travels in the place of the reference, and the place of the
// reason is NULL.
RingResult<std::int64_t> withdraw_work(Connection& connection,
                                       const WithdrawWork& change,
                                       std::string_view actor,
                                       std::string_view batch) {
    return first_id(connection.exec(
        R"sql(SELECT archive_apply($1::uuid, 'withdrawn', '"true"'::jsonb, 'assert', $2,
                                   'curator', 'curator', $3, 'validated', NULL, $4))sql",
        {change.work_id, actor, change.reason, batch}));
}

// Writes the event directly instead of through archive_apply, then the work row, its facts and the
// synced row. The event holds the source, the source id and all fields together, so one event id
// stands for the whole work however many fields it has.
RingResult<std::int64_t> add_work(Connection& connection,
                                  const AddWork& change,
                                  std::string_view actor,
                                  std::string_view batch) {
    // Started as an object on purpose: a default nlohmann::json is null, so a work without fields
    // would otherwise be recorded with null instead of {}.
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [name, text] : change.fields) {
        fields[name] = text;
    }
    const nlohmann::json value{
        {"source", change.source}, {"fields", fields}, {"source_id", change.source_id}};
    TC_ASSIGN_OR_RETURN(
        const std::int64_t event_id,
        first_id(connection.exec(
            R"sql(INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value,
                                              action, actor, promotion_id, reference)
                  VALUES ('work', $1::uuid, 'work', 'curator', 'curator', $2::jsonb, 'assert', $3, $4, $5)
                  RETURNING id)sql",
            {change.work_id,
             value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             actor,
             batch,
             change.citation})));
    // A work row already there under this id is kept with the source and source id it has; the
    // steps after it run just the same.
    TC_TRY(run(connection,
               "INSERT INTO art_works (id, source, source_id) VALUES ($1::uuid, $2, $3) "
               "ON CONFLICT (id) DO NOTHING",
               {change.work_id, change.source, change.source_id}));
    // Each field becomes a curator fact of its own under the work's citation. One already held for
    // the same source type and layer takes the new value instead of gaining a second row.
    for (const auto& [name, text] : change.fields) {
        TC_TRY(run(
            connection,
            R"sql(INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer)
                         VALUES ($1::uuid, $2, $3::jsonb, 'curator', $4, 'validated', 'curator')
                         ON CONFLICT (work_id, field, source_type, layer)
                         DO UPDATE SET value = EXCLUDED.value, added_at = now())sql",
            {change.work_id, name, json_string(text), change.citation}));
    }
    // Comes last, once the work row and its facts are both in place.
    TC_TRY(run(connection, "SELECT sync_work_row($1::uuid)", {change.work_id}));
    return event_id;
}

// Puts back a fact as it was, with its own source type, layer, reference and confidence, where
// add_work uses fixed ones. max() without GROUP BY gives one row even when there is no earlier
// event, so the new event is written either way: after event 41 it supersedes 41, after none it
// supersedes null. The parts of the statement share one snapshot, so newest cannot pick up the
// event being inserted. The fact is written though the final SELECT reads the event alone.
RingResult<std::int64_t> restore_fact(Connection& connection,
                                      const RestoreFact& change,
                                      std::string_view actor,
                                      std::string_view batch) {
    return first_id(connection.exec(
        R"sql(WITH newest AS (
                  SELECT max(id) AS id FROM archive_events
                  WHERE entity_type = 'work' AND entity_id = $1::uuid AND attribute = $2
              ), event AS (
                  INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value,
                                              action, actor, promotion_id, reference, supersedes, confidence)
                  SELECT 'work', $1::uuid, $2, $3, $4, $5::jsonb, 'assert', $6, $7, $8, newest.id, $9
                  FROM newest
                  RETURNING id
              ), fact AS (
                  INSERT INTO art_facts (work_id, field, value, source_type, reference, confidence, layer)
                  VALUES ($1::uuid, $2, $5::jsonb, $3, $8, $9, $4)
                  ON CONFLICT (work_id, field, source_type, layer)
                  DO UPDATE SET value = EXCLUDED.value, reference = EXCLUDED.reference,
                                confidence = EXCLUDED.confidence, added_at = now()
              )
              SELECT id FROM event)sql",
        {change.work_id,
         change.field,
         change.source_type,
         change.layer,
         json_string(change.value),
         actor,
         batch,
         change.reference,
         change.confidence}));
}

// Overwrites the work row's own columns and writes no event, which is why apply_ops queues the
// work for the catalogue separately.
RingResult<void> restore_work(Connection& connection, const RestoreWork& change) {
    // Stays empty when the change says nothing of the flag; coalesce then keeps the one in the
    // row. The other columns have no such fallback and take what the change holds.
    std::optional<std::string> active;
    if (change.is_active) {
        active = *change.is_active ? "true" : "false";
    }
    return run(connection,
               R"sql(UPDATE art_works
                     SET title = $2, artist_display = $3, date_text = $4, license = $5, rights = $6,
                         withdrawn_at = $7::text::timestamptz, is_active = coalesce($8::boolean, is_active),
                         updated_at = now()
                     WHERE id = $1::uuid)sql",
               {change.work_id,
                change.title,
                change.artist_display,
                change.date_text,
                change.license,
                change.rights,
                change.withdrawn_at,
                active});
}

// Undoes the adding of a work: its facts and its row are deleted, while a retract event stays in
// the archive as the trace. The caller gets no id for that event.
RingResult<void> purge_work(Connection& connection,
                            const PurgeWork& change,
                            std::string_view actor,
                            std::string_view batch) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows held,
        connection.exec(
            "SELECT EXISTS (SELECT 1 FROM collection_group_items WHERE work_id = $1::uuid)",
            {change.work_id}));
    // EXISTS gives exactly one row, so the cell is there to read, and "t" is how Postgres writes
    // true as text. The test stands before the first write, so a refusal has changed nothing.
    if (held.text(0, 0) == "t") {
        return database_error("A work this change added is now in a collection; take it out of "
                              "the collection before undoing the change.");
    }
    TC_TRY(
        run(connection,
            R"sql(INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer,
                                                 action, actor, promotion_id)
                     VALUES ('work', $1::uuid, 'work', 'curator', 'curator', 'retract', $2, $3))sql",
            {change.work_id, actor, batch}));
    // Facts go before the work they belong to, so no statement leaves facts behind without their
    // work.
    TC_TRY(run(connection, "DELETE FROM art_facts WHERE work_id = $1::uuid", {change.work_id}));
    return run(connection, "DELETE FROM art_works WHERE id = $1::uuid", {change.work_id});
}

// What group_apply is given for one group change: attribute, action and value.
struct GroupCall {
    std::string group_id;
    // This view and the next point at string literals in group_call, so they stay valid as long as
    // the call is used.
    std::string_view attribute;
    std::string_view action;
    nlohmann::json value;
};

// Translates a group change into the terms of group_apply, or gives none when the change is not
// about a group. Deleting a group is a retract of "group" with a null value; taking back a
// publication is a retract of "publication" that names its surface alone.
std::optional<GroupCall> group_call(const Change& change) {
    using nlohmann::json;
    // An absent text becomes an explicit JSON null, so the key is there either way.
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? json(*text) : json(nullptr);
    };
    if (const auto* upsert = std::get_if<GroupUpsert>(&change.value())) {
        const auto& g = upsert->group;
        return GroupCall{.group_id = g.group_id,
                         .attribute = "group",
                         .action = "assert",
                         .value = json{{"kind", g.kind},
                                       {"slug", g.slug},
                                       {"title", g.title},
                                       {"blurb", text_or_null(g.blurb)},
                                       {"seed_mood", text_or_null(g.seed_mood)},
                                       {"cover_work_ids", g.cover_work_ids},
                                       {"retracted", g.retracted}}};
    }
    // The order of the items is the order of the JSON array. Parentheses matter here: with braces,
    // nlohmann can take the list as the single element of another array.
    if (const auto* items = std::get_if<GroupSetItems>(&change.value())) {
        return GroupCall{.group_id = items->group_id,
                         .attribute = "items",
                         .action = "assert",
                         .value = json(items->work_ids_in_order)};
    }
    if (const auto* publication = std::get_if<GroupSetPublication>(&change.value())) {
        return GroupCall{
            .group_id = publication->group_id,
            .attribute = "publication",
            .action = "assert",
            .value = json{{"surface", publication->surface},
                          {"state", publication->state},
                          {"guide_slug", text_or_null(publication->guide_slug)},
                          {"guide_slots", publication->guide_slots.value_or(json(nullptr))}}};
    }
    if (const auto* retract = std::get_if<GroupRetractPublication>(&change.value())) {
        return GroupCall{.group_id = retract->group_id,
                         .attribute = "publication",
                         .action = "retract",
                         .value = json{{"surface", retract->surface}}};
    }
    if (const auto* remove = std::get_if<GroupDelete>(&change.value())) {
        return GroupCall{.group_id = remove->group_id,
                         .attribute = "group",
                         .action = "retract",
                         .value = json(nullptr)};
    }
    return std::nullopt;
}

// A licence or rights fact set or removed: the live releases of its work are checked after it.
bool licence_or_rights(const Change& change) {
    // Stays null for a change that is neither an UpsertFact nor a RemoveFact, which then answers
    // false. Setting license answers true, setting title false.
    const std::string* field = nullptr;
    if (const auto* upsert = std::get_if<UpsertFact>(&change.value())) {
        field = &upsert->field;
    } else if (const auto* remove = std::get_if<RemoveFact>(&change.value())) {
        field = &remove->field;
    }
    return field != nullptr && (*field == "license" || *field == "rights");
}

} // namespace

// An empty answer means the change is not a group change and nothing was run, which is how
// apply_ops knows to try work_op. Failures come back as errors, never as an empty answer.
RingResult<std::optional<std::int64_t>> apply_group_op(door::pg::Connection& in_transaction,
                                                       const Change& change,
                                                       std::string_view actor,
                                                       std::string_view batch) {
    using Answer = RingResult<std::optional<std::int64_t>>;
    const std::optional<GroupCall> call = group_call(change);
    if (!call) {
        return Answer(std::nullopt);
    }
    TC_ASSIGN_OR_RETURN(
        const std::int64_t event_id,
        first_id(in_transaction.exec(
            "SELECT group_apply($1::uuid, $2, $3::jsonb, $4, $5, $6, $7)",
            {call->group_id,
             call->attribute,
             call->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             call->action,
             actor,
             std::optional<std::string>(),
             batch})));
    const auto* remove = std::get_if<GroupDelete>(&change.value());
    // The deletes come on top of the retract event, not in its place: the event is already written
    // here. The setting is made before them and, through its last argument true, ends with the
    // transaction. The rows that name the group go first and the group itself last.
    if (remove != nullptr && remove->purge_projection) {
        TC_TRY(
            run(in_transaction, "SELECT set_config('trezzolane.group_apply', $1, true)", {batch}));
        for (const std::string_view sql :
             {"DELETE FROM collection_group_publication WHERE group_id = $1::uuid",
              "DELETE FROM collection_group_items WHERE group_id = $1::uuid",
              "DELETE FROM collection_groups WHERE group_id = $1::uuid"}) {
            TC_TRY(run(in_transaction, sql, {remove->group_id}));
        }
    }
    return Answer(event_id);
}

// Handles the changes to whole works and restored facts. An id of 0 marks a change that was
// carried out but has no id to report: RestoreWork writes no event, and PurgeWork does not pass
// its own on. An empty answer means that none of the five kinds matched and nothing was run.
RingResult<std::optional<std::int64_t>> work_op(door::pg::Connection& in_transaction,
                                                const Change& change,
                                                std::string_view actor,
                                                std::string_view batch) {
    using Answer = RingResult<std::optional<std::int64_t>>;
    if (const auto* withdraw = std::get_if<WithdrawWork>(&change.value())) {
        TC_ASSIGN_OR_RETURN(const std::int64_t id,
                            withdraw_work(in_transaction, *withdraw, actor, batch));
        return Answer(id);
    }
    if (const auto* add = std::get_if<AddWork>(&change.value())) {
        TC_ASSIGN_OR_RETURN(const std::int64_t id, add_work(in_transaction, *add, actor, batch));
        return Answer(id);
    }
    if (const auto* fact = std::get_if<RestoreFact>(&change.value())) {
        TC_ASSIGN_OR_RETURN(const std::int64_t id,
                            restore_fact(in_transaction, *fact, actor, batch));
        return Answer(id);
    }
    if (const auto* work = std::get_if<RestoreWork>(&change.value())) {
        TC_TRY(restore_work(in_transaction, *work));
        return Answer(std::int64_t{0});
    }
    if (const auto* purge = std::get_if<PurgeWork>(&change.value())) {
        TC_TRY(purge_work(in_transaction, *purge, actor, batch));
        return Answer(std::int64_t{0});
    }
    return Answer(std::nullopt);
}

nlohmann::ordered_json to_json(const ApplyReceipt& receipt) {
    // ordered_json keeps the keys in the order written here, where nlohmann::json would sort them
    // by name.
    return nlohmann::ordered_json{
        {"id", receipt.id},
        {"applied_at", receipt.applied_at},
        {"facts_written", receipt.facts_written},
        {"facts_removed", receipt.facts_removed},
        {"works_toggled", receipt.works_toggled},
        {"event_ids", receipt.event_ids},
    };
}

// Carries out the whole list or, on a failure, returns before the commit. hook runs ahead of the
// first change and before_commit after the last write made here, both on the connection that holds
// the transaction.
RingResult<ApplyReceipt> apply_ops(const door::Pool& pool,
                                   std::span<const Change> changes,
                                   std::string_view actor,
                                   std::string_view batch,
                                   const ApplyHook& hook,
                                   const ReleaseSteps* releases,
                                   const ApplyHook& before_commit) {
    // Without release steps a single release change refuses the whole list, before a connection is
    // taken. The loop further down relies on this: it calls the session for such a change without
    // testing the pointer.
    if (releases == nullptr) {
        for (const Change& change : changes) {
            if (!writer_applies(change)) {
                return refuse(RingError(RingError::Fixed{release_kinds_not_applied}));
            }
        }
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    Connection& connection = *lease;
    std::string database;
    // Only a release session needs the database's name; it is read before the transaction begins.
    if (releases != nullptr) {
        TC_ASSIGN_OR_RETURN(const door::pg::Rows name,
                            connection.exec("SELECT current_database()"));
        database = std::string(name.text(0, 0));
    }
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    // Claim and lock come first in the transaction, so the hook and everything read after it
    // already run under the writer lock.
    TC_TRY(claim_writer(connection, "ring1::apply_ops"));
    TC_TRY(take_writer_lock(connection));
    if (hook) {
        TC_TRY(hook(connection));
    }
    const std::unique_ptr<ReleaseSession> session =
        releases != nullptr ? releases->begin(pool, database) : nullptr;
    // Gathered before the loop, while the works still stand as they did before these changes.
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> deeds, deeds_of(connection, changes));

    Counts counts;
    std::vector<std::int64_t> event_ids;
    event_ids.reserve(changes.size());
    FactBatch facts;
    std::vector<std::string> restored_rows;
    // The last argument true limits the setting to this transaction, so it does not stay behind on
    // the pooled connection when an error leaves the function early.
    TC_TRY(run(connection, "SELECT set_config('trezzolane.catalog_deferred', '1', true)", {}));
    for (const Change& change : changes) {
        if (const auto* restored = std::get_if<RestoreWork>(&change.value())) {
            restored_rows.push_back(restored->work_id);
        }
        if (!writer_applies(change)) {
            // A release change: no event, no count; its audit row has no work.
            TC_TRY(facts.apply(connection, actor, batch, event_ids));
            // The facts gathered so far have just been sent, so the release change sees them.
            TC_TRY(session->apply_release_change(connection, change, actor, batch));
            TC_TRY(
                run(connection,
                    "INSERT INTO collection_app_audit (action, work_id, field, new_value) "
                    "VALUES ($1, NULL, $2, $3)",
                    {promotion_action(change), promotion_field(change), promotion_value(change)}));
            // Skips the counts below, and event_ids gains no entry either, so its positions match
            // the list only when there are no release changes.
            continue;
        }
        // A change that can be put as a fact event waits in the batch, which also writes its audit
        // row; any other takes the else branch and writes its audit row there.
        if (const auto event = archive::NewEvent::from_change(change, actor, batch)) {
            facts.add(*event, change);
            if (session && licence_or_rights(change)) {
                // The check reads the work as this change left it, so the batch goes first.
                TC_TRY(facts.apply(connection, actor, batch, event_ids));
                // back() is this change's own event: it was the last one added to the batch just
                // sent.
                TC_TRY(session->after_licence_or_rights_change(
                    connection, change, event_ids.back(), actor, batch));
            } else if (facts.size() == FactBatch::max_changes) {
                TC_TRY(facts.apply(connection, actor, batch, event_ids));
            }
        } else {
            // A work or group change runs after the fact changes before it.
            TC_TRY(facts.apply(connection, actor, batch, event_ids));
            // The group kinds are tried first and work_op is asked only when the answer is empty,
            // so a change is carried out by one of the two.
            TC_ASSIGN_OR_RETURN(std::optional<std::int64_t> applied,
                                apply_group_op(connection, change, actor, batch));
            if (!applied) {
                TC_ASSIGN_OR_RETURN(applied, work_op(connection, change, actor, batch));
            }
            // The 0 keeps the place of a change without an id: a fact, a RestoreWork and another
            // fact might give 51, 0, 52.
            event_ids.push_back(applied.value_or(0));
            TC_TRY(run(connection,
                       "INSERT INTO collection_app_audit (action, work_id, field, new_value) "
                       "VALUES ($1, $2::uuid, $3, $4)",
                       {promotion_action(change),
                        work_of(change),
                        promotion_field(change),
                        promotion_value(change)}));
        }
        // Counts a fact when it is gathered, perhaps before it is sent; that does no harm, since a
        // failed batch ends the apply and the counts with it. Group changes, RestoreWork and
        // PurgeWork match no branch and are not counted.
        if (std::holds_alternative<UpsertFact>(change.value()) ||
            std::holds_alternative<RestoreFact>(change.value())) {
            ++counts.facts_written;
        } else if (std::holds_alternative<RemoveFact>(change.value())) {
            ++counts.facts_removed;
        } else if (std::holds_alternative<SetActive>(change.value())) {
            ++counts.works_toggled;
        } else if (std::holds_alternative<WithdrawWork>(change.value())) {
            ++counts.works_withdrawn;
        } else if (const auto* add = std::get_if<AddWork>(&change.value())) {
            ++counts.works_added;
            // A work added with three fields counts as one work and three facts.
            counts.facts_written += static_cast<std::int64_t>(add->fields.size());
        }
    }
    // Sends what is left after the last change. It must come before the upkeep, which looks for
    // the works through the batch's events.
    TC_TRY(facts.apply(connection, actor, batch, event_ids));
    // An empty list has nothing to keep up, yet still gets its receipt row, with zeros.
    if (!changes.empty()) {
        TC_TRY(catalogue_upkeep(connection, batch, restored_rows));
    }
    // Switched off before the session and the last hook run, so that an event they write is not
    // left to an upkeep that has already passed.
    TC_TRY(run(connection, "SELECT set_config('trezzolane.catalog_deferred', '0', true)", {}));

    // The result is kept rather than passed to TC_TRY, so that a failure can name the table. A
    // receipt already stored for this batch stays as it is, and an empty list of deeds is stored
    // as null.
    auto receipt_row = connection.exec(
        R"sql(INSERT INTO trezzolane_workspace.receipts
                  (receipt, kind, label, actor, works_added, works_withdrawn, facts_written, facts_removed,
                   did)
              VALUES ($1, 'changes', 'Changes from Review & add', $2, $3::bigint, $4::bigint, $5::bigint,
                      $6::bigint, nullif($7::jsonb, '[]'::jsonb))
              ON CONFLICT (receipt) DO NOTHING)sql",
        {batch,
         actor,
         counts.works_added,
         counts.works_withdrawn,
         counts.facts_written,
         counts.facts_removed,
         nlohmann::json(deeds).dump()});
    if (!receipt_row) {
        return database_error("trezzolane_workspace.receipts is missing or not writable: " +
                              server_message_or_generic(receipt_row.error()));
    }

    if (session) {
        // Runs once the list is done, so works are judged by their final state and not by one that
        // a later change in the list replaces.
        TC_TRY(
            session->end_unsendable(connection, actor, batch, "a change made a work unsendable"));
    }
    // The caller's last chance to stop the apply: an error here returns before the commit.
    if (before_commit) {
        TC_TRY(before_commit(connection));
    }
    // The transaction is moved away and must not be used after this line. The session pointer is
    // null when no release steps were given.
    TC_TRY(commit_and_place(std::move(transaction), session.get()));
    // Built only after the commit has succeeded, so applied_at is the program's clock after it,
    // not a time from the database.
    return ApplyReceipt{
        .id = std::string(batch),
        .applied_at = common::format_rfc3339(common::now()),
        .facts_written = static_cast<std::uint64_t>(counts.facts_written),
        .facts_removed = static_cast<std::uint64_t>(counts.facts_removed),
        .works_toggled = static_cast<std::uint64_t>(counts.works_toggled),
        .event_ids = std::move(event_ids),
    };
}

// Makes the actor text that signs changes. Without a stored name the word curator takes its place
// after the same prefix, so the text never ends at the colon for want of a setting.
std::string curator_actor(const library::registry::SettingsSnapshot& settings) {
    // A name stored longer than the program now takes signs the change cut, as a label.
    return "curator:" + common::label_text(settings.curator_name.value_or("curator"));
}

} // namespace rings::ring1
