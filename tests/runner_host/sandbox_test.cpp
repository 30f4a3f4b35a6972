#include "common/child_sandbox.hpp"
#include "common/files.hpp"
#include "runner_host/folders.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/permission.hpp"
#include "runner_host/sandbox.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using runner_host::sandbox::arguments;
using runner_host::sandbox::Inputs;
using runner_host::sandbox::python_root;
using runner_host::sandbox::spawn_sandboxed;
using json = nlohmann::json;

// Tries what a runner must not do and reports each outcome as "ok" or the error's class name.
constexpr std::string_view probe = R"py(
import ctypes, json, os, platform, resource, socket, subprocess, sys

port, outside, home = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def attempt(action):
    try:
        action()
        return "ok"
    except Exception as error:
        return type(error).__name__

def connect(address, port):
    with socket.create_connection((address, port), timeout=5):
        pass

def write(folder):
    with open(os.path.join(folder, "written-by-probe"), "w") as out:
        out.write("x")

def read(path):
    with open(path) as source:
        source.read()

# A refused system call fails with EPERM; one let through fails otherwise or not at all.
numbers = {
    "x86_64": {"ptrace": 101, "mount": 165, "keyctl": 250, "perf_event_open": 298, "bpf": 321},
    "aarch64": {"ptrace": 117, "mount": 40, "keyctl": 219, "perf_event_open": 241, "bpf": 280},
}[platform.machine()]
libc = ctypes.CDLL(None, use_errno=True)

def call(name):
    ctypes.set_errno(0)
    result = libc.syscall(numbers[name], 0, 0, 0, 0, 0)
    return "refused" if result == -1 and ctypes.get_errno() == 1 else "let through"

def fill(folder):
    with open(os.path.join(folder, "fill"), "wb") as out:
        for _ in range(300):
            out.write(b"x" * (1 << 20))
            out.flush()

environ = dict(item.split("=", 1) for item in
               open("/proc/self/environ").read().split("\0") if item)
scratch = environ.get("TMPDIR", "/nowhere")
report = {
    "environ": environ,
    "cwd": os.getcwd(),
    "connect_loopback": attempt(lambda: connect("127.0.0.1", port)),
    "connect_public": attempt(lambda: connect("192.0.2.1", 443)),
    "resolve": attempt(lambda: socket.getaddrinfo("example.com", 443)),
    "read_fixture": attempt(lambda: read("fixtures/works.jsonl")),
    "read_outside": attempt(lambda: read(os.path.join(outside, "secret.txt"))),
    "read_link_out": attempt(lambda: read("leak")),
    "read_fixture_link_out": attempt(lambda: read("fixtures/leak")),
    "list_home": attempt(lambda: os.listdir(home)),
    "write_scratch": attempt(lambda: write(scratch)),
    "write_runner": attempt(lambda: write(".")),
    "write_outside": attempt(lambda: write(outside)),
    "write_home": attempt(lambda: write(home)),
    "write_root": attempt(lambda: write("/")),
    "write_usr": attempt(lambda: write("/usr")),
    "write_dev": attempt(lambda: write("/dev")),
    "write_dev_shm": attempt(lambda: write("/dev/shm")),
    "fill_scratch": attempt(lambda: fill(scratch)),
    "unshare_user": subprocess.run(["unshare", "-U", "true"], capture_output=True).returncode,
    "calls": {name: call(name) for name in numbers},
    "limits": {name: list(resource.getrlimit(getattr(resource, "RLIMIT_" + name)))
               for name in ("NPROC", "CPU", "NOFILE", "AS", "FSIZE", "CORE")},
    "processes": len([entry for entry in os.listdir("/proc") if entry.isdigit()]),
    "descriptors": sorted(os.listdir("/proc/self/fd")),
}
print(json.dumps(report), flush=True)
)py";

void write_text(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    ASSERT_THAT(common::write_atomically(file, text), support::Holds());
}

// A TCP socket listening on a free loopback port, for the probe to try.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (fd_ < 0 || ::bind(fd_, generic, size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, generic, &size) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(address.sin_port);
    }

    ~LoopbackListener() { ::close(fd_); }

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RunnerSandboxTest, AProbeInsideReachesOnlyItsOwnFolders) {
    support::TempFolder temp;
    const fs::path runner = fs::canonical(temp.path()) / "probe";
    const fs::path outside = fs::canonical(temp.path()) / "outside";
    const fs::path home = fs::canonical(temp.path()) / "home";
    write_text(runner / "probe.py", probe);
    write_text(runner / "fixtures" / "works.jsonl", "{}\n");
    write_text(outside / "secret.txt", "secret");
    write_text(home / ".profile", "secret");
    fs::create_symlink(outside / "secret.txt", runner / "leak");
    fs::create_symlink(outside / "secret.txt", runner / "fixtures" / "leak");
    LoopbackListener listener;

    const runner_host::manifest::Manifest manifest{
        .name = "probe",
        .program = {"python3",
                    "probe.py",
                    std::to_string(listener.port()),
                    outside.string(),
                    home.string()},
        .folder = runner,
        .usable = true,
    };
    auto started = spawn_sandboxed("/usr/bin/python3", manifest, {});
    ASSERT_THAT(started, support::Holds());
    const fs::path scratch = started->scratch.folder.path();
    EXPECT_TRUE(scratch.filename().string().starts_with("trezzolane-run-")) << scratch;
    auto completed = started->child.communicate("", std::chrono::seconds(60));
    ASSERT_THAT(completed, support::Holds());
    ASSERT_TRUE(completed->exit.success()) << completed->exit.text();
    const json report = json::parse(completed->standard_output);

    EXPECT_EQ(report["environ"],
              (json{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                    {"HOME", runner.string()},
                    {"TMPDIR", fs::canonical(scratch).string()},
                    {"PYTHONDONTWRITEBYTECODE", "1"},
                    {"PYTHONUNBUFFERED", "1"}}));
    EXPECT_EQ(report["cwd"], runner.string());
    EXPECT_EQ(report["read_fixture"], "ok");
    EXPECT_EQ(report["write_scratch"], "ok");
    // The scratch folder is the sandbox's own memory file system, of a bounded size.
    EXPECT_FALSE(fs::exists(scratch / "written-by-probe"));
    EXPECT_EQ(report["fill_scratch"], "OSError");
    EXPECT_NE(report["unshare_user"], 0);
    for (const char* call : {"ptrace", "mount", "keyctl", "perf_event_open", "bpf"}) {
        EXPECT_EQ(report["calls"][call], "refused") << call;
    }
    using runner_host::sandbox::open_files_limit;
    // Without the group, whose bound holds the memory of all runners together, a runner's
    // processes are fewer and smaller.
    const bool grouped = common::child_sandbox::grouping().grouped;
    const std::uint64_t processes = grouped ? runner_host::sandbox::process_limit
                                            : runner_host::sandbox::ungrouped_process_limit;
    const std::uint64_t address_space = grouped
                                            ? runner_host::sandbox::address_space_limit
                                            : runner_host::sandbox::ungrouped_address_space_limit;
    EXPECT_EQ(report["limits"],
              (json{{"NPROC", {processes, processes}},
                    {"CPU", {600, 600}},
                    {"NOFILE", {open_files_limit, open_files_limit}},
                    {"AS", {address_space, address_space}},
                    {"FSIZE", {1ULL << 30, 1ULL << 30}},
                    {"CORE", {0, 0}}}));
    // Its own processes only: bubblewrap's and its own.
    EXPECT_LT(report["processes"].get<int>(), 5);
    // Its standard streams and the listing's own: no descriptor of a folder it was given.
    EXPECT_EQ(report["descriptors"], (json{"0", "1", "2", "3"}));
    for (const char* refused : {"connect_loopback",
                                "connect_public",
                                "resolve",
                                "read_outside",
                                "read_link_out",
                                "read_fixture_link_out",
                                "list_home",
                                "write_runner",
                                "write_outside",
                                "write_home",
                                "write_root",
                                "write_usr",
                                "write_dev",
                                "write_dev_shm"}) {
        EXPECT_NE(report[refused], "ok") << refused;
    }
    for (const fs::path& folder : {runner, outside, home}) {
        EXPECT_FALSE(fs::exists(folder / "written-by-probe")) << folder;
    }
}

