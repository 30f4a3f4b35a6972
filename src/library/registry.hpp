#pragma once

// The program's own JSON files: the registry of libraries (libraries.json in the
// application-support folder), each library folder's library.json, the application settings
// (settings.json) and the one safe write they all go through. The per-user application-support
// folder they live in is common::app_support_dir.
//
// Reading: a missing registry reads as the empty registry and missing settings as the defaults,
// while a missing library.json is refused; something at the path that cannot be read gives "reading
// {path}: {cause}"; malformed content gives "{path} is not valid for its format: {fault} at line {}
// column {}". Members a record does not declare are skipped on reading and so dropped by the next
// save.

#include "common/environment.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {
struct Context;
}

namespace library::registry {

inline constexpr std::string_view registry_format = "trezzolane.libraries/1";
inline constexpr std::string_view library_format = "trezzolane.library/1";
inline constexpr std::string_view settings_format = "trezzolane.settings/1";

// ---- The safe write ----

// Puts `bytes` in place of `target`: creates the parent folders, then replaces the file in one step
// through common::write_atomically (a fresh temporary sibling of a name no other writer shares,
// flushed and renamed over the target), so a crash leaves either the old file or the new one whole.
// Fails with "creating {folder}: {cause}" or "writing {target}: {cause}"; the target is untouched
// on every failure before the rename.
common::Result<void> write_json_safely(const std::filesystem::path& target, std::string_view bytes);

// ---- libraries.json ----

struct RegistryEntry {
    std::string id;
    std::string name;
    std::string label;
    std::string database;
    std::string folder;
    std::optional<std::string> sends;

    friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

struct Registry {
    std::string format{registry_format};
    std::optional<std::string> current;
    std::vector<RegistryEntry> libraries;

    friend bool operator==(const Registry&, const Registry&) = default;
};

// The registry in `folder`'s libraries.json; the empty registry when there is none. The format tag
// is carried, never compared.
common::Result<Registry> load_registry(const std::filesystem::path& folder);

common::Result<void> save_registry(const std::filesystem::path& folder, const Registry& registry);

// ---- library.json ----

struct LibraryFile {
    std::string format{library_format};
    std::string id;
    std::string name;
    std::string label;
    std::string database;
    std::string created_at;
    std::optional<std::string> sends;

    friend bool operator==(const LibraryFile&, const LibraryFile&) = default;
};

// The library.json of a library folder. Fails, in this order of checks, with "no library.json in
// {folder}", "reading {path}: {cause}", "{path} is not valid for its format: {fault}", "{path}
// carries format {found}, not {expected}" or "library sends must be \"never\" or absent, not
// {found}" (found values in the quoted form).
common::Result<LibraryFile> load_library_file(const std::filesystem::path& library_folder);

common::Result<void> save_library_file(const std::filesystem::path& library_folder,
                                       const LibraryFile& file);

// ---- settings.json ----

struct DatabaseSettings {
    std::string mode = "beside";
    std::optional<std::string> packed_bin;

    friend bool operator==(const DatabaseSettings&, const DatabaseSettings&) = default;
};

struct SigningSettings {
    std::string identity = "Apple Development: Created via API";

    friend bool operator==(const SigningSettings&, const SigningSettings&) = default;
};

struct RightsSettings {
    std::string rule = "strict";
    bool wider_locked = true;

    friend bool operator==(const RightsSettings&, const RightsSettings&) = default;
};

struct RunnerSettings {
    std::string network = "replay";
    std::optional<std::string> python;

    friend bool operator==(const RunnerSettings&, const RunnerSettings&) = default;
};

struct PictureSettings {
    std::vector<std::string> roots;
    std::optional<std::string> thumbs;

    friend bool operator==(const PictureSettings&, const PictureSettings&) = default;
};

struct CuratorSettings {
    std::string name = "curator";

