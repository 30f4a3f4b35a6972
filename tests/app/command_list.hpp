#pragma once

// Every command the desktop program answers, with the argument keys it reads, where it runs and
// whether it changes library data. The whole-table tests hold the rows of app::table against it.

#include "commands/command.hpp"

#include <span>
#include <string_view>

namespace app_test {

struct KnownCommand {
    std::string_view name;
    std::string_view keys; // the top-level argument keys, separated by spaces
    commands::Runs runs = commands::Runs::task;
    commands::Gate gate = commands::Gate::none;
};

[[nodiscard]] std::span<const KnownCommand> every_command();

// The entry of that name, or null.
[[nodiscard]] const KnownCommand* known_command(std::string_view name);

} // namespace app_test