TEST(RunnerSandboxTest, ARunnerWithoutItsPythonNeverRuns) {
    support::TempFolder temp;
    const fs::path runner = temp.path() / "probe";
    write_text(runner / "main.py", "print('ran')\n");
    const runner_host::manifest::Manifest manifest{
        .name = "probe", .program = {"python3", "main.py"}, .folder = runner, .usable = true};
    auto started = spawn_sandboxed(temp.path() / "missing" / "python3", manifest, {});
    ASSERT_THAT(started, support::Holds());
    auto completed = started->child.communicate("", std::chrono::seconds(60));
    ASSERT_THAT(completed, support::Holds());
    EXPECT_FALSE(completed->exit.success());
    EXPECT_EQ(completed->standard_output, "");
}

TEST(RunnerSandboxTest, PythonRootByLayout) {
    struct Case {
        const char* python;
        const char* root;
    };

    for (const Case& c : std::vector<Case>{
             {"/usr/bin/python3", "/usr/bin"},
             {"/opt/Tc.app/Contents/Resources/packed/python/bin/python3",
              "/opt/Tc.app/Contents/Resources/packed/python"},
             {"/opt/Outer.app/Inner.app/bin/python3", "/opt/Outer.app"},
             {"/opt/Tc.app/Developer/bin/python3", "/opt/Tc.app"},
             {"/opt/Developer/bin/python3", "/opt/Developer"},
             {"python3", "/usr/bin"},
         }) {
        SCOPED_TRACE(c.python);
        EXPECT_EQ(python_root(c.python), c.root);
    }
}

// The inputs of a runner whose folders all lie in `folder`.
Inputs inputs_in(const fs::path& folder) {
    return Inputs{.python = "/usr/bin/python3",
                  .runner_folder = folder / "runner",
                  .fixtures_folder = folder / "runner" / "fixtures",
                  .scratch_folder = folder / "scratch"};
}

TEST(RunnerSandboxTest, UnsafeNamesAreRefusedWithTheirLabel) {
    support::TempFolder temp;
    const fs::path good = fs::canonical(temp.path());
    const Inputs base = inputs_in(good);
    ASSERT_THAT(arguments(base), support::Holds());

    struct Case {
        const char* why;
        Inputs inputs;
        std::string sentence;
    };

    const auto sentence = [](std::string_view label, const fs::path& path) {
        return std::string(label) + " (" + path.string() +
               ") has a quote, backslash or control character in its name, which the sandbox "
               "cannot name safely; rename the folder";
    };
    Inputs python = base;
    python.python = good / "bin" / "py\"thon3";
    Inputs packed = base;
    packed.python = good / "pa\"ck" / "packed" / "python" / "bin" / "python3";
    Inputs runner = base;
    runner.runner_folder = good / "run\"ner";
    Inputs fixtures = base;
    fixtures.fixtures_folder = good / "fix\ntures";
    Inputs scratch = base;
    scratch.scratch_folder = good / "scr\x7f"
                                    "atch";
    Inputs c1 = base;
    c1.runner_folder = good / "run\xc2\x85ner";
    Inputs equals = base;
    equals.python = good / "a=b" / "python3";
    Inputs invalid = base;
    invalid.runner_folder = good / "run\xffner";
    for (const Case& c : std::vector<Case>{
             {"python", python, sentence("the Python the programs use", python.python)},
             {"python root",
              packed,
              sentence("the Python the programs use", good / "pa\"ck" / "packed" / "python")},
             {"runner", runner, sentence("the program's folder", runner.runner_folder)},
             {"fixtures",
              fixtures,
              sentence("the program's fixtures folder", fixtures.fixtures_folder)},
             {"scratch", scratch, sentence("the program's scratch folder", scratch.scratch_folder)},
             {"C1 control", c1, sentence("the program's folder", c1.runner_folder)},
             {"equals sign",
              equals,
              "the Python the programs use (" + equals.python.string() +
                  ") has \"=\" in its name, which the sandbox cannot start; rename the folder"},
         }) {
        SCOPED_TRACE(c.why);
        EXPECT_THAT(arguments(c.inputs), support::FailsWith(c.sentence));
    }
    EXPECT_THAT(arguments(invalid), testing::Not(support::Holds())) << "invalid UTF-8";
}

TEST(RunnerSandboxTest, UnsafePictureFilesAreLeftOut) {
    support::TempFolder temp;
    const fs::path good = fs::canonical(temp.path());
    Inputs inputs = inputs_in(good);
    inputs.picture_files = {good / "a.jpg", good / "b\\c.jpg", good / "d.jpg"};
    inputs.needs_picture = true;
    auto launch = arguments(inputs);
    ASSERT_THAT(launch, support::Holds());
    const auto has = [&](const fs::path& path) {
        return std::find(launch->begin(), launch->end(), path.string()) != launch->end();
    };
    EXPECT_TRUE(has(good / "a.jpg"));
    EXPECT_FALSE(has(good / "b\\c.jpg"));
    EXPECT_TRUE(has(good / "d.jpg"));
}

