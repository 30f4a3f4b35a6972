#pragma once

// The guide reference file: every work of the collection, neither withdrawn nor hidden, that may
// not go into a release file, with the reason, written for guide writers into the library's
// "exports" folder. Nothing reads it back and it is never part of a release.

#include "common/result.hpp"
#include "common/time.hpp"
#include "rings/ring1/source_db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace release {

inline constexpr std::string_view guide_reference_format = "trezzolane.guide-reference/1";
inline constexpr std::string_view guide_reference_name = "guide-reference.json";

struct GuideReferenceWritten {
    std::filesystem::path path;
    std::int64_t works = 0;
    std::string rights_rule;

    // {path, works, rights_rule}, in this order.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Writes "exports/guide-reference.json" of the library folder in one step (an earlier file stays
// whole until the new one replaces it): the works may_send refuses under `rule`, ordered by
// source, source id and id, each with why it is not sent. Fails with the read's text or the
// writing's.
[[nodiscard]] common::Result<GuideReferenceWritten>
write_guide_reference(const rings::ring1::SourceDb& db,
                      const std::filesystem::path& library_folder,
                      std::string_view rule,
                      common::Timestamp written_at);

} // namespace release
