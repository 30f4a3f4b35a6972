#pragma once

// Every runner program runs as a child in the shared confinement (common/child_sandbox.hpp): a
// root of its own that holds only the system's /usr, the Python installation, the runner's folder
// and fixtures and its picture files (read-only), and one size-capped scratch folder (the only
// place it can write), an environment of five variables, and resource limits. There is no
// unconfined start: when the sandbox cannot be set up, the runner does not run.

#include "common/child.hpp"
#include "common/child_sandbox.hpp"
#include "common/result.hpp"
#include "common/temp_dir.hpp"
#include "runner_host/folders.hpp"
#include "runner_host/manifest.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runner_host::sandbox {

// Inside the sandbox, env starts Python.
inline constexpr std::string_view env_program = "/usr/bin/env";

// The limits of one runner child: its address space, the largest file it may write, its open
// files, its processes and threads, and its scratch folder. Its CPU time is what its works may
// take together (see spawn_sandboxed).
inline constexpr std::uint64_t address_space_limit = 4ULL << 30;
inline constexpr std::uint64_t file_size_limit = 1ULL << 30;
// A runner reads its folders and speaks over its standard streams; few descriptors also keep
// what its pipes and polling can hold in the kernel small.
inline constexpr std::uint64_t open_files_limit = 64;
inline constexpr std::uint64_t process_limit = 64;
// Without the group, whose memory bound holds all runners together, the memory of one runner's
// processes is bounded by their number and the address space of each: 8 processes and threads
// (bubblewrap's own among them) of 512 MiB each, at most 4 GiB for the whole run. (A Python
// process of 512 MiB starts about 14 threads; at 256 MiB only 6.)
inline constexpr std::uint64_t ungrouped_address_space_limit = 512ULL << 20;
inline constexpr std::uint64_t ungrouped_process_limit = 8;
inline constexpr std::uint64_t ungrouped_run_memory =
    ungrouped_address_space_limit * ungrouped_process_limit;
inline constexpr std::uint64_t scratch_size_limit = 256ULL << 20;
// The names each scratch folder may hold (its root among them): with its bytes, what it can keep
// in the kernel's memory stays bounded.
inline constexpr std::uint64_t scratch_names_limit = 16384;
// Every process of a runner runs at the lowest priority, so the program's own commands answer as
// usual however busy its runners are.
inline constexpr int runner_niceness = 19;

// Whether a path may be given to the sandbox: its canonical form (the path unchanged when that
// cannot be had) is valid UTF-8 and holds no control character (U+0000-U+001F, U+007F-U+009F),
// double quote or backslash.
[[nodiscard]] bool profile_safe(const std::filesystem::path& path);

// The folder whose whole subtree the child may read and run, found from the Python executable
// without resolving links: the executable or its nearest ancestor ending in packed/python; else the
// outermost ancestor whose name ends in ".app" or is "Developer"; else the executable's folder, or
// /usr/bin when it has none.
[[nodiscard]] std::filesystem::path python_root(const std::filesystem::path& python);

// The descriptor on which the runner's folder, opened by spawn_sandboxed, reaches bubblewrap
// (after the system-call filter's), which binds what was opened rather than looking the path up
// again.
inline constexpr int runner_descriptor = common::child_sandbox::filter_descriptor + 1;

// The descriptor on which the picture file at `index` of Inputs::picture_files, opened by
// spawn_sandboxed, reaches bubblewrap.
[[nodiscard]] constexpr int picture_descriptor(std::size_t index) {
    return runner_descriptor + 1 + static_cast<int>(index);
}

// What one child's sandbox is made of.
struct Inputs {
    std::filesystem::path python;
    std::filesystem::path runner_folder;
    std::filesystem::path fixtures_folder;
    std::filesystem::path scratch_folder;
    // For a runner that needs pictures: the empty folder of this program's behind the sandbox's
    // /tmp (see common::child_sandbox::Scratch).
    std::filesystem::path temporary_folder;
    // Each bound from picture_descriptor(its index), at its path as given.
    std::vector<std::filesystem::path> picture_files;
    bool needs_picture = false;
    // The manifest's program entries after the first: the arguments given to Python.
    std::vector<std::string> program_arguments;
    // The CPU time the child may take, in seconds.
    std::uint64_t cpu_seconds = 600;
};

