#include "common/child_sandbox.hpp"

#include "common/environment.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <thread>

namespace common::child_sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's system-call filter knows no other architecture"
#endif

// The calls a confined child never needs: tracing and reading other processes, mounting and
// changing root, the kernel keyring, BPF, performance events, namespaces, kernel modules, the
// machine's clock, swap and power, the kernel's asynchronous I/O ring, sockets (a child speaks
// over its standard streams; a socket's buffers are kernel memory that no process limit counts)
// and watches on files or on descriptors (each one kernel memory, bounded only for the whole
// user: a polling set watches one descriptor under each of its numbers, so a few hundred
// descriptors make millions of watches; poll and select keep nothing).
constexpr long refused_calls[] = {
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_open_tree,
    SYS_move_mount,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_mount_setattr,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_unshare,
    SYS_setns,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_acct,
    SYS_quotactl,
    SYS_syslog,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_clock_adjtime,
    SYS_adjtimex,
    SYS_vhangup,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_socket,
    SYS_socketpair,
    SYS_inotify_init1,
    SYS_inotify_add_watch,
    SYS_fanotify_init,
    SYS_epoll_create1,
#if defined(__x86_64__)
    SYS_inotify_init,
    SYS_epoll_create,
    SYS_iopl,
    SYS_ioperm,
    SYS_uselib,
#endif
};

// Memory a process holds outside its address space once it lets go of the mapping: a memory
// file stays while its descriptor does, a System V segment, semaphore set or message queue and a
// POSIX message queue while the sandbox does.
constexpr long shared_memory_calls[] = {
    SYS_memfd_create,
    SYS_shmget,
    SYS_shmat,
    SYS_msgget,
    SYS_semget,
    SYS_mq_open,
#if defined(SYS_memfd_secret)
    SYS_memfd_secret,
#endif
};

// The calls that leave pages in a pipe by reference rather than by copy: vmsplice hands the pipe
// the process's own pages, which stay when the process unmaps them, and a page that is part of a
// huge page holds the whole of it (one byte of each 2 MiB page pins 2 MiB); splice and sendfile
// into a pipe leave it the file's cached pages, which can then be neither dropped nor reclaimed;
// tee gives another pipe the same references. No address-space limit counts any of it. Also the
// kernel's own asynchronous I/O contexts, whose rings stay after the process unmaps them and
// whose number the whole machine shares. They are refused as if the kernel had no such call, so
// a program with a plainer way (a copy by read and write) takes it: Python's file copy does.
constexpr long page_pinning_calls[] = {
    SYS_vmsplice,
    SYS_splice,
    SYS_tee,
    SYS_sendfile,
    SYS_io_setup,
};

// fcntl's requests that would let a child's descriptors pin more kernel memory than they hold:
// a larger pipe, always; and where no group counts the memory, record locks, of which one open
// file can hold any number (one for every other byte), each kept until the file is closed.
constexpr std::uint32_t resize_requests[] = {F_SETPIPE_SZ};
constexpr std::uint32_t lock_requests[] = {F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW};

constexpr std::uint32_t refusal = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

sock_filter statement(std::uint16_t code, std::uint32_t value) {
    return sock_filter{.code = code, .jt = 0, .jf = 0, .k = value};
}

// A comparison at `at` that goes on to `to` when equal, else to the next instruction.
sock_filter jump_if_equal(std::uint32_t value, std::size_t at, std::size_t to) {
    return sock_filter{.code = BPF_JMP | BPF_JEQ | BPF_K,
                       .jt = static_cast<std::uint8_t>(to - at - 1),
                       .jf = 0,
                       .k = value};
}

