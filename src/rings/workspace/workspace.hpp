#pragma once

// Ring 2's store of the curator's single staged changes and of the snapshots promotions leave for
// their rollback, kept in the library database's workspace schema (its tables come with the facts
// script). Several workspaces share the tables and are told apart by their id; the open library
// holds one with the id "default".
//
// Every operation takes its own pooled connection for its duration and blocks until the database
// has answered, so callers run it on a worker, never on the main thread. Every failure is the
// database-error form of RingError ("database error: " and the text when displayed).

#include "door/door.hpp"
#include "rings/ring_error.hpp"
#include "rings/workspace/change.hpp"
#include "rings/workspace/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::workspace {

// One open staged change as read back.
struct StagedChange {
    std::int64_t seq = 0;
    std::string staged_at; // the database's own text of the staging time
    Change change;

    // {"change": ..., "seq": ..., "staged_at": ...}
    [[nodiscard]] nlohmann::json to_json() const;

    friend bool operator==(const StagedChange&, const StagedChange&) = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    [[nodiscard]] virtual std::string id() const = 0;
    // A fixed description of where the changes live.
    [[nodiscard]] virtual std::string mechanism() const = 0;

    // Stores the change as the one open change of its target key, replacing an earlier open one;
    // gives the new row's seq, higher than every earlier one.
    virtual RingResult<std::int64_t> stage(const Change& change) const = 0;
    // The open changes in ascending seq order; fails as a whole with "corrupt staged change: "
    // and the reader's sentence when one stored change does not read.
    virtual RingResult<std::vector<StagedChange>> staged() const = 0;
    // Deletes the row with that seq in this workspace, open or promoted; no such row is no error.
    virtual RingResult<void> discard(std::int64_t seq) const = 0;
    // Deletes every open change of this workspace; promoted rows stay.
    virtual RingResult<void> clear() const = 0;
    // Stores the snapshot under its id (its created_at is the database's time of storing); a
    // snapshot that already has the id stays as it was, and the call still succeeds. Fails with
    // "cannot serialize snapshot: " and the reason when the rows cannot be written.
    virtual RingResult<void> store_snapshot(const Snapshot& snapshot) const = 0;
    // None when no snapshot has the id; "corrupt snapshot: " and the reader's sentence when its
    // rows do not read.
    virtual RingResult<std::optional<Snapshot>> load_snapshot(std::string_view id) const = 0;
    // Every snapshot of the library, whatever the workspace, newest first.
    virtual RingResult<std::vector<SnapshotMeta>> list_snapshots() const = 0;
    // Stamps the snapshot rolled back now (again if it was before); an unknown id is no error.
    virtual RingResult<void> mark_rolled_back(std::string_view id) const = 0;
    // Marks the rows promoted under the receipt, whatever their workspace. An empty list touches
    // no database.
    virtual RingResult<void> mark_promoted(std::span<const std::int64_t> seqs,
                                           std::string_view receipt) const = 0;

    // The same operations on a connection the caller holds: the writer's, inside its transaction.
    // A writer holding the collection's lock must not wait for a second pooled connection, and what
    // these write commits or rolls back with the writer's changes.
    virtual RingResult<std::vector<StagedChange>>
    staged_in(door::pg::Connection& connection) const = 0;
    virtual RingResult<void> store_snapshot_in(door::pg::Connection& connection,
                                               const Snapshot& snapshot) const = 0;
    virtual RingResult<std::vector<SnapshotMeta>>
    list_snapshots_in(door::pg::Connection& connection) const = 0;
    virtual RingResult<void> mark_rolled_back_in(door::pg::Connection& connection,
                                                 std::string_view id) const = 0;
    virtual RingResult<void> mark_promoted_in(door::pg::Connection& connection,
                                              std::span<const std::int64_t> seqs,
                                              std::string_view receipt) const = 0;
};

// "unsafe schema identifier: {name}" unless the name is non-empty lower-case ASCII letters,
// digits and "_".
[[nodiscard]] RingResult<std::string> safe_ident(std::string_view name);

class LocalSchemaWorkspace final : public Workspace {
public:
    static constexpr std::string_view schema_name = "trezzolane_workspace";

    // Touches no database and cannot fail.
    LocalSchemaWorkspace(std::shared_ptr<const door::Pool> pool, std::string id);

    [[nodiscard]] std::string id() const override { return id_; }

    [[nodiscard]] std::string mechanism() const override;

    RingResult<std::int64_t> stage(const Change& change) const override;
    RingResult<std::vector<StagedChange>> staged() const override;
    RingResult<void> discard(std::int64_t seq) const override;
    RingResult<void> clear() const override;
    RingResult<void> store_snapshot(const Snapshot& snapshot) const override;
    RingResult<std::optional<Snapshot>> load_snapshot(std::string_view id) const override;
    RingResult<std::vector<SnapshotMeta>> list_snapshots() const override;
    RingResult<void> mark_rolled_back(std::string_view id) const override;
    RingResult<void> mark_promoted(std::span<const std::int64_t> seqs,
                                   std::string_view receipt) const override;

    RingResult<std::vector<StagedChange>>
    staged_in(door::pg::Connection& connection) const override;
    RingResult<void> store_snapshot_in(door::pg::Connection& connection,
                                       const Snapshot& snapshot) const override;
    RingResult<std::vector<SnapshotMeta>>
    list_snapshots_in(door::pg::Connection& connection) const override;
    RingResult<void> mark_rolled_back_in(door::pg::Connection& connection,
                                         std::string_view id) const override;
    RingResult<void> mark_promoted_in(door::pg::Connection& connection,
                                      std::span<const std::int64_t> seqs,
                                      std::string_view receipt) const override;

private:
    RingResult<door::Lease> client() const;
    // Checks the schema name, takes a client and runs `operation` on it.
    template <typename T, typename Operation>
    RingResult<T> on_client(Operation&& operation) const;

    std::string schema_ = std::string(schema_name);
    std::string id_;
    std::shared_ptr<const door::Pool> pool_;
};

} // namespace rings::workspace
