#include "common/child.hpp"

#include "common/os_error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

Exit exit_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return Exit{.code = info.si_status, .signal = std::nullopt};
    }
    return Exit{.code = std::nullopt, .signal = info.si_status};
}

// The owner of posix_spawn's two setting objects.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }

    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Writing to a child that stopped reading raises SIGPIPE, which would end this whole program. The
// signal is blocked in this thread while it talks to the child, and one raised meanwhile is taken
// off before the old mask returns.
class SigpipeBlocked {
public:
    SigpipeBlocked()
        : was_pending_(block(previous_)) {}

    ~SigpipeBlocked() {
        if (!was_pending_ && pending()) {
            sigset_t only{};
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            const timespec now{};
            static_cast<void>(sigtimedwait(&only, nullptr, &now));
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    // Blocks SIGPIPE in this thread, keeping the mask before; gives whether one was pending.
    static bool block(sigset_t& previous) {
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &only, &previous);
        return pending();
    }

    static bool pending() {
        sigset_t set{};
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t previous_{};
    bool was_pending_ = false;
};

// Reads what the pipe holds now into `into`; closes the end at end of file. Gives errno or 0.
int read_available(UniqueFd& end, std::string& into, std::size_t at_most) {
    std::array<char, 65536> buffer{};
    std::size_t taken = 0;
    while (end && taken < at_most) {
        const ssize_t got = ::read(end.get(), buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
        } else if (got == 0) {
            end.reset();
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            return 0;
        } else {
            return errno;
        }
    }
    return 0;
}

int make_nonblocking(const UniqueFd& end) {
    if (!end) {
        return 0;
    }
    const int flags = ::fcntl(end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(end.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return errno;
    }
    return 0;
}

} // namespace

std::string Exit::text() const {
    if (code) {
        return fmt::format("exited with status {}", *code);
    }
    if (signal) {
        const char* name = sigdescr_np(*signal);
        return fmt::format(
            "was killed by signal {} ({})", *signal, name != nullptr ? name : "unknown");
    }
    return "has not ended";
}

Child::Child(std::string program, pid_t pid, UniqueFd pidfd)
    : program_(std::move(program))
    , pid_(pid)
    , pidfd_(std::move(pidfd)) {}

Child::~Child() {
    kill_and_reap();
}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_))
    , pid_(std::exchange(other.pid_, -1))
    , pidfd_(std::move(other.pidfd_))
    , stdin_(std::move(other.stdin_))
    , stdout_(std::move(other.stdout_))
    , stderr_(std::move(other.stderr_))
    , exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        program_ = std::move(other.program_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

pid_t Child::let_go() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    pidfd_.reset();
    return std::exchange(pid_, -1);
}

void Child::kill_and_reap() noexcept {
    // Our ends go first, so a child blocked on a full pipe is not left waiting while we wait for
    // it.
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (!pidfd_ || exit_) {
        return;
    }
    if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) {
        std::fprintf(
            stderr, "child process: killing %s: %s\n", program_.c_str(), errno_text(errno).c_str());
    }
    siginfo_t info{};
    while (
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) !=
        0) {
        if (errno != EINTR) {
            std::fprintf(stderr,
                         "child process: reaping %s: %s\n",
                         program_.c_str(),
                         errno_text(errno).c_str());
            break;
        }
    }
    exit_ = exit_of(info);
}

namespace {

// What a child started by fork_with_parent_death does before its program runs, with the
// descriptors already opened: each standard stream's source (-1: left as it is).
struct ForkPlan {
    std::array<int, 3> streams{-1, -1, -1};
    std::vector<int> passed;
    int first_closed = 3;
    const char* working_folder = nullptr;
    bool new_session = false;
    bool end_with_parent = false;
    int niceness = 0;
    // Each memory folder's place and mount options; with them the lines that map this program's
    // user and group to themselves in the child's user namespace.
    std::vector<std::pair<const char*, const char*>> memory_folders;
    std::string user_map;
    std::string group_map;
};

// In the forked child: writes `text` whole to the file at `path`; the errno of a failure, else 0.
int write_small_file(const char* path, std::string_view text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return errno;
    }
    const ssize_t wrote = ::write(file, text.data(), text.size());
    const int error = wrote == static_cast<ssize_t>(text.size()) ? 0 : (wrote < 0 ? errno : EIO);
    ::close(file);
    return error;
}

