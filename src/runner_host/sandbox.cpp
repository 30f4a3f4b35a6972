#include "runner_host/sandbox.hpp"

#include "common/files_at.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "runner_host/folders.hpp"
#include "runner_host/permission.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

common::Failure link_refusal(const fs::path& path, std::string_view label) {
    return common::Failure(fmt::format("{} ({}) is a link, which the sandbox does not follow; put "
                                       "the folder itself in its place",
                                       label,
                                       common::repaired_utf8(path.string())));
}

// The folder `name` in the open folder `parent`, as a descriptor that only names it (O_PATH),
// opened without following a link at `name`; none when nothing or no folder is there. `shown` is
// the path the sentences name.
common::Result<std::optional<common::UniqueFd>>
open_folder_at(int parent, const std::string& name, const fs::path& shown, std::string_view label) {
    common::UniqueFd folder(
        ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) {
        return std::optional<common::UniqueFd>(std::move(folder));
    }
    const int error = errno;

    // A link at the name fails with ELOOP or ENOTDIR; either way lstat tells.
    struct stat info {};

    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return common::fail(link_refusal(shown, label));
    }
    if (error == ENOENT || error == ENOTDIR) {
        return std::optional<common::UniqueFd>();
    }
    return common::fail(common::errno_failure(
        fmt::format("{} ({}) could not be opened", label, common::repaired_utf8(shown.string())),
        error));
}

// The runner's folder, opened once for the sandbox to bind, after its fixtures folder is found
// not to be a link.
common::Result<common::UniqueFd> open_runner_folder(const fs::path& runner_folder) {
    constexpr std::string_view runner_label = "the program's folder";
    const fs::path plain = runner_folder.lexically_normal();
    fs::path parent = plain.parent_path();
    std::string last = plain.filename().string();
    if (last.empty()) {
        // "/x/" normalises to "/x/", whose parent path is the folder itself.
        last = parent.filename().string();
        parent = parent.parent_path();
    }
    const auto unopened = [&](int error) {
        return common::fail(
            common::errno_failure(fmt::format("{} ({}) could not be opened",
                                              runner_label,
                                              common::repaired_utf8(runner_folder.string())),
                                  error));
    };
    if (last.empty() || last == "..") {
        return unopened(EINVAL);
    }
    // The folders above are taken as they are: the user's own home may well be a link.
    const common::UniqueFd above(
        ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above) {
        return unopened(errno);
    }
    TC_ASSIGN_OR_RETURN(std::optional<common::UniqueFd> runner,
                        open_folder_at(above.get(), last, runner_folder, runner_label));
    if (!runner) {
        return unopened(ENOENT);
    }
    // Only named early: the sandbox shows whatever the folder holds when the runner looks.
    TC_TRY(open_folder_at(
        runner->get(), "fixtures", runner_folder / "fixtures", "the program's fixtures folder"));
    return std::move(*runner);
}

// The picture file at `path`, which must name it without any link on the way, as a descriptor
// that only names it; invalid when it cannot be opened so or is no regular file. Its folders may
// be written by others, who could swap the file for a link at any time: the sandbox binds what
// was opened here.
common::UniqueFd open_picture(const fs::path& path) {
    return common::open_regular_file_at(AT_FDCWD, path, O_PATH);
}

// A folder the sandbox binds is taken only as it is: one that is itself a link would hand the
// runner whatever tree the link names. (spawn_sandboxed opens the folders without following such
// a link too; this names it early for a caller that only asks for the arguments.)
common::Result<void> require_not_link(const fs::path& path, std::string_view label) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) {
        return {};
    }
    return common::fail(link_refusal(path, label));
}

// Whether `path` is `folder` or lies below it, both in their canonical forms.
bool lies_in(const fs::path& folder, const fs::path& path) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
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

namespace confined = common::child_sandbox;

confined::Limits limits_of(const Inputs& inputs) {
    const bool grouped = confined::grouping().grouped;
    return {.address_space = grouped ? address_space_limit : ungrouped_address_space_limit,
            .file_size = file_size_limit,
            .open_files = open_files_limit,
            .processes = grouped ? process_limit : ungrouped_process_limit,
            .cpu_seconds = inputs.cpu_seconds,
            .scratch_bytes = scratch_size_limit,
            .scratch_names = scratch_names_limit};
}

