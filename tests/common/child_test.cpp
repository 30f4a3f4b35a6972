/*
 * Runs real programs to pin down how child processes are started, fed, timed, killed and reaped.
 * Child::spawn gives a handle that is waited on or killed by hand and cleans up when dropped,
 * whereas common::run does the whole round and returns the output, the exit and whether the time
 * limit struck. The checks look at processes from outside, through /proc, so they do not depend on
 * what the handle says about itself. They need Linux and the usual programs under /usr/bin and
 * /bin.
 */
#include "common/child.hpp"
#include "common/files.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Children get just the variables they are given, so the scripts need this PATH to find sleep, cat
// and head by their bare names.
const std::map<std::string, std::string, std::less<>> plain_environment = {
    {"PATH", "/usr/bin:/bin"}};

common::SpawnOptions shell(std::string script) {
    return common::SpawnOptions{.program = "/bin/sh",
                                .arguments = {"-c", std::move(script)},
                                .environment = plain_environment};
}

// The process state letter from /proc/<pid>/stat and its parent, or none when the process is gone.
std::optional<std::pair<char, pid_t>> state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The open fails once the process is reaped, and then there is no line to read. A zombie still
    // has its stat file and is reported with the letter Z.
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // "pid (name) S ppid ...": the name may hold spaces, so read after its last parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    // For "42 (my app) S 7 ..." the text left is "S 7 ...", which gives state S and parent 7.
    char state = '?';
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{state, parent};
}

// True for a zombie too, so it reveals a child that was killed but not reaped. Comparing the
// parent keeps an unrelated process that was given the same id from counting.
bool is_our_child(pid_t pid) {
    const auto state = state_of(pid);
    return state && state->second == ::getpid();
}

