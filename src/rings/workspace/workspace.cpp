#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

namespace rings::workspace {

namespace {

tl::unexpected<RingError> database_error(std::string text) {
    return refuse(RingError(RingError::Database{std::move(text)}));
}

tl::unexpected<RingError> from_failure(const common::Failure& failure) {
    return tl::unexpected<RingError>(RingError::from(failure));
}

std::int64_t to_int64(std::string_view text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Pairs (workspace, target key) are serialised with a transaction-scoped lock of the two-key form,
// which cannot meet the collection's single-key writer lock.
constexpr int stage_lock_class = 7106102;

} // namespace

nlohmann::json StagedChange::to_json() const {
    return nlohmann::json{{"seq", seq}, {"staged_at", staged_at}, {"change", change.to_json()}};
}

RingResult<std::string> safe_ident(std::string_view name) {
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

LocalSchemaWorkspace::LocalSchemaWorkspace(std::shared_ptr<const door::Pool> pool, std::string id)
    : id_(std::move(id))
    , pool_(std::move(pool)) {}

std::string LocalSchemaWorkspace::mechanism() const {
    return "local schema (no external service required)";
}

RingResult<door::Lease> LocalSchemaWorkspace::client() const {
    auto lease = pool_->get();
    if (!lease) {
        return database_error(lease.failure_text());
    }
    return std::move(*lease);
}

RingResult<std::int64_t> LocalSchemaWorkspace::stage(const Change& change) const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    auto lease = client();
    if (!lease) {
        return tl::unexpected(lease.error());
    }
    door::pg::Connection& db = **lease;
    const std::string key = change.target_key();
    const std::string json = change.to_json().dump();

    // Two stagings of one key at once (a double click) must not both find nothing to replace
    // and leave two open changes: the delete and the insert run as one under a lock of the key.
    auto transaction = db.begin();
    if (!transaction) {
        return from_failure(transaction.error());
    }
    if (auto locked = db.exec("SELECT pg_advisory_xact_lock($1, hashtext($2 || ':' || $3))",
                              {stage_lock_class, id_, key});
        !locked) {
        return from_failure(locked.error());
    }
    if (auto deleted = db.exec(
            fmt::format("DELETE FROM {}.staged_changes WHERE workspace_id = $1 AND target_key = $2 "
                        "AND promoted_at IS NULL",
                        *schema),
            {id_, key});
        !deleted) {
        return from_failure(deleted.error());
    }
    auto inserted =
        db.exec(fmt::format("INSERT INTO {}.staged_changes (workspace_id, target_key, change) "
                            "VALUES ($1, $2, $3) RETURNING seq",
                            *schema),
                {id_, key, json});
    if (!inserted) {
        return from_failure(inserted.error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return from_failure(committed.error());
    }
    return to_int64(inserted->text(0, 0));
}

template <typename T, typename Operation>
RingResult<T> LocalSchemaWorkspace::on_client(Operation&& operation) const {
    if (auto schema = safe_ident(schema_); !schema) {
        return tl::unexpected(schema.error());
    }
    auto lease = client();
    if (!lease) {
        return tl::unexpected(lease.error());
    }
    return operation(**lease);
}

RingResult<std::vector<StagedChange>> LocalSchemaWorkspace::staged() const {
    return on_client<std::vector<StagedChange>>(
        [this](door::pg::Connection& connection) { return staged_in(connection); });
}

RingResult<std::vector<StagedChange>>
LocalSchemaWorkspace::staged_in(door::pg::Connection& connection) const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    auto rows =
        connection.exec(fmt::format("SELECT seq, staged_at::text, change FROM {}.staged_changes "
                                    "WHERE workspace_id = $1 AND promoted_at IS NULL ORDER BY seq",
                                    *schema),
                        {id_});
    if (!rows) {
        return from_failure(rows.error());
    }
    std::vector<StagedChange> out;
    out.reserve(static_cast<std::size_t>(rows->row_count()));
    for (int row = 0; row < rows->row_count(); ++row) {
        auto change = Change::from_json_text(rows->text(row, 2));
        if (!change) {
            return database_error(fmt::format("corrupt staged change: {}", change.failure_text()));
        }
        out.push_back(StagedChange{.seq = to_int64(rows->text(row, 0)),
                                   .staged_at = std::string(rows->text(row, 1)),
                                   .change = std::move(*change)});
    }
    return out;
}

RingResult<void> LocalSchemaWorkspace::discard(std::int64_t seq) const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    auto lease = client();
    if (!lease) {
        return tl::unexpected(lease.error());
    }
    auto done = (*lease)->exec(
        fmt::format("DELETE FROM {}.staged_changes WHERE seq = $1 AND workspace_id = $2", *schema),
        {seq, id_});
    if (!done) {
        return from_failure(done.error());
    }
    return {};
}

RingResult<void> LocalSchemaWorkspace::clear() const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    auto lease = client();
    if (!lease) {
        return tl::unexpected(lease.error());
    }
    auto done = (*lease)->exec(
        fmt::format("DELETE FROM {}.staged_changes WHERE workspace_id = $1 AND promoted_at IS NULL",
                    *schema),
        {id_});
    if (!done) {
        return from_failure(done.error());
    }
    return {};
}