// In the forked child: a user and a mount namespace of its own, in which its user and group stay
// themselves and the memory folders are mounted; nothing it mounts propagates back. The errno of
// the step that failed, else 0.
int mount_memory_folders(const ForkPlan& plan) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return errno;
    }
    static constexpr char deny[] = "deny";
    int error = write_small_file("/proc/self/setgroups", deny);
    if (error == 0) {
        error = write_small_file("/proc/self/uid_map", plan.user_map);
    }
    if (error == 0) {
        error = write_small_file("/proc/self/gid_map", plan.group_map);
    }
    if (error != 0) {
        return error;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    for (const auto& [folder, options] : plan.memory_folders) {
        if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return errno;
        }
    }
    return 0;
}

// In the forked child: tells the parent the errno of the step that failed, and ends.
[[noreturn]] void report_and_end(int report, int error) {
    static_cast<void>(::write(report, &error, sizeof error));
    ::_exit(127);
}

// In the forked child: only calls that are safe between fork and exec. Reports a failure's errno
// through `report` (closed on exec) and ends.
[[noreturn]] void become(const ForkPlan& plan,
                         pid_t parent,
                         int report,
                         const char* program,
                         char* const* argv,
                         char* const* envp) {
    const auto fail = [report](int error) {
        report_and_end(report, error);
    };
    if (plan.end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail(errno);
        }
        // The parent ended before the request took hold.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    }
    if (plan.niceness != 0 && ::setpriority(PRIO_PROCESS, 0, plan.niceness) != 0) {
        fail(errno);
    }
    if (!plan.memory_folders.empty()) {
        if (const int error = mount_memory_folders(plan); error != 0) {
            fail(error);
        }
    }
    for (int stream = 0; stream < 3; ++stream) {
        const int source = plan.streams[static_cast<std::size_t>(stream)];
        if (source < 0) {
            continue;
        }
        if (source == stream ? ::fcntl(stream, F_SETFD, 0) != 0 : ::dup2(source, stream) < 0) {
            fail(errno);
        }
    }
    for (std::size_t at = 0; at < plan.passed.size(); ++at) {
        if (::dup2(plan.passed[at], 3 + static_cast<int>(at)) < 0) {
            fail(errno);
        }
    }
    // Every descriptor from first_closed on but the report (never below it), which closes at the
    // exec.
    const auto close_range = [](int first, unsigned last) {
        return ::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0U) == 0;
    };
    if ((report > plan.first_closed &&
         !close_range(plan.first_closed, static_cast<unsigned>(report) - 1)) ||
        !close_range(report + 1, ~0U)) {
        fail(errno);
    }
    if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
        fail(errno);
    }

    struct sigaction standard {};

    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &standard, nullptr);
        }
    }
    sigset_t none{};
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (plan.new_session && ::setsid() < 0) {
        fail(errno);
    }
    ::execve(program, argv, envp);
    report_and_end(report, errno);
}

// fork and exec by hand, for a child that must end with this program, run at a lower priority or
// get memory folders: posix_spawn can do none of these. Gives the child's id or the errno of the
// step that failed.
tl::expected<pid_t, int>
fork_and_exec(const ForkPlan& plan, const char* program, char* const* argv, char* const* envp) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return tl::unexpected(errno);
    }
    UniqueFd report_read(ends[0]);
    // Above every number the child's descriptors go to, so none of them lands on it.
    UniqueFd report_write(::fcntl(ends[1], F_DUPFD_CLOEXEC, plan.first_closed));
    ::close(ends[1]);
    if (!report_write) {
        return tl::unexpected(errno);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return tl::unexpected(errno);
    }
    if (pid == 0) {
        become(plan, parent, report_write.get(), program, argv, envp);
    }
    report_write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return tl::unexpected(error);
    }
    return pid;
}

} // namespace

