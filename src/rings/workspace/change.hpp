#pragma once

// One curated change to the collection as it waits in the workspace between staging and promotion,
// with its JSON form, the key under which the workspace keeps one open change, and its one-line
// English description. A change is a plain value: copying it copies every field.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rings::workspace {

// UUIDs are held as their 36-character lower-case hyphenated text; the reader lower-cases them.

// The core record of a collection group.
struct GroupCore {
    std::string group_id;
    std::string kind;
    std::string slug;
    std::string title;
    std::optional<std::string> blurb{};
    std::optional<std::string> seed_mood{};
    std::vector<std::string> cover_work_ids;
    bool retracted = false;

    friend bool operator==(const GroupCore&, const GroupCore&) = default;
};

struct ReleaseItemSnapshot {
    std::string work_id;
    std::int32_t position = 0;
    bool sent = false;
    std::optional<std::string> held_reason{};

    friend bool operator==(const ReleaseItemSnapshot&, const ReleaseItemSnapshot&) = default;
};

// A group's live release at one place with its items.
struct ReleaseLiveSnapshot {
    std::string release_id;
    std::string sent_by;
    std::string file;
    std::string file_sha256;
    std::int32_t works_sent = 0;
    std::int32_t works_held = 0;
    std::string rights_rule;
    std::string receipt;
    std::vector<ReleaseItemSnapshot> items;

    friend bool operator==(const ReleaseLiveSnapshot&, const ReleaseLiveSnapshot&) = default;
};

struct UpsertFact {
    std::string work_id;
    std::string field;
    std::string value;
    std::optional<std::string> citation{};
    friend bool operator==(const UpsertFact&, const UpsertFact&) = default;
};

struct RemoveFact {
    std::string work_id;
    std::string field;
    friend bool operator==(const RemoveFact&, const RemoveFact&) = default;
};

struct SetActive {
    std::string work_id;
    bool active = false;
    friend bool operator==(const SetActive&, const SetActive&) = default;
};

struct GroupUpsert {
    GroupCore group;
    friend bool operator==(const GroupUpsert&, const GroupUpsert&) = default;
};

struct GroupSetItems {
    std::string group_id;
    std::vector<std::string> work_ids_in_order;
    friend bool operator==(const GroupSetItems&, const GroupSetItems&) = default;
};

struct GroupSetPublication {
    std::string group_id;
    std::string surface;
    std::optional<std::string> guide_slug{};
    std::optional<nlohmann::json> guide_slots{};
    std::string state;
    friend bool operator==(const GroupSetPublication&, const GroupSetPublication&) = default;
};

struct GroupRetractPublication {
    std::string group_id;
    std::string surface;
    friend bool operator==(const GroupRetractPublication&,
                           const GroupRetractPublication&) = default;
};

struct SendRelease {
    std::string group_id;
    std::vector<std::string> places;
    friend bool operator==(const SendRelease&, const SendRelease&) = default;
};

struct WithdrawRelease {
    std::string group_id;
    std::string place;
    friend bool operator==(const WithdrawRelease&, const WithdrawRelease&) = default;
};

struct GroupDelete {
    std::string group_id;
    bool purge_projection = false;
    friend bool operator==(const GroupDelete&, const GroupDelete&) = default;
};

struct WithdrawWork {
    std::string work_id;
    std::string reason;
    friend bool operator==(const WithdrawWork&, const WithdrawWork&) = default;
};

struct AddWork {
    std::string work_id;
    std::string source;
    std::string source_id;
    std::map<std::string, std::string> fields;
    std::optional<std::string> citation{};
    friend bool operator==(const AddWork&, const AddWork&) = default;
};

// The four variants below are built only by a rollback and handed straight to the writer.
struct RestoreFact {
    std::string work_id;
    std::string field;
    std::string value;
    std::string source_type;
    std::string layer;
    std::optional<std::string> reference{};
    std::optional<std::string> confidence{};
    friend bool operator==(const RestoreFact&, const RestoreFact&) = default;
};

struct RestoreWork {
    std::string work_id;
    std::optional<std::string> title{};
    std::optional<std::string> artist_display{};
    std::optional<std::string> date_text{};
    std::optional<std::string> license{};
    std::optional<std::string> rights{};
    std::optional<std::string> withdrawn_at{};
    std::optional<bool> is_active{};
    friend bool operator==(const RestoreWork&, const RestoreWork&) = default;
};

struct PurgeWork {
    std::string work_id;
    friend bool operator==(const PurgeWork&, const PurgeWork&) = default;
};

struct RestoreReleaseLive {
    std::string group_id;
    std::string place;
    std::optional<ReleaseLiveSnapshot> prior{};
    friend bool operator==(const RestoreReleaseLive&, const RestoreReleaseLive&) = default;
};

class Change {
public:
    // In declared order; the JSON member "op" holds the type's name.
    using Variant = std::variant<UpsertFact,
                                 RemoveFact,
                                 SetActive,
                                 GroupUpsert,
                                 GroupSetItems,
                                 GroupSetPublication,
                                 GroupRetractPublication,
                                 SendRelease,
                                 WithdrawRelease,
                                 GroupDelete,
                                 WithdrawWork,
                                 AddWork,
                                 RestoreFact,
                                 RestoreWork,
                                 PurgeWork,
                                 RestoreReleaseLive>;

    template <typename T>

    requires std::is_constructible_v<Variant, T&&>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): constrained to the variants
    Change(T&& value) // NOLINT(google-explicit-constructor): every variant is a change
        : value_(std::forward<T>(value)) {}

    [[nodiscard]] const Variant& value() const { return value_; }

    // The variant's name, the value of "op".
    [[nodiscard]] std::string_view op() const;

    // The key under which the workspace keeps one open change ("fact:{work}:{field}", ...).
    // Never fails.
    [[nodiscard]] std::string target_key() const;

    // One English line, e.g. "Date text becomes 1889". Never fails.
    [[nodiscard]] std::string describe() const;

    // Every field written, an absent optional one as null; members in ascending order of name.
    [[nodiscard]] nlohmann::json to_json() const;

    // Reads a change strictly: "op" must name a variant exactly, every required member must be
    // present and of its type, every UUID member a UUID text. Members of other variants are
    // ignored. Fails with one sentence naming the member at fault.
    [[nodiscard]] static common::Result<Change> from_json(const nlohmann::json& json);

    // from_json over a text, which must hold one JSON value without a repeated member; fails with
    // the place of the fault ("line 1, column 30: duplicate member ...").
    [[nodiscard]] static common::Result<Change> from_json_text(std::string_view text);

    friend bool operator==(const Change&, const Change&) = default;

private:
    Variant value_;
};

// A field name as a word: "_" becomes a space and the first character takes its full upper-case
// form ("date_text" gives "Date text").
[[nodiscard]] std::string field_word(std::string_view field);

// A place or surface as words: "website" gives "the Website"; a name the program does not know
// has its "_" turned into spaces.
[[nodiscard]] std::string place_word(std::string_view place);

[[nodiscard]] nlohmann::json group_core_to_json(const GroupCore& group);
[[nodiscard]] common::Result<GroupCore> group_core_from_json(const nlohmann::json& json);
[[nodiscard]] nlohmann::json release_live_to_json(const ReleaseLiveSnapshot& live);
[[nodiscard]] common::Result<ReleaseLiveSnapshot>
release_live_from_json(const nlohmann::json& json);

} // namespace rings::workspace