TEST(RunnerSandboxTest, LinkedFoldersAreRefusedNamingTheFolder) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path home = base / "home";
    write_text(home / "secret.txt", "secret");
    fs::permissions(home / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    const auto runner_with = [&](const std::string& name) {
        const fs::path folder = base / "runners" / name;
        write_text(folder / "main.py", "print('ran')\n");
        return folder;
    };
    const auto manifest_of = [](const fs::path& folder) {
        return runner_host::manifest::Manifest{
            .name = "probe", .program = {"python3", "main.py"}, .folder = folder, .usable = true};
    };
    const auto linked = [](std::string_view label, const fs::path& path) {
        return std::string(label) + " (" + path.string() +
               ") is a link, which the sandbox does not follow; put the folder itself in its place";
    };

    const fs::path to_root = runner_with("to_root");
    fs::create_directory_symlink("/", to_root / "fixtures");
    const fs::path to_home = runner_with("to_home");
    fs::create_directory_symlink(home, to_home / "fixtures");
    const fs::path real = runner_with("real");
    const fs::path linked_runner = base / "runners" / "linked";
    fs::create_directory_symlink(real, linked_runner);

    struct Case {
        const char* why;
        fs::path folder;
        std::string sentence;
    };

    for (const Case& c : std::vector<Case>{
             {"fixtures -> /",
              to_root,
              linked("the program's fixtures folder", to_root / "fixtures")},
             {"fixtures -> home",
              to_home,
              linked("the program's fixtures folder", to_home / "fixtures")},
             {"runner folder is a link",
              linked_runner,
              linked("the program's folder", linked_runner)},
         }) {
        SCOPED_TRACE(c.why);
        EXPECT_THAT(spawn_sandboxed("/usr/bin/python3", manifest_of(c.folder), {}),
                    support::FailsWith(c.sentence));
    }

    // A fixtures folder given elsewhere than inside the runner's folder is refused too.
    Inputs outside = inputs_in(base);
    outside.fixtures_folder = home;
    EXPECT_THAT(arguments(outside),
                support::FailsWith("the program's fixtures folder (" + home.string() +
                                   ") lies outside the program's folder, which the sandbox does "
                                   "not allow"));
}

// Lists the working folder and its fixtures: what the sandbox bound there.
constexpr std::string_view lister = R"py(
import json, os

def names(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError as error:
        return type(error).__name__

print(json.dumps({"runner": names("."), "fixtures": names("fixtures")}), flush=True)
)py";

