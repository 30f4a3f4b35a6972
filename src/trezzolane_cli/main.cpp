// trezzolane-cli: the command-line tool's entry point.

#include "trezzolane_cli/cli.hpp"

int main(int argc, char** argv) {
    auto tool = trezzolane_cli::Tool::from(common::Environment::capture_at_start());
    return trezzolane_cli::run(trezzolane_cli::Arguments(argv, argv + argc), tool);
}
