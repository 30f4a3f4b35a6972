#pragma once

// The application context is built once, on a thread of its own with an 8 MiB stack, and joined at
// once; a failure there ends the program with status 101.

#include "common/result.hpp"

#include <cstddef>
#include <functional>

namespace shell {

inline constexpr std::size_t context_stack_bytes = std::size_t{8} * 1024 * 1024;
inline constexpr int context_failure_status = 101;

// Runs `build` on a new thread with a stack of context_stack_bytes and waits for it. An exception
// thrown by `build` becomes its failure. Fails with "unable to create thread with 8MiB stack" when
// the thread cannot be made.
common::Result<void> run_on_context_thread(const std::function<common::Result<void>()>& build);

// The application context's own check: the window settings, the icon and the page document
// decompress.
common::Result<void> build_context();

} // namespace shell
