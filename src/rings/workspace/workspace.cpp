/*
 * Keeps staged changes and promotion snapshots in PostgreSQL, with the schema name formatted into
 * each statement and the values bound as parameters. A change enters through stage, is read back
 * by staged while its promoted_at is null, and leaves that open set by being discarded, cleared,
 * replaced or marked promoted. The methods ending in _in do their work on a connection the caller
 * holds, and their plain counterparts lease one from the pool and delegate to them, so both routes
 * run the same SQL. The schema name has to pass safe_ident before it reaches a statement.
 */
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace rings::workspace {

namespace {

// Pairs (workspace, target key) are serialised with a transaction-scoped lock of the two-key form,
// which cannot meet the collection's single-key writer lock.
constexpr int stage_lock_class = 7106102;

} // namespace

nlohmann::json StagedChange::to_json() const {
    return nlohmann::json{{"seq", seq}, {"staged_at", staged_at}, {"change", change.to_json()}};
}

// A schema name cannot be bound as a statement parameter, so it is formatted into the SQL text and
// has to be restricted here first. "trezzolane_workspace" passes, while "Work-1" fails on both the
// capital and the hyphen. The name comes back unchanged, never folded or quoted.
RingResult<std::string> safe_ident(std::string_view name) {
    // The loop does not run for an empty name, so emptiness has to be settled here.
    bool ok = !name.empty();
    for (char ch : name) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) {
            ok = false;
        }
    }
    if (!ok) {
        return database_error(fmt::format("unsafe schema identifier: {}", name));
    }
    return std::string(name);
}

// The schema name comes from its default member initialiser. Shared ownership keeps the pool alive
// for as long as this workspace exists.
LocalSchemaWorkspace::LocalSchemaWorkspace(std::shared_ptr<const door::Pool> pool, std::string id)
    : id_(std::move(id))
    , pool_(std::move(pool)) {}

std::string LocalSchemaWorkspace::mechanism() const {
    return "local schema (no external service required)";
}

// The caller has to keep the returned lease in a local for as long as it uses the connection
// behind it.
RingResult<door::Lease> LocalSchemaWorkspace::client() const {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool_->get());
    return lease;
}

// Replacing means deleting and inserting, not updating, so a change staged again gets a new seq
// and moves to the end of the staged order. If key A has seq 4 and key B seq 5, staging A again
// removes 4 and inserts, say, 6, and staged then lists B before A.
RingResult<std::int64_t> LocalSchemaWorkspace::stage(const Change& change) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    TC_ASSIGN_OR_RETURN(door::Lease lease, client());
    door::pg::Connection& db = *lease;
    const std::string key = change.target_key();
    const std::string json = change.to_json().dump();

    // Two stagings of one key at once (a double click) must not both find nothing to replace
    // and leave two open changes: the delete and the insert run as one under a lock of the key.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, db.begin());
    // The lock ends with the transaction, so no path has to release it. hashtext yields 32 bits,
    // so two different keys may share a lock; they then merely wait for each other, because the
    // statements below still match the full key.
    TC_TRY(db.exec("SELECT pg_advisory_xact_lock($1, hashtext($2 || ':' || $3))",
                   {stage_lock_class, id_, key}));
    // Only the open row gives way; rows already promoted for the same key stay with their
    // receipts.
    TC_TRY(db.exec(
        fmt::format("DELETE FROM {}.staged_changes WHERE workspace_id = $1 AND target_key = $2 "
                    "AND promoted_at IS NULL",
                    schema),
        {id_, key}));
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows inserted,
        db.exec(fmt::format("INSERT INTO {}.staged_changes (workspace_id, target_key, change) "
                            "VALUES ($1, $2, $3) RETURNING seq",
                            schema),
                {id_, key, json}));
    // The seq is read before the commit, so a failure here returns without having committed the
    // replacement.
    TC_ASSIGN_OR_RETURN(const std::int64_t seq, inserted.int64(0, 0));
    TC_TRY(transaction.commit());
    return seq;
}

