#pragma once

// Where runners are looked for and which Python starts them by default. The installed layout stands
// in for an application bundle: programs in <prefix>/bin, resources in
// <prefix>/share/trezzolane-collection.

#include "common/environment.hpp"
#include "library/registry.hpp"
#include "runner_host/net.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace runner_host::config {

inline constexpr std::string_view system_python = "/usr/bin/python3";

// The Python packed with an install, share/trezzolane-collection/packed/python/bin/python3 of the
// prefix two levels above `executable`, when that is a regular file; else system_python.
[[nodiscard]] std::filesystem::path default_python_for(const std::filesystem::path& executable);

// The same for the running program; system_python when its path cannot be had.
[[nodiscard]] std::filesystem::path default_python();

// The runner folders, in search order: Runners beside the executable (when it has a folder); the
// install's share/trezzolane-collection/runners (only when the executable lies in a folder named
// bin); the Runners folder of the application-support folder. Nothing is created or tested.
[[nodiscard]] std::vector<std::filesystem::path>
runner_dirs_for(const std::filesystem::path& executable,
                const std::filesystem::path& app_support_dir);

// runner_dirs_for the running program and the application-support folder that honours
// TREZZOLANE_APP_SUPPORT; an executable path that cannot be had leaves only the support folder's
// entry.
[[nodiscard]] std::vector<std::filesystem::path>
default_runner_dirs(const common::Environment& environment);

// The runner configuration: one is built for every runner command.
struct HostConfig {
    // Where runners are looked for, in order.
    std::vector<std::filesystem::path> runner_dirs;
    // The configured interpreter (the host resolves it, see resolve_python).
    std::filesystem::path python;
    // The base network mode of runs; nothing in the settings changes it.
    std::string network = "replay";
    // The folders a work's picture file may be taken from.
    std::vector<std::filesystem::path> picture_roots;
    // The actor written on the staged sets that runs fill.
    std::string actor = "runner_host";
    net::FetchPolicy fetch = net::runner_policy();

    friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// The defaults: default_runner_dirs and default_python.
[[nodiscard]] HostConfig default_host_config(const common::Environment& environment);

// The defaults with what one reading of settings.json may change: runners.python, when it passes
// the tool-path check against the application-support folder (TREZZOLANE_APP_SUPPORT when set and
// not empty), and pictures.roots, keeping the texts (as written) that name an existing folder by an
// absolute path whose canonical form is neither the file-system root nor the home folder. A
// settings file that cannot be read or is not JSON, and values that fail their tests, leave the
// defaults; nothing is reported.
[[nodiscard]] HostConfig settings_config(const library::registry::SettingsSnapshot& settings,
                                         const common::Environment& environment);

// The same over a given support folder, from the given defaults.
[[nodiscard]] HostConfig config_from_settings(HostConfig defaults,
                                              const library::registry::SettingsSnapshot& settings,
                                              const std::filesystem::path& app_support_dir,
                                              const common::Environment& environment);

// The interpreter a configured Python path stands for: for a "python3" under /usr/bin, the
// sys.executable it prints (when it prints anything); any other path, or one that cannot be run,
// unchanged.
[[nodiscard]] std::filesystem::path resolve_python(const std::filesystem::path& python);

} // namespace runner_host::config
