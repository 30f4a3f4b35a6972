#pragma once

// Child processes as move-only owners: a child is started from an absolute program path with an
// explicit environment, signalled only through its pidfd (so a signal never reaches a process that
// reused its id), and killed and reaped when its owner drops it, so no zombie outlives the owner.

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Where one of the child's standard streams goes.
enum class Stream {
    pipe,    // a pipe whose other end the Child holds
    null,    // /dev/null
    inherit, // the same as this program's
    given,   // a descriptor of this program's, named in SpawnOptions::given
};

// A memory file system (tmpfs) mounted on `folder` with tmpfs's own `options` (for example
// "size=...,nr_inodes=..."), seen only by the child and what it starts.
struct MemoryFolder {
    std::filesystem::path folder;
    std::string options;
};

struct SpawnOptions {
    std::filesystem::path program{}; // absolute; also the child's argv[0]
    std::vector<std::string> arguments{};
    // The child's whole environment: nothing of this program's own environment is passed on.
    std::map<std::string, std::string, std::less<>> environment{};
    std::optional<std::filesystem::path> working_folder{}; // none: this program's current folder
    Stream standard_input = Stream::null;
    Stream standard_output = Stream::pipe;
    Stream standard_error = Stream::pipe;
    // The descriptors behind the streams that are Stream::given, by stream number (0, 1, 2).
    std::array<int, 3> given{-1, -1, -1};
    // Further descriptors the child receives, as descriptors 3, 4, ... in this order; every other
    // descriptor is closed in the child.
    std::vector<int> passed{};
    // A session of its own (setsid), so a terminal's Ctrl-C to this program does not reach it.
    bool new_session = false;
    // Killed (SIGKILL) by the kernel when the thread that started it ends, the whole program's
    // end (a crash or a kill included) among them: for a child that serves this program alone and
    // could otherwise run on for ever. Start it from a thread that waits for it.
    bool end_with_parent = false;
    // The child's nice value, 1 (a little lower than this program's usual 0) to 19 (the lowest
    // priority); 0 leaves it as this program's.
    int niceness = 0;
    // Memory file systems the child gets before its program runs. They are mounted in a user and a
    // mount namespace of the child's own (its user and group map to themselves), so no other
    // process sees them and each goes when the last process that can see it ends; the folders stay
    // empty for everyone else.
    std::vector<MemoryFolder> memory_folders{};
};

// How a child ended: an exit status, or the signal that killed it.
struct Exit {
    std::optional<int> code{};
    std::optional<int> signal{};

    [[nodiscard]] bool success() const { return code == 0; }

    // "exited with status 3", "was killed by signal 9 (Killed)"
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Exit&, const Exit&) = default;
};

struct Completed {
    Exit exit{};
    std::string standard_output{}; // empty unless the stream was a pipe
    std::string standard_error{};
    // The time limit struck before the child ended and closed its output; a child still running
    // was killed.
    bool timed_out = false;
};

class Child {
public:
    // Starts the program. Fails with "starting {program}: {cause}", e.g. "... No such file or
    // directory" or "... the program path is not absolute".
    static Result<Child> spawn(const SpawnOptions& options);

    // Kills (SIGKILL) and reaps a child still running or not yet reaped.
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    [[nodiscard]] int pidfd() const { return pidfd_.get(); }

    // This program's ends of the pipes, for a caller that streams; each is invalid when the stream
    // is not a pipe or was taken already. communicate() uses the ends still held.
    [[nodiscard]] UniqueFd take_stdin() { return std::move(stdin_); }

    [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }

    [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

    // Sends `signal` through the pidfd; nothing once the child has been reaped. Fails with
    // "signalling {program}: {cause}".
    Result<void> send_signal(int signal);

    Result<void> kill() { return send_signal(SIGKILL); }

    // Leaves the child running on its own: from now on this owner neither signals nor reaps it,
    // and drops its ends of the pipes. Gives the child's id. For a server that must outlive the
    // program, whose own files then say whether it still runs.
    pid_t let_go();

    // The exit if the child has ended (reaping it), none while it runs.
    Result<std::optional<Exit>> try_wait();
    // Waits for the child to end and reaps it; after that, gives the same exit again.
    Result<Exit> wait();

    // Writes `input` to the child's standard input (then closes it), reads its standard output
    // and error to their ends and waits for it, without blocking on any one stream. When the time
    // limit passes first, the child is killed, what it wrote so far is kept and timed_out is set.
    // A child that stops reading its input early is not a failure.
    Result<Completed> communicate(std::string_view input,
                                  std::optional<std::chrono::milliseconds> time_limit);

private:
    Child(std::string program, pid_t pid, UniqueFd pidfd);
    void kill_and_reap() noexcept;

    std::string program_;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<Exit> exit_;
};

// Starts the program, gives it `input` (its standard input is made a pipe when `input` is not
// empty), collects its output and waits at most `time_limit` for it to end.
Result<Completed>
run(const SpawnOptions& options, std::string_view input, std::chrono::milliseconds time_limit);

} // namespace common