// The name check comes before the lease, so a bad name costs no connection. The lease lives until
// the operation has returned, so the result must own its data and not point into the connection.
// The lambdas passed in may capture by reference because they run before this returns. The
// template is defined in this source file, so it can only be instantiated here.
template <typename T, typename Operation>
RingResult<T> LocalSchemaWorkspace::on_client(Operation&& operation) const {
    TC_TRY(safe_ident(schema_));
    TC_ASSIGN_OR_RETURN(door::Lease lease, client());
    return operation(*lease);
}

RingResult<std::vector<StagedChange>> LocalSchemaWorkspace::staged() const {
    return on_client<std::vector<StagedChange>>(
        [this](door::pg::Connection& connection) { return staged_in(connection); });
}

RingResult<std::vector<StagedChange>>
LocalSchemaWorkspace::staged_in(door::pg::Connection& connection) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        connection.exec(fmt::format("SELECT seq, staged_at::text, change FROM {}.staged_changes "
                                    "WHERE workspace_id = $1 AND promoted_at IS NULL ORDER BY seq",
                                    schema),
                        {id_}));
    std::vector<StagedChange> out;
    out.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        // Stopping at the first unreadable change keeps a caller from taking a shortened list for
        // the complete one.
        auto change = Change::from_json_text(rows.text(row, 2));
        if (!change) {
            return database_error(fmt::format("corrupt staged change: {}", change.failure_text()));
        }
        TC_ASSIGN_OR_RETURN(const std::int64_t seq, rows.int64(row, 0));
        // The texts are copied into strings because the result rows end with this function.
        out.push_back(StagedChange{
            .seq = seq, .staged_at = std::string(rows.text(row, 1)), .change = std::move(*change)});
    }
    return out;
}

RingResult<void> LocalSchemaWorkspace::discard(std::int64_t seq) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    TC_ASSIGN_OR_RETURN(door::Lease lease, client());
    // The workspace condition leaves a seq belonging to another workspace untouched. The number of
    // deleted rows is not looked at, which is why a missing seq succeeds.
    TC_TRY(lease->exec(
        fmt::format("DELETE FROM {}.staged_changes WHERE seq = $1 AND workspace_id = $2", schema),
        {seq, id_}));
    return {};
}

RingResult<void> LocalSchemaWorkspace::clear() const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    TC_ASSIGN_OR_RETURN(door::Lease lease, client());
    TC_TRY(lease->exec(
        fmt::format("DELETE FROM {}.staged_changes WHERE workspace_id = $1 AND promoted_at IS NULL",
                    schema),
        {id_}));
    return {};
}

RingResult<void> LocalSchemaWorkspace::store_snapshot(const Snapshot& snapshot) const {
    return on_client<void>(
        [&](door::pg::Connection& connection) { return store_snapshot_in(connection, snapshot); });
}

RingResult<void> LocalSchemaWorkspace::store_snapshot_in(door::pg::Connection& connection,
                                                         const Snapshot& snapshot) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    std::string rows;
    // dump throws on a string that is not valid UTF-8. Catching it here, before any SQL runs,
    // turns it into an ordinary failure for the caller.
    try {
        rows = rows_to_json(snapshot.rows).dump();
    } catch (const nlohmann::json::exception& error) {
        return database_error(fmt::format("cannot serialize snapshot: {}", error.what()));
    }
    // Keeping the first row on a conflict protects the recorded before-state: storing again under
    // the same id cannot replace it with a later one. created_at is not in the column list, so the
    // value in the passed snapshot is ignored.
    TC_TRY(connection.exec(fmt::format("INSERT INTO {}.snapshots (id, plan_hash, rows) "
                                       "VALUES ($1, $2, $3::jsonb) ON CONFLICT (id) DO NOTHING",
                                       schema),
                           {snapshot.id, snapshot.plan_hash, rows}));
    return {};
}

