/*
 * Builds the planned release files of a group in memory, one per place, and turns such a payload,
 * or the snapshot of a live release, into the JSON that release_apply takes. The variant that
 * leaves works out reads the group's items and passes them on to the general builder. The file
 * bytes travel in the payload but not in the JSON, so the caller has to put the file on disk
 * itself.
 */
#include "release/payloads.hpp"

#include "common/pg_array.hpp"
#include "common/sha256.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "release/files.hpp"
#include "rings/ring1/group_reads.hpp"

namespace release {

// The works left out stay in work_ids and are named in `held` as well, so the builder meets them
// as held works instead of never seeing them.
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
    // The result wraps an optional: the first test catches a failed read, the second a group that
    // does not exist, and only after both may **group be used.
    auto group = rings::ring1::read_group_core(db, group_id);
    if (!group) {
        return common::fail(group.error().display());
    }
    if (!*group) {
        return common::fail("no group {}", group_id);
    }
    // The works are read and written out once; each place's file differs only in its head.
    TC_ASSIGN_OR_RETURN(const AssembledWorks works, assemble_works(db, context, work_ids, held));
    // Taken once before the loop, so the files of all places carry the same time even though each
    // has its own release id.
    const std::string sent_at = common::format_rfc3339(common::now());
    SendPayloads payloads;
    for (const std::string& place : places) {
        // The id comes first because both the file name and the bytes are made from it, and the
        // digest must cover the finished bytes. That digest is what a later check of the file on
        // disk is compared with.
        std::string release_id = common::uuid_v4();
        std::string file = release_file_name((*group)->slug, release_id);
        std::string bytes = release_file_bytes(works, release_id, place, **group, context, sent_at);
        std::string digest = common::sha256_hex(bytes);
        std::optional<std::string> guide_file;
        // A group without a guide selection name leaves guide_file empty even at this place, which
        // is not a failure.
        if (place == "guides") {
            if (auto named = guide_selection_file_name(**group)) {
                guide_file = std::move(*named);
            }
        }
        // The strings belong to this place alone and are moved, while the items are copied because
        // the next place needs them again. A repeated place is built afresh, so its second release
        // id and file replace the first.
        payloads.insert_or_assign(place,
                                  SendPlacePayload{.file = std::move(file),
                                                   .bytes = std::move(bytes),
                                                   .file_sha256 = std::move(digest),
                                                   .release_id = std::move(release_id),
                                                   .items = works.items,
                                                   .works_sent = works.works_sent,
                                                   .works_held = works.works_held,
                                                   .guide_file = std::move(guide_file)});
    }
    return payloads;
}

// Success with an empty optional means that nothing is live at the place; only a failed read is an
// error.
common::Result<std::optional<ReleaseLiveSnapshot>> read_live_release_snapshot(
    const rings::ring1::SourceDb& db, std::string_view group_id, std::string_view place) {
    auto live = rings::ring1::read_live_release(db, group_id, place);
    if (!live) {
        return common::fail(live.error().display());
    }
    return std::move(*live);
}

namespace {

// The items as release_apply's "item_arrays": one array literal per column, which it inserts in
// one statement.
nlohmann::json item_arrays(std::span<const ReleaseItemSnapshot> items) {
    // Entry n of each literal describes the same item, so each pass must append to all four. An
    // item without a reason therefore still passes an empty optional for its place in `reasons`.
    // For a sent item followed by a held one, `sent` receives t, then f.
    std::string positions = "{";
    std::string works = "{";
    std::string sent = "{";
    std::string reasons = "{";
    for (const ReleaseItemSnapshot& item : items) {
        common::append_array_element(positions, std::to_string(item.position));
        common::append_array_element(works, item.work_id);
        common::append_array_element(sent, item.sent ? "t" : "f");
        common::append_array_element(
            reasons,
            item.held_reason ? std::optional<std::string_view>(*item.held_reason) : std::nullopt);
    }
    // Closing the literals after the loop makes a release without items come out as "{}",
    // PostgreSQL's empty array.
    for (std::string* literal : {&positions, &works, &sent, &reasons}) {
        literal->push_back('}');
    }
    return nlohmann::json{{"position", std::move(positions)},
                          {"work_id", std::move(works)},
                          {"sent", std::move(sent)},
                          {"held_reason", std::move(reasons)}};
}

} // namespace

// The sender and receipt are carried over from the snapshot, so a restored release keeps those it
// was first sent with. A new payload's value has neither.
nlohmann::json snapshot_to_apply_value(const ReleaseLiveSnapshot& snapshot) {
    return nlohmann::json{{"file", snapshot.file},
                          {"file_sha256", snapshot.file_sha256},
                          {"works_sent", snapshot.works_sent},
                          {"works_held", snapshot.works_held},
                          {"rights_rule", snapshot.rights_rule},
                          {"sent_by", snapshot.sent_by},
                          {"receipt", snapshot.receipt},
                          {"item_arrays", item_arrays(snapshot.items)}};
}

// The payload does not record its rule, so nothing here can notice a rights_rule other than the
// one it was built under. The release id is not in the value either, so the caller must pass it on
// separately.
nlohmann::json payload_apply_value(const SendPlacePayload& payload, std::string_view rights_rule) {
    return nlohmann::json{
        {"file", payload.file},
        {"file_sha256", payload.file_sha256},
        {"works_sent", payload.works_sent},
        {"works_held", payload.works_held},
        {"rights_rule", rights_rule},
        {"guide_file",
         payload.guide_file ? nlohmann::json(*payload.guide_file) : nlohmann::json(nullptr)},
        {"item_arrays", item_arrays(payload.items)}};
}

} // namespace release
