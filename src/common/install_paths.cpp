/*
 * Finds the installation from the running program's own path and derives the resource folder from
 * it.
 */
#include "common/install_paths.hpp"

#include "common/app_identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace common {

const std::filesystem::path& install_prefix() {
    static const std::filesystem::path prefix = [] {
        std::error_code error;
        const std::filesystem::path program =
            std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            std::fprintf(
                stderr, "install paths: reading /proc/self/exe: %s\n", error.message().c_str());
            std::abort();
        }
        // The first parent_path drops the program's name, the second its folder: /opt/x/bin/tool
        // gives /opt/x. The static keeps that answer for later calls.
        return program.parent_path().parent_path();
    }();
    return prefix;
}

std::filesystem::path share_folder() {
    return install_prefix() / "share" / std::string(program_name);
}

} // namespace common
