#pragma once

// The applied state of a collection group as promotion, the writer and the group commands read it:
// through the guarded read path, so staged changes that are not promoted are never seen.

#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"
#include "rings/workspace/snapshot.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rings::ring1 {

// What every failed group read reports in front of the underlying error's display text.
inline constexpr std::string_view groups_missing_text =
    "the groups tables are missing on this database — apply them with `trezzolane-cli migrate` "
    "(localhost only)";

// The group's work ids in position order; empty for a group without items or without a row.
[[nodiscard]] RingResult<std::vector<std::string>> read_items(const SourceDb& db,
                                                              std::string_view group_id);

// The group's core record (retracted true when it carries a retraction time), or none.
[[nodiscard]] RingResult<std::optional<workspace::GroupCore>>
read_group_core(const SourceDb& db, std::string_view group_id);

// The group's publication on one surface ("app" or "guide"), or none.
[[nodiscard]] RingResult<std::optional<workspace::PublicationCore>>
read_publication(const SourceDb& db, std::string_view group_id, std::string_view surface);

// The group's live release at the place with its items in position order, or none. A failure is
// the read's own error.
[[nodiscard]] RingResult<std::optional<workspace::ReleaseLiveSnapshot>>
read_live_release(const SourceDb& db, std::string_view group_id, std::string_view place);

// Every failure of the group reads above, whatever its cause, is Database with groups_missing_text,
// ": " and the display text of the failure.

} // namespace rings::ring1
