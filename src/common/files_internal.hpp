#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace common::detail {

// write_atomically with a call made after the temporary sibling is written and flushed and just
// before it is renamed over the target, so a test can stop the process at the one moment that
// matters.
Result<void> write_atomically_with(const std::filesystem::path& target,
                                   std::string_view bytes,
                                   const std::function<void()>& before_rename);

} // namespace common::detail