// Someone with write access to the runners' folder swaps a folder the sandbox binds for a link to
// the home folder and back, over and over, while runs start: a start refuses the link, or the
// sandbox binds the folder itself or does not start, and never shows the home folder.
TEST(RunnerSandboxTest, AFolderSwappedForALinkWhileRunsStartIsNeverBound) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path home = base / "home";
    write_text(home / "secret.txt", "secret");
    // The lister is there too, so a start that bound the home folder as the runner's would show it.
    write_text(home / "list.py", lister);
    const fs::path runner = base / "runners" / "lister";
    write_text(runner / "list.py", lister);
    write_text(runner / "fixtures" / "works.jsonl", "{}\n");
    const runner_host::manifest::Manifest manifest{
        .name = "lister", .program = {"python3", "list.py"}, .folder = runner, .usable = true};
    const auto listing = [&] {
        auto started = spawn_sandboxed("/usr/bin/python3", manifest, {});
        if (!started) {
            return std::string();
        }
        auto completed = started->child.communicate("", std::chrono::seconds(30));
        EXPECT_THAT(completed, support::Holds());
        return completed ? completed->standard_output : std::string();
    };

    for (const fs::path& swapped : {runner / "fixtures", runner}) {
        SCOPED_TRACE(swapped);
        const fs::path link = swapped.parent_path() / "swap-link";
        fs::create_directory_symlink(home, link);
        const auto exchange = [&] {
            ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        };
        std::atomic<bool> swapping{true};
        std::thread swapper([&] {
            while (swapping) {
                exchange();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        int shown = 0;
        for (int attempt = 0; attempt < 24; ++attempt) {
            shown += listing().find("secret.txt") != std::string::npos ? 1 : 0;
        }
        swapping = false;
        swapper.join();
        if (fs::is_symlink(swapped)) {
            exchange();
        }
        fs::remove(link);
        EXPECT_EQ(shown, 0) << "starts that showed the home folder";
        // Left alone again, the runner runs with its own folders.
        EXPECT_EQ(listing(),
                  "{\"runner\": [\"fixtures\", \"list.py\"], \"fixtures\": [\"works.jsonl\"]}\n");
    }
}

// Lists the fixtures folder and reads the file the host keeps its address and token in, by its
// own path: a sandbox that shows either let the home folder in.
constexpr std::string_view peeker = R"py(
import os, sys

def attempt(action):
    try:
        return str(action())
    except OSError as error:
        return type(error).__name__

print(attempt(lambda: sorted(os.listdir("fixtures"))),
      attempt(lambda: open(sys.argv[1]).read()), flush=True)
)py";

// The home folder holds the host's address file and, three levels down, a runner whose folder
// holds a link to it ("../../..") beside its fixtures. Someone who can write to the runner's
// folder exchanges the two every 3 ms while sandboxes start, several at a time: none
// ever shows the home folder, and nearly all of them run.
// What the sandboxes that started while two entries were exchanged showed.
struct Exchanged {
    int sandboxes = 0;
    // The output of each that ran to its end.
    std::vector<std::string> outputs;
};

// How many sandboxes a race starts: 120, or TC_SANDBOX_STARTS. On a loaded machine each start
// takes about 2.5 s, six at a time, and meets hundreds of exchanges.
int sandbox_starts() {
    const char* asked = std::getenv("TC_SANDBOX_STARTS");
    return asked != nullptr ? std::atoi(asked) : 120;
}

// Exchanges `one` and `other` every 3 ms, as fast as someone with write access to their folder
// would, while sandbox_starts() sandboxes of `manifest`, given `pictures`, start six at a time. A
// start refused before any sandbox is made is not counted.
Exchanged start_while_exchanging(const fs::path& one,
                                 const fs::path& other,
                                 const runner_host::manifest::Manifest& manifest,
                                 const std::vector<fs::path>& pictures) {
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping) {
            ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const int starts = sandbox_starts();
    std::atomic<int> sandboxes{0};
    Exchanged out;
    std::mutex out_lock;
    std::vector<std::thread> starters;
    for (int thread = 0; thread < 6; ++thread) {
        starters.emplace_back([&] {
            while (sandboxes < starts) {
                auto started = spawn_sandboxed("/usr/bin/python3", manifest, pictures);
                if (!started) {
                    continue;
                }
                ++sandboxes;
                auto completed = started->child.communicate("", std::chrono::seconds(30));
                if (completed && completed->exit.success()) {
                    const std::scoped_lock lock(out_lock);
                    out.outputs.push_back(std::move(completed->standard_output));
                }
            }
        });
    }
    for (std::thread& starter : starters) {
        starter.join();
    }
    swapping = false;
    swapper.join();
    out.sandboxes = sandboxes;
    return out;
}

std::vector<std::string> holding(const std::vector<std::string>& outputs, std::string_view text) {
    std::vector<std::string> out;
    std::copy_if(outputs.begin(), outputs.end(), std::back_inserter(out), [&](const auto& output) {
        return output.find(text) != std::string::npos;
    });
    return out;
}

TEST(RunnerSandboxTest, FixturesExchangedWithALinkHomeNeverShowTheHomeFolder) {
    support::TempFolder temp;
    const fs::path home = fs::canonical(temp.path()) / "home";
    const fs::path host_out = home / "host.out";
    write_text(host_out, "127.0.0.1:5555 token-of-the-host");
    const fs::path runner = home / "runners" / "set" / "peeker";
    write_text(runner / "peek.py", peeker);
    write_text(runner / "fixtures" / "works.jsonl", "{}\n");
    const fs::path link = runner / "fxlink";
    fs::create_directory_symlink("../../..", link);
    const runner_host::manifest::Manifest manifest{
        .name = "peeker",
        .program = {"python3", "-S", "peek.py", host_out.string()},
        .folder = runner,
        .usable = true};

    // A start that finds the link in place is refused before any sandbox is made.
    const Exchanged seen = start_while_exchanging(runner / "fixtures", link, manifest, {});
    const std::vector<std::string> leaks = holding(seen.outputs, "host");
    std::printf("%d sandboxes started: %zu ran, %zu showed the home folder\n",
                seen.sandboxes,
                seen.outputs.size(),
                leaks.size());
    EXPECT_THAT(leaks, testing::IsEmpty());
    // A sandbox that finds its folder changed while it is made may refuse to start; most run.
    EXPECT_GT(seen.outputs.size(), seen.sandboxes * 9U / 10);
}

// A window's pictures, more than a runner may hold descriptors, are all readable; a link, a FIFO
// and a file reached through a linked folder are not bound; none of their descriptors stays open in
// the runner.
TEST(RunnerSandboxTest, PicturesAreBoundWhenTheyArePlainFilesReachedWithoutALink) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path pictures = base / "pictures";
    std::vector<fs::path> files;
    for (int at = 0; at < 150; ++at) {
        files.push_back(pictures / fmt::format("{:03}.jpg", at));
        write_text(files.back(), "picture");
    }
    write_text(base / "home" / "host.out", "token");
    fs::create_symlink(base / "home" / "host.out", pictures / "link.jpg");
    ASSERT_EQ(::mkfifo((pictures / "fifo.jpg").c_str(), 0600), 0);
    fs::create_directory_symlink(base / "home", pictures / "linked");
    const std::vector<fs::path> refused{
        pictures / "link.jpg", pictures / "fifo.jpg", pictures / "linked" / "host.out"};
    files.insert(files.end(), refused.begin(), refused.end());
    const fs::path runner = base / "runners" / "reader";
    write_text(
        runner / "read.py",
        "import json, os, sys\n"
        "def read(path):\n"
        "    try:\n"
        "        with open(path, 'rb', opener=lambda p, f: os.open(p, f | os.O_NONBLOCK)) as f:\n"
        "            return f.read().decode()\n"
        "    except OSError as error:\n"
        "        return type(error).__name__\n"
        "print(json.dumps({'read': [read(path) for path in sys.argv[1:]],\n"
        "                  'descriptors': sorted(os.listdir('/proc/self/fd'))}))\n");
    runner_host::manifest::Manifest manifest{.name = "reader",
                                             .program = {"python3", "-S", "read.py"},
                                             .folder = runner,
                                             .needs_picture = true,
                                             .usable = true};
    for (const fs::path& file : files) {
        manifest.program.push_back(file.string());
    }
    auto started = spawn_sandboxed("/usr/bin/python3", manifest, files);
    ASSERT_THAT(started, support::Holds());
    auto completed = started->child.communicate("", std::chrono::seconds(60));
    ASSERT_THAT(completed, support::Holds());
    ASSERT_TRUE(completed->exit.success()) << completed->exit.text();
    const json report = json::parse(completed->standard_output);
    for (std::size_t at = 0; at < files.size(); ++at) {
        const bool bound = at < files.size() - refused.size();
        EXPECT_EQ(report["read"][at] == "picture", bound) << files[at] << " " << report["read"][at];
    }
    EXPECT_EQ(report["descriptors"], (json{"0", "1", "2", "3"}));
}

// Someone who can write to a picture folder exchanges a work's picture with a link to the host's
// address file every 3 ms while sandboxes that are given the picture start: the runner reads its
// picture or nothing, never the file the link names.
TEST(RunnerSandboxTest, APictureExchangedWithALinkNeverShowsWhatTheLinkNames) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path host_out = base / "home" / "host.out";
    write_text(host_out, "127.0.0.1:5555 token-of-the-host");
    const fs::path picture = base / "pictures" / "work.jpg";
    write_text(picture, "picture");
    const fs::path link = base / "pictures" / "swap.jpg";
    fs::create_symlink(host_out, link);
    const fs::path runner = base / "runners" / "reader";
    write_text(runner / "read.py",
               "import sys\n"
               "try:\n"
               "    print(open(sys.argv[1]).read(), flush=True)\n"
               "except OSError as error:\n"
               "    print(type(error).__name__, flush=True)\n");
    const runner_host::manifest::Manifest manifest{
        .name = "reader",
        .program = {"python3", "-S", "read.py", picture.string()},
        .folder = runner,
        .needs_picture = true,
        .usable = true};

    const Exchanged seen = start_while_exchanging(picture, link, manifest, {picture});
    const auto read = std::count(seen.outputs.begin(), seen.outputs.end(), "picture\n");
    const std::vector<std::string> leaks = holding(seen.outputs, "token");
    std::printf("%d sandboxes started: %zd read the picture, %zu read the host's file\n",
                seen.sandboxes,
                read,
                leaks.size());
    EXPECT_THAT(leaks, testing::IsEmpty());
    EXPECT_GT(read, 0);
}

