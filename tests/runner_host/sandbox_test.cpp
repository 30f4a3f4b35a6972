#include "common/files.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/sandbox.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    const fs::path scratch = started->scratch.path();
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
    using runner_host::sandbox::process_limit;
    EXPECT_EQ(report["limits"],
              (json{{"NPROC", {process_limit, process_limit}},
                    {"CPU", {600, 600}},
                    {"NOFILE", {1024, 1024}},
                    {"AS", {4ULL << 30, 4ULL << 30}},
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

} // namespace
