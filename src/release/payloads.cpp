#include "release/payloads.hpp"

#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "rings/ring1/group_reads.hpp"

namespace release {

common::Result<SendPayloads> build_send_payloads_excluding(const rings::ring1::SourceDb& db,
                                                           std::string_view group_id,
                                                           std::span<const std::string> places,
                                                           std::span<const std::string> leave_out,
                                                           const ReleaseBuildContext& context) {
    auto group = rings::ring1::read_group_core(db, group_id);
    if (!group) {
        return common::fail(group.error().display());
    }
    if (!*group) {
        return common::fail("no group {}", group_id);
    }
    auto work_ids = rings::ring1::read_items(db, group_id);
    if (!work_ids) {
        return common::fail(work_ids.error().display());
    }
    SendPayloads payloads;
    for (const std::string& place : places) {
        std::string release_id = common::uuid_v4();
        std::string file = release_file_name((*group)->slug, release_id);
        TC_ASSIGN_OR_RETURN(
            AssembledFile assembled,
            assemble_release_file(db, release_id, place, **group, context, *work_ids, leave_out));
        std::string digest = common::sha256_hex(assembled.bytes);
        payloads.insert_or_assign(place,
                                  SendPlacePayload{.file = std::move(file),
                                                   .bytes = std::move(assembled.bytes),
                                                   .file_sha256 = std::move(digest),
                                                   .release_id = std::move(release_id),
                                                   .items = std::move(assembled.items),
                                                   .works_sent = assembled.works_sent,
                                                   .works_held = assembled.works_held});
    }
    return payloads;
}

common::Result<std::optional<ReleaseLiveSnapshot>> read_live_release_snapshot(
    const rings::ring1::SourceDb& db, std::string_view group_id, std::string_view place) {
    using Answer = common::Result<std::optional<ReleaseLiveSnapshot>>;
    auto live = db.query_opt(
        R"sql(SELECT id::text, sent_by, file, file_sha256, works_sent, works_held, rights_rule, receipt
              FROM releases
              WHERE group_id = $1::uuid AND place = $2 AND state = 'live')sql",
        {group_id, place});
    if (!live) {
        return common::fail(live.error().display());
    }
    if (live->row_count() == 0) {
        return Answer(std::nullopt);
    }
    const door::pg::Rows& row = *live;
    ReleaseLiveSnapshot snapshot{.release_id = std::string(row.text(0, 0)),
                                 .sent_by = std::string(row.text(0, 1)),
                                 .file = std::string(row.text(0, 2)),
                                 .file_sha256 = std::string(row.text(0, 3)),
                                 .rights_rule = std::string(row.text(0, 6)),
                                 .receipt = std::string(row.text(0, 7)),
                                 .items = {}};
    TC_ASSIGN_OR_RETURN(const std::int64_t sent, row.int64(0, 4));
    TC_ASSIGN_OR_RETURN(const std::int64_t held, row.int64(0, 5));
    snapshot.works_sent = static_cast<std::int32_t>(sent);
    snapshot.works_held = static_cast<std::int32_t>(held);
    auto items = db.query(
        R"sql(SELECT work_id::text, position, sent, held_reason
              FROM release_items WHERE release_id = $1::uuid ORDER BY position)sql",
        {snapshot.release_id});
    if (!items) {
        return common::fail(items.error().display());
    }
    for (int i = 0; i < items->row_count(); ++i) {
        TC_ASSIGN_OR_RETURN(const std::int64_t position, items->int64(i, 1));
        snapshot.items.push_back({.work_id = std::string(items->text(i, 0)),
                                  .position = static_cast<std::int32_t>(position),
                                  .sent = items->text(i, 2) == "t",
                                  .held_reason = items->value(i, 3)});
    }
    return Answer(std::move(snapshot));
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
    return nlohmann::json{{"file", payload.file},
                          {"file_sha256", payload.file_sha256},
                          {"works_sent", payload.works_sent},
                          {"works_held", payload.works_held},
                          {"rights_rule", rights_rule},
                          {"items", items_to_json(payload.items)}};
}

} // namespace release
