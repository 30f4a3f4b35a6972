/*
 * Tells whether the feed offers a build other than the running one, and keeps what it learns in
 * the library's settings. The build stamp is cut out of the install's property list and handed in
 * by the caller. A check takes three steps: under the engine's lock it reads the settings and
 * records that a read begins, without the lock it fetches the feed, and under the lock again it
 * records the result. A choice by the curator changes the settings without any fetch.
 */
#include "about/update_check.hpp"

#include "common/app_identity.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/json_tree.hpp"
#include "common/text.hpp"
#include "library/engine.hpp"
#include "library/settings.hpp"

#include <chrono>
#include <utility>

namespace about::update_check {

namespace {

namespace fs = std::filesystem;
namespace net = runner_host::net;
using library::registry::UpdateSettings;
using library::settings::change_updates;

constexpr std::string_view user_agent = "TrezzolaneCollection (version read)";
constexpr std::chrono::seconds feed_time_limit{5};

UpdateView view_of(const UpdateSettings& section, const std::optional<std::string>& stamp) {
    return UpdateView{.on = section.check,
                      .told = section.told,
                      .stamped = stamp.has_value(),
                      .differs = differs(section, stamp)};
}

// Whether this build read the feed less than a day ago (a clock set back before the read reads
// again).
bool read_recently(const UpdateSettings& section, const std::string& stamp, std::int64_t now) {
    // A read by another build does not count, so a newly installed build reads at once. With a
    // last read at 1000, a check at 87399 is 86399 seconds later and still recent; at 87400 the
    // feed is due again.
    return section.read_by == stamp && section.last_read && now >= *section.last_read &&
           now - *section.last_read < read_interval_seconds;
}

} // namespace

fs::path build_info_of(const fs::path& prefix) {
    return prefix / "share" / std::string(common::program_name) / "Info.plist";
}

// Looks for the literal tags instead of parsing the XML, so a key written with white space inside
// its tags is not found.
std::optional<std::string> stamp_from_plist(std::string_view text) {
    constexpr std::string_view key = "<key>TCBuildCommit</key>";
    constexpr std::string_view open = "<string>";
    constexpr std::string_view close = "</string>";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + key.size());
    // Only white space may stand between the key and its value.
    const std::string_view from_value = common::trimmed(rest);
    if (from_value.empty() || !from_value.starts_with(open)) {
        return std::nullopt;
    }
    // The pointer difference is the white space skipped, which needs both views to lie in the same
    // text. For a line break, two spaces and "<string>abc</string>" it is 3, and with the 8 bytes
    // of the opening tag the rest starts at "abc".
    rest = rest.substr(static_cast<std::size_t>(from_value.data() - rest.data()) + open.size());
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view stamp = common::trimmed(rest.substr(0, end));
    if (stamp.empty()) {
        return std::nullopt;
    }
    return std::string(stamp);
}

std::optional<std::string> stamp_of(const fs::path& prefix) {
    auto text = common::read_file(build_info_of(prefix), common::record_file_limit);
    if (!text) {
        return std::nullopt;
    }
    return stamp_from_plist(*text);
}

std::optional<std::string> app_stamp() {
    return stamp_of(common::install_prefix());
}

nlohmann::ordered_json to_json(const UpdateView& view) {
    return nlohmann::ordered_json{
        {"on", view.on}, {"told", view.told}, {"stamped", view.stamped}, {"differs", view.differs}};
}

Source source_for(const std::optional<std::string>& host) {
    const std::string name = host.value_or(std::string(default_host));
    Source source{.address = "https://" + name + std::string(feed_path),
                  .sites = {},
                  .policy = net::FetchPolicy{.user_agent = std::string(user_agent),
                                             .time_limit = feed_time_limit,
                                             .max_requests = 2000,
                                             .refuse_private = true}};
    // A host with a path, a query or credentials in it declares no site, so its address is refused.
    auto plain = net::split("https://" + name + "/");
    if (plain && plain->path == "/" && plain->https) {
        source.sites.push_back(plain->site);
    }
    return source;
}

bool differs(const UpdateSettings& section, const std::optional<std::string>& stamp) {
    // The stamp is tested first, since an absent stamp would otherwise equal an absent read_by. A
    // latest recorded by the previous build is ignored until this build has made its own read.
    return stamp && section.check && section.told && section.read_by == stamp && section.latest &&
           *section.latest != *stamp;
}

std::optional<std::string> version_in_feed(std::string_view body) {
    auto document = common::json_tree::parse_tree(body);
    if (!document || document->kind != common::json_tree::Node::Kind::object) {
        return std::nullopt;
    }
    for (const common::json_tree::Member& member : document->members) {
        if (member.key != "version") {
            continue;
        }
        // The first member called version decides: when it is not a text the search ends here, and
        // a later one is not tried.
        if (member.value.kind != common::json_tree::Node::Kind::string) {
            return std::nullopt;
        }
        const std::string_view version = common::trimmed(member.value.text);
        // The length is measured in bytes after trimming, so 200 bytes pass and 201 do not.
        if (version.empty() || version.size() > max_version_bytes) {
            return std::nullopt;
        }
        return std::string(version);
    }
    return std::nullopt;
}

std::optional<std::string> latest_version(const Source& source, const Fetch& fetch) {
    auto target = net::check(source.address, "GET", source.sites, source.policy);
    if (!target) {
        return std::nullopt;
    }
    auto answer = fetch(*target, source.policy);
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    return version_in_feed(answer->body);
}

UpdateView check(library::engine::SharedEngine& engine,
                 const std::optional<std::string>& stamp,
                 std::int64_t now,
                 const Fetch& fetch) {
    Source source;
    {
        // This lock lasts to the end of the block, so the fetch below, which may take up to the
        // time limit, does not hold up other users of the engine.
        const auto locked = engine.lock();
        const library::settings::Site site = locked->settings_site();
        auto section = library::settings::updates(site);
        if (!section) {
            return UpdateView{};
        }
        // Without a stamp there is nothing to compare or to record the read under, so no request
        // is made.
        if (!stamp) {
            return view_of(*section, stamp);
        }
        if (!section->check || !section->told) {
            return UpdateView{.on = section->check, .told = section->told, .stamped = true};
        }
        if (read_recently(*section, *stamp, now)) {
            return view_of(*section, stamp);
        }
        // The read is recorded before it is made, so a failed or slow read still waits a day and
        // a second check meanwhile answers from the record.
        auto started =
            change_updates(site, library::settings::UpdateReadStarted{.at = now, .read_by = stamp});
        // When the start cannot be recorded no read is made; otherwise unwritable settings would
        // let every check send a request.
        if (!started) {
            return UpdateView{.on = true, .told = true, .stamped = true};
        }
        source = source_for(started->host);
    }

    std::optional<std::string> latest = latest_version(source, fetch);

    // The settings may have changed while the lock was free, so the site is asked for again and
    // the answer is built from the section this change gives back, not from the earlier one. A
    // failed fetch also passes through here, with no latest.
    const auto locked = engine.lock();
    auto finished =
        change_updates(locked->settings_site(),
                       library::settings::UpdateReadFinished{.latest = std::move(latest)});
    if (!finished) {
        return UpdateView{};
    }
    return view_of(*finished, stamp);
}

common::Result<UpdateView>
choose(library::engine::LibraryEngine& engine, bool on, const std::optional<std::string>& stamp) {
    TC_ASSIGN_OR_RETURN(
        const UpdateSettings section,
        change_updates(engine.settings_site(), library::settings::UpdateChoice{.check = on}));
    return view_of(section, stamp);
}

} // namespace about::update_check
