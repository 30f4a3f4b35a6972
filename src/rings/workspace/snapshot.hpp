#pragma once

// The before-state a promotion records for every target it changes, so that it can later be rolled
// back exactly: one SnapshotRow per recorded item, stored by the workspace as one JSON array in the
// order recorded. SnapshotMeta is one stored snapshot as the list of promotions shows it.

#include "common/result.hpp"
#include "rings/workspace/change.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rings::workspace {

// A group's publication state on one surface.
struct PublicationCore {
    std::optional<std::string> guide_slug{};
    std::optional<nlohmann::json> guide_slots{};
    std::string state;

    friend bool operator==(const PublicationCore&, const PublicationCore&) = default;
};

// UUIDs as their 36-character lower-case hyphenated text, as in Change.
namespace snapshot_row {

// The single value a field had; none: it had none. Read and rolled back, never recorded by
// promotion itself.
struct Fact {
    std::string work_id;
    std::string field;
    std::optional<std::string> value{};
    friend bool operator==(const Fact&, const Fact&) = default;
};

struct Active {
    std::string work_id;
    bool active = false;
    friend bool operator==(const Active&, const Active&) = default;
};

// none: the group did not exist.
struct Group {
    std::string group_id;
    std::optional<GroupCore> group{};
    friend bool operator==(const Group&, const Group&) = default;
};

struct GroupItems {
    std::string group_id;
    std::vector<std::string> work_ids_in_order;
    friend bool operator==(const GroupItems&, const GroupItems&) = default;
};

// none: no publication on that surface.
struct GroupPublication {
    std::string group_id;
    std::string surface;
    std::optional<PublicationCore> publication{};
    friend bool operator==(const GroupPublication&, const GroupPublication&) = default;
};

// none: nothing was live at that place.
struct ReleaseLive {
    std::string group_id;
    std::string place;
    std::optional<ReleaseLiveSnapshot> live{};
    friend bool operator==(const ReleaseLive&, const ReleaseLive&) = default;
};

// One curated fact row of a field as it stood; without a value it says that no curator value stood
// there.
struct FactShape {
    std::string work_id;
    std::string field;
    std::string source_type;
    std::string layer;
    std::optional<std::string> reference{};
    std::optional<std::string> confidence{};
    std::optional<std::string> value{};
    friend bool operator==(const FactShape&, const FactShape&) = default;
};

// The work's own columns as they stood; existed false: the work did not exist, and every other
// field is none.
struct Work {
    std::string work_id;
    bool existed = false;
    std::optional<std::string> title{};
    std::optional<std::string> artist_display{};
    std::optional<std::string> date_text{};
    std::optional<std::string> license{};
    std::optional<std::string> rights{};
    std::optional<std::string> withdrawn_at{}; // the database's text of the timestamp
    std::optional<bool> is_active{};
    std::optional<std::string> source{};
    std::optional<std::string> source_id{};
    friend bool operator==(const Work&, const Work&) = default;
};

} // namespace snapshot_row

// In declared order; the JSON member "kind" holds the type's name.
using SnapshotRow = std::variant<snapshot_row::Fact,
                                 snapshot_row::Active,
                                 snapshot_row::Group,
                                 snapshot_row::GroupItems,
                                 snapshot_row::GroupPublication,
                                 snapshot_row::ReleaseLive,
                                 snapshot_row::FactShape,
                                 snapshot_row::Work>;

// "Fact", "Active", ..., the value of "kind".
[[nodiscard]] std::string_view kind_of(const SnapshotRow& row);

// "kind" and every field of the kind, an absent optional one as null.
[[nodiscard]] nlohmann::json to_json(const SnapshotRow& row);

// Reads one row strictly: "kind" must name a kind exactly, every required field be present, not
// null and of its type; unknown members are ignored. Fails with one sentence naming the member.
[[nodiscard]] common::Result<SnapshotRow> snapshot_row_from_json(const nlohmann::json& json);

// A JSON array of rows; one unreadable row fails the whole list ("row {n}: {reason}", counted
// from 1).
[[nodiscard]] nlohmann::json rows_to_json(const std::vector<SnapshotRow>& rows);
[[nodiscard]] common::Result<std::vector<SnapshotRow>> rows_from_json(const nlohmann::json& json);
// The same over a text that must hold one JSON value without a repeated member.
[[nodiscard]] common::Result<std::vector<SnapshotRow>> rows_from_json_text(std::string_view text);

[[nodiscard]] nlohmann::json publication_core_to_json(const PublicationCore& publication);
[[nodiscard]] common::Result<PublicationCore>
publication_core_from_json(const nlohmann::json& json);

// One stored promotion snapshot.
struct Snapshot {
    std::string id;           // the promotion id, also its receipt id
    std::string created_at{}; // filled on loading with the database's text of the time stored
    std::string plan_hash;
    std::vector<SnapshotRow> rows{};

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One stored snapshot as listed.
struct SnapshotMeta {
    std::string id;
    std::string created_at;
    std::string plan_hash;
    std::int64_t row_count = 0;
    std::optional<std::string> rolled_back_at{};

    // {"created_at", "id", "plan_hash", "rolled_back_at" (null when never), "row_count"}.
    [[nodiscard]] nlohmann::json to_json() const;

    friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

} // namespace rings::workspace
