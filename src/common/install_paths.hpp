#pragma once

// The installed layout: programs in <prefix>/bin, resources in
// <prefix>/share/trezzolane-collection. A build tree is laid out the same way, so the programs run
// from it.

#include <filesystem>

namespace common {

// The folder above the one holding the running program (for an installed program, the folder above
// its bin/). Read once from /proc/self/exe; a system without /proc is an internal fault and aborts.
[[nodiscard]] const std::filesystem::path& install_prefix();

// <prefix>/share/trezzolane-collection, where the built-in resources live.
[[nodiscard]] std::filesystem::path share_folder();

} // namespace common
