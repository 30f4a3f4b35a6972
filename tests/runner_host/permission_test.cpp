#include "command_fixture.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "runner_host/permission.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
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

// What a copy of `program` came to: its fingerprint or sentence, and the names and bytes it left.
struct CopyOutcome {
    common::Result<std::string> print;
    std::uint64_t names = 0;
    std::uint64_t bytes = 0;
};

CopyOutcome copy_of(const fs::path& program) {
    support::TempFolder parent;
    auto held = runner_host::permission::make_copy_folder(parent.path());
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

// A copy's folder made in `parent` by a child process that holds it as the program does, with a
// file and a link to `outside` in it, the child killed with SIGKILL: what a killed program leaves.
fs::path copy_left_by_a_killed_program(const fs::path& parent, const fs::path& outside) {
    int told[2];
    EXPECT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto held = runner_host::permission::make_copy_folder(parent);
        if (!held) {
            ::_exit(1);
        }
        const std::string path = held->folder.path().string();
        common::UniqueFd(::open(
            (held->folder.path() / "main.py").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        static_cast<void>(::symlink(outside.c_str(), (held->folder.path() / "out").c_str()));
        static_cast<void>(::write(told[1], path.data(), path.size()));
        ::close(told[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    std::string path;
    char piece[256];
    for (ssize_t got = 0; (got = ::read(told[0], piece, sizeof piece)) > 0;) {
        path.append(piece, static_cast<std::size_t>(got));
    }
    ::close(told[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return path;
}

// Each live start copies the program's folder into the temporary folder, and a program killed
// while its runs went leaves those copies behind: the next start removes every copy no live
// program holds, never one that is held, nothing but folders named as copies are, and never
// through a link, whether named as a copy or inside one.
TEST(CopyFolders, TheCopiesAKilledProgramLeftGoAtTheNextStartAndHeldOnesStay) {
    support::TempFolder temp;
    const fs::path parent = temp.path() / "tmp";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(parent);
    fs::create_directories(outside);
    ASSERT_TRUE(common::write_atomically(outside / "keep.txt", "kept"));
    std::optional<runner_host::permission::HeldCopy> live;
    {
        auto made = runner_host::permission::make_copy_folder(parent);
        ASSERT_THAT(made, support::Holds());
        live.emplace(std::move(*made));
    }
    const fs::path killed = copy_left_by_a_killed_program(parent, outside);
    ASSERT_TRUE(fs::exists(killed / "main.py")) << killed;
    ASSERT_TRUE(fs::is_symlink(killed / "out"));
    // A copy of an earlier version, never held; a link and folders that only look like copies.
    fs::create_directories(parent / "trezzolane-program-Old123" / "sub");
    fs::create_directory_symlink(outside, parent / "trezzolane-program-Link12");
    fs::create_directories(parent / "trezzolane-program-longer1");
    fs::create_directories(parent / "trezzolane-run-Abc123");

    runner_host::permission::remove_left_copies(parent);

    EXPECT_THAT(support::names_in(parent),
                testing::UnorderedElementsAre(live->folder.path().filename().string(),
                                              "trezzolane-program-Link12",
                                              "trezzolane-program-longer1",
                                              "trezzolane-run-Abc123"));
    EXPECT_THAT(support::names_in(outside), testing::ElementsAre("keep.txt"));
    // The held copy is still its holder's, and goes when the holder lets it go.
    const fs::path held_path = live->folder.path();
    live.reset();
    EXPECT_FALSE(fs::exists(held_path));
}

// A program starting (and removing the copies no one holds) while another makes its copies, as
// fast as it can: no copy is ever taken from the program that made it.
TEST(CopyFolders, ACopyBeingMadeIsNeverRemovedFromUnderItsMaker) {
    support::TempFolder temp;
    const fs::path parent = temp.path();
    std::atomic<bool> sweeping{true};
    std::atomic<int> sweeps{0};
    std::thread sweeper([&] {
        while (sweeping) {
            runner_host::permission::remove_left_copies(parent);
            ++sweeps;
        }
    });
    int lost = 0;
    int failed = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto held = runner_host::permission::make_copy_folder(parent);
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