std::vector<sock_filter> program(SharedMemory shared_memory) {
    std::vector<long> refused(std::begin(refused_calls), std::end(refused_calls));
    std::vector<std::uint32_t> requests(std::begin(resize_requests), std::end(resize_requests));
    if (shared_memory == SharedMemory::refused) {
        refused.insert(
            refused.end(), std::begin(shared_memory_calls), std::end(shared_memory_calls));
        requests.insert(requests.end(), std::begin(lock_requests), std::end(lock_requests));
    }
    static_assert(std::size(refused_calls) + std::size(shared_memory_calls) +
                          std::size(page_pinning_calls) + std::size(resize_requests) +
                          std::size(lock_requests) + 10 <
                      255,
                  "a jump of the filter spans at most 255 instructions");
    // The head (the architecture's load, test and refusal, the call's load and on x86_64 the x32
    // test), the calls' comparisons, fcntl's test, its request's load and the requests'
    // comparisons; then the three returns: allow, refuse, no such call.
#if defined(__x86_64__)
    constexpr std::size_t head = 5;
#else
    constexpr std::size_t head = 4;
#endif
    const std::size_t allow_at =
        head + std::size(page_pinning_calls) + refused.size() + 2 + requests.size();
    const std::size_t refuse_at = allow_at + 1;
    const std::size_t no_such_call_at = allow_at + 2;
    std::vector<sock_filter> out;
    out.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    out.push_back(jump_if_equal(this_architecture, out.size(), out.size() + 2));
    out.push_back(statement(BPF_RET | BPF_K, refusal));
    out.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 calls carry this bit; they are another architecture's in all but name.
    out.push_back(sock_filter{.code = BPF_JMP | BPF_JGE | BPF_K,
                              .jt = static_cast<std::uint8_t>(refuse_at - out.size() - 1),
                              .jf = 0,
                              .k = 0x40000000U});
#endif
    for (const long call : page_pinning_calls) {
        out.push_back(jump_if_equal(static_cast<std::uint32_t>(call), out.size(), no_such_call_at));
    }
    for (const long call : refused) {
        out.push_back(jump_if_equal(static_cast<std::uint32_t>(call), out.size(), refuse_at));
    }
    // Any other call than fcntl skips the request check onto the allowing return. The kernel
    // reads fcntl's request as 32 bits, the low half of the argument.
    out.push_back(sock_filter{.code = BPF_JMP | BPF_JEQ | BPF_K,
                              .jt = 0,
                              .jf = static_cast<std::uint8_t>(allow_at - out.size() - 1),
                              .k = static_cast<std::uint32_t>(SYS_fcntl)});
    out.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
    for (const std::uint32_t request : requests) {
        out.push_back(jump_if_equal(request, out.size(), refuse_at));
    }
    assert(out.size() == allow_at);
    out.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    out.push_back(statement(BPF_RET | BPF_K, refusal));
    out.push_back(statement(BPF_RET | BPF_K, no_such_call));
    return out;
}

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        out.emplace_back(word);
    }
}

// The session's way to its service manager; nothing else of this program's environment.
std::map<std::string, std::string, std::less<>> session_environment() {
    const Environment environment = Environment::capture_at_start();
    std::map<std::string, std::string, std::less<>> out;
    for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (auto value = environment.get(name)) {
            out.emplace(name, std::move(*value));
        }
    }
    return out;
}

Grouping decide_grouping() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    SpawnOptions options{.program = std::string(systemctl_program),
                         .arguments = {"--user",
                                       "--runtime",
                                       "--no-ask-password",
                                       "set-property",
                                       std::string(group_slice),
                                       fmt::format("MemoryMax={}", group_memory),
                                       "MemorySwapMax=0",
                                       fmt::format("TasksMax={}", group_tasks),
                                       fmt::format("CPUQuota={}%", group_cpu_percent * cores)},
                         .environment = session_environment(),
                         .standard_output = Stream::null,
                         .standard_error = Stream::pipe};
    auto done = run(options, {}, std::chrono::seconds(10));
    if (!done) {
        return {.grouped = false, .cause = done.failure_text()};
    }
    if (done->exit.success() && !done->timed_out) {
        return {.grouped = true, .cause = {}};
    }
    const std::string said(
        trimmed(done->standard_error.substr(0, done->standard_error.find('\n'))));
    return {.grouped = false,
            .cause = said.empty() ? fmt::format("systemctl --user {}", done->exit.text())
                                  : repaired_utf8(said)};
}

} // namespace

const Grouping& grouping() {
    static const Grouping decided = decide_grouping();
    return decided;
}

void add_scratch(std::vector<std::string>& mounts, const Limits& limits, std::string_view place) {
    mounts.insert(
        mounts.end(),
        {"--size", fmt::format("{}", limits.scratch_bytes), "--tmpfs", std::string(place)});
}

void add_scratch(std::vector<std::string>& mounts, const Limits& limits, const Scratch& scratch) {
    if (grouping().grouped) {
        add_scratch(mounts, limits, scratch.place);
    } else {
        mounts.insert(mounts.end(), {"--bind", scratch.folder.string(), scratch.place});
    }
}

