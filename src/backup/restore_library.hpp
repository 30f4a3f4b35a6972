#pragma once

// A backup restored as a new library: the checks of the chosen folder and file, the key that opens
// the file, and the library engine's filled creation with the backup poured in. Nothing of a failed
// restore stays, and the library that was open before is opened again.

#include "backup/restore.hpp"
#include "common/result.hpp"
#include "library/engine.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace backup::restore {

inline constexpr std::string_view no_name_text = "Give the restored library a name.";
inline constexpr std::string_view folder_taken_text =
    "A library already lives in that folder. Choose an empty folder for the restored library.";
inline constexpr std::string_view reopen_place = "restore: reopening the library";

// What the curator asked for.
struct Request {
    std::filesystem::path file;
    std::string name;
    std::filesystem::path folder;
    std::optional<std::string> recovery_key;
    StoredKey stored_key;
    // The curator confirmed that a plain dump comes from a source they trust.
    bool trusted = false;
    // The limit of each statement of the restore; none: the limit of the file's kind.
    std::optional<std::chrono::milliseconds> statement_limit;
};

// The checks that read the folder and the file, then the new library filled from the backup.
// While it runs, a note in the support folder's "restores" names the folders it made in the chosen
// folder, so that a program's end cannot leave them behind for good. The engine is held only to
// begin and to finish the library's creation: a restore into the local server fills its database
// while libraries open, switch and count (a packed library's restore holds the engine throughout).
// When the restore fails after it closed the library that was open, that library is opened again.
[[nodiscard]] common::Result<library::engine::Opened>
restore_as_library(library::engine::SharedEngine& shared,
                   const Request& request,
                   const std::filesystem::path& error_log_dir);

// For the next start: removes what restores cut off by a program's end left in their chosen
// folders, as their notes in the support folder name it: the empty subfolders the restore made and
// the folder when it made it and it is empty; nothing in a folder where a library lives now or
// that a running restore fills (its note is locked), and nothing of a restore that still runs.
// Gives how many notes went.
std::size_t sweep_left_folders(const std::filesystem::path& support_dir);

} // namespace backup::restore