// The launcher's arguments (after common::child_sandbox::prlimit_program itself), ending with
// Python and its arguments.
// Fails with "{label} ({path}) has a quote, backslash or control character in its name, which the
// sandbox cannot name safely; rename the folder" for the first unsafe one of the Python executable
// and its root ("the Python the programs use"), the runner folder ("the program's folder"), the
// fixtures folder ("the program's fixtures folder") and the scratch folder ("the program's scratch
// folder"), naming the path as given; a Python path holding "=" fails with "the Python the
// programs use ({path}) has \"=\" in its name, which the sandbox cannot start; rename the folder".
// The runner folder or fixtures folder that is itself a link fails with "{label} ({path}) is a
// link, which the sandbox does not follow; put the folder itself in its place", and a fixtures
// folder whose canonical form lies outside the runner folder's with "the program's fixtures folder
// ({path}) lies outside the program's folder, which the sandbox does not allow". Unsafe picture
// files are left out without a message. The runner folder is bound from runner_descriptor at its
// canonical path, its fixtures folder with it: the fixtures folder has no bind of its own, whose
// place would lie inside a folder others may change while the sandbox is made.
common::Result<std::vector<std::string>> arguments(const Inputs& inputs);

// What a runner child runs: its folder as it is, or a copy of it made as the child starts, whose
// fingerprint (permission::fingerprint) is known. A run that may use the internet runs a copy, so
// that what it runs is what its permission was checked against, whatever its folder holds later.
enum class Program {
    folder,
    fingerprinted_copy
};

// A started runner child, its scratch folders and the copy of its folder it runs, if any, each
// held (folders::HeldFolder) while the child lives. The child goes first (killed through its pidfd
// and reaped if still running), then the folders are removed.
struct Sandboxed {
    folders::HeldFolder scratch;
    std::optional<folders::HeldFolder> temporary;
    std::optional<folders::HeldFolder> copy;
    // The fingerprint of the copy.
    std::optional<std::string> fingerprint;
    common::Child child;
};

// Starts one runner child with a fresh scratch folder (named as "trezzolane-run-XXXXXX" in the
// system's temporary folder and held there, a memory file system of scratch_size_limit inside the
// sandbox; a picture runner's /tmp likewise "trezzolane-tmp-XXXXXX"), in
// the runner folder, with its standard input and output piped and its standard error discarded;
// the fixtures folder is the runner folder's "fixtures". The runner folder is opened once, never
// through a link at its own name (the runner folder's parents may be links), and the sandbox
// binds what was opened: bubblewrap checks that what it mounted is the opened folder and does not
// start otherwise, so a folder swapped for a link afterwards is never bound. The picture files are
// opened the same way, each only through a path without any link and only when it is a regular
// file (else it is left out, without a message); one in a folder the sandbox shows already (the
// runner's folder, the Python root, /usr) is not bound again. The fixtures folder
// is seen through that bind as it stands; a link there at the start is refused, and one swapped
// in later resolves inside the sandbox, never to the host's folders. Its CPU time is `cpu_time` (at
// least one second). Fails with "the program's scratch folder could not be made: {cause}", "{label}
// ({path}) is a link, which the sandbox does not follow; put the folder itself in its place",
// "the program's folder ({path}) could not be opened: {cause}", a sentence of arguments(), or
// "the program could not be started: {cause}". Every process of the child runs at
// runner_niceness; without the group, its scratch folders are bounded in names too, and its
// processes by ungrouped_process_limit and ungrouped_address_space_limit.
// With Program::fingerprinted_copy, the opened folder is copied (permission::copy_fingerprinted)
// into a fresh folder ("trezzolane-program-XXXXXX", held while the child lives, see
// folders::make_held_folder) and the sandbox binds the copy in its place;
// the copy's runner.json must read as `manifest` does (its folder aside), else the start fails
// with "the program's runner.json changed while its run was going; start the run again". A copy
// that cannot be made fails with "the program could not be copied: {cause}".
common::Result<Sandboxed> spawn_sandboxed(const std::filesystem::path& python,
                                          const manifest::Manifest& manifest,
                                          const std::vector<std::filesystem::path>& picture_files,
                                          std::chrono::seconds cpu_time = std::chrono::minutes(10),
                                          Program program = Program::folder);

} // namespace runner_host::sandbox
