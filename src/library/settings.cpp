/*
 * Works out the settings in force and applies changes to them. While an installation is fresh,
 * `current` takes the database mode from a probe of a local port instead of from the file, and
 * does so again on each call, since reading saves nothing. settings_set and settle_fresh_install
 * end that state by saving with `database_undecided` false; change_updates saves too but keeps the
 * state open. Patches are checked against the current settings before anything is written.
 */
#include "library/settings.hpp"

#include "common/label.hpp"
#include "library/files_internal.hpp"
#include "library/picked.hpp"
#include "library/settings_merge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace library::settings {

namespace {

using registry::Settings;

std::filesystem::path settings_path(const Site& site) {
    return site.support_dir / "settings.json";
}

// Clearing a value does not count as a change: "a" to none gives false, none to "a" and "a" to "b"
// give true. Callers rely on this when they dereference `next` after a true answer.
bool changed(const std::optional<std::string>& next, const std::optional<std::string>& current) {
    return next && next != current;
}

// The checks of what a patch newly names: picture folders must come from the picker, tools from the
// program's own folders or the support folder. Values kept from the current settings are not tested
// again, so a folder saved in an earlier run stays valid until it is changed.
common::Result<void> check_new_paths(const Site& site,
                                     const picked::Picked* picked,
                                     const Settings& current,
                                     const Settings& next) {
    // Looks for the folder anywhere in the current list, so reordering or removing roots needs no
    // new pick.
    for (const std::string& root : next.pictures.roots) {
        const auto& kept = current.pictures.roots;
        if (std::find(kept.begin(), kept.end(), root) == kept.end()) {
            TC_TRY(picked::check_picked_folder(picked, "pictures.roots", root));
        }
    }
    if (changed(next.pictures.thumbs, current.pictures.thumbs)) {
        TC_TRY(picked::check_picked_folder(picked, "pictures.thumbs", *next.pictures.thumbs));
    }
    if (changed(next.database.packed_bin, current.database.packed_bin)) {
        TC_TRY(picked::check_tool_path(
            "database.packed_bin", *next.database.packed_bin, site.support_dir));
    }
    if (changed(next.runners.python, current.runners.python)) {
        TC_TRY(picked::check_tool_path("runners.python", *next.runners.python, site.support_dir));
    }
    return common::ok();
}

// The settings as an answer shows them: a curator's name stored longer than the program now takes
// (by an earlier version) is cut as a label; the file keeps it whole.
nlohmann::json shown(nlohmann::json value) {
    if (auto found = value.find("curator"); found != value.end() && found->is_object()) {
        if (auto name = found->find("name"); name != found->end() && name->is_string()) {
            *name = common::label_text(name->get<std::string>());
        }
    }
    return value;
}

} // namespace

// True when something accepts a TCP connection on the IPv4 loopback address at `port`. Nothing is
// sent, so the answer does not tell which program is listening. Refusal, timeout and a failed
// socket call all give false.
bool server_found(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool found = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        found = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, 500);
        } while (ready < 0 && errno == EINTR);
        // A socket also becomes ready when the connection attempt has failed, so readiness alone
        // proves nothing. SO_ERROR gives the outcome: 0 for connected, an error such as
        // ECONNREFUSED otherwise.
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            found = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return found;
}

// Fresh means that no library is registered and that settings.json is either missing or marked
// `database_undecided`. A settings file or registry that fails to load counts as not fresh, so a
// damaged installation is not given a probed database choice.
bool fresh_install(const Site& site) {
    if (detail::something_at(settings_path(site))) {
        const auto settings = registry::load_settings(site.support_dir);
        if (!settings || !settings->updates.database_undecided) {
            return false;
        }
    }
    const auto registry = registry::load_registry(site.support_dir);
    return registry && registry->libraries.empty();
}

Settings fresh_install_settings(bool found) {
    Settings settings = Settings::defaults();
    if (!found) {
        settings.database.mode = "packed";
    }
    return settings;
}

