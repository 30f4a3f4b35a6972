/*
 * Looks for other installs by reading the build description of each candidate folder.
 * default_places() names the folders, version_of() reads a build through value(), and list() keeps
 * the candidates whose build differs from the running one. The running build is read first, since
 * without it there is nothing to compare with.
 */
#include "about/other_copies.hpp"

#include "about/update_check.hpp"
#include "common/app_identity.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <system_error>

namespace about::other_copies {

namespace fs = std::filesystem;

Places default_places(const std::optional<std::string>& home) {
    Places places{.prefixes = {"/usr/local", "/usr"}, .parents = {"/opt"}};
    if (home) {
        places.prefixes.push_back(fs::path(*home) / ".local");
    }
    return places;
}

// A text search, not a parse: "<key>A</key> <string> 1.2 </string>" with the key A gives "1.2".
// Entities such as &amp; stay as written.
std::optional<std::string> value(std::string_view plist, std::string_view key) {
    const std::string marker = "<key>" + std::string(key) + "</key>";
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    const std::size_t at = plist.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = plist.find(open, at + marker.size());
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t from = start + open.size();
    const std::size_t end = plist.find(close, from);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(common::trimmed(plist.substr(from, end - from)));
}

std::optional<Build> version_of(const fs::path& prefix) {
    auto text = common::read_file(update_check::build_info_of(prefix), common::record_file_limit);
    // A missing identifier is an empty optional, which equals no text, so it is refused by the
    // same comparison.
    if (!text || value(*text, "CFBundleIdentifier") != common::bundle_identifier) {
        return std::nullopt;
    }
    // Missing values become empty texts, so two builds that both lack a stamp count as equal in
    // it.
    return Build{.version = value(*text, "CFBundleShortVersionString").value_or(""),
                 .stamp = value(*text, "TCBuildCommit").value_or("")};
}

std::vector<std::string> list(const fs::path& running, const Places& places) {
    const std::optional<Build> own = version_of(running);
    if (!own) {
        return {};
    }
    std::vector<fs::path> candidates = places.prefixes;
    for (const fs::path& parent : places.parents) {
        std::error_code error;
        fs::directory_iterator entries(parent, error);
        // The error_code forms do not throw. A parent that cannot be opened adds nothing, and a
        // failing step ends the loop with the entries found so far kept.
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            candidates.push_back(entries->path());
        }
    }

    std::vector<fs::path> kept;
    for (const fs::path& candidate : candidates) {
        const std::optional<Build> build = version_of(candidate);
        // The comparison of builds also leaves out the running install itself. The search in
        // `kept` drops a path that comes twice: with HOME=/opt, /opt/.local is both a prefix and
        // an entry of /opt.
        if (build && *build != *own &&
            std::find(kept.begin(), kept.end(), candidate) == kept.end()) {
            kept.push_back(candidate);
        }
    }
    // Directory entries come in no set order; sorting makes the list the same on each call.
    std::stable_sort(kept.begin(), kept.end());
    std::vector<std::string> shown;
    shown.reserve(kept.size());
    for (const fs::path& path : kept) {
        shown.push_back(common::repaired_utf8(path.string()));
    }
    return shown;
}

std::vector<std::string> other_copies(const std::optional<std::string>& home) {
    return list(common::install_prefix(), default_places(home));
}

} // namespace about::other_copies
