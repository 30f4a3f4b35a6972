#pragma once

#include <string_view>

namespace common {

// The reverse-domain name under which the program keeps its per-user folders.
inline constexpr std::string_view bundle_identifier = "org.trezzolane.collection";

// The product's name as people see it (window title, log folder).
inline constexpr std::string_view display_name = "Trezzolane Collection";

} // namespace common