std::vector<MemoryFolder> scratch_memory(const Limits& limits,
                                         const std::vector<Scratch>& scratches) {
    std::vector<MemoryFolder> out;
    if (grouping().grouped) {
        return out;
    }
    for (const Scratch& scratch : scratches) {
        out.push_back(MemoryFolder{.folder = scratch.folder,
                                   .options = fmt::format("size={},nr_inodes={},mode=0700",
                                                          limits.scratch_bytes,
                                                          limits.scratch_names)});
    }
    return out;
}

std::vector<std::string> arguments(const Profile& profile) {
    const Limits& limits = profile.limits;
    std::vector<std::string> out;
    if (limits.address_space) {
        out.push_back(fmt::format("--as={}", *limits.address_space));
    }
    out.push_back(fmt::format("--fsize={}", limits.file_size));
    add(out, {"--core=0", "--", bwrap_program});
    // No namespace is shared: no network, no view of this program's processes, a user namespace
    // of its own in which no further one can be made, and a new session so the child cannot reach
    // a terminal.
    add(out,
        {"--unshare-all",
         "--unshare-user",
         "--disable-userns",
         "--die-with-parent",
         "--new-session",
         "--clearenv"});
    for (const auto& [name, value] : profile.environment) {
        out.insert(out.end(), {"--setenv", name, value});
    }
    out.insert(out.end(), {"--seccomp", fmt::format("{}", filter_descriptor)});
    add(out,
        {"--ro-bind",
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
         // The devices without a writable folder: /dev/shm is no place to store things.
         "--dev",
         "/dev",
         "--remount-ro",
         "/dev",
         "--proc",
         "/proc"});
    out.insert(out.end(), profile.mounts.begin(), profile.mounts.end());
    // Everything but the temporary folders is read-only, the sandbox's own root included.
    add(out, {"--remount-ro", "/"});
    if (profile.working_folder) {
        out.insert(out.end(), {"--chdir", *profile.working_folder});
    }
    // Set inside, where the process count is the sandbox's own, and where bubblewrap has closed
    // the descriptors of what it bound, which may be more than the child may hold.
    add(out, {"--", prlimit_program});
    out.push_back(fmt::format("--nofile={}", limits.open_files));
    out.push_back(fmt::format("--nproc={}", limits.processes));
    out.push_back(fmt::format("--sigpending={}", limits.pending_signals));
    out.push_back(fmt::format("--cpu={}", limits.cpu_seconds));
    out.emplace_back("--");
    out.insert(out.end(), profile.command.begin(), profile.command.end());
    return out;
}

Result<UniqueFd> filter(SharedMemory shared_memory) {
    const std::string step = "the sandbox's system-call filter could not be made";
    UniqueFd file(static_cast<int>(::syscall(SYS_memfd_create, "trezzolane-filter", MFD_CLOEXEC)));
    if (!file) {
        return fail(errno_failure(step, errno));
    }
    const std::vector<sock_filter> instructions = program(shared_memory);
    const std::string_view bytes(reinterpret_cast<const char*>(instructions.data()),
                                 instructions.size() * sizeof(sock_filter));
    if (const int error = write_all(file.get(), bytes); error != 0) {
        return fail(errno_failure(step, error));
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) {
        return fail(errno_failure(step, errno));
    }
    return file;
}

Result<Child> spawn(std::vector<std::string> launch, SpawnOptions options) {
    const bool grouped = grouping().grouped;
    TC_ASSIGN_OR_RETURN(const UniqueFd rules,
                        filter(grouped ? SharedMemory::allowed : SharedMemory::refused));
    if (grouped) {
        // systemd-run puts itself in a new scope of the slice and then becomes the launcher, so
        // the child keeps its process, its streams and its descriptors.
        options.program = std::string(systemd_run_program);
        options.arguments = {"--user",
                             "--scope",
                             "--quiet",
                             "--collect",
                             "--no-ask-password",
                             fmt::format("--slice={}", group_slice),
                             "--",
                             std::string(prlimit_program)};
        options.arguments.insert(options.arguments.end(),
                                 std::make_move_iterator(launch.begin()),
                                 std::make_move_iterator(launch.end()));
        options.environment = session_environment();
    } else {
        options.program = std::string(prlimit_program);
        options.arguments = std::move(launch);
        options.environment = {};
    }
    options.passed.insert(options.passed.begin(), rules.get());
    return Child::spawn(options);
}

} // namespace common::child_sandbox
