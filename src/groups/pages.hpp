#pragma once

// The reads of the group commands: a keyset page of groups, the count of standing groups, a keyset
// page of one group's works and the detail of one group. All of them show the applied state only.

#include "common/id.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "rings/ring1/source_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace groups {

template <typename T>
struct Timed {
    T value;
    std::uint64_t elapsed_ms = 0;
};

struct GroupCard {
    std::string group_id;
    std::string kind;
    std::string slug;
    std::string title;
    std::int64_t items = 0;
    std::vector<std::string> covers;
    std::vector<std::string> live_on;
    friend bool operator==(const GroupCard&, const GroupCard&) = default;
};

struct GroupsPageValue {
    std::vector<GroupCard> groups;
    std::optional<std::string> next{};
};

struct GroupWorkCard {
    std::string id;
    std::int32_t position = 0;
    std::optional<std::string> source{};
    std::optional<std::string> source_id{};
    std::optional<std::string> title{};
    std::optional<std::string> artist_display{};
    std::optional<std::string> date_text{};
    std::string rights;
    bool has_picture = false;
    std::optional<std::string> thumb{};
    std::optional<std::int32_t> image_width_px{};
    std::optional<std::int32_t> image_height_px{};
    bool withdrawn = false;
};

struct GroupItemsPageValue {
    std::vector<GroupWorkCard> works;
    std::optional<std::string> next{};
    std::int64_t total = 0;
};

struct GroupItem {
    std::string work_id;
    std::int32_t position = 0;
    std::optional<std::string> source{};
    std::optional<std::string> source_id{};
    std::optional<std::string> title{};
    std::optional<std::string> artist_display{};
};

struct GroupPublication {
    std::string surface;
    std::optional<std::string> guide_slug{};
    std::optional<nlohmann::json> guide_slots{};
    std::string state;
    std::optional<std::string> changed_at{};
};

struct Group {
    std::string group_id;
    std::string kind;
    std::string slug;
    std::string title;
    std::optional<std::string> blurb{};
    std::optional<std::string> seed_mood{};
    std::vector<std::string> cover_work_ids;
    std::optional<std::string> retracted_at{};
    std::vector<GroupItem> items;
    std::vector<GroupPublication> publication;
};

// The writers: every field in declared order, an absent one as null.
[[nodiscard]] nlohmann::ordered_json to_json(const GroupsPageValue& page);
[[nodiscard]] nlohmann::ordered_json to_json(const GroupItemsPageValue& page);
[[nodiscard]] nlohmann::ordered_json to_json(const Group& group);

template <typename T>
[[nodiscard]] nlohmann::ordered_json to_json(const Timed<T>& timed) {
    return nlohmann::ordered_json{{"value", to_json(timed.value)},
                                  {"elapsed_ms", timed.elapsed_ms}};
}

// A limit kept within 1 ... 500.
[[nodiscard]] std::int64_t clamp_limit(std::int64_t limit);

struct GroupsPageArgs {
    std::optional<std::string> query{};
    std::optional<std::string> kind{};
    std::optional<std::string> after{};
    std::int64_t limit = 0;
};

// Refuses an unknown kind and a cursor it did not hand out; a failed query reads "the groups
// tables are missing on this database — ...: " and the error.
[[nodiscard]] common::Result<Timed<GroupsPageValue>> groups_page(const rings::ring1::SourceDb& db,
                                                                 const GroupsPageArgs& args);

// The number of groups not retracted; a failure reads "the collection group tables are missing —
// run migrate on this library: " and the error.
[[nodiscard]] common::Result<Timed<std::uint64_t>> groups_count(const rings::ring1::SourceDb& db);

[[nodiscard]] common::Result<Timed<GroupItemsPageValue>>
group_items_page(const rings::ring1::SourceDb& db,
                 const common::GroupId& group_id,
                 const std::optional<std::string>& after,
                 std::int64_t limit);

// None when the group has no row.
[[nodiscard]] common::Result<std::optional<Group>> group_detail(const rings::ring1::SourceDb& db,
                                                                const common::GroupId& group_id);

} // namespace groups
