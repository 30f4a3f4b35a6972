#include "backup/tool_runs.hpp"

#include "common/child.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace backup {

namespace {

constexpr std::size_t pipe_read_size = 8192;
constexpr std::string_view dump_name = "pg_dump";

common::SpawnOptions spawn_options(const door::Command& command, common::Stream input) {
    return common::SpawnOptions{
        .program = command.program,
        .arguments = command.args,
        .environment = command.environment,
        .standard_input = input,
        .standard_output = common::Stream::pipe,
        .standard_error = common::Stream::pipe,
        // The password file the door made for the tool, if any.
        .passed = command.passed,
        // A tool run serves this program alone: killed with it, a restore's pg_restore no longer
        // keeps its statement running on the server.
        .end_with_parent = true,
    };
}

// Starts `body` on a plain thread; the standard library reports a thread that cannot start by
// throwing, which ends here.
template <typename Body>
common::Result<std::thread> start_thread(Body body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return common::fail("failed to spawn thread: {}", error.what());
    }
}

// Reads the pipe to its end; a read failure keeps what came before it. Bytes that are not UTF-8
// give no text.
std::string read_error_text(common::UniqueFd end) {
    std::string text;
    std::array<char, pipe_read_size> buffer{};
    while (true) {
        const ssize_t got = ::read(end.get(), buffer.data(), buffer.size());
        if (got > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return common::is_utf8(text) ? text : std::string();
}

std::string output_text(const common::Completed& completed) {
    std::string text = common::repaired_utf8(completed.standard_output);
    common::append_repaired_utf8(text, completed.standard_error);
    return text;
}

// The child's own complaint; a child that says nothing tells how it ended ("pg_dump was killed by
// signal 9 (Killed)", "pg_dump exited with status 2").
std::string failed_text(std::string_view name, std::string_view output, const common::Exit& exit) {
    const std::string_view said = common::trimmed(output);
    if (said.empty()) {
        return fmt::format("{} {}", name, exit.text());
    }
    return fmt::format("{} failed: {}", name, said);
}

constexpr std::string_view writing_step = "writing the backup file";

// The backup file as the sealing writes it: a failed write names itself.
class FileSink : public seal::Sink {
public:
    explicit FileSink(int fd)
        : inner_(fd) {}

    common::Result<void> write_all(std::span<const unsigned char> bytes) override {
        if (auto written = inner_.write_all(bytes); !written) {
            return common::fail("{}: {}", writing_step, written.failure_text());
        }
        return common::ok();
    }

private:
    seal::FdSink inner_;
};

// Seals the child's output into the open file and syncs it; the first failure of sealing, writing
// or syncing.
common::Result<void> seal_into_file(int output, int file, const seal::Key& key) {
    seal::FdSource source(output);
    FileSink sink(file);
    TC_TRY(seal::seal(key, source, sink));
    if (::fdatasync(file) != 0) {
        return common::fail("{}: {}", writing_step, common::errno_text(errno));
    }
    return common::ok();
}

// Writes the opened plaintext into the child's input on a thread of its own. A child that stops
// reading must not raise SIGPIPE in this program: the write then fails with "Broken pipe".
// Without a key the file's bytes go as they are.
common::Result<std::uint64_t>
feed(common::UniqueFd input, common::UniqueFd file, const std::optional<seal::Key>& key) {
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    seal::FdSource source(file.get());
    seal::FdSink sink(input.get());
    if (key) {
        return seal::open(*key, source, sink);
    }
    std::vector<unsigned char> buffer(pipe_read_size * 8);
    std::uint64_t fed = 0;
    while (true) {
        TC_ASSIGN_OR_RETURN(const std::size_t got, source.read_some(buffer));
        if (got == 0) {
            return fed;
        }
        TC_TRY(sink.write_all(std::span(buffer).first(got)));
        fed += got;
    }
}

} // namespace

common::Result<void>
dump_sealed(const door::Command& command, const std::filesystem::path& path, const seal::Key& key) {
    common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
        return common::fail("the backup file {}: {}", path.string(), common::errno_text(errno));
    }
    TC_TRY(dump_sealed(command, file.get(), key));
    if (const int error = file.close(); error != 0) {
        return common::fail("{}: {}", writing_step, common::errno_text(error));
    }
    return common::ok();
}

