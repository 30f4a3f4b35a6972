#pragma once

// A bulk edit: one field of every work of a saved selection, or the withdrawal of them all, staged
// as a ready set of kind "bulk". The selection is used up in the same transaction.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rings::sets {

struct FieldEdit {
    std::string field; // not empty
    std::string value;
    std::optional<std::string> citation;
    friend bool operator==(const FieldEdit&, const FieldEdit&) = default;
};

struct Withdrawal {
    std::string reason;
    friend bool operator==(const Withdrawal&, const Withdrawal&) = default;
};

using BulkChange = std::variant<FieldEdit, Withdrawal>;

inline constexpr std::string_view bulk_needs_text = "stage_bulk needs a field or a withdrawal";

// The change asked for by the page's `change` value; bulk_needs_text when it is neither a
// withdrawal nor an edit of a named field.
[[nodiscard]] common::Result<BulkChange> bulk_change_of(const nlohmann::json& change);

struct StagedBulk {
    std::string set_id;
    std::int64_t n = 0;
    friend bool operator==(const StagedBulk&, const StagedBulk&) = default;
};

// Runs the facts script on a pooled connection, so the fill functions and the triggers exist in
// their current form. Fails with the database error.
[[nodiscard]] RingResult<void> ensure_set_layout(const door::Pool& pool);

// Stages one row per existing work of the selection (in ascending work order), marks the set ready
// with its digest and deletes the selection, in one transaction. A failure leaves no set and the
// selection in place.
[[nodiscard]] RingResult<StagedBulk> stage_bulk(const door::Pool& pool,
                                                std::string_view selection_id,
                                                const BulkChange& change,
                                                std::string_view actor);

} // namespace rings::sets
