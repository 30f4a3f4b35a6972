// The crash hook: a crash is written to the error log before the process ends.
//
// Two roads lead here. An uncaught exception reaches std::terminate, where ordinary code may still
// run, so the entry is recorded like any other. A fatal signal may strike anywhere, even inside
// malloc or while this module's own lock is held, so its entry is assembled from buffers prepared
// at installation and written with plain system calls, without the lock; then the previous handler
// gets the signal.

#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

namespace errlog {

namespace {

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int number) {
    switch (number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "a fatal signal";
    }
}

// Everything the signal path needs, made once at installation and only read afterwards.
struct Prepared {
    std::filesystem::path folder;
    std::vector<std::string> folders_to_make; // the folder and its parents, outermost first
    std::string current;                      // errors.log
    std::string older;                        // errors.1.log
    std::array<std::string, fatal_signals.size()> line_tails; // after the time: `","place":…}\n`
    std::vector<char> line;                                   // room for the longest line
    std::array<struct sigaction, fatal_signals.size()> previous{};
    std::terminate_handler previous_terminate = nullptr;
};

Prepared* prepared = nullptr; // set once by install_panic_hook_in, never freed
std::atomic<bool> crash_recorded{false};

constexpr std::string_view line_head = R"({"at":")";

void write_bytes(int fd, const char* bytes, std::size_t size) {
    (void)common::write_all(fd, std::string_view(bytes, size));
}

// Async-signal-safe: clock_gettime, mkdir, lstat, rename, open, write, close only.
void write_signal_entry(std::size_t index) {
    Prepared& p = *prepared;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t millis =
        static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;

    char* out = p.line.data();
    std::memcpy(out, line_head.data(), line_head.size());
    std::size_t length = line_head.size();
    detail::format_utc_millis(millis, out + length);
    length += detail::utc_millis_length;
    const std::string& tail = p.line_tails[index];
    // The line is written by its length, never read as a C string: no terminator is wanted.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(out + length, tail.data(), tail.size());
    length += tail.size();

    for (const std::string& folder : p.folders_to_make) {
        (void)::mkdir(folder.c_str(), 0700);
    }

    struct stat info {};

    if (::lstat(p.current.c_str(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) >= rotate_at_bytes) {
        (void)::rename(p.current.c_str(), p.older.c_str());
    }
    const int fd =
        ::open(p.current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    write_bytes(fd, out, length);
    ::close(fd);
}

void on_fatal_signal(int number, siginfo_t*, void*) {
    const int saved_errno = errno;
    std::size_t index = 0;
    while (index < fatal_signals.size() && fatal_signals[index] != number) {
        ++index;
    }
    if (index == fatal_signals.size()) {
        return;
    }
    if (!crash_recorded.exchange(true)) {
        write_signal_entry(index);
        constexpr std::string_view note = "the app stopped unexpectedly; see the error log\n";
        write_bytes(STDERR_FILENO, note.data(), note.size());
    }
    // The signal stays blocked until this handler returns; it is then delivered again under the
    // previous disposition (a fault repeats its instruction; a raised signal is pending).
    ::sigaction(number, &prepared->previous[index], nullptr);
    errno = saved_errno;
    ::raise(number);
}

// Records a crash entry where ordinary code still runs: waits a little for the write lock, and
// writes without it when a holder never lets go (the crashing thread may be that holder).
void record_crash(std::string_view place, std::string_view message) {
    const std::filesystem::path folder = prepared != nullptr ? prepared->folder : default_dir();
    std::string line;
    auto entry = detail::make_entry(place, message, line);
    if (!entry) {
        return;
    }
    std::optional<std::string> failed;
    std::timed_mutex& lock = detail::write_lock();
    if (lock.try_lock_for(std::chrono::seconds(2))) {
        failed = detail::append_line_unlocked(folder, line);
        lock.unlock();
    } else {
        failed = detail::append_line_unlocked(folder, line);
    }
    if (failed) {
        detail::report_unwritten(*failed, place, entry->message);
    }
    crash_recorded.store(true);
}

void on_terminate() {
    std::string place = "terminate";
    std::string message = "the app stopped unexpectedly";
    if (const std::exception_ptr current = std::current_exception()) {
        place = "uncaught exception";
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (const std::string& text) {
            message = text;
        } catch (const char* text) {
            message = text;
        } catch (...) {
            // Not text: the message stays the general one.
        }
    }
    if (!crash_recorded.load()) {
        record_crash(place, message);
    }
    const std::terminate_handler previous =
        prepared != nullptr ? prepared->previous_terminate : nullptr;
    if (previous != nullptr && previous != &__gnu_cxx::__verbose_terminate_handler) {
        previous();
    }
    // The library's own report would print the exception's text as it stands, and standard error
    // often ends up in the user's journal: print the redacted text instead.
    std::fprintf(stderr, "%s: %s\n", place.c_str(), clean(message).c_str());
    std::abort();
}

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

void give_this_thread_an_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    static std::vector<char> room(1 << 16);
    stack_t alternate{};
    alternate.ss_sp = room.data();
    alternate.ss_size = room.size();
    (void)::sigaltstack(&alternate, nullptr);
}

} // namespace

void install_panic_hook() {
    install_panic_hook_in(default_dir());
}

void install_panic_hook_in(const std::filesystem::path& folder) {
    if (prepared != nullptr) {
        return;
    }
    auto* p = new Prepared();
    p->folder = folder;
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        p->folders_to_make.push_back(built.string());
    }
    p->current = (folder / "errors.log").string();
    p->older = (folder / "errors.1.log").string();
    std::size_t longest = 0;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        const std::string message =
            std::string("the app stopped unexpectedly (") + signal_name(fatal_signals[i]) + ")";
        p->line_tails[i] = std::string(R"(","place":)") + json_text("crash") + R"(,"message":)" +
                           json_text(clean(message)) + "}\n";
        longest = std::max(longest, p->line_tails[i].size());
    }
    p->line.resize(line_head.size() + detail::utc_millis_length + longest);
    // The lock and the patterns are made now, not first inside a crash.
    (void)detail::write_lock();
    (void)clean("");
    prepared = p;

    give_this_thread_an_alternate_stack();
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        struct sigaction action {};

        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal_signals[i], &action, &p->previous[i]);
    }
    p->previous_terminate = std::set_terminate(&on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    const std::string place =
        std::string("panic at ") + where.file_name() + ":" + std::to_string(where.line());
    if (!crash_recorded.load()) {
        record_crash(place, message);
    }
    const std::string shown = clean(message);
    std::fprintf(stderr, "%s: %s\n", place.c_str(), shown.c_str());
    crash_recorded.store(true);
    std::abort();
}

} // namespace errlog
