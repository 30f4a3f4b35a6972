#pragma once

// The bytes of one release file: a group's works that may be sent, with their catalogue values,
// for one place, and the item rows that record every work of the group, held ones included.

#include "common/result.hpp"
#include "common/time.hpp"
#include "release/context.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release {

using rings::workspace::ReleaseItemSnapshot;

inline constexpr std::string_view release_format = "trezzolane.release/1";

// The held reason of a work the caller left out.
inline constexpr std::string_view left_out_reason = rings::ring1::left_out_reason;

struct AssembledFile {
    std::string bytes;
    std::vector<ReleaseItemSnapshot> items; // one per work of the group, in item order
    std::int32_t works_sent = 0;
    std::int32_t works_held = 0;

    friend bool operator==(const AssembledFile&, const AssembledFile&) = default;
};

using Clock = common::Timestamp (*)();

// Builds the file of `group` at `place`: each work of `work_ids` (the group's item order) that is
// in `leave_out` is held with left_out_reason; every other work is asked of may_send under the
// context's rule and written when allowed, held with may_send's reason when not. Every read goes
// through `db`, so the file shows the collection as last committed. Fails with the display text of
// a failed read, "may_send returned no row", or "work {id} missing"; never partly.
[[nodiscard]] common::Result<AssembledFile>
assemble_release_file(const rings::ring1::SourceDb& db,
                      std::string_view release_id,
                      std::string_view place,
                      const GroupCore& group,
                      const ReleaseBuildContext& context,
                      std::span<const std::string> work_ids,
                      std::span<const std::string> leave_out,
                      Clock clock = &common::now);

// Works held before anything is asked, with the reason each item records.
using HeldWorks = std::map<std::string, std::string, std::less<>>;

// The part of a group's release files that is the same at every place: the written works as they
// sit in the file (the text of the "works" list), and the items.
struct AssembledWorks {
    std::string text;
    std::vector<ReleaseItemSnapshot> items;
    std::int32_t works_sent = 0;
    std::int32_t works_held = 0;
};

// The works of `work_ids` in order, each of `held` held with its reason and every other asked of
// may_send_set once; the same failures as assemble_release_file.
[[nodiscard]] common::Result<AssembledWorks> assemble_works(const rings::ring1::SourceDb& db,
                                                            const ReleaseBuildContext& context,
                                                            std::span<const std::string> work_ids,
                                                            const HeldWorks& held);

// The bytes of the release file of `works` at one place, exactly as assemble_release_file writes
// them.
[[nodiscard]] std::string release_file_bytes(const AssembledWorks& works,
                                             std::string_view release_id,
                                             std::string_view place,
                                             const GroupCore& group,
                                             const ReleaseBuildContext& context,
                                             std::string_view sent_at);

// assemble_release_file with each work of `held` held with its own reason.
[[nodiscard]] common::Result<AssembledFile>
assemble_release_file_holding(const rings::ring1::SourceDb& db,
                              std::string_view release_id,
                              std::string_view place,
                              const GroupCore& group,
                              const ReleaseBuildContext& context,
                              std::span<const std::string> work_ids,
                              const HeldWorks& held,
                              Clock clock = &common::now);

// The ids of `ids`, in their order, that an item of `items` with sent true names.
[[nodiscard]] std::vector<std::string> covers_sent(std::span<const std::string> ids,
                                                   std::span<const ReleaseItemSnapshot> items);

// The release file's writing: keys in byte order at every level (nlohmann::json keeps them so),
// two-space indentation, no line break at the end; a stray invalid UTF-8 byte is replaced.
[[nodiscard]] std::string pretty_sorted(const nlohmann::json& document);

} // namespace release
