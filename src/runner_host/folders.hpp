#pragma once

// The folders a runner child's start makes in the temporary folder (its scratch folder, a picture
// runner's /tmp, the copy of a live run's program), each held by a lock while its child lives and
// removed when the child goes; the sweep at the next start of what a killed program left; and the
// walk of a program's folder, which holds a few descriptors however deep the folder is.

#include "common/files_at.hpp"
#include "common/result.hpp"
#include "common/temp_dir.hpp"
#include "common/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner_host::folders {

// What the held folders are named: one of these, "-" and mkdtemp's six letters and digits.
inline constexpr std::string_view copy_prefix = "trezzolane-program";
inline constexpr std::string_view scratch_prefix = "trezzolane-run";
inline constexpr std::string_view temporary_prefix = "trezzolane-tmp";

// A fresh private folder held (an exclusive lock on it, through `lock`) for as long as this value
// lives, so that remove_left_folders in any program leaves it; it is removed when the value goes,
// the lock given up after.
struct HeldFolder {
    common::UniqueFd lock;
    common::TempDir folder;
};

// Makes and holds a folder named after `prefix` (one of the three above) in `parent`, by default
// the system's temporary folder. Fails with "creating a temporary folder in {parent}: {cause}",
// the system's text for a lock that could not be taken, or "the folder {path} was taken away as it
// was made" when sweeps kept taking it.
common::Result<HeldFolder>
make_held_folder(std::string_view prefix,
                 const std::optional<std::filesystem::path>& parent = std::nullopt);

// Removes from `parent` (by default the system's temporary folder) the held folders that no
// process holds, such as those a program killed while its runs went left behind. Only a folder
// named as make_held_folder names them, the user's own, is looked at; it is opened without
// following a link and emptied through what was opened, never through a link inside it, folders
// nested deeper than depth_limit inside it left as they are; one that a live program holds stays.
// A folder that cannot be removed is left as it is.
void remove_left_folders(const std::optional<std::filesystem::path>& parent = std::nullopt);

// How deep a program's folder may nest folders: its own entries are at depth 1. A walk goes no
// deeper, and holds the same few descriptors at any depth.
inline constexpr std::size_t depth_limit = 64;

// "the program's folder has folders nested more than 64 deep, deeper than a program is read".
[[nodiscard]] const std::string& too_deep_text();

// The folder listing and walking of common, which the runner's folders use as they are.
using common::names_in;
using common::open_below;

} // namespace runner_host::folders