Result<Child> Child::spawn(const SpawnOptions& options) {
    const std::string program = options.program.string();
    const std::string step = fmt::format("starting {}", program);
    if (!options.program.is_absolute()) {
        return fail("{}: the program path is not absolute", step);
    }

    SpawnSettings settings;
    ForkPlan plan;
    const bool by_hand =
        options.end_with_parent || options.niceness != 0 || !options.memory_folders.empty();
    UniqueFd null_device;           // for a child started by hand
    std::array<UniqueFd, 3> ours;   // this program's ends of the pipes
    std::array<UniqueFd, 3> theirs; // the child's ends, closed here once it runs
    const std::array<Stream, 3> modes = {
        options.standard_input, options.standard_output, options.standard_error};
    for (int stream = 0; stream < 3; ++stream) {
        const auto index = static_cast<std::size_t>(stream);
        int error = 0;
        switch (modes[index]) {
        case Stream::pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                return fail(errno_failure(step, errno));
            }
            // The child reads its standard input from the pipe and writes the other two into
            // theirs.
            const bool child_reads = stream == 0;
            ours[index].reset(child_reads ? ends[1] : ends[0]);
            theirs[index].reset(child_reads ? ends[0] : ends[1]);
            error =
                posix_spawn_file_actions_adddup2(&settings.actions, theirs[index].get(), stream);
            plan.streams[index] = theirs[index].get();
            break;
        }
        case Stream::null:
            error = posix_spawn_file_actions_addopen(
                &settings.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
            if (error == 0 && by_hand && !null_device) {
                null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!null_device) {
                    error = errno;
                }
            }
            plan.streams[index] = null_device.get();
            break;
        case Stream::inherit:
            break;
        case Stream::given:
            if (options.given[index] < 0) {
                return fail("{}: stream {} is given no descriptor", step, stream);
            }
            error =
                posix_spawn_file_actions_adddup2(&settings.actions, options.given[index], stream);
            plan.streams[index] = options.given[index];
            break;
        }
        if (error != 0) {
            return fail(errno_failure(step, error));
        }
    }
    if (options.working_folder) {
        if (const int error = posix_spawn_file_actions_addchdir_np(&settings.actions,
                                                                   options.working_folder->c_str());
            error != 0) {
            return fail(errno_failure(step, error));
        }
    }
    // Each passed descriptor is copied above the numbers it goes to first, so no copy lands on a
    // descriptor another still has to be read from; the copies close in the child at its exec.
    const int first_closed = 3 + static_cast<int>(options.passed.size());
    std::vector<UniqueFd> copies;
    for (std::size_t at = 0; at < options.passed.size(); ++at) {
        const int copy = ::fcntl(options.passed[at], F_DUPFD_CLOEXEC, first_closed);
        if (copy < 0) {
            return fail(errno_failure(step, errno));
        }
        copies.emplace_back(copy);
        plan.passed.push_back(copy);
        if (const int error =
                posix_spawn_file_actions_adddup2(&settings.actions, copy, 3 + static_cast<int>(at));
            error != 0) {
            return fail(errno_failure(step, error));
        }
    }
    // Descriptors some library opened without close-on-exec must not leak into the child.
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&settings.actions, first_closed);
        error != 0) {
        return fail(errno_failure(step, error));
    }

    // A signal this program ignores or blocks would stay ignored or blocked in the child.
    sigset_t none{};
    sigemptyset(&none);
    sigset_t defaults{};
    sigemptyset(&defaults);
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            sigaddset(&defaults, signal);
        }
    }
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &defaults);
    const int session = options.new_session ? POSIX_SPAWN_SETSID : 0;
    posix_spawnattr_setflags(
        &settings.attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | session));

    std::vector<std::string> arguments;
    arguments.reserve(options.arguments.size() + 1);
    arguments.push_back(program);
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    entries.reserve(options.environment.size());
    for (const auto& [name, value] : options.environment) {
        std::string entry(name);
        entry += '=';
        entry += value;
        entries.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (by_hand) {
        if (options.niceness < 0 || options.niceness > 19) {
            return fail("{}: the priority {} is not one of 0 to 19", step, options.niceness);
        }
        plan.first_closed = first_closed;
        plan.working_folder = options.working_folder ? options.working_folder->c_str() : nullptr;
        plan.new_session = options.new_session;
        plan.end_with_parent = options.end_with_parent;
        plan.niceness = options.niceness;
        for (const MemoryFolder& memory : options.memory_folders) {
            plan.memory_folders.emplace_back(memory.folder.c_str(), memory.options.c_str());
        }
        plan.user_map = fmt::format("{0} {0} 1\n", ::getuid());
        plan.group_map = fmt::format("{0} {0} 1\n", ::getgid());
        const tl::expected<pid_t, int> forked =
            fork_and_exec(plan, program.c_str(), argv.data(), envp.data());
        if (!forked) {
            return fail(errno_failure(step, forked.error()));
        }
        pid = *forked;
    } else if (const int error = ::posix_spawn(&pid,
                                               program.c_str(),
                                               &settings.actions,
                                               &settings.attributes,
                                               argv.data(),
                                               envp.data());
               error != 0) {
        return fail(errno_failure(step, error));
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int error = errno;
        // Not yet reaped, so the id is still this child's and kill() cannot reach another process.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(errno_failure(step, error));
    }
    Child child(program, pid, UniqueFd(pidfd));
    child.stdin_ = std::move(ours[0]);
    child.stdout_ = std::move(ours[1]);
    child.stderr_ = std::move(ours[2]);
    return child;
}

Result<void> Child::send_signal(int signal) {
    if (exit_ || !pidfd_) {
        return ok();
    }
    if (pidfd_send_signal(pidfd_.get(), signal) != 0 && errno != ESRCH) {
        return fail(errno_failure(fmt::format("signalling {}", program_), errno));
    }
    return ok();
}