common::Result<void> dump_sealed(const door::Command& command, int file, const seal::Key& key) {
    auto spawned = common::Child::spawn(spawn_options(command, common::Stream::null));
    if (!spawned) {
        return common::fail("{}: {}", dump_name, spawned.failure_text());
    }
    common::Child& child = *spawned;
    common::UniqueFd output = child.take_stdout();
    if (!output) {
        return common::fail("{}: no output", dump_name);
    }
    common::UniqueFd error_output = child.take_stderr();
    if (!error_output) {
        output.reset();
        return common::fail("{}: no error output", dump_name);
    }
    std::packaged_task<std::string()> read_errors(
        [end = std::move(error_output)]() mutable { return read_error_text(std::move(end)); });
    std::future<std::string> error_text = read_errors.get_future();
    TC_ASSIGN_OR_RETURN(std::thread reader, start_thread(std::move(read_errors)));

    const common::Result<void> sealed = seal_into_file(output.get(), file, key);
    // A child still writing now fails on a broken pipe instead of waiting for ever.
    output.reset();
    const common::Result<common::Exit> exit = child.wait();
    reader.join();
    // The first failure in time wins. A child that fails on its own closes its output, which the
    // sealing takes for the end; so a failed sealing came first, and the child's broken pipe after.
    if (!sealed) {
        return common::fail(sealed.error());
    }
    if (!exit) {
        return common::fail("{}: {}", dump_name, exit.failure_text());
    }
    if (!exit->success()) {
        return common::fail(failed_text(dump_name, error_text.get(), *exit));
    }
    return common::ok();
}

common::Result<std::string> run_on_opened(const door::Command& command,
                                          const std::filesystem::path& path,
                                          const seal::Key& key,
                                          std::string_view name) {
    return run_on_file(command, path, key, name);
}

common::Result<std::string> run_on_file(const door::Command& command,
                                        const std::filesystem::path& path,
                                        const std::optional<seal::Key>& key,
                                        std::string_view name) {
    auto spawned = common::Child::spawn(spawn_options(command, common::Stream::pipe));
    if (!spawned) {
        return common::fail("{}: {}", name, spawned.failure_text());
    }
    common::Child& child = *spawned;
    common::UniqueFd input = child.take_stdin();
    if (!input) {
        return common::fail("no input to the restore");
    }
    // Never waits at a pipe put in the backup's place, nor reads one.
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        input.reset();
        return common::fail("the backup file: {}", common::errno_text(error));
    }
    if (auto refused = common::not_regular_file(file.get(), path)) {
        input.reset();
        return common::fail("the backup file: {}", *refused);
    }
    std::packaged_task<common::Result<std::uint64_t>()> feeding(
        [input = std::move(input), file = std::move(file), key]() mutable {
            return feed(std::move(input), std::move(file), key);
        });
    std::future<common::Result<std::uint64_t>> fed = feeding.get_future();
    TC_ASSIGN_OR_RETURN(std::thread feeder, start_thread(std::move(feeding)));

    common::Result<common::Completed> completed = child.communicate("", std::nullopt);
    if (!completed) {
        // The feeder may be blocked writing to a child nobody reads from any more.
        static_cast<void>(child.kill());
    }
    feeder.join();
    if (!completed) {
        return common::fail("{}: {}", name, completed.failure_text());
    }
    const common::Result<std::uint64_t> feed_result = fed.get();
    const std::string output = output_text(*completed);
    if (!feed_result && feed_result.failure_text().find("Broken pipe") == std::string::npos) {
        // A file that does not open says so, not the child's complaint about a short input.
        return common::fail(feed_result.error());
    }
    if (!completed->exit.success()) {
        return common::fail(failed_text(name, output, completed->exit));
    }
    return output;
}

common::Result<std::string> run(const door::Command& command, std::string_view name) {
    auto spawned = common::Child::spawn(spawn_options(command, common::Stream::null));
    if (!spawned) {
        return common::fail("{}: {}", name, spawned.failure_text());
    }
    const common::Result<common::Completed> completed = spawned->communicate("", std::nullopt);
    if (!completed) {
        return common::fail("{}: {}", name, completed.failure_text());
    }
    const std::string output = output_text(*completed);
    if (!completed->exit.success()) {
        return common::fail(failed_text(name, output, completed->exit));
    }
    return output;
}

} // namespace backup
