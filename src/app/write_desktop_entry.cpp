// tc-write-desktop-entry: writes the program's desktop entry for an install, the same text as the
// start-at-login entry.
// usage: tc-write-desktop-entry <installed program path> <entry file>

#include "common/files.hpp"
#include "shell/autostart.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tc-write-desktop-entry <installed program path> <entry file>\n", stderr);
        return 2;
    }
    const auto written = common::write_atomically(argv[2], shell::autostart::entry_text(argv[1]));
    if (!written) {
        std::fprintf(stderr, "tc-write-desktop-entry: %s\n", written.failure_text().c_str());
        return 1;
    }
    return 0;
}
