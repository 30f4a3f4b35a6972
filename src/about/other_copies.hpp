#pragma once

// Other installed copies of the program: installs of another build (version or build stamp) that
// could open the same library as this one and not know what a newer build did to it. Only build
// descriptions are read; nothing is moved or changed.
//
// An install is a prefix laid out as the program installs itself: <prefix>/bin holds the programs
// and <prefix>/share/<program>/Info.plist describes the build (update_check::build_info_of).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace about::other_copies {

// The build of one install.
struct Build {
    std::string version; // CFBundleShortVersionString, empty when missing
    std::string stamp;   // TCBuildCommit, empty when missing

    friend bool operator==(const Build&, const Build&) = default;
};

// Where installs are looked for: each of `prefixes` is an install itself, and each entry of each of
// `parents` is one (not deeper).
struct Places {
    std::vector<std::filesystem::path> prefixes;
    std::vector<std::filesystem::path> parents;
};

// The places on this computer: /usr/local, /usr and ~/.local (the install prefixes of a root and of
// a user install; ~/.local only when HOME is set), and each folder in /opt.
[[nodiscard]] Places default_places(const std::optional<std::string>& home);

// The value of a key in a property-list text: after the first "<key>{key}</key>", the text between
// the next "<string>" and the "</string>" after it (anything may stand before "<string>"), trimmed
// of white space; it may be empty. None when any of these is missing.
[[nodiscard]] std::optional<std::string> value(std::string_view plist, std::string_view key);

// The build of the install at `prefix`; none when its build description cannot be read or its
// CFBundleIdentifier is missing or not this program's.
[[nodiscard]] std::optional<Build> version_of(const std::filesystem::path& prefix);

// The installs in `places` whose build differs from the one at `running` (by version or stamp), in
// path order, as display texts. Empty when the running install has no build description; a place
// that cannot be listed or read only leaves installs out.
[[nodiscard]] std::vector<std::string> list(const std::filesystem::path& running,
                                            const Places& places);

// list() for the running program and default_places.
[[nodiscard]] std::vector<std::string> other_copies(const std::optional<std::string>& home);

} // namespace about::other_copies