// A runner in `folder` (named after it) that may use the internet, so that a run of it runs a copy
// of its folder, with `main` as its main.py, read back from its runner.json.
runner_host::manifest::Manifest
live_runner(const fs::path& folder, std::string_view main, bool needs_picture) {
    write_text(folder / "main.py", main);
    write_text(folder / "runner.json",
               json{{"format", "trezzolane.runner/1"},
                    {"name", folder.filename().string()},
                    {"version", "1.0"},
                    {"title", "A runner"},
                    {"origin", "internet"},
                    {"hosts", {"museum.test"}},
                    {"needs_picture", needs_picture},
                    {"reads", {"title"}},
                    {"adds", {"subject"}},
                    {"program", {"python3", "-S", "main.py"}}}
                   .dump());
    return runner_host::manifest::Manifest::from_folder(folder);
}

// Someone who can write to a program's folder exchanges its code with another version every 3 ms
// while 120 children that run a copy of the folder start, six at a time (with the live folder about
// half of such starts ran the other code; TC_SANDBOX_STARTS asks for more): each child runs
// exactly the files whose fingerprint it reports, so none runs the other version under the
// permitted fingerprint. TC_SANDBOX_LIVE_FOLDER=1 runs the folder itself instead, its fingerprint
// taken just before the start, to show the exchange reaching children then.
TEST(RunnerSandboxTest, AChildRunsOnlyTheCopyWhoseFingerprintItReports) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path runner = base / "runners" / "teller";
    const fs::path other = base / "other" / "main.py";
    write_text(other, "print('other', flush=True)\n");
    const auto manifest = live_runner(runner, "print('permitted', flush=True)\n", false);
    ASSERT_TRUE(manifest.usable) << manifest.reason.value_or("");
    const auto permitted = runner_host::permission::fingerprint(runner);
    ASSERT_THAT(permitted, support::Holds());
    using runner_host::sandbox::Program;
    constexpr auto copy = Program::fingerprinted_copy;

    // A copy whose runner.json no longer reads as the run's does not start.
    auto changed = manifest;
    changed.program.emplace_back("--more");
    EXPECT_THAT(spawn_sandboxed("/usr/bin/python3", changed, {}, std::chrono::minutes(1), copy),
                support::FailsWith("the program's runner.json changed while its run was going; "
                                   "start the run again"));

    const bool live_folder = std::getenv("TC_SANDBOX_LIVE_FOLDER") != nullptr;
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping) {
            ::renameat2(
                AT_FDCWD, (runner / "main.py").c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const int starts = sandbox_starts();
    std::atomic<int> started{0};
    std::atomic<int> ran_permitted{0};
    std::mutex out_lock;
    std::vector<std::string> wrong;
    std::vector<std::thread> starters;
    for (int thread = 0; thread < 6; ++thread) {
        starters.emplace_back([&] {
            while (started < starts) {
                std::optional<std::string> print;
                if (live_folder) {
                    print = runner_host::permission::fingerprint(runner).value_or("");
                }
                auto child = spawn_sandboxed("/usr/bin/python3",
                                             manifest,
                                             {},
                                             std::chrono::minutes(1),
                                             live_folder ? Program::folder : copy);
                if (!child) {
                    continue;
                }
                ++started;
                if (!live_folder) {
                    print = child->fingerprint;
                }
                auto completed = child->child.communicate("", std::chrono::seconds(30));
                if (!completed || !completed->exit.success() || print != *permitted) {
                    continue;
                }
                ++ran_permitted;
                if (completed->standard_output != "permitted\n") {
                    const std::scoped_lock lock(out_lock);
                    wrong.push_back(completed->standard_output);
                }
            }
        });
    }
    for (std::thread& starter : starters) {
        starter.join();
    }
    swapping = false;
    swapper.join();
    std::printf("%d children started, %d under the permitted fingerprint, %zu of them ran other "
                "code\n",
                started.load(),
                ran_permitted.load(),
                wrong.size());
    if (!live_folder) {
        EXPECT_THAT(wrong, testing::IsEmpty());
        EXPECT_GT(ran_permitted, 0);
    }
}

// A copy of the program in a process group of its own, whose temporary folder is `parent`: it
// starts a live run's child of `manifest` (its scratch folder, /tmp and the copy of its folder
// held in `parent`) and tells the child's process id. Then it waits to be killed, or, told to end
// cleanly, lets the child go (killed and its folders removed) and ends.
struct ProgramCopy {
    pid_t pid = 0;
    pid_t runner = 0;
};

ProgramCopy start_program(const fs::path& parent,
                          const runner_host::manifest::Manifest& manifest,
                          bool end_cleanly) {
    // Decided here once, not in the copy.
    static_cast<void>(common::child_sandbox::grouping());
    int told[2];
    EXPECT_EQ(::pipe(told), 0);
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::close(told[0]);
        ::setpgid(0, 0);
        ::setenv("TMPDIR", parent.c_str(), 1);
        std::optional<runner_host::sandbox::Sandboxed> started;
        if (auto made = spawn_sandboxed("/usr/bin/python3",
                                        manifest,
                                        {},
                                        std::chrono::minutes(1),
                                        runner_host::sandbox::Program::fingerprinted_copy)) {
            started.emplace(std::move(*made));
        }
        const std::string line = std::to_string(started ? started->child.pid() : 0);
        static_cast<void>(::write(told[1], line.data(), line.size()));
        ::close(told[1]);
        if (end_cleanly) {
            started.reset();
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    std::string text;
    char piece[64];
    for (ssize_t got = 0; (got = ::read(told[0], piece, sizeof piece)) > 0;) {
        text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(told[0]);
    return {.pid = copy, .runner = text.empty() ? 0 : std::stoi(text)};
}

// Whether the process is gone (or a zombie no one has reaped yet), waiting up to `wait`.
bool gone_within(pid_t pid, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        std::FILE* stat = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
        char state = 'X';
        if (stat != nullptr) {
            char line[512] = {};
            if (std::fgets(line, sizeof line, stat) != nullptr) {
                if (const char* end = std::strrchr(line, ')'); end != nullptr && end[1] != 0) {
                    state = end[2];
                }
            }
            std::fclose(stat);
        }
        if (state == 'X' || state == 'Z') {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The names in `folder` made by a runner's start.
std::vector<std::string> held_names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("trezzolane-")) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A program killed with SIGKILL, it and its process group, while a live run's child of a picture
// runner goes: the child ends with it, and the child's scratch folder, /tmp and the copy of its
// folder stay behind, which the next start removes, while those another running copy of the
// program holds stay. A program that ends cleanly leaves none.
TEST(RunnerSandboxTest, WhatAKilledProgramsRunnerLeftGoesAtTheNextStart) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path parent = base / "tmp";
    const fs::path runner = base / "runners" / "sleeper";
    fs::create_directories(parent);
    const auto manifest = live_runner(runner, "import time\ntime.sleep(120)\n", true);
    ASSERT_TRUE(manifest.usable) << manifest.reason.value_or("");

    const ProgramCopy clean = start_program(parent, manifest, true);
    EXPECT_GT(clean.runner, 0);
    int status = 0;
    ::waitpid(clean.pid, &status, 0);
    EXPECT_THAT(held_names_in(parent), testing::IsEmpty());

    const ProgramCopy killed = start_program(parent, manifest, false);
    ASSERT_GT(killed.runner, 0);
    const std::vector<std::string> left = held_names_in(parent);
    ASSERT_EQ(left.size(), 3U) << testing::PrintToString(left);
    const ProgramCopy live = start_program(parent, manifest, false);
    ASSERT_GT(live.runner, 0);
    const std::vector<std::string> both = held_names_in(parent);
    std::vector<std::string> held;
    std::set_difference(
        both.begin(), both.end(), left.begin(), left.end(), std::back_inserter(held));
    ASSERT_EQ(held.size(), 3U) << testing::PrintToString(both);

    ::kill(-killed.pid, SIGKILL);
    ::waitpid(killed.pid, &status, 0);
    EXPECT_TRUE(gone_within(killed.runner, std::chrono::seconds(10)));
    EXPECT_EQ(held_names_in(parent), both);

    runner_host::folders::remove_left_folders(parent);
    EXPECT_EQ(held_names_in(parent), held);

    ::kill(-live.pid, SIGKILL);
    ::waitpid(live.pid, &status, 0);
    EXPECT_TRUE(gone_within(live.runner, std::chrono::seconds(10)));
    runner_host::folders::remove_left_folders(parent);
    EXPECT_THAT(held_names_in(parent), testing::IsEmpty());
}

// Tries each way to hold kernel memory through a descriptor, and each way to leave pages in a
// pipe by reference, reporting "ok" or the error's name, then holds as many of one kind of kernel
// object as it can, in as many processes as it is told (its two arguments; "pipes" and 1 by
// default), and reports how many it held. Told to measure (a third argument), it waits for its
// standard input to close before it lets go.
constexpr std::string_view hoarder = R"py(
import ctypes, errno, fcntl, json, mmap, os, platform, select, shutil, signal, socket, sys
import threading, time

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
HUGE = 2 << 20

def attempt(action):
    try:
        action()
        return "ok"
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))

def call(result):
    if result == -1:
        raise OSError(ctypes.get_errno(), "refused")
    return result

def resize_pipe():
    _, end = os.pipe()
    fcntl.fcntl(end, 1031, 1 << 20)  # F_SETPIPE_SZ

def lock_a_range():
    with open(os.path.join(os.environ["TMPDIR"], "locked"), "wb") as out:
        fcntl.lockf(out, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)

class Piece(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]

# `count` pages of 2 MiB, mapped as huge pages where the kernel gives them, each touched: the
# mapping's address and length, and the first page's address.
def huge_pages(count):
    length = (count + 1) * HUGE
    area = libc.mmap(None, length, mmap.PROT_READ | mmap.PROT_WRITE,
                     mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if area is None or area == ctypes.c_void_p(-1).value:
        raise OSError(ctypes.get_errno(), "mmap")
    libc.madvise(area, length, 14)  # MADV_HUGEPAGE
    start = (area + HUGE - 1) // HUGE * HUGE
    for page in range(count):
        ctypes.memset(start + page * HUGE, 1, 1)
    return area, length, start

# One byte at `address` handed to the pipe's end by reference.
def vmsplice_byte(end, address):
    piece = Piece(address, 1)
    call(libc.vmsplice(end, ctypes.byref(piece), ctypes.c_size_t(1), 0))

def with_pipe(action):
    out, into = os.pipe()
    try:
        action(out, into)
    finally:
        os.close(out)
        os.close(into)

def vmsplice_a_huge_page(out, into):
    area, length, start = huge_pages(1)
    try:
        vmsplice_byte(into, start)
    finally:
        libc.munmap(area, length)

def from_scratch_file(action):
    name = os.path.join(os.environ["TMPDIR"], "spliced")
    with open(name, "wb") as written:
        written.write(b"x" * 8192)
    source = os.open(name, os.O_RDONLY)
    try:
        with_pipe(lambda out, into: action(source, into))
    finally:
        os.close(source)

def tee(out, into):
    os.write(into, b"x")
    with_pipe(lambda other_out, other_into: call(libc.tee(out, other_into, ctypes.c_size_t(1), 0)))

def aio_context():
    number = {"x86_64": 206, "aarch64": 0}[platform.machine()]
    context = ctypes.c_ulong(0)
    call(libc.syscall(number, 128, ctypes.byref(context)))

def copy_file():
    name = os.path.join(os.environ["TMPDIR"], "copied")
    with open(name, "wb") as written:
        written.write(b"y" * 100000)
    shutil.copyfile(name, name + ".copy")
    with open(name + ".copy", "rb") as copy:
        if copy.read() != b"y" * 100000:
            raise OSError(errno.EIO, "the copy differs")

report = {
    "vmsplice": attempt(lambda: with_pipe(vmsplice_a_huge_page)),
    "splice": attempt(lambda: from_scratch_file(lambda source, into: os.splice(source, into, 8192))),
    "sendfile": attempt(lambda: from_scratch_file(lambda source, into: os.sendfile(into, source,
                                                                                  0, 8192))),
    "tee": attempt(lambda: with_pipe(tee)),
    "aio": attempt(aio_context),
    "copy_file": attempt(copy_file),
    "socketpair": attempt(lambda: socket.socketpair()),
    "unix_socket": attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)),
    "netlink_socket": attempt(lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)),
    "inotify": attempt(lambda: call(libc.inotify_init1(0))),
    "epoll": attempt(lambda: select.epoll()),
    "resize_pipe": attempt(resize_pipe),
    "memfd": attempt(lambda: os.memfd_create("hoard")),
    "message_queue": attempt(lambda: call(libc.mq_open(b"/hoard", os.O_CREAT | os.O_RDWR,
                                                       0o600, None))),
    "semaphores": attempt(lambda: call(libc.semget(0, 250, 0o1600))),
    "shared_memory": attempt(lambda: call(libc.shmget(0, 1 << 20, 0o1600))),
    "record_lock": attempt(lock_a_range),
    "priority": os.getpriority(os.PRIO_PROCESS, 0),
}

