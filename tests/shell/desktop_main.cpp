// tc-desktop-test: the desktop program with the window tests' hook. Built only for tests, never
// installed; the shipped program's entry point is src/app/main.cpp.

#include "app/desktop.hpp"
#include "common/environment.hpp"
#include "shell/test_hook.hpp"

#include <cstdlib>

int main() {
    // The "beside" target names no role: when the tests name theirs, it reaches libpq the way a
    // user's own set-up would, through the environment, which the start has cleared of every PG
    // variable.
    const common::Environment environment = common::Environment::capture_at_start();
    const auto user = environment.get("TC_TEST_PG_USER");
    const auto password = environment.get("TC_TEST_PG_PASSWORD");
    if (user && password) {
        ::setenv("PGUSER", user->c_str(), 1);
        ::setenv("PGPASSWORD", password->c_str(), 1);
    }
    return shell::run_with_test_hook(&app::start_desktop);
}
