#pragma once

// The changes the one writer applies are the staged change record itself: a promotion hands the
// writer the changes the curator reviewed, and a rollback the inverse changes of a snapshot. The
// writer handles the kinds that touch works, facts and collection groups itself and hands the
// release kinds to the release steps the program installs.

#include "rings/workspace/change.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::ring1 {

using workspace::AddWork;
using workspace::Change;
using workspace::GroupDelete;
using workspace::GroupRetractPublication;
using workspace::GroupSetItems;
using workspace::GroupSetPublication;
using workspace::GroupUpsert;
using workspace::PurgeWork;
using workspace::RemoveFact;
using workspace::RestoreFact;
using workspace::RestoreReleaseLive;
using workspace::RestoreWork;
using workspace::SendRelease;
using workspace::SetActive;
using workspace::UpsertFact;
using workspace::WithdrawRelease;
using workspace::WithdrawWork;

// The audit row's action word of the change's kind ("promote_fact_set", "rollback_purge_work",
// ...).
[[nodiscard]] std::string_view promotion_action(const Change& change);
// The audit row's field: the field name of fact changes, none for SetActive, a fixed label for the
// other kinds ("withdrawn", "work", "work:row", "work:purge", "group:items", ...).
[[nodiscard]] std::optional<std::string> promotion_field(const Change& change);
// The audit row's new value: the value set, "online"/"offline", the reason, "work {source_id}
// added", "prior row restored", ...; none for removals.
[[nodiscard]] std::optional<std::string> promotion_value(const Change& change);
// The work the change is about; none for the collection and release kinds.
[[nodiscard]] std::optional<std::string> work_of(const Change& change);
// The places of a send, each once, in the order they are first named: a place named twice gets
// one release.
[[nodiscard]] std::vector<std::string> distinct_places(const SendRelease& send);
// Whether the writer of this program applies the kind (every kind but the release kinds).
[[nodiscard]] bool writer_applies(const Change& change);

} // namespace rings::ring1