Result<std::optional<Exit>> Child::try_wait() {
    if (exit_ || !pidfd_) {
        return exit_;
    }
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD),
                     static_cast<id_t>(pidfd_.get()),
                     &info,
                     WEXITED | WNOHANG) == 0) {
            break;
        }
        if (errno != EINTR) {
            return fail(errno_failure(fmt::format("waiting for {}", program_), errno));
        }
    }
    if (info.si_pid == 0) {
        return std::optional<Exit>();
    }
    exit_ = exit_of(info);
    return exit_;
}

Result<Exit> Child::wait() {
    if (exit_) {
        return *exit_;
    }
    if (!pidfd_) {
        return fail("waiting for {}: the child was moved away", program_);
    }
    siginfo_t info{};
    while (
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) !=
        0) {
        if (errno != EINTR) {
            return fail(errno_failure(fmt::format("waiting for {}", program_), errno));
        }
    }
    exit_ = exit_of(info);
    return *exit_;
}

Result<Completed> Child::communicate(std::string_view input,
                                     std::optional<std::chrono::milliseconds> time_limit) {
    const std::string step = fmt::format("talking to {}", program_);
    const std::optional<Clock::time_point> deadline =
        time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
    for (const UniqueFd* end : {&stdin_, &stdout_, &stderr_}) {
        if (const int error = make_nonblocking(*end); error != 0) {
            return fail(errno_failure(step, error));
        }
    }
    if (!input.empty() && !stdin_) {
        return fail("{}: its standard input is not a pipe", step);
    }
    if (input.empty()) {
        stdin_.reset();
    }
    SigpipeBlocked sigpipe_blocked;
    Completed done;
    std::size_t written = 0;

    while (stdin_ || stdout_ || stderr_ || !exit_) {
        std::array<pollfd, 4> watched{};
        std::size_t count = 0;
        auto watch = [&](int fd, short events) {
            watched[count++] = pollfd{.fd = fd, .events = events, .revents = 0};
        };
        // A descriptor of -1 is skipped by poll, which keeps the slots fixed.
        watch(stdin_ ? stdin_.get() : -1, POLLOUT);
        watch(stdout_ ? stdout_.get() : -1, POLLIN);
        watch(stderr_ ? stderr_.get() : -1, POLLIN);
        watch(exit_ ? -1 : pidfd_.get(), POLLIN);

        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
        }
        const int ready = ::poll(watched.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_failure(step, errno));
        }
        if (ready == 0 && deadline && Clock::now() >= *deadline) {
            done.timed_out = true;
            TC_TRY(kill());
            TC_TRY(wait());
            // Keep what the pipes already hold, but wait no longer: a process the child started
            // may hold them open.
            for (UniqueFd* end : {&stdout_, &stderr_}) {
                std::string& into = end == &stdout_ ? done.standard_output : done.standard_error;
                if (const int error = read_available(*end, into, 1U << 20U); error != 0) {
                    return fail(errno_failure(step, error));
                }
                end->reset();
            }
            stdin_.reset();
            break;
        }
        if (watched[0].revents != 0) {
            const std::string_view rest = input.substr(written);
            const ssize_t put = ::write(stdin_.get(), rest.data(), rest.size());
            if (put >= 0) {
                written += static_cast<std::size_t>(put);
                if (written == input.size()) {
                    stdin_.reset();
                }
            } else if (errno == EPIPE) {
                stdin_.reset(); // the child stopped reading: its business, not a failure
            } else if (errno != EAGAIN && errno != EINTR) {
                return fail(errno_failure(step, errno));
            }
        }
        if (watched[1].revents != 0) {
            if (const int error = read_available(stdout_, done.standard_output, 1U << 20U);
                error != 0) {
                return fail(errno_failure(step, error));
            }
        }
        if (watched[2].revents != 0) {
            if (const int error = read_available(stderr_, done.standard_error, 1U << 20U);
                error != 0) {
                return fail(errno_failure(step, error));
            }
        }
        if (watched[3].revents != 0) {
            TC_TRY(try_wait());
        }
    }
    TC_ASSIGN_OR_RETURN(done.exit, wait());
    return done;
}

Result<Completed>
run(const SpawnOptions& options, std::string_view input, std::chrono::milliseconds time_limit) {
    SpawnOptions piped = options;
    if (!input.empty()) {
        piped.standard_input = Stream::pipe;
    }
    TC_ASSIGN_OR_RETURN(Child child, Child::spawn(piped));
    return child.communicate(input, time_limit);
}

} // namespace common
