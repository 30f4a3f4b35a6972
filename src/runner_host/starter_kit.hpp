#pragma once

// The starter kit: a guide and an example runner that ship in the share folder's "kit", copied on
// request into a new folder inside a folder the user chose. Nothing else reads or changes the kit.

#include "common/result.hpp"
#include "library/picked.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace runner_host::starter_kit {

// The kit's files, relative to the kit folder, in the order they are read and written.
inline constexpr std::array<std::string_view, 10> kit_files = {
    "README.md",
    "trezzolane_runner.py",
    "template/main.py",
    "template/trezzolane_runner.py",
    "template/runner.json",
    "template/test.sh",
    "template/fixtures/SOURCES.md",
    "template/fixtures/expected.jsonl",
    "template/fixtures/works.jsonl",
    "tests/harness.py",
};

inline constexpr std::string_view target_name = "Trezzolane starter kit";

// Copies the kit into a new folder "Trezzolane starter kit" (or the same name followed by " 2" up
// to " 999", the first that is free) inside `picked`; gives the new folder's path. All files are
// read before anything is made. Fails with "Choose the folder first; nothing was saved." when
// `picked` was not chosen in the folder picker during this run, "the starter kit is missing {file}:
// {cause}", "{folder} could not be made: {cause}", "too many starter kits are already in that
// folder" or "{file} could not be written: {cause}" (what was written before stays).
common::Result<std::filesystem::path> save_into_picked(const library::picked::Picked* record,
                                                       const std::filesystem::path& kit_folder,
                                                       const std::filesystem::path& picked);

// save_into_picked from the kit of this install (share folder's "kit"); fails with "the app's own
// folder was not found" when the install folder is gone.
common::Result<std::filesystem::path> starter_kit_save(const library::picked::Picked* record,
                                                       const std::filesystem::path& folder);

} // namespace runner_host::starter_kit
