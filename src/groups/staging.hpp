#pragma once

// Group edits are staged, never written: each operation checks an edit, builds the staged change
// and hands it to the workspace, and replies with the change's sequence number. The edit reaches
// the group tables only when the curator promotes it through the one writer.
//
// A move and an append start from the group's open staged item list when there is one, else from
// its applied items, so that two edits staged one after the other both stay in the list that is
// finally promoted instead of the later silently dropping the earlier.

#include "common/id.hpp"
#include "common/result.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"
#include "rings/workspace/workspace.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace groups {

// The most characters a group's title may hold. Titles are shown in every list and receipt that
// names the group, and the groups' list is ordered along an index whose rows hold about 2.7 kB
// (500 characters of four bytes each stay within it).
inline constexpr std::size_t longest_group_title = 500;

// Stages the record with its slug made unique among the other groups, applied or staged; a title
// longer than longest_group_title is refused with a sentence.
[[nodiscard]] common::Result<std::int64_t> stage_group_upsert(const rings::ring1::SourceDb& db,
                                                              const rings::workspace::Workspace& ws,
                                                              const nlohmann::json& group);

// Stages the whole list as given (no check that the group or the works exist).
[[nodiscard]] common::Result<std::int64_t>
stage_group_items(const rings::workspace::Workspace& ws,
                  const common::GroupId& group_id,
                  const std::vector<std::string>& work_ids_in_order);

// Stages the group's list as the next promotion would leave it so far (its open staged list, else
// its applied items) followed by each given work not already in it, in the given order.
[[nodiscard]] common::Result<std::int64_t>
stage_group_append_for(const rings::ring1::SourceDb& db,
                       const rings::workspace::Workspace& ws,
                       const common::GroupId& group_id,
                       const std::vector<std::string>& work_ids);

// Moves the works, as one block in their given order (repeats dropped), so that the block's first
// work stands at to_position; a position past the works left once the block is taken out puts the
// block at the end.
[[nodiscard]] common::Result<std::int64_t>
stage_group_move_for(const rings::ring1::SourceDb& db,
                     const rings::workspace::Workspace& ws,
                     const common::GroupId& group_id,
                     const std::vector<std::string>& work_ids,
                     std::int64_t to_position);

// "replace": the selection's works in work id order; "append": the group's list followed by each
// selection work not already in it.
[[nodiscard]] common::Result<std::int64_t>
stage_group_from_selection_for(const rings::ring1::SourceDb& db,
                               const rings::workspace::Workspace& ws,
                               const common::GroupId& group_id,
                               std::string_view selection_id,
                               std::string_view mode);

} // namespace groups
