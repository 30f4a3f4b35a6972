#pragma once

// Saved mappings: one folder per mapping id under the mappings folder, each holding mapping.json,
// and the built-in mappings put in place at start-up. The folder is read anew by every call; there
// is no cache and no lock.

#include "common/result.hpp"
#include "import/mapping/mapping.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace import::mapping {

// Receives background failures: a place ("import") and a message. The program passes the error log.
using ErrorSink = std::function<void(std::string_view place, std::string_view message)>;

// The folder `mappings` inside the application-support folder; not created here.
[[nodiscard]] std::filesystem::path mappings_dir(const std::filesystem::path& app_support);

// The validated mapping saved under `id`. Fails with "no mapping '{id}'" for an id that is not a
// name (no file is touched then) and for any failure to read the file; otherwise with the sentence
// of Mapping::parse.
[[nodiscard]] common::Result<mapping::Mapping>
mapping_get(const std::filesystem::path& mappings_folder, std::string_view id);

// Writes the mapping, pretty, to {id}/mapping.json, replacing the file in one step so a failed save
// leaves the previous file whole. The content is not validated, but for its name and source key,
// each held to common::longest_name_characters. Fails with "the mapping id {} is not a name", "a
// mapping's name is at most 200 characters long, and this one has {n}", "the source key is at
// most 200 characters long, and this one has {n}", with the refusal of a folder whose name differs
// from the id only in capitals, or with the file system's description.
[[nodiscard]] common::Result<void> mapping_save(const std::filesystem::path& mappings_folder,
                                                const mapping::Mapping& mapping);

namespace patterns {

// The built-in mapping ids, in the order they are seeded.
inline constexpr std::string_view builtin_ids[] = {
    "tms-objects-csv", "axiell-adlib-xml", "museumplus-xml"};

// The valid mappings saved in `folder`, in the order the listing yields them; an empty list when
// the folder does not exist. An invalid mapping is reported to `errors` and left out; entries
// without a readable mapping.json are left out silently. Fails with the file system's description
// when the folder cannot be listed.
[[nodiscard]] common::Result<std::vector<mapping::Mapping>>
list_in(const std::filesystem::path& folder, const ErrorSink& errors);

// Creates the mappings folder and copies each built-in mapping.json into it byte for byte, only
// where no file exists yet, so a curator's edits survive and a deleted built-in comes back. Each
// copy appears whole or not at all. Stops at the first failure and gives it.
[[nodiscard]] common::Result<void> seed(const std::optional<std::filesystem::path>& builtin_folder,
                                        const std::filesystem::path& mappings_folder);

// `seed` from the install tree's share folder (mappings/) into the mappings folder of
// `app_support`; a failure goes to `errors` under "import". Never fails.
void seed_at_start(const std::filesystem::path& app_support, const ErrorSink& errors);

} // namespace patterns

} // namespace import::mapping
