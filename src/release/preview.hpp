#pragma once

// The send preview of a collection group: how many of its works may be sent under a rule, a page of
// those that may not with the reason each is held for, and how many are hidden.

#include "common/id.hpp"
#include "common/result.hpp"
#include "rings/ring1/source_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace release {

// The largest page of the preview.
inline constexpr std::int64_t preview_limit_max = 500;

// Where a page of the preview starts: after this position and work id of the group.
using PreviewCursor = std::pair<std::int32_t, std::string>;

struct SendPreviewWork {
    std::string work_id;
    std::string title;
    std::string reason;
    std::optional<std::string> artist{}; // the catalogue's artist; none when blank
};

struct SendPreview {
    std::int64_t may = 0;
    std::vector<SendPreviewWork> may_not{};
    std::int64_t may_not_total = 0;
    std::int64_t hidden = 0;
    std::optional<std::string> next{}; // "{position}|{work id}" of the page's last work
    std::string rule;

    // {may, may_not, may_not_total, hidden, next, rule}, in this order.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The preview of one group under `rule`, its page after `after` (from the start when none):
// `limit` is clamped to 1..preview_limit_max. The counts and the page are read in one statement
// from the group's items and the works held as ones that may not be sent. Fails with the read's
// display text.
[[nodiscard]] common::Result<SendPreview> send_preview(const rings::ring1::SourceDb& db,
                                                       const common::GroupId& group_id,
                                                       std::string_view rule,
                                                       const std::optional<PreviewCursor>& after,
                                                       std::int64_t limit);

} // namespace release