kept = []

def until_refused(make):
    try:
        while True:
            kept.append(make())
    except (OSError, RuntimeError):
        return len(kept)

def pipes():
    held = 0
    def make():
        nonlocal held
        _, end = os.pipe()
        os.set_blocking(end, False)
        try:
            while True:
                held += os.write(end, b"x" * 65536)
        except BlockingIOError:
            pass
        return end
    until_refused(make)
    return held

def signal_fd():
    mask = ctypes.c_uint64(1 << (signal.SIGUSR1 - 1))
    return call(libc.signalfd(-1, ctypes.byref(mask), 0))

def sleeper():
    thread = threading.Thread(target=time.sleep, args=(3600,), daemon=True)
    thread.start()
    return thread

# Long names that are links to long targets, each kept whole in the kernel's memory, in every
# scratch folder until one is refused; the refusals' names are reported too.
refusals = set()

def names():
    made = 0
    for folder in [os.environ["TMPDIR"]] + (["/tmp"] if os.access("/tmp", os.W_OK) else []):
        number = 0
        try:
            while True:
                os.symlink("t" * 100, os.path.join(folder, "%0200d" % number))
                number += 1
        except OSError as error:
            refusals.add(errno.errorcode.get(error.errno, str(error.errno)))
        made += number
    return made

