#pragma once

// Where runners are looked for and which Python starts them by default. The installed layout stands
// in for an application bundle: programs in <prefix>/bin, resources in
// <prefix>/share/trezzolane-collection.

#include "common/environment.hpp"

#include <filesystem>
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

} // namespace runner_host::config
