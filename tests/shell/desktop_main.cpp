// tc-desktop-test: the desktop program with the window tests' hook. Built only for tests, never
// installed; the shipped program's entry point is src/app/main.cpp.

#include "shell/test_hook.hpp"

int main() { return shell::run_with_test_hook(); }