RingResult<void> LocalSchemaWorkspace::store_snapshot(const Snapshot& snapshot) const {
    return on_client<void>(
        [&](door::pg::Connection& connection) { return store_snapshot_in(connection, snapshot); });
}

RingResult<void> LocalSchemaWorkspace::store_snapshot_in(door::pg::Connection& connection,
                                                         const Snapshot& snapshot) const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    std::string rows;
    try {
        rows = rows_to_json(snapshot.rows).dump();
    } catch (const nlohmann::json::exception& error) {
        return database_error(fmt::format("cannot serialize snapshot: {}", error.what()));
    }
    auto done =
        connection.exec(fmt::format("INSERT INTO {}.snapshots (id, plan_hash, rows) "
                                    "VALUES ($1, $2, $3::jsonb) ON CONFLICT (id) DO NOTHING",
                                    *schema),
                        {snapshot.id, snapshot.plan_hash, rows});
    if (!done) {
        return from_failure(done.error());
    }
    return {};
}

RingResult<std::optional<Snapshot>> LocalSchemaWorkspace::load_snapshot(std::string_view id) const {
    return on_client<std::optional<Snapshot>>(
        [&](door::pg::Connection& connection) -> RingResult<std::optional<Snapshot>> {
            auto rows = connection.exec(
                fmt::format(
                    "SELECT id, created_at::text, plan_hash, rows FROM {}.snapshots WHERE id = $1",
                    schema_),
                {id});
            if (!rows) {
                return from_failure(rows.error());
            }
            if (rows->row_count() == 0) {
                return std::optional<Snapshot>();
            }
            auto read = rows_from_json_text(rows->text(0, 3));
            if (!read) {
                return database_error(fmt::format("corrupt snapshot: {}", read.failure_text()));
            }
            return std::optional<Snapshot>(Snapshot{.id = std::string(rows->text(0, 0)),
                                                    .created_at = std::string(rows->text(0, 1)),
                                                    .plan_hash = std::string(rows->text(0, 2)),
                                                    .rows = std::move(*read)});
        });
}

RingResult<std::vector<SnapshotMeta>> LocalSchemaWorkspace::list_snapshots() const {
    return on_client<std::vector<SnapshotMeta>>(
        [&](door::pg::Connection& connection) -> RingResult<std::vector<SnapshotMeta>> {
            auto rows = connection.exec(
                fmt::format("SELECT id, created_at::text, plan_hash, "
                            "jsonb_array_length(rows)::bigint, rolled_back_at::text "
                            "FROM {}.snapshots ORDER BY created_at DESC",
                            schema_));
            if (!rows) {
                return from_failure(rows.error());
            }
            std::vector<SnapshotMeta> out;
            out.reserve(static_cast<std::size_t>(rows->row_count()));
            for (int row = 0; row < rows->row_count(); ++row) {
                out.push_back(SnapshotMeta{.id = std::string(rows->text(row, 0)),
                                           .created_at = std::string(rows->text(row, 1)),
                                           .plan_hash = std::string(rows->text(row, 2)),
                                           .row_count = to_int64(rows->text(row, 3)),
                                           .rolled_back_at = rows->value(row, 4)});
            }
            return out;
        });
}

RingResult<void> LocalSchemaWorkspace::mark_rolled_back(std::string_view id) const {
    return on_client<void>(
        [&](door::pg::Connection& connection) { return mark_rolled_back_in(connection, id); });
}

RingResult<void> LocalSchemaWorkspace::mark_rolled_back_in(door::pg::Connection& connection,
                                                           std::string_view id) const {
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    auto done = connection.exec(
        fmt::format("UPDATE {}.snapshots SET rolled_back_at = now() WHERE id = $1", *schema), {id});
    if (!done) {
        return from_failure(done.error());
    }
    return {};
}

RingResult<void> LocalSchemaWorkspace::mark_promoted(std::span<const std::int64_t> seqs,
                                                     std::string_view receipt) const {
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
    auto schema = safe_ident(schema_);
    if (!schema) {
        return tl::unexpected(schema.error());
    }
    const std::string array = fmt::format("{{{}}}", fmt::join(seqs, ","));
    auto done = connection.exec(fmt::format("UPDATE {}.staged_changes SET promoted_at = now(), "
                                            "receipt = $2 WHERE seq = ANY($1::bigint[])",
                                            *schema),
                                {array, receipt});
    if (!done) {
        return from_failure(done.error());
    }
    return {};
}

} // namespace rings::workspace
