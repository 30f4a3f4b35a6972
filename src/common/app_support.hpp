#pragma once

// The per-user application-support folder, where the registry of libraries, the settings, the
// mappings, the runners and the private cluster's socket folder live.

#include "common/environment.hpp"

#include <filesystem>

namespace common {

// $XDG_DATA_HOME/<bundle id> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<bundle id> with the home folder from HOME or else the user database, else
// ./<bundle id> when no home folder is known. Never reads TREZZOLANE_APP_SUPPORT: the private
// cluster's socket folder always lies here. Creates nothing and cannot fail.
[[nodiscard]] std::filesystem::path real_app_support_dir(const Environment& environment);

// The application-support folder of the callers that honour TREZZOLANE_APP_SUPPORT: its value when
// it is set, valid UTF-8 and non-empty, else real_app_support_dir(environment).
[[nodiscard]] std::filesystem::path app_support_dir(const Environment& environment);

} // namespace common