TEST(Child, LeavesNoZombieWhenDropped) {
    struct Case {
        std::string name;
        common::SpawnOptions options;
        bool wait_until_ended;
    };

    const Case cases[] = {
        {"still running", {.program = "/usr/bin/sleep", .arguments = {"30"}}, false},
        {"ended, not yet reaped", {.program = "/usr/bin/true"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -1;
        {
            auto child = common::Child::spawn(c.options);
            ASSERT_TRUE(child) << child.failure_text();
            pid = child->pid();
            ASSERT_TRUE(is_our_child(pid));
            // Waits up to 500 times 10 ms, five seconds, for the child to become a zombie, so that
            // the drop below meets one that has already ended. state_of can be dereferenced
            // because an unreaped child keeps its /proc entry.
            if (c.wait_until_ended) {
                for (int i = 0; i < 500 && state_of(pid)->first != 'Z'; ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                ASSERT_EQ(state_of(pid)->first, 'Z');
            }
        }
        EXPECT_FALSE(is_our_child(pid)) << "process " << pid << " is left behind";
    }
}

TEST(Child, KillsThroughItsPidfd) {
    auto child = common::Child::spawn({.program = "/usr/bin/sleep", .arguments = {"30"}});
    ASSERT_TRUE(child) << child.failure_text();
    // The kernel's account of the descriptor names the process it refers to.
    auto info = common::read_file("/proc/self/fdinfo/" + std::to_string(child->pidfd()));
    ASSERT_TRUE(info) << info.failure_text();
    EXPECT_NE(info->find("Pid:\t" + std::to_string(child->pid()) + "\n"), std::string::npos)
        << *info;

    // The outer result says the check itself worked; the empty value inside it says the child is
    // still running.
    EXPECT_EQ(*child->try_wait(), std::nullopt);
    ASSERT_TRUE(child->kill());
    auto exit = child->wait();
    ASSERT_TRUE(exit) << exit.failure_text();
    EXPECT_EQ(*exit, (common::Exit{.code = std::nullopt, .signal = SIGKILL}));
    EXPECT_EQ(exit->text(), "was killed by signal 9 (Killed)");
    // Once reaped, the id may belong to someone else: nothing is sent any more.
    EXPECT_TRUE(child->kill());
    // The exit is remembered from the first wait, as a reaped process cannot be waited for again.
    EXPECT_EQ(*child->wait(), *exit);
}

TEST(Child, TimeLimitKillsTheChildAndKeepsWhatItWrote) {
    // With exec, sleep takes the place of the shell, so the kill reaches the process that holds
    // the output open and no grandchild is left.
    auto completed = common::run(shell("echo started; exec sleep 30"), "", 300ms);
    ASSERT_TRUE(completed) << completed.failure_text();
    EXPECT_TRUE(completed->timed_out);
    EXPECT_EQ(completed->exit.signal, SIGKILL);
    EXPECT_EQ(completed->standard_output, "started\n");

    // A process the child left behind still holds the output open; the limit ends the wait too.
    auto orphaned = common::run(shell("sleep 3 & echo parent done"), "", 300ms);
    ASSERT_TRUE(orphaned) << orphaned.failure_text();
    EXPECT_TRUE(orphaned->timed_out);
    // The shell itself ended normally with status 0 well within the limit, so timed_out can be
    // true beside an ordinary exit code. What ran out was the wait for the output to close, since
    // the background sleep inherited it.
    EXPECT_EQ(orphaned->exit.code, 0);
    EXPECT_EQ(orphaned->standard_output, "parent done\n");
}

TEST(Child, LargeInputAndOutputOnAllStreamsDoNotDeadlock) {
    // Far more than a pipe holds. cat stops reading once its output pipe is full, so run has to
    // drain both outputs while it is still writing the input; doing one after the other would
    // block both sides for good.
    std::string input(2'000'000, 'x');
    for (std::size_t i = 0; i < input.size(); i += 1000) {
        input[i] = '\n';
    }
    auto completed = common::run(shell("cat; head -c 1000000 /dev/zero >&2; exit 3"), input, 60s);
    ASSERT_TRUE(completed) << completed.failure_text();
    EXPECT_FALSE(completed->timed_out);
    EXPECT_EQ(completed->exit.code, 3);
    EXPECT_EQ(completed->exit.text(), "exited with status 3");
    EXPECT_EQ(completed->standard_output, input);
    EXPECT_EQ(completed->standard_error, std::string(1'000'000, '\0'));

    // A child that never reads its input is no failure, and SIGPIPE does not end this program.
    auto unread = common::run({.program = "/usr/bin/true"}, std::string(4'000'000, 'y'), 60s);
    ASSERT_TRUE(unread) << unread.failure_text();
    EXPECT_TRUE(unread->exit.success());
}

TEST(Child, GetsOnlyTheGivenEnvironmentAndFolder) {
    // Set in this process so that there is something to leak; comparing env's whole output below
    // shows that neither this nor any other variable got through.
    ASSERT_EQ(::setenv("TC_PARENT_ONLY", "1", 1), 0);
    auto env = common::run({.program = "/usr/bin/env", .environment = {{"ONLY", "this"}}}, "", 30s);
    ASSERT_TRUE(env) << env.failure_text();
    EXPECT_EQ(env->standard_output, "ONLY=this\n");

    support::TempFolder folder;
    auto pwd = common::run({.program = "/usr/bin/pwd", .working_folder = folder.path()}, "", 30s);
    ASSERT_TRUE(pwd) << pwd.failure_text();
    EXPECT_EQ(pwd->standard_output, folder.path().string() + "\n");
}

TEST(Child, RefusesWhatItCannotStart) {
    const std::pair<std::string, std::string> cases[] = {
        {"usr/bin/true", "starting usr/bin/true: the program path is not absolute"},
        {"/nonexistent/program", "starting /nonexistent/program: No such file or directory"},
    };
    for (const auto& [program, sentence] : cases) {
        EXPECT_EQ(common::Child::spawn({.program = program}).failure_text(), sentence);
    }
}

// A child started by hand so that it ends with its parent behaves like any other.
TEST(Child, OneThatEndsWithItsParentStartsLikeAnyOther) {
    support::TempFolder folder;
    // One script checks everything handed to the child: cat echoes the input, pwd shows the
    // folder, the variable goes to standard error, and ls lists the open descriptors. No PATH is
    // given, so cat and ls are found through the shell's own default.
    common::SpawnOptions options{
        .program = "/bin/sh",
        .arguments = {"-c", "cat; pwd; echo \"$ONLY\" >&2; ls /proc/self/fd"},
        .environment = {{"ONLY", "this"}},
        .working_folder = folder.path(),
        .end_with_parent = true};
    auto ran = common::run(options, "input\n", 30s);
    ASSERT_TRUE(ran) << ran.failure_text();
    EXPECT_TRUE(ran->exit.success());
    // Only the three streams and the listing's own descriptor are open in it.
    EXPECT_EQ(ran->standard_output, "input\n" + folder.path().string() + "\n0\n1\n2\n3\n");
    EXPECT_EQ(ran->standard_error, "this\n");
    EXPECT_EQ(common::Child::spawn({.program = "/nonexistent/program", .end_with_parent = true})
                  .failure_text(),
              "starting /nonexistent/program: No such file or directory");
}

// A parent killed outright takes such a child with it; any other child runs on.
TEST(Child, OneThatEndsWithItsParentIsKilledWithIt) {
    // Three processes take part: this test, a forked parent, and the sleeper which that parent
    // starts. The parent sends the sleeper's id through the pipe and then pauses, so it is still
    // alive when SIGKILL arrives. That signal lets no destructor run, so the sleeper's end cannot
    // come from the handle's own cleanup.
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "ends with its parent" : "runs on its own");
        int ends_of[2];
        ASSERT_EQ(::pipe(ends_of), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            auto child = common::Child::spawn({.program = "/bin/sleep",
                                               .arguments = {"600"},
                                               .standard_output = common::Stream::null,
                                               .standard_error = common::Stream::null,
                                               .end_with_parent = ends});
            // A failed spawn is sent as -1, so the test's read still returns and the check for a
            // positive id fails.
            const pid_t pid = child ? child->pid() : -1;
            static_cast<void>(::write(ends_of[1], &pid, sizeof pid));
            ::pause();
            ::_exit(0);
        }
        ::close(ends_of[1]);
        pid_t sleeper = -1;
        ASSERT_EQ(::read(ends_of[0], &sleeper, sizeof sleeper),
                  static_cast<ssize_t>(sizeof sleeper));
        ::close(ends_of[0]);
        ASSERT_GT(sleeper, 0);
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        bool gone = false;
        // Looks for up to 100 times 50 ms, five seconds. The sleeper that should survive uses up
        // the whole time, as its survival shows only by waiting. A zombie counts as gone, because
        // after the parent's death reaping it is not this test's job.
        for (int wait = 0; wait < 100 && !gone; ++wait) {
            const auto state = state_of(sleeper);
            gone = !state || state->first == 'Z';
            if (!gone) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_EQ(gone, ends);
        // The survivor would otherwise sleep on for the rest of its 600 seconds.
        if (!gone) {
            ::kill(sleeper, SIGKILL);
        }
    }
}

} // namespace
