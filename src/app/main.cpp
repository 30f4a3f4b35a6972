/*
 * Runs the window shell with start_desktop making the program's core.
 */
#include "app/desktop.hpp"
#include "shell/run.hpp"

int main() {
    return shell::run(&app::start_desktop);
}
