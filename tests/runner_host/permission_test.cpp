#include "command_fixture.hpp"
#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "common/unique_fd.hpp"
#include "runner_host/folders.hpp"
#include "runner_host/permission.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_test::RunnerCommandTest;

const std::string changed(runner_host::permission::sites_changed_text);

class PermissionTest : public RunnerCommandTest {
protected:
    fs::path add_geo() {
        return add_runner("geo",
                          "plain",
                          {{"origin", "internet"}, {"hosts", {"Example.ORG", "api.example.org"}}});
    }

    json allowed() { return ok("runner_internet_allowed", json::object()); }
};

TEST_F(PermissionTest, AllowTakesTheDeclaredSitesInAnyCaseOrderOrRepeatAndNoOthers) {
    add_geo();
    add_runner("quiet");

    struct Case {
        const char* runner;
        std::vector<std::string> hosts;
        std::string refusal; // empty: allowed
    };

    const Case cases[] = {
        {"geo", {"example.org"}, changed},
        {"geo", {"example.org", "api.example.org", "x.org"}, changed},
        {"geo", {}, changed},
        {"quiet", {}, changed},
        {"nothere", {"example.org"}, "no program named \"nothere\" in the Runners folders"},
        {"geo", {"api.example.org", "EXAMPLE.org", "api.example.org"}, ""},
        {"geo", {"example.org", "Api.Example.Org"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.runner, fmt::join(c.hosts, ",")));
        const auto reply =
            call("runner_internet_allow", {{"runner", c.runner}, {"hosts", c.hosts}});
        if (c.refusal.empty()) {
            ASSERT_THAT(reply, support::Holds());
            EXPECT_EQ(*reply, nullptr);
        } else {
            EXPECT_THAT(reply, support::FailsWith(c.refusal));
        }
    }
    // Allowing again replaces the one row.
    EXPECT_EQ(
        scalar("SELECT string_agg(runner || ' ' || hosts::text, ';') FROM runner_permissions"),
        "geo {api.example.org,example.org}");
    EXPECT_EQ(allowed(), json::array({"geo"}));
}

