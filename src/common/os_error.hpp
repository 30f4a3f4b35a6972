#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace common {

// The system's sentence for an errno value ("No such file or directory"); safe on any thread.
[[nodiscard]] std::string errno_text(int error);

// "step: cause" for a failed system call, e.g. errno_failure("reading /x", ENOENT) gives
// "reading /x: No such file or directory".
[[nodiscard]] Failure errno_failure(std::string_view step, int error);

} // namespace common
