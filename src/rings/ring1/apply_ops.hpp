#pragma once

// The one writer of curated changes: every promoted single change and every rollback of one reaches
// the collection through apply_ops, in one transaction under the writer token and the advisory
// lock.

#include "door/door.hpp"
#include "library/registry.hpp"
#include "rings/ring1/change.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::ring1 {

struct ApplyReceipt {
    std::string id;         // the batch text
    std::string applied_at; // RFC 3339 with a numeric zero offset
    std::uint64_t facts_written = 0;
    std::uint64_t facts_removed = 0;
    std::uint64_t works_toggled = 0;
    std::vector<std::int64_t> event_ids; // one per change, in change order

    friend bool operator==(const ApplyReceipt&, const ApplyReceipt&) = default;
};

// Keys in the order id, applied_at, facts_written, facts_removed, works_toggled, event_ids.
[[nodiscard]] nlohmann::ordered_json to_json(const ApplyReceipt& receipt);

// A step run once inside the writer's transaction, after the claim and the lock and before the
// first change, on the writer's own connection (it must not take a second lease). Its failure is
// returned unchanged and rolls everything back.
using ApplyHook = std::function<RingResult<void>(door::pg::Connection& in_transaction)>;

// The refusal of a list holding a change of a release when the writer was given no release steps:
// the whole list is refused before anything is touched.
inline constexpr std::string_view release_kinds_not_applied =
    "Changes to releases cannot be applied by this version of the program; nothing was changed.";

// Applies `changes` in order in one transaction and records one audit row per change and one
// receipt row. Every read of the apply runs on the writer's own connection, except the release
// steps' reads of the committed collection. With `releases`, release changes are applied, a
// licence or rights change checks the live releases of its work, the live releases that carry a
// work which may no longer be sent are rebuilt ("a change made a work unsendable"), and the
// release files are staged before the commit and placed after it. On any failure before the
// commit nothing is committed: the error is release_kinds_not_applied (Fixed, a release change
// without `releases`), the pool's text, the client's or server's text (Database), the hook's own
// error, the release steps' text (Database), or "trezzolane_workspace.receipts is missing or not
// writable: {}" for the receipt row. A failure to place release files is returned although the
// apply is committed. Every audit row and event names `actor` (curator_actor). Blocks the calling
// thread while another writer holds the lock. `before_commit` runs on the writer's connection
// after the last change and the rebuilds of the live releases, before the files are staged and
// the transaction commits; its failure is returned unchanged and rolls everything back.
[[nodiscard]] RingResult<ApplyReceipt> apply_ops(const door::Pool& pool,
                                                 std::span<const Change> changes,
                                                 std::string_view actor,
                                                 std::string_view batch,
                                                 const ApplyHook& hook = {},
                                                 const ReleaseSteps* releases = nullptr,
                                                 const ApplyHook& before_commit = {});

// The handler of the five work kinds, on the writer's transaction: the event id (0 for RestoreWork
// and PurgeWork, which read none back), or none when the change is not a work change.
[[nodiscard]] RingResult<std::optional<std::int64_t>> work_op(door::pg::Connection& in_transaction,
                                                              const Change& change,
                                                              std::string_view actor,
                                                              std::string_view batch);

// The handler of the five group kinds, on the writer's transaction: the id of the group event that
// group_apply appended, or none when the change is not a group change. A GroupDelete with
// purge_projection also removes the group's rows from the three projection tables (its events
// stay). Fails with the server's text (a refusal of group_apply, a slug another group holds, a
// work named twice in one list).
[[nodiscard]] RingResult<std::optional<std::int64_t>>
apply_group_op(door::pg::Connection& in_transaction,
               const Change& change,
               std::string_view actor,
               std::string_view batch);

// "curator:" and the curator name of one reading of settings.json (curator.name when it is a
// string that is not blank, used untrimmed, cut as a label past 200 characters); "curator:curator"
// in every other case. The commands
// take it from their context's settings at every call (the name may change between two) and hand
// it to the writers, which read no settings themselves.
[[nodiscard]] std::string curator_actor(const library::registry::SettingsSnapshot& settings);

} // namespace rings::ring1
