/*
 * Builds the configuration a runner host works with: the folders searched for runners, the Python
 * that starts them and the folders pictures may come from. The path of the running program yields
 * the install prefix, from which the packed Python and the install's runner folder are derived;
 * config_from_settings then lays the settings' values over those defaults. Asking the interpreter
 * for its real path is a separate step, since it starts a child process.
 */
#include "runner_host/config.hpp"

#include "common/app_identity.hpp"
#include "common/app_support.hpp"
#include "common/child.hpp"
#include "common/text.hpp"
#include "library/picked.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

namespace runner_host::config {

namespace {

namespace fs = std::filesystem;

// The install layout's folder of programs, which a bundle calls MacOS.
constexpr std::string_view programs_folder = "bin";

fs::path resources_of(const fs::path& prefix) {
    return prefix / "share" / std::string(common::program_name);
}

// The canonical form, or none when it cannot be had.
std::optional<fs::path> canonical_form(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        return std::nullopt;
    }
    return resolved;
}

// Whether a picture root may be used: an absolute path to an existing folder that is neither the
// file-system root nor the home folder.
bool usable_picture_root(const std::string& text, const std::optional<fs::path>& home) {
    const fs::path path(text);
    if (!path.is_absolute()) {
        return false;
    }
    const auto resolved = canonical_form(path);
    std::error_code error;
    if (!resolved || !fs::is_directory(*resolved, error)) {
        return false;
    }
    // The parent of "/" is "/" itself, so the first test alone would let the file-system root
    // through.
    if (!resolved->has_parent_path() || resolved->parent_path() == *resolved) {
        return false;
    }
    // Both sides are canonical, so a link that leads to the home folder is refused as well, while
    // a folder inside it, such as /home/u/Pictures, passes. Without a known home this test is
    // skipped.
    return !home || *resolved != *home;
}

// How long the system Python may take to say where it lies.
constexpr std::chrono::seconds python_question_limit{10};

fs::path running_executable() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

} // namespace

fs::path default_python_for(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // An install needs a folder above the program's own: /app lies in "/", whose parent is itself,
    // so it falls back to the system Python. For /opt/tc/bin/app the folder is /opt/tc/bin and the
    // prefix /opt/tc.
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
        // For /opt/tc/bin/app this adds the runners folder under /opt/tc/share, between
        // /opt/tc/bin/Runners and the support folder's entry; for /home/u/build/app it is left
        // out, as build is not bin.
        if (folder.has_parent_path() && folder.parent_path() != folder &&
            folder.filename() == programs_folder) {
            dirs.push_back(resources_of(folder.parent_path()) / "runners");
        }
    }
    dirs.push_back(app_support_dir / "Runners");
    return dirs;
}

std::vector<fs::path> default_runner_dirs(const common::Environment& environment) {
    return runner_dirs_for(running_executable(), common::app_support_dir(environment));
}

HostConfig default_host_config(const common::Environment& environment) {
    HostConfig config;
    config.runner_dirs = default_runner_dirs(environment);
    config.python = default_python();
    return config;
}

HostConfig config_from_settings(HostConfig defaults,
                                const library::registry::SettingsSnapshot& settings,
                                const fs::path& app_support_dir,
                                const common::Environment& environment) {
    if (const auto& text = settings.runner_python) {
        if (library::picked::check_tool_path("runners.python", *text, app_support_dir)) {
            defaults.python = *text;
        }
    }
    if (const auto& roots = settings.picture_root_texts) {
        std::optional<fs::path> home;
        if (const auto variable = environment.get("HOME")) {
            home = canonical_form(*variable);
        }
        // The list in the settings replaces the defaults instead of adding to them: an empty list,
        // or one whose texts all fail, leaves no picture roots.
        defaults.picture_roots.clear();
        for (const std::string& text : *roots) {
            if (usable_picture_root(text, home)) {
                defaults.picture_roots.emplace_back(text);
            }
        }
    }
    return defaults;
}

HostConfig settings_config(const library::registry::SettingsSnapshot& settings,
                           const common::Environment& environment) {
    return config_from_settings(default_host_config(environment),
                                settings,
                                common::app_support_dir(environment),
                                environment);
}

fs::path resolve_python(const fs::path& python) {
    const fs::path system_folder = "/usr/bin";
    // The paths are compared part by part, so /usr/bin/python3 matches but /usr/binary/python3
    // does not. Reaching the end of system_folder means that all its parts lead the configured
    // path.
    const auto [end, _] =
        std::mismatch(system_folder.begin(), system_folder.end(), python.begin(), python.end());
    if (python.filename() != "python3" || end != system_folder.end()) {
        return python;
    }
    auto asked =
        common::run(common::SpawnOptions{.program = python,
                                         .arguments = {"-c", "import sys; print(sys.executable)"},
                                         .environment = {},
                                         .working_folder = {},
                                         .standard_input = common::Stream::null,
                                         .standard_output = common::Stream::pipe,
                                         .standard_error = common::Stream::null},
                    "",
                    python_question_limit);
    if (!asked) {
        return python;
    }
    // Python's print ends the line with a newline, which would become part of the path if it were
    // not trimmed.
    const std::string printed =
        std::string(common::trimmed(common::repaired_utf8(asked->standard_output)));
    return printed.empty() ? python : fs::path(printed);
}

} // namespace runner_host::config
