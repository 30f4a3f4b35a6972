#pragma once

// The update check: at most once a day per build, and only once the curator has been told about it
// and left it on, one GET of a small JSON feed on the download host, whose `version` is compared
// with this build's stamp. Nothing is sent but the request, nothing is installed or downloaded.
// Also the build stamp itself, which the level record and the problem report carry.

#include "common/result.hpp"
#include "library/registry.hpp"
#include "runner_host/net.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace library::engine {
class LibraryEngine;
class SharedEngine;
} // namespace library::engine

namespace about::update_check {

// The host the feed is read from unless the settings name another (`updates.host`).
inline constexpr std::string_view default_host = "download.trezzolane.org";
inline constexpr std::string_view feed_path = "/collection/latest.json";
// One read per build within this many seconds.
inline constexpr std::int64_t read_interval_seconds = 86'400;
// A feed's version longer than this is no answer: it is kept in settings.json.
inline constexpr std::size_t max_version_bytes = 200;

// The build description of an install: <prefix>/share/<program>/Info.plist, a property list with
// the bundle identifier, the version and the build stamp (`TCBuildCommit`), made when the program
// is built.
[[nodiscard]] std::filesystem::path build_info_of(const std::filesystem::path& prefix);

// The stamp in a property-list text: the first "<key>TCBuildCommit</key>", then only white space,
// then "<string>", the text up to the next "</string>" trimmed of white space. None when any of
// these is missing or the stamp is empty.
[[nodiscard]] std::optional<std::string> stamp_from_plist(std::string_view text);

// The stamp of the install at `prefix`; none when its build description cannot be read.
[[nodiscard]] std::optional<std::string> stamp_of(const std::filesystem::path& prefix);

// The running program's build stamp (stamp_of its install prefix).
[[nodiscard]] std::optional<std::string> app_stamp();

struct UpdateView {
    bool on = false;      // the check is allowed
    bool told = false;    // the curator has been told about it
    bool stamped = false; // this build has a stamp
    bool differs = false; // the feed offers a build other than this one

    friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// {on, told, stamped, differs} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateView& view);

// Where and how the feed is read.
struct Source {
    std::string address; // "https://{host}/collection/latest.json"
    std::vector<std::string> sites;
    runner_host::net::FetchPolicy policy;
};

// The source for a host of the settings (absent: default_host). A host text that is not a plain
// host name with an optional port gives a source whose address the fetcher refuses.
[[nodiscard]] Source source_for(const std::optional<std::string>& host);

// The differs rule: a stamp, `check` and `told` on, the last read made by this build, a `latest`
// recorded and different from the stamp (compared byte for byte).
[[nodiscard]] bool differs(const library::registry::UpdateSettings& section,
                           const std::optional<std::string>& stamp);

// The feed's version in a body: a JSON object whose `version` is a text, trimmed, not empty and at
// most max_version_bytes long; none for anything else.
[[nodiscard]] std::optional<std::string> version_in_feed(std::string_view body);

// One GET of a checked target; the product uses runner_host::net::get.
using Fetch = std::function<common::Result<runner_host::net::Response>(
    const runner_host::net::Target&, const runner_host::net::FetchPolicy&)>;

// Reads the feed: the address checked against the source's sites and policy, fetched, a 200 answer
// read with version_in_feed. Every failure gives none.
[[nodiscard]] std::optional<std::string> latest_version(const Source& source, const Fetch& fetch);

// The state for the page, reading the feed when it is due (the read is recorded before it is made,
// and the engine's lock is let go while it runs). Never fails: unreadable or unwritable settings
// give the answers with `differs` false. `now` is seconds since 1970-01-01 UTC.
[[nodiscard]] UpdateView check(library::engine::SharedEngine& engine,
                               const std::optional<std::string>& stamp,
                               std::int64_t now,
                               const Fetch& fetch);

// Records the curator's choice (`check` = on, `told` true) without reading the feed; call it with
// the engine's lock held. Fails with the settings' reading or writing sentence.
common::Result<UpdateView>
choose(library::engine::LibraryEngine& engine, bool on, const std::optional<std::string>& stamp);

} // namespace about::update_check