TEST_F(PermissionTest, AnAllowanceStopsHoldingWhenTheProgramsFilesChange) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool holds;
    };

    const auto write = [](const fs::path& file, const std::string& text) {
        ASSERT_THAT(common::write_atomically(file, text), support::Holds());
    };
    const Case cases[] = {
        {"a space added to main.py",
         [&](const fs::path& f) { write(f / "main.py", *common::read_file(f / "main.py") + " "); },
         false},
        {"runner.json rewritten with a line more",
         [&](const fs::path& f) {
             write(f / "runner.json", *common::read_file(f / "runner.json") + "\n");
         },
         false},
        {"a new file", [&](const fs::path& f) { write(f / "notes.txt", ""); }, false},
        {"a file renamed", [](const fs::path& f) { fs::rename(f / "data", f / "data2"); }, false},
        {"a link pointed elsewhere",
         [](const fs::path& f) {
             fs::remove(f / "link");
             fs::create_symlink("../other.txt", f / "link");
         },
         false},
        {"the linked file's content changed",
         [&](const fs::path& f) { write(f.parent_path() / "outside.txt", "changed"); },
         true},
        {".DS_Store files", [&](const fs::path& f) { write(f / "data" / ".DS_Store", "x"); }, true},
        {"a __pycache__ folder",
         [&](const fs::path& f) {
             fs::create_directories(f / "data" / "__pycache__");
             write(f / "data" / "__pycache__" / "main.pyc", "x");
         },
         true},
        {"an empty folder", [](const fs::path& f) { fs::create_directories(f / "empty"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runners_);
        const fs::path folder = add_geo();
        fs::create_directories(folder / "data");
        write(folder / "data" / "file.txt", "x");
        write(runners_ / "outside.txt", "original");
        fs::create_symlink("../outside.txt", folder / "link");
        ASSERT_THAT(call("runner_internet_allow",
                         {{"runner", "geo"}, {"hosts", {"example.org", "api.example.org"}}}),
                    support::Holds());
        ASSERT_EQ(allowed(), json::array({"geo"}));

        c.change(folder);
        EXPECT_EQ(allowed(), c.holds ? json::array({"geo"}) : json::array());
    }
}

TEST_F(PermissionTest, ForbiddingPausesEveryLiveRunOfTheProgram) {
    add_works(2);
    const fs::path folder =
        add_runner("geo", "block", {{"origin", "internet"}, {"hosts", {"example.org"}}});
    ASSERT_THAT(common::write_atomically(folder / "block", "x"), support::Holds());
    ASSERT_THAT(call("runner_internet_allow", {{"runner", "geo"}, {"hosts", {"example.org"}}}),
                support::Holds());
    std::vector<std::string> runs;
    for (int i = 0; i < 2; ++i) {
        const auto started =
            ok("runner_start", {{"runner", "geo"}, {"scope", {{"whole_library", true}}}});
        runs.push_back(started["run_id"].get<std::string>());
        EXPECT_EQ(of_run(runs.back(), "state || ' ' || network"), "running live");
    }

    EXPECT_EQ(ok("runner_internet_forbid", {{"runner", "geo"}}), nullptr);
    for (const std::string& run_id : runs) {
        wait_for_state(run_id, "paused");
    }
    EXPECT_EQ(allowed(), json::array());
    EXPECT_EQ(scalar("SELECT count(*) FROM runner_permissions"), "0");
    // A name that was never allowed is forbidden without complaint.
    EXPECT_EQ(ok("runner_internet_forbid", {{"runner", "never_allowed"}}), nullptr);
    for (const std::string& run_id : runs) {
        EXPECT_THAT(call("runner_stop", {{"runId", run_id}}), support::Holds());
    }
}

TEST_F(PermissionTest, RefusedAnswersTheRunsRefusedRequestsFirstUpToTheLimit) {
    const std::string run_id = "0b7f2c1e-8a4d-4c55-9d1e-3f0a6b2c9e71";
    const std::string other = "1b7f2c1e-8a4d-4c55-9d1e-3f0a6b2c9e71";
    run(fmt::format(
        "INSERT INTO runner_net_log (run_id, runner, work_id, method, url, host, allowed, status, "
        "reason, bytes) SELECT '{0}', 'geo', NULL, 'GET', 'https://example.org/' || i, "
        "'example.org', i % 4 <> 0, CASE WHEN i % 4 <> 0 THEN 200 END, CASE WHEN i % 4 = 0 THEN "
        "'refused ' || i END, CASE WHEN i % 4 <> 0 THEN 10 END FROM generate_series(1, 13) i; "
        "INSERT INTO runner_net_log (run_id, runner, method, url, host, allowed, reason) VALUES "
        "('{1}', 'geo', 'GET', 'x', '', false, 'other run')",
        run_id,
        other));

    const auto refused = ok("runner_refused", {{"runId", run_id}, {"limit", 5}});
    ASSERT_EQ(refused.size(), 3U);
    std::vector<std::string> reasons;
    for (const auto& row : refused) {
        reasons.push_back(row["reason"].get<std::string>());
    }
    EXPECT_THAT(reasons, testing::ElementsAre("refused 4", "refused 8", "refused 12"));
    json first = refused[0];
    first.erase("id");
    first.erase("at");
    EXPECT_EQ(nlohmann::ordered_json(refused[0]).dump().find("{\"id\":"), 0U);
    EXPECT_EQ(first,
              (json{{"run_id", run_id},
                    {"runner", "geo"},
                    {"work_id", nullptr},
                    {"method", "GET"},
                    {"url", "https://example.org/4"},
                    {"host", "example.org"},
                    {"allowed", false},
                    {"status", nullptr},
                    {"reason", "refused 4"},
                    {"bytes", nullptr}}));
    EXPECT_EQ(ok("runner_refused", {{"runId", run_id}, {"limit", 2}}).size(), 2U);

    EXPECT_THAT(call("runner_refused", {{"runId", "run-1"}, {"limit", 5}}),
                support::FailsWith("\"run-1\" is not a valid work ID"));
    EXPECT_THAT(call("runner_refused", {{"runId", run_id}, {"limit", -1}}),
                support::FailsWith("LIMIT must not be negative"));
}

// A program's fingerprint reads each of its files as a stream: a pipe or a socket planted among
// them is refused unread, at once; a link is taken by what it names, never followed.
TEST(Fingerprint, PlantedFilesAreRefusedUnreadAndLinksAreNotFollowed) {
    support::TempFolder folder;
    const fs::path program = folder.path() / "program";
    fs::create_directories(program);
    ASSERT_TRUE(common::write_atomically(program / "main.py", "print(1)\n"));
    const auto before = runner_host::permission::fingerprint(program);
    ASSERT_THAT(before, support::Holds());
    EXPECT_EQ(*runner_host::permission::fingerprint(program), *before);

    support::plant(support::Planted::link_to_dev_zero, program / "zeros");
    const auto with_link = runner_host::permission::fingerprint(program);
    ASSERT_THAT(with_link, support::Holds());
    EXPECT_NE(*with_link, *before);
    fs::remove(program / "zeros");

    for (const support::Planted kind : {support::Planted::named_pipe, support::Planted::socket}) {
        SCOPED_TRACE(support::name_of(kind));
        const fs::path at = program / "planted";
        support::plant(kind, at);
        auto read = std::async(std::launch::async,
                               [&] { return runner_host::permission::fingerprint(program); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the fingerprint still reads after 30 s";
            ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        EXPECT_THAT(
            read.get(),
            support::FailsWith("reading the program: " + support::refusal_of(kind, at, "")));
        fs::remove(at);
    }
}

// What a child wrote to the pipe's end `told` until it closed it; the end is closed after.
std::string read_until_closed(int told) {
    std::string text;
    char piece[512];
    for (ssize_t got = 0; (got = ::read(told, piece, sizeof piece)) > 0;) {
        text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(told);
    return text;
}

// Stored allowances name a program by its fingerprint: the way a folder is read never changes
// what its fingerprint is.
TEST(Fingerprint, ANestedFolderHasTheFingerprintItAlwaysHad) {
    support::TempFolder folder;
    const fs::path program = folder.path() / "program";
    fs::create_directories(program / "lib" / "deeper");
    fs::create_directories(program / "__pycache__");
    ASSERT_TRUE(common::write_atomically(program / "main.py", "print(1)\n"));
    ASSERT_TRUE(common::write_atomically(program / "lib" / "a.py", "x = 1\n"));
    ASSERT_TRUE(common::write_atomically(program / "lib" / "deeper" / "b.txt", "b"));
    ASSERT_TRUE(common::write_atomically(program / "__pycache__" / "c.pyc", "junk"));
    ASSERT_TRUE(common::write_atomically(program / "z.txt", ""));
    fs::create_symlink("lib/a.py", program / "link");
    const auto print = runner_host::permission::fingerprint(program);
    ASSERT_THAT(print, support::Holds());
    EXPECT_EQ(*print, "9facb14960e120f29b1ffbfc9ce8a2d3e0a4477994f2504816e152318e406802");
}

// `depth` folders named "d", each inside the one before, below `top`, with a file at the bottom;
// made with two descriptors at a time.
void make_nested(const fs::path& top, int depth) {
    fs::create_directories(top);
    common::UniqueFd at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && at; ++level) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
        at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at);
    common::UniqueFd(::openat(at.get(), "bottom.py", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// Removes what make_nested made, however deep: down to the bottom, then up through "..", each
// folder removed from the one above it.
void remove_nested(const fs::path& top) {
    common::UniqueFd at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int depth = 0;
    while (at) {
        common::UniqueFd below(
            ::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below) {
            break;
        }
        at = std::move(below);
        ++depth;
    }
    ::unlinkat(at.get(), "bottom.py", 0);
    for (; depth > 0 && at; --depth) {
        at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ::unlinkat(at.get(), "d", AT_REMOVEDIR);
    }
    fs::remove_all(top);
}

// A folder nested past the bound is refused with a sentence at once, not once the program has
// run out of descriptors (one a level, which left the whole program 7 free while a folder
// 30,000 deep was read): a walk of either kind holds a few descriptors at any depth, so a
// folder at the bound is read whole in a process left 16 descriptors, and one 30,000 deep is
// refused there with the sentence.
TEST(Fingerprint, AFolderNestedPastTheBoundIsRefusedWithFewDescriptorsHeld) {
    // In memory where there is such a folder: on a disk, removing 30,000 folders takes a while.
    std::error_code error;
    const bool in_memory = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0;
    auto made = common::TempDir::create(
        "tc-test-deep", in_memory ? std::optional<fs::path>("/dev/shm") : std::nullopt);
    ASSERT_THAT(made, support::Holds());
    const common::TempDir folder = std::move(*made);
    const fs::path at_bound = folder.path() / "at-bound";
    const fs::path deep = folder.path() / "deep";
    make_nested(at_bound, static_cast<int>(runner_host::folders::depth_limit));
    make_nested(deep, 30000);
    const std::string too_deep = "reading the program: " + runner_host::folders::too_deep_text();
    EXPECT_EQ(too_deep,
              "reading the program: the program's folder has folders nested more than 64 deep, "
              "deeper than a program is read");

    const fs::path copies = folder.path() / "copies";
    fs::create_directories(copies);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only the standard streams and the report are left open, and room for 16 more.
        ::dup2(told[1], 3);
        for (int number = 4; number < 4096; ++number) {
            ::close(number);
        }
        const rlimit few{.rlim_cur = 20, .rlim_max = 20};
        ::setrlimit(RLIMIT_NOFILE, &few);
        std::string lines;
        for (const fs::path& program : {at_bound, deep}) {
            auto print = runner_host::permission::fingerprint(program);
            lines += (print ? std::string("ok") : print.failure_text()) + "\n";
            auto held =
                runner_host::folders::make_held_folder(runner_host::folders::copy_prefix, copies);
            if (held) {
                // Removed with the test's folder, by a process with descriptors to spare.
                held->folder.keep();
            }
            const common::UniqueFd opened(
                ::open(program.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            auto copied = held ? runner_host::permission::copy_fingerprinted(
                                     opened.get(), program, held->lock.get())
                               : common::Result<std::string>(common::fail(held.failure_text()));
            lines += (copied ? (print && *copied == *print ? std::string("same")
                                                           : std::string("different"))
                             : copied.failure_text()) +
                     "\n";
        }
        static_cast<void>(::write(3, lines.data(), lines.size()));
        ::_exit(0);
    }
    ::close(told[1]);
    const std::string said = read_until_closed(told[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(said, "ok\nsame\n" + too_deep + "\n" + too_deep + "\n");

    EXPECT_THAT(runner_host::permission::fingerprint(deep), support::FailsWith(too_deep));
    remove_nested(at_bound);
    remove_nested(deep);
}

// What a copy of `program` came to: its fingerprint or sentence, and the names and bytes it left.
struct CopyOutcome {
    common::Result<std::string> print;
    std::uint64_t names = 0;
    std::uint64_t bytes = 0;
};

CopyOutcome copy_of(const fs::path& program) {
    support::TempFolder parent;
    auto held =
        runner_host::folders::make_held_folder(runner_host::folders::copy_prefix, parent.path());
    if (!held) {
        return {.print = common::fail(held.failure_text())};
    }
    const common::UniqueFd opened(::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CopyOutcome out{.print = runner_host::permission::copy_fingerprinted(
                        opened.get(), program, held->lock.get())};
    for (const auto& entry : fs::recursive_directory_iterator(held->folder.path())) {
        ++out.names;
        if (entry.is_regular_file() && !entry.is_symlink()) {
            out.bytes += entry.file_size();
        }
    }
    return out;
}

void make_empty_files(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int at = 0; at < count; ++at) {
        common::UniqueFd(::open(
            (folder / std::to_string(at)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
}

// A live run copies its program's folder before it starts: a folder of many empty files (which
// cost the copy's file system an entry each, however few bytes they hold) is refused past its
// bound in names, as a sparse file is past the bound in bytes by its size, before the copy grows
// past either; a pipe or a socket is refused unread and a link is copied as a link.
TEST(CopyFingerprinted, FoldersPastTheBoundsAndPlantedFilesAreRefused) {
    using runner_host::permission::copy_limit;
    using runner_host::permission::copy_names_limit;
    const auto limit = static_cast<int>(copy_names_limit);
    const std::string too_many =
        "reading the program: the program's folder holds more than 16384 files, folders and "
        "links, more than a run that uses the internet copies before it starts";

    struct Case {
        const char* why;
        std::function<void(const fs::path&)> make;
        std::function<std::string(const fs::path&)> refusal;
    };

    const auto refused_as = [](support::Planted kind) {
        return [kind](const fs::path& program) {
            return "reading the program: " + support::refusal_of(kind, program / "planted", "");
        };
    };
    const auto planted = [](support::Planted kind) {
        return [kind](const fs::path& program) {
            support::plant(kind, program / "planted");
        };
    };
    for (const Case& c : std::vector<Case>{
             {"empty files at the bound",
              [&](const fs::path& program) { make_empty_files(program, limit); },
              nullptr},
             {"one empty file past the bound",
              [&](const fs::path& program) { make_empty_files(program, limit + 1); },
              [&](const fs::path&) {
                  return too_many;
              }},
             {"past the bound in two folders",
              [&](const fs::path& program) {
                  make_empty_files(program / "a", limit / 2);
                  make_empty_files(program / "b", limit / 2);
              },
              [&](const fs::path&) {
                  return too_many;
              }},
             {"a sparse file past the bytes",
              planted(support::Planted::sparse_huge),
              [](const fs::path&) {
                  return std::string("reading the program: the program's files hold more than "
                                     "256 MiB, more than a run that uses the internet copies "
                                     "before it starts");
              }},
             {"a named pipe",
              planted(support::Planted::named_pipe),
              refused_as(support::Planted::named_pipe)},
             {"a socket", planted(support::Planted::socket), refused_as(support::Planted::socket)},
             {"a link to /dev/zero", planted(support::Planted::link_to_dev_zero), nullptr},
         }) {
        SCOPED_TRACE(c.why);
        support::TempFolder folder;
        const fs::path program = folder.path() / "program";
        fs::create_directories(program);
        c.make(program);
        auto copied = std::async(std::launch::async, [&] { return copy_of(program); });
        ASSERT_EQ(copied.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const CopyOutcome outcome = copied.get();
        EXPECT_LE(outcome.names, copy_names_limit);
        EXPECT_LE(outcome.bytes, copy_limit);
        if (c.refusal) {
            EXPECT_THAT(outcome.print, support::FailsWith(c.refusal(program)));
        } else {
            ASSERT_THAT(outcome.print, support::Holds());
            EXPECT_EQ(*outcome.print, *runner_host::permission::fingerprint(program));
        }
    }
}

// The folders named after `prefixes` made in `parent` by a child process that holds them as the
// program does, each with a file and a link to `outside` in it, the child killed with SIGKILL:
// what a killed program leaves.
std::vector<fs::path>
folders_left_by_a_killed_program(const fs::path& parent,
                                 const fs::path& outside,
                                 const std::vector<std::string_view>& prefixes) {
    int told[2];
    EXPECT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<runner_host::folders::HeldFolder> kept;
        for (const std::string_view prefix : prefixes) {
            auto held = runner_host::folders::make_held_folder(prefix, parent);
            if (!held) {
                ::_exit(1);
            }
            const fs::path& folder = held->folder.path();
            common::UniqueFd(
                ::open((folder / "main.py").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            fs::create_directories(folder / "sub" / "deeper");
            static_cast<void>(::symlink(outside.c_str(), (folder / "sub" / "out").c_str()));
            const std::string line = folder.string() + "\n";
            static_cast<void>(::write(told[1], line.data(), line.size()));
            kept.push_back(std::move(*held));
        }
        ::close(told[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    const std::string text = read_until_closed(told[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<fs::path> out;
    for (std::size_t at = 0, end = 0; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1) {
        out.emplace_back(text.substr(at, end - at));
    }
    EXPECT_EQ(out.size(), prefixes.size());
    return out;
}

// Each start makes a scratch folder (a picture runner a /tmp too) and each live start a copy of
// the program's folder in the temporary folder, and a program killed while its runs went leaves
// them behind: the next start removes every such folder no live program holds, never one that is
// held, nothing but folders named as they are, and never through a link, whether named as one of
// them or inside one.
TEST(HeldFolders, TheFoldersAKilledProgramLeftGoAtTheNextStartAndHeldOnesStay) {
    namespace folders = runner_host::folders;
    support::TempFolder temp;
    const fs::path parent = temp.path() / "tmp";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(parent);
    fs::create_directories(outside);
    ASSERT_TRUE(common::write_atomically(outside / "keep.txt", "kept"));
    const std::vector<std::string_view> prefixes = {
        folders::copy_prefix, folders::scratch_prefix, folders::temporary_prefix};
    std::vector<folders::HeldFolder> live;
    std::vector<std::string> live_names;
    for (const std::string_view prefix : prefixes) {
        auto made = folders::make_held_folder(prefix, parent);
        ASSERT_THAT(made, support::Holds());
        live_names.push_back(made->folder.path().filename().string());
        live.push_back(std::move(*made));
    }
    for (const fs::path& killed : folders_left_by_a_killed_program(parent, outside, prefixes)) {
        ASSERT_TRUE(fs::exists(killed / "main.py")) << killed;
        ASSERT_TRUE(fs::is_symlink(killed / "sub" / "out"));
    }
    // Folders of an earlier version, never held; a link and folders that only look like them.
    fs::create_directories(parent / "trezzolane-program-Old123" / "sub");
    fs::create_directories(parent / "trezzolane-run-Old123");
    fs::create_directories(parent / "trezzolane-tmp-Old123");
    fs::create_directory_symlink(outside, parent / "trezzolane-program-Link12");
    fs::create_directory_symlink(outside, parent / "trezzolane-run-Link12");
    fs::create_directories(parent / "trezzolane-program-longer1");
    fs::create_directories(parent / "trezzolane-run-short");
    fs::create_directories(parent / "trezzolane-runs-Abc123");
    fs::create_directories(parent / "trezzolane-run-Ab.123");

    folders::remove_left_folders(parent);

    std::vector<std::string> staying = live_names;
    staying.insert(staying.end(),
                   {"trezzolane-program-Link12",
                    "trezzolane-run-Link12",
                    "trezzolane-program-longer1",
                    "trezzolane-run-short",
                    "trezzolane-runs-Abc123",
                    "trezzolane-run-Ab.123"});
    EXPECT_THAT(support::names_in(parent), testing::UnorderedElementsAreArray(staying));
    EXPECT_THAT(support::names_in(outside), testing::ElementsAre("keep.txt"));
    // The held folders are still their holder's, and go when the holder lets them go.
    live.clear();
    for (const std::string& name : live_names) {
        EXPECT_FALSE(fs::exists(parent / name)) << name;
    }
}

// A program starting (and removing the copies no one holds) while another makes its copies, as
// fast as it can: no copy is ever taken from the program that made it.
TEST(HeldFolders, AFolderBeingMadeIsNeverRemovedFromUnderItsMaker) {
    support::TempFolder temp;
    const fs::path parent = temp.path();
    std::atomic<bool> sweeping{true};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (sweeping) {
            runner_host::folders::remove_left_folders(parent);
            ++sweeps;
        }
    });
    int lost = 0;
    int failed = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto held =
            runner_host::folders::make_held_folder(runner_host::folders::scratch_prefix, parent);
        if (!held) {
            ++failed;
            continue;
        }
        const int written =
            ::openat(held->lock.get(), "main.py", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (written < 0 || !fs::exists(held->folder.path() / "main.py")) {
            ++lost;
        }
        ::close(written);
    }
    sweeping = false;
    sweeper.join();
    std::printf("1000 copies made beside %d sweeps\n", sweeps.load());
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(sweeps, 0);
}

} // namespace
