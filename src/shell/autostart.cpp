/*
 * Turns start at login on and off by writing or removing one desktop entry, and reads that entry
 * back to tell whether it is on. Nothing is remembered between calls: enable, disable and
 * is_enabled each work out the path through entry_path, so they agree as long as they are given
 * the same environment values.
 */
#include "shell/autostart.hpp"

#include "common/app_identity.hpp"
#include "common/files.hpp"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

namespace shell::autostart {

namespace fs = std::filesystem;

common::Result<fs::path> entry_path(const common::Environment& environment) {
    const std::string file = std::string(common::bundle_identifier) + ".desktop";
    // A relative or empty XDG_CONFIG_HOME is passed over as if unset, and HOME is tried next.
    if (auto config = environment.get("XDG_CONFIG_HOME");
        config && fs::path(*config).is_absolute()) {
        return fs::path(*config) / "autostart" / file;
    }
    if (auto home = environment.get("HOME"); home && fs::path(*home).is_absolute()) {
        return fs::path(*home) / ".config" / "autostart" / file;
    }
    return common::fail("no home folder is known, so the program cannot start at login");
}

namespace {

// Exec= takes its arguments shell-like: the path goes in double quotes, with ", `, $ and \ escaped
// by a backslash and % doubled (a lone % starts a field code). The whole value is then escaped as
// any entry string is: each backslash doubled, and a newline, tab or carriage return written as \n,
// \t or \r.
std::string exec_quoted(const std::string& path) {
    // First pass, the quoting of the argument: /opt/a$b becomes "/opt/a\$b", and 100% becomes
    // 100%%.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    // Second pass, the string escaping, which must run over the finished quoting so that the
    // backslashes added there are doubled too: \$ becomes \\$, and one backslash in the path ends
    // as four.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace

std::string entry_text(const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        common::display_name,
        exec_quoted(program.string()),
        common::bundle_identifier);
}

common::Result<void> enable(const common::Environment& environment, const fs::path& program) {
    TC_ASSIGN_OR_RETURN(const fs::path path, entry_path(environment));
    std::error_code error;
    // Folders that already exist are no error here; on a new account the autostart folder may be
    // missing, and the write needs it.
    fs::create_directories(path.parent_path(), error);
    if (error) {
        return common::fail("creating {}: {}", path.parent_path().string(), error.message());
    }
    return common::write_atomically(path, entry_text(program));
}

common::Result<void> disable(const common::Environment& environment) {
    TC_ASSIGN_OR_RETURN(const fs::path path, entry_path(environment));
    std::error_code error;
    // For an absent file, remove returns false and leaves the error clear, so disabling twice
    // succeeds.
    fs::remove(path, error);
    if (error) {
        return common::fail("removing {}: {}", path.string(), error.message());
    }
    return common::ok();
}

bool is_enabled(const common::Environment& environment) {
    auto path = entry_path(environment);
    if (!path) {
        return false;
    }
    auto text = common::read_file(*path, common::record_file_limit);
    // Any failed read counts as off, a missing entry being the usual case.
    if (!text) {
        return false;
    }
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // The whole line must match, so "Hidden=false" leaves the entry enabled.
        if (line == "Hidden=true") {
            return false;
        }
    }
    return true;
}

} // namespace shell::autostart
