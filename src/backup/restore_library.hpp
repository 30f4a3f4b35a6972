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
#include <vector>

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

// The refusal of a restore whose folder was moved, deleted or replaced while the backup was
// restored into it: nothing was registered, and its database went.
inline constexpr std::string_view folder_replaced_text =
    "The folder for the restored library was moved, deleted or replaced while the backup was "
    "restored into it, so nothing was restored. Choose a folder and restore again.";

// The checks that read the folder and the file, then the new library filled from the backup.
// While it runs, a note in the support folder's "restores" names what it made in the chosen folder
// (the folder, its subfolders, a packed library's data folder) and its database, so that a
// program's end cannot leave them behind for good. The engine is held only to begin and to finish
// the library's creation: a restore into the local server fills its database while libraries
// open, switch and count (a packed library's restore holds the engine throughout). The database
// carries a library's mark before library.json and the registry name it. A restore whose folder
// went or was replaced meanwhile fails with folder_replaced_text. Whatever fails, only what this
// restore made goes (each folder as it made it, none where another library lives now), and when it
// closed the library that was open on its way, that library is opened again.
[[nodiscard]] common::Result<library::engine::Opened>
restore_as_library(library::engine::SharedEngine& shared,
                   const Request& request,
                   const std::filesystem::path& error_log_dir);

// What a sweep of the restores' notes came to: how many notes went, and whether one stays for a
// later sweep (its database's server did not answer, or its folder's server could not be stopped).
struct LeftNotes {
    std::size_t swept = 0;
    bool again = false;
};

// For the next start: removes what restores cut off by a program's end left, as their notes in
// the support folder name it. In the chosen folder, when it is still the folder the restore made
// or was given: the empty subfolders the restore made, the data folder of a packed library it made
// (its server stopped first when postmaster.pid names a live server of that very folder; removed
// without following a link or leaving the file system) and the folder when it made it and it is
// empty; nothing in a folder where a library lives now or that a running restore fills (its note is
// locked), and nothing of a restore that still runs. The restore's database on the local server
// goes (restore::drop_left_database) unless the folder's library.json or the registry
// (`registered`) names it: the restore then got so far that the library is whole.
LeftNotes sweep_left_folders(const std::filesystem::path& support_dir,
                             const Place& place,
                             const std::vector<std::string>& registered);

} // namespace backup::restore
