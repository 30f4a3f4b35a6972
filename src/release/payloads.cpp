#include "release/payloads.hpp"

#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "release/files.hpp"
#include "rings/ring1/group_reads.hpp"

namespace release {

common::Result<SendPayloads> build_send_payloads_excluding(const rings::ring1::SourceDb& db,
                                                           std::string_view group_id,
                                                           std::span<const std::string> places,
                                                           std::span<const std::string> leave_out,
                                                           const ReleaseBuildContext& context) {
    auto work_ids = rings::ring1::read_items(db, group_id);
    if (!work_ids) {
        return common::fail(work_ids.error().display());
    }
    HeldWorks held;
    for (const std::string& work_id : leave_out) {
        held.emplace(work_id, left_out_reason);
    }
    return build_release_payloads(db, group_id, places, *work_ids, held, context);
}

common::Result<SendPayloads> build_release_payloads(const rings::ring1::SourceDb& db,
                                                    std::string_view group_id,
                                                    std::span<const std::string> places,
                                                    std::span<const std::string> work_ids,
                                                    const HeldWorks& held,
                                                    const ReleaseBuildContext& context) {
    auto group = rings::ring1::read_group_core(db, group_id);
    if (!group) {
        return common::fail(group.error().display());
    }
    if (!*group) {
        return common::fail("no group {}", group_id);
    }
    SendPayloads payloads;
    for (const std::string& place : places) {
        std::string release_id = common::uuid_v4();
        std::string file = release_file_name((*group)->slug, release_id);
        TC_ASSIGN_OR_RETURN(
            AssembledFile assembled,
            assemble_release_file_holding(db, release_id, place, **group, context, work_ids, held));
        std::string digest = common::sha256_hex(assembled.bytes);
        std::optional<std::string> guide_file;
        if (place == "guides") {
            if (auto named = guide_selection_file_name(**group)) {
                guide_file = std::move(*named);
            }
        }
        payloads.insert_or_assign(place,
                                  SendPlacePayload{.file = std::move(file),
                                                   .bytes = std::move(assembled.bytes),
                                                   .file_sha256 = std::move(digest),
                                                   .release_id = std::move(release_id),
                                                   .items = std::move(assembled.items),
                                                   .works_sent = assembled.works_sent,
                                                   .works_held = assembled.works_held,
                                                   .guide_file = std::move(guide_file)});
    }
    return payloads;
}

common::Result<std::optional<ReleaseLiveSnapshot>> read_live_release_snapshot(
    const rings::ring1::SourceDb& db, std::string_view group_id, std::string_view place) {
    auto live = rings::ring1::read_live_release(db, group_id, place);
    if (!live) {
        return common::fail(live.error().display());
    }
    return std::move(*live);
}

nlohmann::json snapshot_to_apply_value(const ReleaseLiveSnapshot& snapshot) {
    return nlohmann::json{{"file", snapshot.file},
                          {"file_sha256", snapshot.file_sha256},
                          {"works_sent", snapshot.works_sent},
                          {"works_held", snapshot.works_held},
                          {"rights_rule", snapshot.rights_rule},
                          {"sent_by", snapshot.sent_by},
                          {"receipt", snapshot.receipt},
                          {"items", items_to_json(snapshot.items)}};
}

nlohmann::json payload_apply_value(const SendPlacePayload& payload, std::string_view rights_rule) {
    return nlohmann::json{
        {"file", payload.file},
        {"file_sha256", payload.file_sha256},
        {"works_sent", payload.works_sent},
        {"works_held", payload.works_held},
        {"rights_rule", rights_rule},
        {"guide_file",
         payload.guide_file ? nlohmann::json(*payload.guide_file) : nlohmann::json(nullptr)},
        {"items", items_to_json(payload.items)}};
}

} // namespace release
