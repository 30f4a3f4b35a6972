#pragma once

// The one-level patch with which the page changes the settings.

#include "common/result.hpp"
#include "library/registry.hpp"

#include <nlohmann/json.hpp>

namespace library::settings_merge {

// Merges `patch`, an object whose members name sections, into `settings`, taking the members in the
// byte order of their names; the first refusal ends the merge with its sentence, and sections
// merged before it stay changed (the caller merges into a copy and discards it). A section's
// members replace the section's values whole; a null clears an optional member. Refusals: "a
// settings patch is an object of settings keys", "library_sources is a list", "the settings format
// is not a setting", "{section}.{member} is not a setting; the {section} settings are {allowed}",
// "a settings patch is one level of keys and values", the section reader's sentence, and "{name} is
// not a key of the settings (C1 section 2)".
common::Result<void> merge(registry::Settings& settings, const nlohmann::json& patch);

} // namespace library::settings_merge