RingResult<std::optional<Snapshot>> LocalSchemaWorkspace::load_snapshot(std::string_view id) const {
    return on_client<std::optional<Snapshot>>([&](door::pg::Connection& connection)
                                                  -> RingResult<std::optional<Snapshot>> {
        // schema_ goes in directly because on_client has already checked it.
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows rows,
            connection.exec(
                fmt::format(
                    "SELECT id, created_at::text, plan_hash, rows FROM {}.snapshots WHERE id = $1",
                    schema_),
                {id}));
        // An unknown id is a success holding none, so callers can tell it apart from a database
        // failure.
        if (rows.row_count() == 0) {
            return std::optional<Snapshot>();
        }
        auto read = rows_from_json_text(rows.text(0, 3));
        if (!read) {
            return database_error(fmt::format("corrupt snapshot: {}", read.failure_text()));
        }
        return std::optional<Snapshot>(Snapshot{.id = std::string(rows.text(0, 0)),
                                                .created_at = std::string(rows.text(0, 1)),
                                                .plan_hash = std::string(rows.text(0, 2)),
                                                .rows = std::move(*read)});
    });
}

RingResult<std::vector<SnapshotMeta>> LocalSchemaWorkspace::list_snapshots() const {
    return on_client<std::vector<SnapshotMeta>>(
        [&](door::pg::Connection& connection) { return list_snapshots_in(connection); });
}

RingResult<std::vector<SnapshotMeta>>
LocalSchemaWorkspace::list_snapshots_in(door::pg::Connection& connection) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    // The array length is counted in the database, so listing neither transfers nor parses the
    // rows themselves, and a snapshot whose rows would not load can still be listed. The cast to
    // bigint matches the 64-bit read below.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        connection.exec(fmt::format("SELECT id, created_at::text, plan_hash, "
                                    "jsonb_array_length(rows)::bigint, rolled_back_at::text "
                                    "FROM {}.snapshots ORDER BY created_at DESC",
                                    schema)));
    std::vector<SnapshotMeta> out;
    out.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        TC_ASSIGN_OR_RETURN(const std::int64_t row_count, rows.int64(row, 3));
        out.push_back(SnapshotMeta{.id = std::string(rows.text(row, 0)),
                                   .created_at = std::string(rows.text(row, 1)),
                                   .plan_hash = std::string(rows.text(row, 2)),
                                   .row_count = row_count,
                                   .rolled_back_at = rows.value(row, 4)});
    }
    return out;
}

RingResult<void> LocalSchemaWorkspace::mark_rolled_back(std::string_view id) const {
    return on_client<void>(
        [&](door::pg::Connection& connection) { return mark_rolled_back_in(connection, id); });
}

RingResult<void> LocalSchemaWorkspace::mark_rolled_back_in(door::pg::Connection& connection,
                                                           std::string_view id) const {
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    TC_TRY(connection.exec(
        fmt::format("UPDATE {}.snapshots SET rolled_back_at = now() WHERE id = $1", schema), {id}));
    return {};
}

RingResult<void> LocalSchemaWorkspace::mark_promoted(std::span<const std::int64_t> seqs,
                                                     std::string_view receipt) const {
    // Checked before on_client, so that an empty list does not even take a lease; mark_promoted_in
    // repeats the check for callers that reach it directly.
    if (seqs.empty()) {
        return {};
    }
    return on_client<void>([&](door::pg::Connection& connection) {
        return mark_promoted_in(connection, seqs, receipt);
    });
}

RingResult<void> LocalSchemaWorkspace::mark_promoted_in(door::pg::Connection& connection,
                                                        std::span<const std::int64_t> seqs,
                                                        std::string_view receipt) const {
    if (seqs.empty()) {
        return {};
    }
    TC_ASSIGN_OR_RETURN(const std::string schema, safe_ident(schema_));
    // Builds a PostgreSQL array literal to bind as one parameter: the doubled braces print as
    // single ones, so seqs 4, 7 and 9 become "{4,7,9}", which the statement casts to bigint[].
    const std::string array = fmt::format("{{{}}}", fmt::join(seqs, ","));
    TC_TRY(connection.exec(fmt::format("UPDATE {}.staged_changes SET promoted_at = now(), "
                                       "receipt = $2 WHERE seq = ANY($1::bigint[])",
                                       schema),
                           {array, receipt}));
    return {};
}

} // namespace rings::workspace
