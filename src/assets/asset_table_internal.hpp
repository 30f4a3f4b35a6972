#pragma once

// The table that the build generates from the page's build output (asset_table.cpp in the build
// tree).

#include "assets/assets.hpp"

#include <span>

namespace assets::detail {

[[nodiscard]] std::span<const Asset> compiled_assets();
[[nodiscard]] std::span<const unsigned char> compiled_window_icon();

} // namespace assets::detail
