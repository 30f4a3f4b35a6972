#include "command_fixture.hpp"
#include "common/files.hpp"
#include "runner_host/permission.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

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

} // namespace
