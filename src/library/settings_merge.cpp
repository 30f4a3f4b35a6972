#include "library/settings_merge.hpp"

#include "common/label.hpp"
#include "library/text_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <type_traits>

namespace library::settings_merge {

namespace {

using registry::Settings;

using MergeSection = common::Result<void> (*)(Settings&,
                                              const nlohmann::json&,
                                              const nlohmann::json&);

// Puts the patch's members over the section's current object and reads the section back, so a
// patched section meets the same member rules as the file.
template <auto member>
common::Result<void>
merge_into(Settings& settings, const nlohmann::json& current, const nlohmann::json& patch) {
    nlohmann::json merged = current;
    for (const auto& [name, value] : patch.items()) {
        merged[name] = value;
    }
    using Section = std::remove_cvref_t<decltype(settings.*member)>;
    TC_ASSIGN_OR_RETURN(settings.*member, registry::section_from_json<Section>(merged));
    return common::ok();
}

struct SectionRule {
    std::string_view name;
    std::array<std::string_view, 2> members;
    std::size_t member_count;
    MergeSection merge;
};

// The sections a patch may change and, in the order a refusal lists them, the members each may
// hold.
constexpr std::array section_rules{
    SectionRule{"curator", {"name", ""}, 1, &merge_into<&Settings::curator>},
    SectionRule{"database", {"mode", "packed_bin"}, 2, &merge_into<&Settings::database>},
    SectionRule{"pictures", {"roots", "thumbs"}, 2, &merge_into<&Settings::pictures>},
    SectionRule{"rights", {"rule", "wider_locked"}, 2, &merge_into<&Settings::rights>},
    SectionRule{"runners", {"network", "python"}, 2, &merge_into<&Settings::runners>},
    SectionRule{"signing", {"identity", ""}, 1, &merge_into<&Settings::signing>},
};

common::Result<void>
merge_section(Settings& settings, const SectionRule& rule, const nlohmann::json& patch) {
    if (!patch.is_object()) {
        return common::fail("a settings patch is one level of keys and values");
    }
    const auto allowed = std::span(rule.members).first(rule.member_count);
    // nlohmann::json keeps an object's members in the byte order of their names.
    for (const auto& [name, value] : patch.items()) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            return common::fail("{}.{} is not a setting; the {} settings are {}",
                                rule.name,
                                name,
                                rule.name,
                                fmt::join(allowed, ", "));
        }
    }
    // The current section as an object, absent optional members left out.
    const nlohmann::json current = registry::settings_value(settings).at(std::string(rule.name));
    return rule.merge(settings, current, patch);
}

} // namespace

common::Result<void> merge(Settings& settings, const nlohmann::json& patch) {
    if (!patch.is_object()) {
        return common::fail("a settings patch is an object of settings keys");
    }
    for (const auto& [name, value] : patch.items()) {
        if (name == "library_sources") {
            if (!value.is_array()) {
                return common::fail("library_sources is a list");
            }
            settings.library_sources = value.get<std::vector<nlohmann::json>>();
            continue;
        }
        if (name == "format") {
            return common::fail("the settings format is not a setting");
        }
        const auto* rule =
            std::find_if(section_rules.begin(),
                         section_rules.end(),
                         [&key = name](const SectionRule& r) { return r.name == key; });
        if (rule == section_rules.end()) {
            return common::fail("{} is not a key of the settings (C1 section 2)",
                                detail::quoted(name));
        }
        TC_TRY(merge_section(settings, *rule, value));
        // A name stored longer by an earlier version stays while other settings change.
        if (rule->name == "curator" && value.contains("name")) {
            if (const std::size_t characters = common::character_count(settings.curator.name);
                characters > common::longest_name_characters) {
                return common::fail(common::long_name_text("the curator's name", characters));
            }
        }
    }
    return common::ok();
}

} // namespace library::settings_merge
