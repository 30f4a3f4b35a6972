#include "runner_host/config.hpp"

#include "common/app_identity.hpp"
#include "library/registry.hpp"

#include <system_error>

namespace runner_host::config {

namespace {

namespace fs = std::filesystem;

// The install layout's folder of programs, which a bundle calls MacOS.
constexpr std::string_view programs_folder = "bin";

fs::path resources_of(const fs::path& prefix) {
    return prefix / "share" / std::string(common::program_name);
}

fs::path running_executable() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

} // namespace

fs::path default_python_for(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    if (executable.empty() || folder.empty() || !folder.has_parent_path() ||
        folder.parent_path() == folder) {
        return fs::path(system_python);
    }
    const fs::path packed =
        resources_of(folder.parent_path()) / "packed" / "python" / "bin" / "python3";
    std::error_code error;
    return fs::is_regular_file(packed, error) ? packed : fs::path(system_python);
}

fs::path default_python() {
    return default_python_for(running_executable());
}

std::vector<fs::path> runner_dirs_for(const fs::path& executable, const fs::path& app_support_dir) {
    std::vector<fs::path> dirs;
    const fs::path folder = executable.parent_path();
    if (!folder.empty()) {
        dirs.push_back(folder / "Runners");
        if (folder.has_parent_path() && folder.parent_path() != folder &&
            folder.filename() == programs_folder) {
            dirs.push_back(resources_of(folder.parent_path()) / "runners");
        }
    }
    dirs.push_back(app_support_dir / "Runners");
    return dirs;
}

std::vector<fs::path> default_runner_dirs(const common::Environment& environment) {
    return runner_dirs_for(running_executable(), library::registry::app_support_dir(environment));
}

} // namespace runner_host::config