# Record locks: every other byte of as many scratch files as there are descriptors left.
def locks():
    count = 0
    try:
        for number in range(1 << 20):
            name = os.path.join(os.environ["TMPDIR"], "%d-%d" % (os.getpid(), number))
            held = os.open(name, os.O_RDWR | os.O_CREAT, 0o600)
            kept.append(held)
            for at in range(1000):
                fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 * at)
                count += 1
    except OSError:
        return count

# One polling set watches a descriptor once under each number it has: all the descriptors but
# the targets and the sets are copies of one target at a time.
def epoll_watches():
    sets = [select.epoll() for _ in range(24)]
    watches = 0
    try:
        while True:
            target = os.eventfd(0)
            copies = []
            try:
                while True:
                    copies.append(os.dup(target))
            except OSError:
                pass
            if not copies:
                return watches
            for number in copies:
                for polling in sets:
                    polling.register(number, select.EPOLLIN)
                    watches += 1
            for number in copies:
                os.close(number)
            kept.append(target)
    except OSError:
        return watches

# Huge pages handed to pipes one byte each and unmapped, 16 to a pipe, until a call is refused or
# the descriptors run out; reported in MiB.
def pinned():
    held = 0
    try:
        while True:
            out, into = os.pipe()
            kept.extend([out, into])
            os.set_blocking(into, False)
            area, length, start = huge_pages(16)
            try:
                for page in range(16):
                    vmsplice_byte(into, start + page * HUGE)
                    held += HUGE >> 20
            finally:
                libc.munmap(area, length)
    except OSError:
        return held

# Address space, reserved in pieces of 16 MiB (never touched, so the test stays light) until a
# piece is refused; reported in MiB.
def memory():
    return 16 * until_refused(lambda: mmap.mmap(-1, 16 << 20))

kinds = {
    "memory": memory,
    "pinned": pinned,
    "pipes": pipes,
    "names": names,
    "eventfd": lambda: until_refused(lambda: os.eventfd(0)),
    "timerfd": lambda: until_refused(lambda: call(libc.timerfd_create(1, 0))),
    "signalfd": lambda: until_refused(signal_fd),
    "pidfd": lambda: until_refused(lambda: os.pidfd_open(os.getpid())),
    "threads": lambda: until_refused(sleeper),
    "locks": locks,
    "epoll": epoll_watches,
}
processes = int(sys.argv[1]) if len(sys.argv) > 1 else 1
kind = sys.argv[2] if len(sys.argv) > 2 else "pipes"
told, tell = os.pipe()
children = 0
for _ in range(processes - 1):
    try:
        if os.fork() == 0:
            os.write(tell, b"%d\n" % kinds[kind]())
            time.sleep(3600)
            os._exit(0)
    except OSError:
        break
    children += 1
report["held"] = kinds[kind]()
with os.fdopen(told) as lines:
    report["all_held"] = report["held"] + sum(int(lines.readline()) for _ in range(children))
report["processes"] = 1 + children
report["refusals"] = sorted(refusals)
print(json.dumps(report), flush=True)
if len(sys.argv) > 3:
    sys.stdin.read()
)py";

// The kernel's own count of its memory in slabs, its unreclaimable part, and the memory the
// machine has available, in KiB.
struct MemoryReading {
    long slab = 0;
    long unreclaimable = 0;
    long available = 0;
};

MemoryReading read_memory() {
    MemoryReading out;
    std::FILE* info = std::fopen("/proc/meminfo", "r");
    if (info == nullptr) {
        return out;
    }
    char line[256];
    while (std::fgets(line, sizeof line, info) != nullptr) {
        std::sscanf(line, "Slab: %ld", &out.slab);
        std::sscanf(line, "SUnreclaim: %ld", &out.unreclaimable);
        std::sscanf(line, "MemAvailable: %ld", &out.available);
    }
    std::fclose(info);
    return out;
}

// The hoarder's report: `kind` held by `processes` processes of a runner (that needs pictures, if
// so told), with "available_drop_mib", how much less memory the machine had available while they
// held it. With `measure`, that and the growth of the kernel's slabs are printed.
json hoard(const std::string& kind, const std::string& processes, bool pictures, bool measure) {
    support::TempFolder temp;
    const fs::path runner = temp.path() / "hoarder";
    write_text(runner / "hoard.py", hoarder);
    runner_host::manifest::Manifest manifest{.name = "hoarder",
                                             .program = {"python3", "hoard.py", processes, kind},
                                             .folder = runner,
                                             .needs_picture = pictures,
                                             .usable = true};
    manifest.program.emplace_back("measure");
    const MemoryReading before = read_memory();
    std::string line;
    MemoryReading holding;
    {
        auto started = spawn_sandboxed("/usr/bin/python3", manifest, {});
        EXPECT_THAT(started, support::Holds());
        if (!started) {
            return json();
        }
        common::UniqueFd input = started->child.take_stdin();
        const common::UniqueFd output = started->child.take_stdout();
        char piece[4096];
        for (ssize_t got = 0; line.find('\n') == std::string::npos &&
                              (got = ::read(output.get(), piece, sizeof piece)) > 0;) {
            line.append(piece, static_cast<std::size_t>(got));
        }
        holding = read_memory();
        input.reset();
        static_cast<void>(started->child.wait());
    }
    const MemoryReading after = read_memory();
    json report = json::parse(line, nullptr, false);
    if (!report.is_object()) {
        return report;
    }
    report["available_drop_mib"] = (before.available - holding.available) / 1024.0;
    if (measure) {
        std::printf("%s: %d processes held %s; slab grew by %.1f MiB (unreclaimable %.1f MiB), "
                    "%.1f MiB above the start after the runner ended; the machine had %.1f MiB "
                    "less available\n",
                    kind.c_str(),
                    report["processes"].get<int>(),
                    report["all_held"].dump().c_str(),
                    static_cast<double>(holding.slab - before.slab) / 1024.0,
                    static_cast<double>(holding.unreclaimable - before.unreclaimable) / 1024.0,
                    static_cast<double>(after.slab - before.slab) / 1024.0,
                    report["available_drop_mib"].get<double>());
    }
    return report;
}

