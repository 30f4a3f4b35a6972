#include "common/child_sandbox.hpp"

#include "common/os_error.hpp"

#include <fmt/format.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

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
// machine's clock, swap and power, and the kernel's asynchronous I/O ring.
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
#if defined(__x86_64__)
    SYS_iopl,
    SYS_ioperm,
    SYS_uselib,
#endif
};

constexpr std::uint32_t refusal = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

sock_filter statement(std::uint16_t code, std::uint32_t value) {
    return sock_filter{.code = code, .jt = 0, .jf = 0, .k = value};
}

sock_filter jump_if_equal(std::uint32_t value, std::uint8_t if_equal, std::uint8_t otherwise) {
    return sock_filter{
        .code = BPF_JMP | BPF_JEQ | BPF_K, .jt = if_equal, .jf = otherwise, .k = value};
}

std::vector<sock_filter> program() {
    constexpr std::size_t count = std::size(refused_calls);
    static_assert(count < 250, "a jump of the filter spans at most 255 instructions");
    std::vector<sock_filter> out;
    out.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    out.push_back(jump_if_equal(this_architecture, 1, 0));
    out.push_back(statement(BPF_RET | BPF_K, refusal));
    out.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 calls carry this bit; they are another architecture's in all but name.
    out.push_back(sock_filter{.code = BPF_JMP | BPF_JGE | BPF_K,
                              .jt = static_cast<std::uint8_t>(count + 1),
                              .jf = 0,
                              .k = 0x40000000U});
#endif
    for (std::size_t at = 0; at < count; ++at) {
        // Past the remaining comparisons and the allowing return, onto the refusal.
        out.push_back(jump_if_equal(static_cast<std::uint32_t>(refused_calls[at]),
                                    static_cast<std::uint8_t>(count - at),
                                    0));
    }
    out.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    out.push_back(statement(BPF_RET | BPF_K, refusal));
    return out;
}

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        out.emplace_back(word);
    }
}

} // namespace

void add_scratch(std::vector<std::string>& mounts, const Limits& limits, std::string_view place) {
    mounts.insert(
        mounts.end(),
        {"--size", fmt::format("{}", limits.scratch_bytes), "--tmpfs", std::string(place)});
}

std::vector<std::string> arguments(const Profile& profile) {
    const Limits& limits = profile.limits;
    std::vector<std::string> out;
    if (limits.address_space) {
        out.push_back(fmt::format("--as={}", *limits.address_space));
    }
    out.push_back(fmt::format("--fsize={}", limits.file_size));
    out.push_back(fmt::format("--nofile={}", limits.open_files));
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
    // Set inside, where the process count is the sandbox's own.
    add(out, {"--", prlimit_program});
    out.push_back(fmt::format("--nproc={}", limits.processes));
    out.push_back(fmt::format("--cpu={}", limits.cpu_seconds));
    out.emplace_back("--");
    out.insert(out.end(), profile.command.begin(), profile.command.end());
    return out;
}

Result<UniqueFd> filter() {
    const std::string step = "the sandbox's system-call filter could not be made";
    UniqueFd file(static_cast<int>(::syscall(SYS_memfd_create, "trezzolane-filter", MFD_CLOEXEC)));
    if (!file) {
        return fail(errno_failure(step, errno));
    }
    const std::vector<sock_filter> instructions = program();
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
    TC_ASSIGN_OR_RETURN(const UniqueFd rules, filter());
    options.program = std::string(prlimit_program);
    options.arguments = std::move(launch);
    options.environment = {};
    options.passed.insert(options.passed.begin(), rules.get());
    return Child::spawn(options);
}

} // namespace common::child_sandbox
