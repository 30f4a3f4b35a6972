#pragma once

// The desktop program's core as the window runs it: the run's own holdings, the start-up and the
// dispatcher over the whole command table.

#include "common/environment.hpp"
#include "shell/run.hpp"

#include <memory>

namespace app {

// Starts the program inside the window; the core it gives takes the exit step when the window asks.
[[nodiscard]] std::unique_ptr<shell::Core> start_desktop(const common::Environment& environment,
                                                         shell::Window window);

} // namespace app