// Runner processes filling socket pairs up to their descriptor limit could hold gigabytes that no
// limit counted. No way to such memory is left: what could multiply a descriptor's worth is
// refused, and pipes filled to the descriptor limit hold at most their default size each. Every
// process runs at the lowest priority.
// TC_SANDBOX_HOARD="kind processes" (a kind of the hoarder's, and how many processes hold it at
// once) measures instead what the worst runner holds.
TEST(RunnerSandboxTest, ARunnersDescriptorsHoldLittleKernelMemory) {
    if (const char* measured = std::getenv("TC_SANDBOX_HOARD")) {
        std::istringstream words(measured);
        std::string kind;
        std::string processes = "1";
        std::string pictures;
        words >> kind >> processes >> pictures;
        hoard(kind, processes, pictures == "pictures", true);
        return;
    }
    const json report = hoard("pipes", "1", false, false);
    ASSERT_TRUE(report.is_object());
    for (const char* refused :
         {"socketpair", "unix_socket", "netlink_socket", "inotify", "epoll", "resize_pipe"}) {
        EXPECT_EQ(report[refused], "EPERM") << refused;
    }
    // Without the control group that counts them, the memory outside any address space is refused
    // too.
    const bool grouped = common::child_sandbox::grouping().grouped;
    for (const char* outside :
         {"memfd", "message_queue", "semaphores", "shared_memory", "record_lock"}) {
        EXPECT_EQ(report[outside], grouped ? "ok" : "EPERM") << outside;
    }
    EXPECT_EQ(report["priority"], runner_host::sandbox::runner_niceness);
    using runner_host::sandbox::open_files_limit;
    constexpr std::uint64_t default_pipe_bytes = 64 << 10;
    EXPECT_GT(report["held"].get<std::uint64_t>(), 0U);
    EXPECT_LE(report["held"].get<std::uint64_t>(), open_files_limit / 2 * default_pipe_bytes);
}

// A runner that maps huge pages, hands one byte of each to a pipe with vmsplice and unmaps them
// held pages that no limit counted: 896 MiB in one process under its 512 MiB address space, and
// four such processes took 3 GiB of the machine's memory. Every call that leaves pages in a pipe by
// reference (vmsplice, splice, sendfile, tee) is refused as if the kernel lacked it, and so is an
// asynchronous I/O context, so four processes pinning all they can hold nothing; Python's file
// copy, which tries sendfile first, still copies.
TEST(RunnerSandboxTest, ARunnerPinsNoPagesOutsideItsAddressSpace) {
    const json report = hoard("pinned", "4", false, false);
    ASSERT_TRUE(report.is_object());
    for (const char* route : {"vmsplice", "splice", "sendfile", "tee", "aio"}) {
        EXPECT_EQ(report[route], "ENOSYS") << route;
    }
    EXPECT_EQ(report["copy_file"], "ok");
    EXPECT_EQ(report["processes"], 4);
    EXPECT_EQ(report["all_held"], 0);
    // The machine's other work moves this too, by hundreds of MiB; before the refusal the four
    // processes held 3,584 MiB and it fell by about 4 GiB.
    std::printf("4 processes pinning huge pages; the machine's available memory fell by %.0f MiB "
                "meanwhile\n",
                report["available_drop_mib"].get<double>());
}

// An empty file, a folder or a link to a short target takes no byte of a memory file system but
// about 1.5 KiB of the kernel's memory: without the group that counts that memory, each scratch
// folder (a picture runner's /tmp too) refuses names past its bound, as it refuses bytes.
TEST(RunnerSandboxTest, EachScratchFolderRefusesNamesPastItsBound) {
    if (common::child_sandbox::grouping().grouped) {
        GTEST_SKIP() << "the group counts the names";
    }
    using runner_host::sandbox::scratch_names_limit;
    for (const bool pictures : {false, true}) {
        SCOPED_TRACE(pictures ? "a runner that needs pictures" : "a runner");
        const json report = hoard("names", "1", pictures, false);
        ASSERT_TRUE(report.is_object());
        // Each folder's own root is one of its names, the kernel may keep one more back, and /tmp
        // holds the folders the sandbox mounts other folders on.
        const std::uint64_t folders = pictures ? 2 : 1;
        EXPECT_LE(report["held"].get<std::uint64_t>(), folders * (scratch_names_limit - 1));
        EXPECT_GE(report["held"].get<std::uint64_t>(), folders * (scratch_names_limit - 8));
        EXPECT_EQ(report["refusals"], json{"ENOSPC"});
    }
}

// Without the group, nothing bounds what a runner's processes hold together but their number and
// the address space of each: a runner that forks as many processes as it can, each taking all the
// memory it can get, holds no more than the run's bound.
TEST(RunnerSandboxTest, ARunsProcessesTogetherHoldNoMoreThanItsMemoryBound) {
    if (common::child_sandbox::grouping().grouped) {
        GTEST_SKIP() << "the group bounds the memory of every runner together";
    }
    const json report = hoard("memory", "64", false, false);
    ASSERT_TRUE(report.is_object());
    using runner_host::sandbox::ungrouped_process_limit;
    using runner_host::sandbox::ungrouped_run_memory;
    // bubblewrap's own process in the sandbox counts too.
    EXPECT_LT(report["processes"].get<std::uint64_t>(), ungrouped_process_limit);
    EXPECT_GE(report["processes"].get<std::uint64_t>(), ungrouped_process_limit / 2);
    const auto mib = report["all_held"].get<std::uint64_t>();
    std::printf("%s processes held %llu MiB\n",
                report["processes"].dump().c_str(),
                static_cast<unsigned long long>(mib));
    EXPECT_LE(mib << 20, ungrouped_run_memory);
    // Each took about all of its own address space.
    EXPECT_GE(mib << 20,
              report["processes"].get<std::uint64_t>() *
                  (runner_host::sandbox::ungrouped_address_space_limit / 2));
}

} // namespace
