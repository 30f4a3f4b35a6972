/*
 * Helpers for the import tests: locating fixtures, reading and writing whole files, and running
 * code in a child process under a memory ceiling. The ceiling is kept by allocation hooks in
 * AddressSanitizer builds and by an address space limit in others.
 */
#include "import_test_support.hpp"

#include "support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <sstream>

#ifdef TC_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace import_test {

std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(TC_IMPORT_FIXTURES) / name;
}

std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<nlohmann::json> values;
    std::string line;
    while (std::getline(in, line)) {
        values.push_back(nlohmann::json::parse(line));
    }
    return values;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A fatal assertion returns from this function only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace {

#ifdef TC_TEST_ASAN
std::atomic<std::size_t> allocated{0};
std::size_t ceiling_bytes = 0;
int report_fd = -1;

// Runs inside the allocator, so it reports with write and _exit, which need no heap memory.
// fetch_add returns the total before the addition: with 900 bytes counted and a ceiling of 1000, a
// request for 200 gives 1100 and ends the child with status 3.
void on_malloc(const volatile void*, std::size_t size) {
    if (allocated.fetch_add(size) + size > ceiling_bytes) {
        static constexpr char text[] = "allocations passed the ceiling";
        (void)!::write(report_fd, text, sizeof text - 1);
        ::_exit(3);
    }
}

void on_free(const volatile void* pointer) {
    if (pointer != nullptr) {
        allocated.fetch_sub(__sanitizer_get_allocated_size(pointer));
    }
}
#endif

} // namespace

// Forks, so that running out of memory or crashing in the body ends only the child. The body's
// string comes back through a pipe, and finished is true only for exit status 0.
Contained run_contained(std::size_t ceiling, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {.finished = false, .output = "pipe failed"};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
#ifdef TC_TEST_ASAN
        ceiling_bytes = ceiling;
        report_fd = pipe_fds[1];
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#else
        long pages = 0;
        if (std::ifstream statm("/proc/self/statm"); statm) {
            statm >> pages;
        }
        // RLIMIT_AS covers the whole address space, including what the child inherited, so the
        // ceiling is added to the current size: 5000 pages of 4096 bytes and a ceiling of 1000000
        // give a limit of 21480000.
        const auto now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{.rlim_cur = now + ceiling, .rlim_max = now + ceiling};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        try {
            const std::string output = body();
            (void)!::write(pipe_fds[1], output.data(), output.size());
            ::_exit(0);
        } catch (const std::bad_alloc&) {
            static constexpr char text[] = "out of memory";
            (void)!::write(pipe_fds[1], text, sizeof text - 1);
            ::_exit(4);
        }
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    // Reading ends only once every write end is closed, hence the parent's close above. It comes
    // before waitpid because a child with more output than the pipe holds would block in write and
    // never exit.
    for (ssize_t got = 0; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A message the child wrote itself is kept; the signal or exit status stands in only when
    // there is none.
    if (!finished && output.empty()) {
        output = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                     : "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return {.finished = finished, .output = output};
}

} // namespace import_test