// The scratch folder, then for a runner that needs pictures its /tmp.
std::vector<confined::Scratch> scratches_of(const Inputs& inputs) {
    std::vector<confined::Scratch> out{
        {.folder = inputs.scratch_folder,
         .place = canonical_or_same(inputs.scratch_folder).string()}};
    if (inputs.needs_picture) {
        out.push_back({.folder = inputs.temporary_folder, .place = "/tmp"});
    }
    return out;
}

// The opened runner folder copied into a fresh folder, and the copy opened for the sandbox to
// bind, with the copy's fingerprint; its runner.json must read as the run's does.
struct Copied {
    folders::HeldFolder folder;
    common::UniqueFd opened;
    std::string fingerprint;
};

common::Result<Copied> copy_program(int runner_folder, const manifest::Manifest& manifest) {
    auto made = folders::make_held_folder(folders::copy_prefix);
    if (!made) {
        return common::fail("the program could not be copied: {}", made.failure_text());
    }
    const fs::path& place = made->folder.path();
    // The descriptor that holds the folder is the one the copy is written through.
    auto print = permission::copy_fingerprinted(runner_folder, manifest.folder, made->lock.get());
    if (!print) {
        return common::fail("the program could not be copied: {}", print.failure_text());
    }
    manifest::Manifest copied = manifest::Manifest::from_folder(place);
    copied.folder = manifest.folder;
    if (copied != manifest) {
        return common::fail("the program's runner.json changed while its run was going; start the "
                            "run again");
    }
    common::UniqueFd opened(::open(place.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        return common::fail(common::errno_failure("the program could not be copied", errno));
    }
    return Copied{.folder = std::move(*made), .opened = std::move(opened), .fingerprint = *print};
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
    TC_TRY(require_not_link(inputs.runner_folder, "the program's folder"));
    TC_TRY(require_not_link(inputs.fixtures_folder, "the program's fixtures folder"));
    if (!lies_in(canonical_or_same(inputs.runner_folder),
                 canonical_or_same(inputs.fixtures_folder))) {
        return common::fail("the program's fixtures folder ({}) lies outside the program's folder, "
                            "which the sandbox does not allow",
                            common::repaired_utf8(inputs.fixtures_folder.string()));
    }

    // Resolved once: every name of the folder inside the sandbox is the same.
    const std::string runner_place = canonical_or_same(inputs.runner_folder).string();
    confined::Profile profile{
        .limits = limits_of(inputs),
        .environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                        {"PYTHONDONTWRITEBYTECODE", "1"},
                        {"PYTHONUNBUFFERED", "1"},
                        {"HOME", runner_place},
                        {"TMPDIR", canonical_or_same(inputs.scratch_folder).string()}},
        .mounts = {},
        .working_folder = runner_place,
        .command = {}};
    std::vector<std::string>& mounts = profile.mounts;
    // Image tools write their temporary files outside TMPDIR too; they get a private /tmp.
    const std::vector<confined::Scratch> scratches = scratches_of(inputs);
    if (inputs.needs_picture) {
        confined::add_scratch(mounts, profile.limits, scratches.back());
    }
    bind_same(mounts, "--ro-bind", root);
    // The fixtures folder lies inside the runner's folder and is shown by this bind. It gets no
    // bind of its own: that bind's place would be looked up inside this one, which shows the live
    // folder, so whoever can write there could swap a link in under the place while the sandbox
    // mounts on it. A link the runner's folder holds is resolved inside the sandbox, where it
    // reaches nothing the sandbox does not already show.
    add(mounts, {"--ro-bind-fd", fmt::format("{}", runner_descriptor), runner_place});
    confined::add_scratch(mounts, profile.limits, scratches.front());
    for (std::size_t at = 0; at < inputs.picture_files.size(); ++at) {
        const fs::path& picture = inputs.picture_files[at];
        if (profile_safe(picture)) {
            add(mounts,
                {"--ro-bind-fd", fmt::format("{}", picture_descriptor(at)), picture.string()});
        }
    }
    // bubblewrap always sets PWD; env takes it out again so the runner sees only the five variables
    // above.
    profile.command = {std::string(env_program), "-u", "PWD", inputs.python.string()};
    profile.command.insert(
        profile.command.end(), inputs.program_arguments.begin(), inputs.program_arguments.end());
    return confined::arguments(profile);
}

