#include "shell/run.hpp"

int main() {
    return shell::run();
}
