#pragma once

// Which settings count now, the settings as the page sees and patches them, and the writes of the
// `updates` section. These are the library engine's settings methods: the engine holds one Site for
// its support folder and calls them with its mutex held; nothing else writes settings.json.
//
// A fresh installation (no settings.json, or one whose `updates.database_undecided` is true, and no
// library registered) has not settled its database mode: while it stays fresh every read probes the
// local PostgreSQL port and takes "beside" when a server answers, else "packed".

#include "common/result.hpp"
#include "library/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace library::picked {
class Picked;
}

namespace library::settings {

// The port of the PostgreSQL server already running on this computer.
inline constexpr std::uint16_t local_server_port = 5432;

// Where the settings live and which local port the fresh-installation probe asks.
struct Site {
    std::filesystem::path support_dir;
    std::uint16_t probe_port = local_server_port;
};

// Whether a TCP connection to 127.0.0.1 at `port` is accepted within half a second; it is closed at
// once without sending anything.
[[nodiscard]] bool server_found(std::uint16_t port);

[[nodiscard]] bool fresh_install(const Site& site);

// The defaults, with database.mode "packed" when no server was found.
registry::Settings fresh_install_settings(bool found);

// The settings that count now: the file's (the defaults when there is none) once settled; while
// fresh, the probe's database section over the file's settings. Writes nothing. Fails with the
// reading sentence of settings.json.
common::Result<registry::Settings> current(const Site& site);

// current() as a JSON value, a curator's name longer than common::longest_name_characters cut as a
// label; the defaults when the settings cannot be read. Never fails.
nlohmann::json settings_get(const Site& site);

// Merges `patch` into a copy of the current settings, validates it, refuses to lift the rights
// lock, checks new picture folders against the picker and changed tool paths against the tool
// roots, settles the installation and writes settings.json; gives the new settings as settings_get
// shows them. A curator's name longer than common::longest_name_characters is refused with
// common::long_name_text.
// Every refusal leaves settings.json as it was. `picked` is this run's record of chosen paths
// (none: no folder was chosen).
common::Result<nlohmann::json>
settings_set(const Site& site, const picked::Picked* picked, const nlohmann::json& patch);

// settings_set in two steps: the settings the patch makes, checked and settled but not written;
// then their write, which gives them as settings_get shows them.
common::Result<registry::Settings>
patched(const Site& site, const picked::Picked* picked, const nlohmann::json& patch);
common::Result<nlohmann::json> write_patched(const Site& site, const registry::Settings& next);

// On a fresh installation, writes the current settings (with the probe's mode) with
// `database_undecided` false. Does nothing once settled.
common::Result<void> settle_fresh_install(const Site& site);

common::Result<registry::UpdateSettings> updates(const Site& site);

// The update switch: `check` as chosen, `told` true.
struct UpdateChoice {
    bool check = true;
};

// The update check began reading the feed at `at` (seconds since the Unix epoch, UTC).
struct UpdateReadStarted {
    std::int64_t at = 0;
    std::optional<std::string> read_by;
};

// The update check finished; `latest` is absent when the feed named no version.
struct UpdateReadFinished {
    std::optional<std::string> latest;
};

using UpdateChange = std::variant<UpdateChoice, UpdateReadStarted, UpdateReadFinished>;

// Applies one change to the `updates` section and writes the settings; a fresh installation stays
// fresh (`database_undecided` true). Gives the section as written.
common::Result<registry::UpdateSettings> change_updates(const Site& site,
                                                        const UpdateChange& change);

} // namespace library::settings
