#pragma once

// Release state moved around while the writer's transaction is open: the payload of a new release
// at one place (its file's name and bytes, their SHA-256, the new release id and the item rows),
// and the snapshot of a group's live release at a place, read before a change so a rollback can put
// it back through release_apply "restore".

#include "common/result.hpp"
#include "release/assembly.hpp"
#include "release/context.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release {

using rings::workspace::ReleaseLiveSnapshot;

// One planned release at one place.
struct SendPlacePayload {
    std::string file; // release_file_name of the group's slug and the release id
    std::string bytes;
    std::string file_sha256; // 64 lower-case hexadecimal digits of the bytes
    std::string release_id;  // a new random UUID, also written inside the file
    std::vector<ReleaseItemSnapshot> items;
    std::int32_t works_sent = 0;
    std::int32_t works_held = 0;
    // The guide selection file the release keeps while it is live ("guides" only).
    std::optional<std::string> guide_file{};

    friend bool operator==(const SendPlacePayload&, const SendPlacePayload&) = default;
};

// Keyed by place.
using SendPayloads = std::map<std::string, SendPlacePayload, std::less<>>;

// One payload per place of `places` for the group as last committed, leaving `leave_out` out (held
// with left_out_reason); a place listed twice keeps its last payload. Fails with the read's display
// text, "no group {id}", or the assembly's text; no payload survives a failure.
[[nodiscard]] common::Result<SendPayloads>
build_send_payloads_excluding(const rings::ring1::SourceDb& db,
                              std::string_view group_id,
                              std::span<const std::string> places,
                              std::span<const std::string> leave_out,
                              const ReleaseBuildContext& context);

// One payload per place of `places` for the group's record and the works `work_ids` in that order,
// each work of `held` held with its reason. The same failures as build_send_payloads_excluding.
[[nodiscard]] common::Result<SendPayloads>
build_release_payloads(const rings::ring1::SourceDb& db,
                       std::string_view group_id,
                       std::span<const std::string> places,
                       std::span<const std::string> work_ids,
                       const HeldWorks& held,
                       const ReleaseBuildContext& context);

// The live release of the group at the place with its items in position order, or none; the
// read's display text on failure.
[[nodiscard]] common::Result<std::optional<ReleaseLiveSnapshot>> read_live_release_snapshot(
    const rings::ring1::SourceDb& db, std::string_view group_id, std::string_view place);

// The value release_apply "restore" takes: file, file_sha256, works_sent, works_held, rights_rule,
// sent_by, receipt and items. The release id is not part of it: a restore inserts under an id that
// is not stored yet (the snapshot's own id still is, on its ended row).
[[nodiscard]] nlohmann::json snapshot_to_apply_value(const ReleaseLiveSnapshot& snapshot);

// The value release_apply "send" and "replace" take for a payload built under `rights_rule`.
[[nodiscard]] nlohmann::json payload_apply_value(const SendPlacePayload& payload,
                                                 std::string_view rights_rule);

} // namespace release
