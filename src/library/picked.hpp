#pragma once

// Paths the user chose in the native choosers during this run. A folder or file path that the page
// hands to a command is trusted only when it was chosen there; tool paths (PostgreSQL programs,
// Python) are taken only from the program's own install folders or the application-support folder.

#include "common/result.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace library::picked {

// The record of one run of the program: the folders and the files chosen, as canonical paths
// (absolute, symbolic links and "." and ".." resolved, no trailing separator). The program's
// runtime owns it and the commands reach it through their context; paths are only added, and the
// record ends with the run. A question about a path that cannot be made canonical now (removed,
// unreachable) answers false, and true again if it reappears at the same place. Safe to use from
// several threads.
class Picked {
public:
    // Remembers a folder the user chose; gives its canonical path. Fails with "{path} cannot be
    // read: {cause}" or "{path} is not a folder" (the path as passed in).
    common::Result<std::filesystem::path> record(const std::filesystem::path& path);

    // Remembers a file the user chose; gives its canonical path. Fails with "{path} cannot be read:
    // {cause}" or "{path} is not a file".
    common::Result<std::filesystem::path> record_file(const std::filesystem::path& path);

    [[nodiscard]] bool was_picked(const std::filesystem::path& path) const;
    [[nodiscard]] bool file_was_picked(const std::filesystem::path& path) const;

private:
    mutable std::mutex
        mutex_; // held only to add or look up one path, never while one is made canonical
    std::set<std::filesystem::path> folders_;
    std::set<std::filesystem::path> files_;
};

// Whether the record holds the folder, or the file; false without a record (nothing was chosen).
[[nodiscard]] bool was_picked(const Picked* picked, const std::filesystem::path& path);
[[nodiscard]] bool file_was_picked(const Picked* picked, const std::filesystem::path& path);

// Tests a folder setting; the first failing test gives its sentence, the path in the quoted form:
// "{setting}: {path} is not a full path; choose the folder in the picker", "{setting}: {path} is
// not an existing folder", "{setting}: {path} was not chosen in the folder picker; choose it
// there".
common::Result<void>
check_picked_folder(const Picked* picked, std::string_view setting, std::string_view path);

// The folders tools may be taken from, canonical, in this order: the program's private install
// folders
// (<prefix>/lib/trezzolane-collection and <prefix>/share/trezzolane-collection when the running
// program lies in <prefix>/bin), then the application-support folder. Folders that do not exist are
// left out.
std::vector<std::filesystem::path> tool_roots(const std::filesystem::path& app_support_dir);

// The same for a given program path, so the rule can be tested away from an install.
std::vector<std::filesystem::path> tool_roots_for(const std::filesystem::path& executable,
                                                  const std::filesystem::path& app_support_dir);

// Tests a tool path: "{setting}: {path} does not exist" when it cannot be made canonical,
// "{setting}: {path} is outside the app bundle and its support folder; tools are only taken from
// there" when it lies in none of tool_roots (whole path components compared). The path is in the
// quoted form.
common::Result<void> check_tool_path(std::string_view setting,
                                     std::string_view path,
                                     const std::filesystem::path& app_support_dir);

} // namespace library::picked
