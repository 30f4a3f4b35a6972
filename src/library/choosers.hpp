#pragma once

// The native choosers the page asks for a path: a folder, a source file to bring in, a backup to
// restore. What the curator chooses is remembered as picked for this run (library::picked) and
// replied as its canonical path; a cancel replies null. The chooser itself is commands::FileDialog,
// shown by the shell.

#include "commands/command.hpp"
#include "commands/file_dialog.hpp"
#include "common/result.hpp"
#include "library/picked.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace library::choosers {

inline constexpr std::string_view default_folder_prompt = "Choose a folder";
inline constexpr std::string_view default_file_prompt = "Choose the file to bring in";
inline constexpr std::string_view backup_prompt = "Choose the backup to restore";

// Drops every double quote, backslash and control character (U+0000 to U+001F, U+007F to U+009F),
// then keeps the first 120 characters.
[[nodiscard]] std::string clean_prompt(std::string_view prompt);

// The folder chooser: the canonical folder, now recorded in `picked`, or none when cancelled. Fails
// with "the folder picker could not open: {reason}" or the sentence of
// library::picked::Picked::record.
common::Result<std::optional<std::filesystem::path>>
pick_folder(commands::FileDialog& dialog, picked::Picked& picked, std::string_view prompt);

// The file chooser for sources (csv, xlsx, jsonl, json, xml, sqlite, db): the canonical file, now
// picked, or none. Fails with "the file chooser could not open: {reason}" or
// library::picked::Picked::record_file's sentence.
common::Result<std::optional<std::filesystem::path>>
pick_file(commands::FileDialog& dialog, picked::Picked& picked, std::string_view prompt);

// The backup chooser (dump files), opening in `start_folder` when that is an existing folder.
common::Result<std::optional<std::filesystem::path>>
pick_backup(commands::FileDialog& dialog,
            picked::Picked& picked,
            const std::optional<std::filesystem::path>& start_folder);

// folder_pick, file_pick and backup_pick; they run on the blocking pool.
[[nodiscard]] std::vector<commands::CommandRow> command_rows();

} // namespace library::choosers
