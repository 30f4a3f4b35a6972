#include "runner_host/sandbox.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace runner_host::sandbox {
namespace {

namespace fs = std::filesystem;

// The path with links resolved, or unchanged when that cannot be had (it need not exist).
fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

bool ends_with_components(const fs::path& path, std::string_view parent, std::string_view last) {
    return path.filename() == last && path.parent_path().filename() == parent;
}

bool names_a_bundle(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (!common::is_utf8(name)) {
        return false;
    }
    return name == "Developer" || (name.size() >= 4 && name.ends_with(".app"));
}

// Whether the UTF-8 text holds a character the sandbox refuses to name.
bool holds_refused_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\') {
            return true;
        }
        // U+0080-U+009F are written C2 80 to C2 9F.
        if (byte == 0xc2 && at + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[at + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return true;
            }
        }
    }
    return false;
}

common::Result<void> require_safe(const fs::path& path, std::string_view label) {
    if (profile_safe(path)) {
        return {};
    }
    return common::fail(
        "{} ({}) has a quote, backslash or control character in its name, which the "
        "sandbox cannot name safely; rename the folder",
        label,
        common::repaired_utf8(path.string()));
}

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        out.emplace_back(word);
    }
}

void bind_same(std::vector<std::string>& out, std::string_view option, const fs::path& path) {
    const std::string place = canonical_or_same(path).string();
    add(out, {option, place, place});
}

} // namespace

bool profile_safe(const fs::path& path) {
    const std::string text = canonical_or_same(path).string();
    return common::is_utf8(text, common::Nul::invalid) && !holds_refused_character(text);
}

fs::path python_root(const fs::path& python) {
    for (fs::path at = python; !at.empty(); at = at.parent_path()) {
        if (ends_with_components(at, "packed", "python")) {
            return at;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    std::optional<fs::path> outermost;
    for (fs::path at = python; !at.empty(); at = at.parent_path()) {
        if (names_a_bundle(at)) {
            outermost = at;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    if (outermost) {
        return *outermost;
    }
    if (python.has_parent_path() && python.parent_path() != python) {
        return python.parent_path();
    }
    return "/usr/bin";
}

common::Result<std::vector<std::string>> arguments(const Inputs& inputs) {
    const fs::path root = python_root(inputs.python);
    constexpr std::string_view python_label = "the Python the programs use";
    TC_TRY(require_safe(root, python_label));
    // The executable is named to the sandbox as well, so it passes the same test as its root.
    TC_TRY(require_safe(inputs.python, python_label));
    if (inputs.python.string().find('=') != std::string::npos) {
        // env would take such a path for a variable to set.
        return common::fail("{} ({}) has \"=\" in its name, which the sandbox cannot start; rename "
                            "the folder",
                            python_label,
                            common::repaired_utf8(inputs.python.string()));
    }
    TC_TRY(require_safe(inputs.runner_folder, "the program's folder"));
    TC_TRY(require_safe(inputs.fixtures_folder, "the program's fixtures folder"));
    TC_TRY(require_safe(inputs.scratch_folder, "the program's scratch folder"));

    std::vector<std::string> out;
    add(out,
        {fmt::format("--as={}", address_space_limit),
         fmt::format("--fsize={}", file_size_limit),
         fmt::format("--nofile={}", open_files_limit),
         "--core=0",
         "--",
         bwrap_program});
    // No namespace is shared: no network, no view of this program's processes, and a new session
    // so the child cannot reach a terminal.
    add(out, {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv"});
    add(out,
        {"--setenv",
         "PATH",
         "/usr/bin:/bin:/usr/sbin:/sbin",
         "--setenv",
         "PYTHONDONTWRITEBYTECODE",
         "1",
         "--setenv",
         "PYTHONUNBUFFERED",
         "1"});
    out.insert(out.end(), {"--setenv", "HOME", canonical_or_same(inputs.runner_folder).string()});
    out.insert(out.end(),
               {"--setenv", "TMPDIR", canonical_or_same(inputs.scratch_folder).string()});
    add(out, {"--ro-bind",
              "/usr",
              "/usr",
              "--symlink",
              "usr/bin",
              "/bin",
              "--symlink",
              "usr/sbin",
              "/sbin",
              "--symlink",
              "usr/lib",
              "/lib",
              "--symlink",
              "usr/lib64",
              "/lib64",
              "--ro-bind-try",
              "/etc/ld.so.cache",
              "/etc/ld.so.cache",
              "--dev",
              "/dev",
              "--proc",
              "/proc"});
    // Image tools write their temporary files outside TMPDIR too; they get a private /tmp.
    if (inputs.needs_picture) {
        add(out, {"--tmpfs", "/tmp"});
    }
    bind_same(out, "--ro-bind", root);
    bind_same(out, "--ro-bind", inputs.runner_folder);
    bind_same(out, "--ro-bind-try", inputs.fixtures_folder);
    bind_same(out, "--bind", inputs.scratch_folder);
    for (const fs::path& picture : inputs.picture_files) {
        if (profile_safe(picture)) {
            bind_same(out, "--ro-bind", picture);
        }
    }
    // Everything outside the scratch folder is read-only, the sandbox's own root included.
    add(out, {"--remount-ro", "/"});
    out.insert(out.end(), {"--chdir", canonical_or_same(inputs.runner_folder).string()});
    // bubblewrap always sets PWD; env takes it out again so the runner sees only the five variables
    // above.
    out.insert(out.end(), {"--", std::string(env_program), "-u", "PWD", inputs.python.string()});
    out.insert(out.end(), inputs.program_arguments.begin(), inputs.program_arguments.end());
    return out;
}

common::Result<Sandboxed> spawn_sandboxed(const fs::path& python,
                                          const manifest::Manifest& manifest,
                                          const std::vector<fs::path>& picture_files) {
    auto scratch = common::TempDir::create("trezzolane-run");
    if (!scratch) {
        return common::fail("the program's scratch folder could not be made: {}",
                            scratch.failure_text());
    }
    Inputs inputs{
        .python = python,
        .runner_folder = manifest.folder,
        .fixtures_folder = manifest.folder / "fixtures",
        .scratch_folder = scratch->path(),
        .picture_files = manifest.needs_picture ? picture_files : std::vector<fs::path>{},
        .needs_picture = manifest.needs_picture,
        .program_arguments = {},
    };
    if (manifest.program.size() > 1) {
        inputs.program_arguments.assign(manifest.program.begin() + 1, manifest.program.end());
    }
    TC_ASSIGN_OR_RETURN(std::vector<std::string> launch, arguments(inputs));

    auto child = common::Child::spawn(common::SpawnOptions{
        .program = std::string(prlimit_program),
        .arguments = std::move(launch),
        .environment = {},
        .working_folder = manifest.folder,
        .standard_input = common::Stream::pipe,
        .standard_output = common::Stream::pipe,
        .standard_error = common::Stream::null,
    });
    if (!child) {
        return common::fail("the program could not be started: {}", child.failure_text());
    }
    return Sandboxed{.scratch = std::move(*scratch), .child = std::move(*child)};
}

} // namespace runner_host::sandbox