common::Result<Sandboxed> spawn_sandboxed(const fs::path& python,
                                          const manifest::Manifest& manifest,
                                          const std::vector<fs::path>& picture_files,
                                          std::chrono::seconds cpu_time,
                                          Program program) {
    // Opened first: whatever the path names later, this is the folder the sandbox shows (or
    // copies).
    TC_ASSIGN_OR_RETURN(const common::UniqueFd runner_folder, open_runner_folder(manifest.folder));
    std::optional<Copied> copied;
    if (program == Program::fingerprinted_copy) {
        TC_ASSIGN_OR_RETURN(copied, copy_program(runner_folder.get(), manifest));
    }
    // Held while the child lives, so the next start of a killed program removes them.
    auto scratch = folders::make_held_folder(folders::scratch_prefix);
    if (!scratch) {
        return common::fail("the program's scratch folder could not be made: {}",
                            scratch.failure_text());
    }
    std::optional<folders::HeldFolder> temporary;
    if (manifest.needs_picture) {
        auto made = folders::make_held_folder(folders::temporary_prefix);
        if (!made) {
            return common::fail("the program's scratch folder could not be made: {}",
                                made.failure_text());
        }
        temporary.emplace(std::move(*made));
    }
    std::vector<fs::path> pictures;
    std::vector<common::UniqueFd> opened_pictures;
    if (manifest.needs_picture) {
        const std::array<fs::path, 3> shown{
            canonical_or_same(manifest.folder), canonical_or_same(python_root(python)), "/usr"};
        for (const fs::path& picture : picture_files) {
            // One the sandbox shows already is not bound again.
            const bool seen = std::any_of(shown.begin(), shown.end(), [&](const fs::path& folder) {
                return lies_in(folder, picture);
            });
            if (seen || !profile_safe(picture)) {
                continue;
            }
            if (common::UniqueFd file = open_picture(picture)) {
                pictures.push_back(picture);
                opened_pictures.push_back(std::move(file));
            }
        }
    }
    Inputs inputs{
        .python = python,
        .runner_folder = manifest.folder,
        .fixtures_folder = manifest.folder / "fixtures",
        .scratch_folder = scratch->folder.path(),
        .temporary_folder = temporary ? temporary->folder.path() : fs::path(),
        .picture_files = std::move(pictures),
        .needs_picture = manifest.needs_picture,
        .program_arguments = {},
        .cpu_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(cpu_time.count(), 1)),
    };
    if (manifest.program.size() > 1) {
        inputs.program_arguments.assign(manifest.program.begin() + 1, manifest.program.end());
    }
    TC_ASSIGN_OR_RETURN(std::vector<std::string> launch, arguments(inputs));

    std::vector<int> passed{copied ? copied->opened.get() : runner_folder.get()};
    for (const common::UniqueFd& picture : opened_pictures) {
        passed.push_back(picture.get());
    }
    // bubblewrap takes the working folder inside the sandbox from its own arguments; the launcher
    // is not sent into the runner's folder by its path.
    auto child = confined::spawn(
        std::move(launch),
        common::SpawnOptions{
            .standard_input = common::Stream::pipe,
            .standard_output = common::Stream::pipe,
            .standard_error = common::Stream::null,
            .passed = std::move(passed),
            .niceness = runner_niceness,
            .memory_folders = confined::scratch_memory(limits_of(inputs), scratches_of(inputs)),
        });
    if (!child) {
        return common::fail("the program could not be started: {}", child.failure_text());
    }
    Sandboxed out{.scratch = std::move(*scratch),
                  .temporary = std::move(temporary),
                  .copy = std::nullopt,
                  .fingerprint = std::nullopt,
                  .child = std::move(*child)};
    if (copied) {
        out.copy.emplace(std::move(copied->folder));
        out.fingerprint = std::move(copied->fingerprint);
    }
    return out;
}

} // namespace runner_host::sandbox