common::Result<Settings> current(const Site& site) {
    if (!fresh_install(site)) {
        return registry::load_settings(site.support_dir);
    }
    const Settings fresh = fresh_install_settings(server_found(site.probe_port));
    if (!detail::something_at(settings_path(site))) {
        return fresh;
    }
    // A file can exist on a fresh installation because change_updates wrote it. Its other sections
    // are kept, and just the database section gives way to the probe's result.
    TC_ASSIGN_OR_RETURN(Settings settings, registry::load_settings(site.support_dir));
    settings.database = fresh.database;
    return settings;
}

// Shows the defaults when the settings cannot be loaded, whereas settings_set fails in that case
// and leaves the file alone.
nlohmann::json settings_get(const Site& site) {
    auto settings = current(site);
    return shown(registry::settings_value(settings ? *settings : Settings::defaults()));
}

common::Result<Settings>
patched(const Site& site, const picked::Picked* picked, const nlohmann::json& patch) {
    TC_ASSIGN_OR_RETURN(const Settings current_settings, current(site));
    Settings next = current_settings;
    TC_TRY(settings_merge::merge(next, patch));
    TC_TRY(next.validate());
    // Refuses the step from locked to unlocked, not the unlocked state: settings already stored
    // with `wider_locked` false can still be patched, and a patch may set it back to true.
    if (current_settings.rights.wider_locked && !next.rights.wider_locked) {
        return common::fail(
            "the rights lock cannot be lifted from the app: only public-domain works "
            "go into release files");
    }
    TC_TRY(check_new_paths(site, picked, current_settings, next));
    // Any accepted patch settles the database choice, even one that does not touch it, because
    // `next` already carries the probe's result from `current`.
    next.updates.database_undecided = false;
    return next;
}

// Expects settings that came from `patched`: the lock, picked folders and tool paths are not
// checked again here. The file gets the full curator name, the answer the shortened one.
common::Result<nlohmann::json> write_patched(const Site& site, const Settings& next) {
    TC_TRY(registry::save_settings(site.support_dir, next));
    return shown(registry::settings_value(next));
}

common::Result<nlohmann::json>
settings_set(const Site& site, const picked::Picked* picked, const nlohmann::json& patch) {
    TC_ASSIGN_OR_RETURN(const Settings next, patched(site, picked, patch));
    return write_patched(site, next);
}

common::Result<void> settle_fresh_install(const Site& site) {
    if (!fresh_install(site)) {
        return common::ok();
    }
    TC_ASSIGN_OR_RETURN(Settings settings, current(site));
    settings.updates.database_undecided = false;
    return registry::save_settings(site.support_dir, settings);
}

common::Result<registry::UpdateSettings> updates(const Site& site) {
    TC_ASSIGN_OR_RETURN(const Settings settings, current(site));
    return settings.updates;
}

common::Result<registry::UpdateSettings> change_updates(const Site& site,
                                                        const UpdateChange& change) {
    // Must be taken before the save, which creates the file. The probed mode is saved along with
    // the change, but with the flag still set the next call to `current` probes again and replaces
    // it.
    const bool fresh = fresh_install(site);
    TC_ASSIGN_OR_RETURN(Settings settings, current(site));
    registry::UpdateSettings& section = settings.updates;
    if (const auto* choice = std::get_if<UpdateChoice>(&change)) {
        section.check = choice->check;
        section.told = true;
    } else if (const auto* started = std::get_if<UpdateReadStarted>(&change)) {
        // The time is stored at the start, so a reading that never finishes still leaves its mark.
        // Clearing `latest` keeps an earlier result from passing as the outcome of this reading.
        section.last_read = started->at;
        section.read_by = started->read_by;
        section.latest.reset();
    } else if (const auto* finished = std::get_if<UpdateReadFinished>(&change)) {
        section.latest = finished->latest;
    }
    // A write made for the update check must not settle the probe's choice of a fresh installation.
    section.database_undecided = fresh;
    TC_TRY(registry::save_settings(site.support_dir, settings));
    return section;
}

} // namespace library::settings
