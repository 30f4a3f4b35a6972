#pragma once

// The single changes a curator reviews and promotes, and the inverse changes of a rollback, as the
// one writer reads them. Only the kinds that touch works and facts are here; the group and release
// kinds join when their handlers do.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rings::ring1 {

struct UpsertFact {
    std::string work_id;
    std::string field;
    std::string value;
    std::optional<std::string> citation;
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

struct WithdrawWork {
    std::string work_id;
    std::string reason;
    friend bool operator==(const WithdrawWork&, const WithdrawWork&) = default;
};

struct AddWork {
    std::string work_id;
    std::string source;
    std::string source_id;
    // Ordered by key: the facts are written in this order.
    std::map<std::string, std::string> fields;
    std::optional<std::string> citation;
    friend bool operator==(const AddWork&, const AddWork&) = default;
};

// Made only by a rollback.
struct RestoreFact {
    std::string work_id;
    std::string field;
    std::string value;
    std::string source_type;
    std::string layer;
    std::optional<std::string> reference;
    std::optional<std::string> confidence;
    friend bool operator==(const RestoreFact&, const RestoreFact&) = default;
};

// Made only by a rollback: the work's row as it was before the promotion.
struct RestoreWork {
    std::string work_id;
    std::optional<std::string> title;
    std::optional<std::string> artist_display;
    std::optional<std::string> date_text;
    std::optional<std::string> license;
    std::optional<std::string> rights;
    std::optional<std::string> withdrawn_at;
    std::optional<bool> is_active;
    friend bool operator==(const RestoreWork&, const RestoreWork&) = default;
};

// Made only by a rollback of an AddWork.
struct PurgeWork {
    std::string work_id;
    friend bool operator==(const PurgeWork&, const PurgeWork&) = default;
};

using Change = std::variant<UpsertFact,
                            RemoveFact,
                            SetActive,
                            WithdrawWork,
                            AddWork,
                            RestoreFact,
                            RestoreWork,
                            PurgeWork>;

// The audit row's action word of the change's kind ("promote_fact_set", "rollback_purge_work",
// ...).
[[nodiscard]] std::string_view promotion_action(const Change& change);
// The audit row's field: the field name of fact changes, none for SetActive, a fixed label for the
// work kinds ("withdrawn", "work:add", "work:restore", "work:purge").
[[nodiscard]] std::optional<std::string> promotion_field(const Change& change);
// The audit row's new value: the value set, "true"/"false", the reason, a count of fields, "prior
// row restored", "retract (rollback purge)"; none for removals.
[[nodiscard]] std::optional<std::string> promotion_value(const Change& change);
// The work the change is about (every kind here names one).
[[nodiscard]] const std::string& work_of(const Change& change);

} // namespace rings::ring1
