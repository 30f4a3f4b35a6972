#pragma once

// The plan a curator reviews before staged changes reach the collection: one line per open staged
// change saying what it would do to the collection as it stands (add, overwrite, delete, or nothing
// because it is already so), and a hash over the lines by which the curator confirms the plan.

#include "rings/promotion/send_figure.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/ring_error.hpp"
#include "rings/workspace/change.hpp"
#include "rings/workspace/workspace.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::promotion {

enum class DiffKind {
    Added,
    Overwritten,
    Deleted,
    Unchanged
};

// "Added", "Overwritten", "Deleted", "Unchanged".
[[nodiscard]] std::string_view name_of(DiffKind kind);

// One plan line.
struct DiffEntry {
    std::int64_t seq = 0;
    std::string work_id; // the nil UUID for changes of collections and releases
    std::string target;
    DiffKind kind = DiffKind::Unchanged;
    std::optional<std::string> before{};
    std::optional<std::string> after{};
    std::string description;
    std::string subject;                   // the title of the work concerned
    std::optional<std::string> standing{}; // fact lines: the value the catalogue uses now
    // Send lines: which of the group's works each file carries and which it holds, and why, once
    // the apply has run every change of the plan in its order; part of the hash, not of the JSON.
    std::optional<SendFigure> sends{};
    workspace::Change change; // a copy of the staged change; not in JSON or the hash

    // {after, before, description, kind, seq, standing, subject, target, work_id}; none as null.
    [[nodiscard]] nlohmann::json to_json() const;
};

// Refusal of a plan over a change that only a rollback makes (it can only have been written into
// the workspace by hand).
inline constexpr std::string_view rollback_change_staged =
    "A change that only a rollback makes was found among the staged changes; discard it and plan "
    "again.";

struct PromotionPlan {
    std::string workspace_id;
    std::string computed_at; // RFC 3339, "+00:00", fraction digits only as needed
    std::vector<DiffEntry> entries;
    std::uint64_t added = 0;
    std::uint64_t overwritten = 0;
    std::uint64_t deleted = 0;
    std::uint64_t unchanged = 0;
    std::string hash;

    // Reads the collection through `db` and writes nothing. Fails with the first failed read; with
    // the refusal of Ring 1 "no-license-online" ("work {id} has no licence value on record;
    // refusing to bring it online") when a staged showing names a work without a license value;
    // with rollback_change_staged for a rollback-only change.
    [[nodiscard]] static RingResult<PromotionPlan>
    compute(std::string_view workspace_id,
            std::span<const workspace::StagedChange> staged,
            const ring1::SourceDb& db);

    // The hash of the lines as they are now (Unchanged ones included).
    [[nodiscard]] static std::string compute_hash(const PromotionPlan& plan);

    // "{} added, {} overwritten, {} deleted", then ", {} already current" when some are.
    [[nodiscard]] std::string summary() const;

    // The lines that change something, in plan order.
    [[nodiscard]] std::vector<const DiffEntry*> effective() const;

    // {added, computed_at, deleted, entries, hash, overwritten, unchanged, workspace_id}.
    [[nodiscard]] nlohmann::json to_json() const;
};

} // namespace rings::promotion
