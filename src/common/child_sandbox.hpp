#pragma once

// The confinement every child that handles outside files runs in: bubblewrap with no namespace
// shared with this program (so no network and no view of the host's processes), no further user
// namespaces, a root of its own that holds only the system's /usr, a read-only /dev and the
// child's own folders, a system-call filter that refuses what such a child never needs, size-capped
// temporary folders, and limits on its memory, file sizes, open files, processes and CPU time.
// There is no unconfined start: when the sandbox cannot be set up, the child does not run.
//
// The limits above hold per process; the children together are held in one control group of the
// user's service manager (a slice with a memory, task and CPU bound) where the session has one.
// Where it has none, the filter also refuses the memory a process can hold outside its address
// space (memory files, System V shared memory, semaphores and message queues, POSIX message
// queues) and record locks, and its scratch folders are bounded in names as well as bytes.
// Sockets, watches on files, polling sets and pipes made larger than their default are refused
// either way, so what a child's descriptors can pin stays small, and so is every call that leaves
// pages in a pipe by reference (vmsplice, splice, tee, sendfile) or keeps an asynchronous I/O
// ring: such pages stay when the process unmaps them, where no address-space limit counts them.

#include "common/child.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::child_sandbox {

// The launchers: prlimit sets the limits that hold for bubblewrap too and then becomes it; inside
// the sandbox, prlimit again sets the limits that must be set after its user namespace is made,
// then becomes the child's program.
inline constexpr std::string_view prlimit_program = "/usr/bin/prlimit";
inline constexpr std::string_view bwrap_program = "/usr/bin/bwrap";

// The descriptor the system-call filter reaches bubblewrap on.
inline constexpr int filter_descriptor = 3;

// The user's service manager, which starts every child in the group's slice.
inline constexpr std::string_view systemctl_program = "/usr/bin/systemctl";
inline constexpr std::string_view systemd_run_program = "/usr/bin/systemd-run";
// The slice every child runs in, and what its processes may take together: memory (memory files
// and shared memory included), processes and threads, and CPU (group_cpu_percent of one core per
// core, half the machine).
inline constexpr std::string_view group_slice = "trezzolane-sandbox.slice";
inline constexpr std::uint64_t group_memory = std::uint64_t{4} << 30;
inline constexpr std::uint64_t group_tasks = 256;
inline constexpr unsigned group_cpu_percent = 50;

// Whether the children are held in the group, decided once for the program's life: true when
// the user's service manager set the slice's bounds, else false with why it could not (the
// manager's own words, or how its command ended).
struct Grouping {
    bool grouped = false;
    std::string cause;
};

// The first call asks the user's service manager (at most a few seconds); later ones give the
// same answer.
[[nodiscard]] const Grouping& grouping();

struct Limits {
    // The address space of each process; none leaves it unbounded (for a child that bounds
    // itself, or one built with a sanitizer that reserves more than it uses).
    std::optional<std::uint64_t> address_space;
    // The largest file a process may write.
    std::uint64_t file_size = std::uint64_t{1} << 30;
    std::uint64_t open_files = 256;
    // The processes and threads of the sandbox together. The count is kept per user namespace,
    // and the sandbox has one of its own, so it covers the sandbox's processes only, never the
    // user's others.
    std::uint64_t processes = 64;
    // The CPU time of each process, in seconds; it is killed when the time is spent.
    std::uint64_t cpu_seconds = 600;
    // The size of each writable temporary folder (a memory file system).
    std::uint64_t scratch_bytes = std::uint64_t{256} << 20;
    // The names (files, folders and links, its own root among them) each such folder made with
    // scratch_memory() may hold. A name the kernel keeps whole in its own memory (an empty file,
    // a folder, a short link) takes no byte of scratch_bytes, but about 1.5 KiB of that memory.
    std::uint64_t scratch_names = 16384;
    // The signals queued and timers (timer_create) the sandbox may hold together; each is kernel
    // memory.
    std::uint64_t pending_signals = 1024;
};

struct Profile {
    Limits limits;
    // The child's whole environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // bubblewrap options for the child's own folders (binds and size-capped temporary folders),
    // after the shared system ones and before the root is made read-only.
    std::vector<std::string> mounts;
    std::optional<std::string> working_folder;
    // The absolute program and its arguments.
    std::vector<std::string> command;
};

// Adds a size-capped writable memory file system at `place` to the mounts.
void add_scratch(std::vector<std::string>& mounts, const Limits& limits, std::string_view place);

// A writable memory file system at `place` in the sandbox, bounded in bytes and in names. Where
// the group holds the children (and counts the kernel memory that names take), bubblewrap makes
// it as add_scratch above does; elsewhere it is made on `folder` (an empty folder of this
// program's own, which stays empty) in the launcher's own mount namespace before bubblewrap
// starts (spawn() is given scratch_memory() for that), and bubblewrap binds it.
struct Scratch {
    std::filesystem::path folder;
    std::string place;
};

void add_scratch(std::vector<std::string>& mounts, const Limits& limits, const Scratch& scratch);

// The memory folders the launcher must be given (SpawnOptions::memory_folders) for `scratches`:
// none where the group holds the children.
[[nodiscard]] std::vector<MemoryFolder> scratch_memory(const Limits& limits,
                                                       const std::vector<Scratch>& scratches);

// The launcher's arguments (after prlimit_program itself).
[[nodiscard]] std::vector<std::string> arguments(const Profile& profile);

// Whether the filter refuses memory files, System V shared memory and message queues and record
// locks: the memory no process limit counts, refused where no group bounds it.
enum class SharedMemory {
    allowed,
    refused
};

// The system-call filter as bubblewrap reads it: a classic BPF program for this machine's
// architecture that refuses with EPERM tracing, mounting, the kernel keyring, BPF, performance
// events, namespaces, modules and the like, sockets, watches on files, polling sets (epoll) and
// resizing a pipe (and, when so asked, memory files, System V shared memory, semaphores and
// message queues, POSIX message queues and record locks), and every call of another
// architecture; and with ENOSYS, as if the kernel lacked them, the calls that leave pages in a
// pipe by reference (vmsplice, splice, tee, sendfile) and the making of an asynchronous I/O
// context (io_setup). The program in a memory file, read from its start. Fails with "the sandbox's
// system-call filter could not be made: {cause}".
[[nodiscard]] Result<UniqueFd> filter(SharedMemory shared_memory);

// Starts the launcher with `launch` (made by arguments()), and the streams, working folder and
// further descriptors of `options` (its program, arguments and environment are replaced), in the
// group's slice when grouping() holds, else under the filter that refuses shared memory; the
// filter goes to filter_descriptor before the further descriptors. Fails with the sentence of
// filter() or Child::spawn.
[[nodiscard]] Result<Child> spawn(std::vector<std::string> launch, SpawnOptions options);

} // namespace common::child_sandbox
