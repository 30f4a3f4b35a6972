/*
 * Keeps the folders and files a user chose as canonical paths in two mutex-guarded sets, and
 * decides whether a folder setting or a tool path may be used. Recording and lookup both resolve
 * links first, so different spellings of one place meet at the same entry. A folder setting must
 * match a recorded folder exactly. A tool path needs no record: its resolved form is compared,
 * component by component, with roots computed anew for the call.
 */
#include "library/picked.hpp"

#include "library/text_internal.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace library::picked {

namespace {

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return canonical;
}

// Unlike canonical_or_none, keeps the system's reason for the failure, because record and
// record_file hand it on to the caller.
common::Result<std::filesystem::path> canonical_to_record(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) {
        return common::fail("{} cannot be read: {}", path.string(), error.message());
    }
    return canonical;
}

// Whether `path` is `root` or lies under it, comparing whole components (/a/bc is not inside /a/b).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto path_part = path.begin();
    for (const auto& root_part : root) {
        // A root written with a trailing separator ends in an empty component, which no path has
        // to match. A root with no components at all would admit any path.
        if (root_part.empty()) {
            continue;
        }
        // A path shorter than the root fails here: /a against /a/b runs out before "b".
        if (path_part == path.end() || *path_part != root_part) {
            return false;
        }
        ++path_part;
    }
    return true;
}

// Roots must be resolved because lies_within compares names only: if /opt/app links to /srv/app, a
// resolved tool path starts with /srv/app and would never match the unresolved root.
void add_canonical_folder(std::vector<std::filesystem::path>& roots,
                          const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (!error && std::filesystem::is_directory(canonical, error) && !error) {
        roots.push_back(std::move(canonical));
    }
}

} // namespace

common::Result<std::filesystem::path> Picked::record(const std::filesystem::path& path) {
    TC_ASSIGN_OR_RETURN(auto canonical, canonical_to_record(path));
    std::error_code error;
    if (!std::filesystem::is_directory(canonical, error)) {
        return common::fail("{} is not a folder", path.string());
    }
    // Locked only after the file system calls, so a slow disk does not hold up other threads.
    // Choosing the same folder twice leaves one entry.
    const std::lock_guard lock(mutex_);
    folders_.insert(canonical);
    return canonical;
}

common::Result<std::filesystem::path> Picked::record_file(const std::filesystem::path& path) {
    TC_ASSIGN_OR_RETURN(auto canonical, canonical_to_record(path));
    std::error_code error;
    if (!std::filesystem::is_regular_file(canonical, error)) {
        return common::fail("{} is not a file", path.string());
    }
    const std::lock_guard lock(mutex_);
    files_.insert(canonical);
    return canonical;
}

// Looks for the exact folder: with /data/a recorded, /data/a/b gives false. A link is judged by
// where it points now.
bool Picked::was_picked(const std::filesystem::path& path) const {
    const auto canonical = canonical_or_none(path);
    const std::lock_guard lock(mutex_);
    return canonical && folders_.contains(*canonical);
}

bool Picked::file_was_picked(const std::filesystem::path& path) const {
    const auto canonical = canonical_or_none(path);
    const std::lock_guard lock(mutex_);
    return canonical && files_.contains(*canonical);
}

bool was_picked(const Picked* picked, const std::filesystem::path& path) {
    return picked != nullptr && picked->was_picked(path);
}

bool file_was_picked(const Picked* picked, const std::filesystem::path& path) {
    return picked != nullptr && picked->file_was_picked(path);
}

common::Result<void>
check_picked_folder(const Picked* picked, std::string_view setting, std::string_view path) {
    // Also refuses an empty path. A relative one would otherwise be resolved against the working
    // directory.
    if (!path.starts_with('/')) {
        return common::fail("{}: {} is not a full path; choose the folder in the picker",
                            setting,
                            detail::quoted(path));
    }
    // Tested before the record, since was_picked is false for a missing folder too and the user
    // would be told to choose it rather than that it is gone.
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::path(path), error)) {
        return common::fail("{}: {} is not an existing folder", setting, detail::quoted(path));
    }
    if (!was_picked(picked, std::filesystem::path(path))) {
        return common::fail("{}: {} was not chosen in the folder picker; choose it there",
                            setting,
                            detail::quoted(path));
    }
    return common::ok();
}

std::vector<std::filesystem::path> tool_roots_for(const std::filesystem::path& executable,
                                                  const std::filesystem::path& app_support_dir) {
    std::vector<std::filesystem::path> roots;
    // The install prefix itself is not a tool root: installed under /usr it would admit every
    // program of the system. Only the program's own folders inside it are.
    const std::filesystem::path program_folder = executable.parent_path();
    // For /opt/x/bin/app the prefix is /opt/x. A relative bin/app has no folder above bin, so it
    // adds no install roots.
    if (!executable.empty() && program_folder.filename() == "bin" &&
        program_folder.has_parent_path() && program_folder.parent_path() != program_folder) {
        const std::filesystem::path prefix = program_folder.parent_path();
        add_canonical_folder(roots, prefix / "lib" / "trezzolane-collection");
        add_canonical_folder(roots, prefix / "share" / "trezzolane-collection");
    }
    std::error_code error;
    auto support = std::filesystem::canonical(app_support_dir, error);
    if (!error) {
        roots.push_back(std::move(support));
    }
    return roots;
}

std::vector<std::filesystem::path> tool_roots(const std::filesystem::path& app_support_dir) {
    std::error_code error;
    // If the link cannot be read, the empty path leaves only the support folder as a possible
    // root.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return tool_roots_for(error ? std::filesystem::path() : executable, app_support_dir);
}

common::Result<void> check_tool_path(std::string_view setting,
                                     std::string_view path,
                                     const std::filesystem::path& app_support_dir) {
    // Resolved before the comparison, so a link inside a root that points to a program elsewhere
    // is judged by its target and refused.
    const auto canonical = canonical_or_none(std::filesystem::path(path));
    if (!canonical) {
        return common::fail("{}: {} does not exist", setting, detail::quoted(path));
    }
    const auto roots = tool_roots(app_support_dir);
    // With no roots this is false, so the path is refused.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&canonical](const auto& root) {
        return lies_within(*canonical, root);
    });
    if (!inside) {
        return common::fail("{}: {} is outside the app bundle and its support folder; tools are "
                            "only taken from there",
                            setting,
                            detail::quoted(path));
    }
    return common::ok();
}

} // namespace library::picked