    friend bool operator==(const CuratorSettings&, const CuratorSettings&) = default;
};

struct UpdateSettings {
    bool check = true;
    bool told = false;
    std::optional<std::int64_t> last_read;
    std::optional<std::string> latest;
    std::optional<std::string> read_by;
    // Where the update feed is read: a host name, optionally with ":port"; the built-in download
    // host when absent.
    std::optional<std::string> host;
    bool database_undecided = false;

    // True for the values a new installation has; such a section is left out of the file.
    [[nodiscard]] bool is_default() const;

    friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

struct Settings {
    std::string format{settings_format};
    DatabaseSettings database;
    SigningSettings signing;
    RightsSettings rights;
    RunnerSettings runners;
    PictureSettings pictures;
    CuratorSettings curator;
    std::vector<nlohmann::json> library_sources;
    UpdateSettings updates;

    // The settings of an installation that has written none.
    static Settings defaults() { return Settings{}; }

    // Checks database.mode, rights.rule and runners.network in that order; the first failure is the
    // sentence, e.g. "database.mode must be 'beside' or 'packed', got \"Packed\"".
    [[nodiscard]] common::Result<void> validate() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings in `folder`'s settings.json: the defaults when nothing is at the path (nothing is
// written); "reading {path}: {cause}" when something is there but cannot be read; "{path} is not
// valid for its format: {fault} at line {} column {}" for malformed content; the validation
// sentence alone for a value that fails validation.
common::Result<Settings> load_settings(const std::filesystem::path& folder);

// One reading of settings.json, for every part of the program that reads it: the settings under
// the strict rules of load_settings, and beside them the few members that other readers take one by
// one, each with its own fallback, so that a damaged or partial file costs each reader only what it
// always cost it. A member is none when the file, or the member, cannot be had under its rule.
struct SettingsSnapshot {
    // load_settings's answer.
    common::Result<Settings> settings = Settings::defaults();

    // The pictures section for the catalogue: `roots` and `thumbs` as written, or none when the
    // section is not an object, a known key of it (or `pictures` itself) is repeated, `roots` is
    // not a list of strings or `thumbs` is not a string. Absent members read as empty.
    struct Pictures {
        std::vector<std::string> roots;
        std::optional<std::string> thumbs;

        friend bool operator==(const Pictures&, const Pictures&) = default;
    };

    std::optional<Pictures> pictures;

    // For the runner host: the string items of pictures.roots when it is a list (other items left
    // out), and runners.python when it is a string; a repeated key counts by its last value.
    std::optional<std::vector<std::string>> picture_root_texts;
    std::optional<std::string> runner_python;

    // curator.name when it is a string that is not blank (kept untrimmed), read only from a file in
    // which no member name is repeated within one object.
    std::optional<std::string> curator_name;
};

// settings.json of `folder`, read once. Never fails: a file that cannot be read leaves every
// lenient member none and the failure in `settings`; nothing at the path gives the defaults and no
// member.
[[nodiscard]] SettingsSnapshot read_settings_snapshot(const std::filesystem::path& folder);

// The same over a text already read from `path` (named in the strict reader's sentences).
[[nodiscard]] SettingsSnapshot settings_snapshot(const std::filesystem::path& path,
                                                 std::string_view text);

// The snapshot of a command's call: the context's settings reader when it has one, else a reading
// of settings.json in the application-support folder of the context's environment.
[[nodiscard]] SettingsSnapshot settings_of(const commands::Context& context);

// Validates, then writes settings.json through the safe write. Nothing is written on failure.
common::Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings);

// The text of settings.json: members in declared order, two-space indentation, no line break after
// the closing brace; absent optional members, and `updates` while it is the default, left out.
std::string settings_text(const Settings& settings);

// The settings as a JSON value: the members of settings.json, every object's members in the byte
// order of their names.
nlohmann::json settings_value(const Settings& settings);

// Reads one section of the settings from a JSON value under the same rules as the file; the failure
// is the reader's description without a position ("invalid type: null, expected a string"). Defined
// for DatabaseSettings, SigningSettings, RightsSettings, RunnerSettings, PictureSettings and
// CuratorSettings.
template <typename Section>
common::Result<Section> section_from_json(const nlohmann::json& value);

} // namespace library::registry
