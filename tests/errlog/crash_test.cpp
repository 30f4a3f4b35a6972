/*
 * Checks that a process which dies still leaves one readable entry in its error log. A forked
 * child installs the hook, crashes in the chosen way and ends; the parent waits for it and then
 * reads the log folder with recent_in. The log, the wait status and the captured standard error
 * carry the outcome back to the parent. The first test runs a table of ways to die, the second
 * pins the exact source line that a panic records.
 */
#include "errlog/errlog.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Runs `crash` in a child that has installed the crash hook for the folder, with its standard error
// going to `printed`; gives the child's status.
int crash_in_child(const std::filesystem::path& folder,
                   const std::function<void()>& crash,
                   const std::filesystem::path& printed = "/dev/null") {
    const pid_t child = ::fork();
    if (child == 0) {
        if (std::FILE* redirected = std::freopen(printed.c_str(), "w", stderr);
            redirected == nullptr) {
            ::_exit(3);
        }
        // A stream reopened on a regular file is otherwise buffered in full, and a process killed
        // by a signal never flushes it, so the report would be lost.
        std::setvbuf(stderr, nullptr, _IONBF, 0); // as standard error is at start

        errlog::install_panic_hook_in(folder);
        // Should the crash return, the exit with 0 after it makes ended_abnormally false and the
        // test fails.
        crash();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

bool ended_abnormally(int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

struct Crash {
    const char* name;
    std::function<void()> crash;
    // Only the start is compared, because a panic's place goes on with its file and line.
    std::string place_prefix;
    std::string message;
};

TEST(CrashHook, ACrashingChildLeavesItsEntry) {
    const Crash crashes[] = {
        {"segmentation fault",
         [] { ::raise(SIGSEGV); },
         "crash",
         "the app stopped unexpectedly (SIGSEGV)"},
        {"bus error", [] { ::raise(SIGBUS); }, "crash", "the app stopped unexpectedly (SIGBUS)"},
        {"abort", [] { std::abort(); }, "crash", "the app stopped unexpectedly (SIGABRT)"},
        {"uncaught exception",
         [] {
             // Thrown on a thread of its own, where nothing catches it.
             std::thread([] {
                 throw std::runtime_error("disk vanished at postgres://u:pw@h/db");
             }).join();
         },
         "uncaught exception",
         "disk vanished at postgres://(address removed)"},
        {"terminate without an exception",
         [] { std::terminate(); },
         "terminate",
         "the app stopped unexpectedly"},
        {"panic",
         [] { errlog::panic("the plan hash was empty"); },
         "panic at ",
         "the plan hash was empty"},
    };
    // A new folder for each crash keeps the count of exactly one entry below true.
    for (const Crash& c : crashes) {
        SCOPED_TRACE(c.name);
        support::TempFolder temp;
        const auto folder = temp.path() / "log";
        const auto printed = temp.path() / "stderr";
        const int status = crash_in_child(folder, c.crash, printed);
        EXPECT_TRUE(ended_abnormally(status)) << status;
        std::ifstream in(printed);
        const std::string report((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_EQ(report.find("u:pw@"), std::string::npos) << report;
        const auto entries = errlog::recent_in(folder, 10);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].place.rfind(c.place_prefix, 0), 0u) << entries[0].place;
        EXPECT_EQ(entries[0].message, c.message);
        EXPECT_EQ(entries[0].at.size(), 24u);
    }
}

TEST(CrashHook, APanicNamesItsSourceLine) {
    support::TempFolder temp;
    // The panic must stay on the line right after this one, or the expected number is wrong.
    const int line = __LINE__ + 1;
    const int status = crash_in_child(temp.path(), [] { errlog::panic("boom"); });
    EXPECT_TRUE(ended_abnormally(status));
    const auto entries = errlog::recent_in(temp.path(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "panic at " __FILE__ ":" + std::to_string(line));
}

} // namespace
