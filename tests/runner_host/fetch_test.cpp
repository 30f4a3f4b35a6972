/*
 * Checks how the host answers a program's request to fetch a web address: when it refuses, what it
 * sends back, what it logs, and how it limits count and pace. The fixture prepares a program
 * folder, a host and one work in the database. Most tests then build a drive context, replace its
 * getter with one that reaches a loopback TLS server, call the fetch handler directly and compare
 * both the reply and the logged row. The last test goes through a spawned driver and a real child
 * program instead. Declaring a site in the manifest is not enough, so a test must also call
 * allow() before a request can go out.
 */
#include "commands/progress.hpp"
#include "common/files.hpp"
#include "runner_host/drive.hpp"
#include "runner_host/fetch.hpp"
#include "runner_host/host.hpp"
#include "runner_host/permission.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runner_host::DriveContext;
using runner_host::RunnerHost;
namespace fetch = runner_host::fetch;
using Clock = std::chrono::steady_clock;

// A program allowed to reach museum.test, whose requests go to a TLS server on the loopback.
class FetchTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        // Symbolic links are resolved once here, so the host's configuration, the manifest lookup
        // and folder_ all start from the same path.
        const fs::path runners = fs::canonical(temp_.path());
        folder_ = runners / "finder";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TC_RUNNER_FIXTURES) / "scripted" / "main.py", folder_ / "main.py");
        // The manifest has to be on disk before find() below looks the program up by name.
        ASSERT_THAT(common::write_atomically(folder_ / "runner.json",
                                             json{{"format", "trezzolane.runner/1"},
                                                  {"name", "finder"},
                                                  {"version", "1.0"},
                                                  {"title", "Finder"},
                                                  {"origin", "internet"},
                                                  {"hosts", {"museum.test"}},
                                                  {"reads", {"title"}},
                                                  {"adds", {"subject"}},
                                                  {"program", {"python3", "main.py", "fetch", "*"}}}
                                                 .dump()),
                    support::Holds());
        runner_host::config::HostConfig configuration;
        configuration.python = "/usr/bin/python3";
        configuration.runner_dirs = {runners};
        host_ = std::make_shared<RunnerHost>(configuration, pool());
        auto manifest = runner_host::manifest::find({runners}, "finder");
        ASSERT_TRUE(manifest) << manifest.failure_text();
        manifest_ = *manifest;
        // The setting is local to the transaction and the advisory lock is released at its end, so
        // both must share one transaction with the insert. Deriving the id from md5('w1') gives a
        // fixed value that log() can compute again.
        run("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
            "pg_advisory_xact_lock(7106060); INSERT INTO art_works (id, source, source_id, title) "
            "VALUES (md5('w1')::uuid, 'museum', 'w1', 'Title 1'); COMMIT;");
        work_.id = scalar("SELECT md5('w1')::uuid::text");
    }

    // The permission holds for the folder's files as they are at this moment. A test that changes
    // a file there has to call this again.
    void allow() {
        ASSERT_THAT(runner_host::permission::allow(*host_, "finder", {"museum.test"}),
                    support::Holds());
    }

    // A getter that reaches `server` through the test seam, within `time_limit`.
    static runner_host::Getter getter_for(const support::TlsServer& server,
                                          std::chrono::nanoseconds time_limit) {
        return [&server, time_limit](const runner_host::net::Target& target,
                                     const runner_host::net::FetchPolicy& policy) {
            runner_host::net::FetchPolicy limited = policy;
            limited.time_limit = time_limit;
            return runner_host::detail::get_with(
                target,
                limited,
                support::test_connector({{"museum.test", {"127.0.0.1"}}}, server.certificate()));
        };
    }

    // Each call makes new pacing, stop and child objects, so requests are spaced against each
    // other only when they share one context. The getter is not set here; tests that call the
    // handler directly assign it afterwards.
    DriveContext context(std::string network) {
        return DriveContext{.host = host_,
                            .manifest = manifest_,
                            .run_id = run_id_,
                            .set_id = "",
                            .order = std::nullopt,
                            .network = std::move(network),
                            // The child runs the folder as it is now.
                            .program_print = *runner_host::permission::fingerprint(folder_),
                            .progress = commands::forward_progress(nullptr),
                            .stop = std::make_shared<runner_host::StopChannel>(),
                            .child = std::make_shared<runner_host::ChildSlot>(),
                            .pacing = std::make_shared<runner_host::Pacing>()};
    }

    // The deadline is two minutes away, so waiting for a turn does not end in a refusal. The id is
    // JSON rather than a string because a reply must repeat it with its own type, as the test
    // using the number 7 checks.
    json ask(DriveContext& context, const std::string& url, json id = "r1") {
        return fetch::handle_fetch(context,
                                   json{{"type", "fetch"}, {"id", id}, {"url", url}},
                                   work_,
                                   Clock::now() + std::chrono::seconds(120));
    }

    // The run's log rows, oldest first, without their ids and times.
    std::string log() {
        // concat_ws drops nulls, which would shift the later fields, so nullable columns become
        // '-'. The first field is 't' when the row belongs to the fixture's work. With no rows the
        // outer coalesce gives an empty string.
        return scalar(fmt::format(
            "SELECT coalesce(string_agg(concat_ws('|', work_id = md5('w1')::uuid, method, url, "
            "host, allowed, coalesce(status::text, '-'), coalesce(reason, '-'), "
            "coalesce(bytes::text, '-')), E'\\n' ORDER BY id), '') FROM runner_net_log WHERE "
            "run_id = '{}'",
            run_id_));
    }

    support::TempFolder temp_;
    fs::path folder_;
    std::shared_ptr<RunnerHost> host_;
    runner_host::manifest::Manifest manifest_;
    runner_host::works::WorkRow work_;
    // Log rows are selected by this id. Only the test that spawns a driver also inserts a run with
    // it.
    std::string run_id_ = "2c0d6f1e-4a7b-4e3c-9f2d-5b8a1c6e0d94";
};

TEST_F(FetchTest, RequestsTheHostMayNotMakeAreRefusedAndLogged) {
    support::TlsServer server("HTTP/1.1 200 OK\r\n\r\nnever");

    struct Case {
        const char* network;
        bool allowed;
        std::string url;
        std::string reason;
        std::string host;
    };

    const std::string page = fmt::format("https://museum.test:{}/p", server.port());
    const Case cases[] = {
        {"replay",
         true,
         page,
         "this run's network mode is \"replay\"; internet use is off",
         "museum.test"},
        {"live",
         false,
         page,
         "this program is no longer allowed to use the internet",
         "museum.test"},
        {"live",
         true,
         "https://Other.test/x",
         "site other.test is not one this program declared (museum.test)",
         "other.test"},
        {"live", true, "museum.test/x", "not an absolute address", ""},
        {"live",
         true,
         fmt::format("http://museum.test:{}/p", server.port()),
         "only https is allowed",
         "museum.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.network);
        // Without this, log() would also return the earlier cases' rows, and a permission given
        // for one case would carry over to the next.
        run("DELETE FROM runner_net_log; DELETE FROM runner_permissions");
        if (c.allowed) {
            allow();
        }
        DriveContext live = context(c.network);
        live.get = getter_for(server, std::chrono::seconds(5));
        EXPECT_EQ(ask(live, c.url),
                  (json{{"type", "refused"}, {"id", "r1"}, {"reason", c.reason}}));
        // A refused request has 'f' for allowed and neither status nor byte count, as in
        // t|GET|museum.test/x||f|-|not an absolute address|-.
        EXPECT_EQ(log(), fmt::format("t|GET|{}|{}|f|-|{}|-", c.url, c.host, c.reason));
    }
    // Allowed for the folder as it is, while the child runs a copy of other files.
    allow();
    DriveContext other = context("live");
    // Replaces the print context() took from the folder, so the permission no longer matches what
    // the child runs. The reply is the same as when no permission exists.
    other.program_print = std::string(64, '0');
    other.get = getter_for(server, std::chrono::seconds(5));
    EXPECT_EQ(ask(other, page),
              (json{{"type", "refused"},
                    {"id", "r1"},
                    {"reason", "this program is no longer allowed to use the internet"}}));
    // Covers all the requests above: each was refused before a connection was opened.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(FetchTest, AnAnswerOfAnyStatusComesBackInHexAndCountsAgainstTheBudget) {
    support::TlsServer server("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno \xff");
    allow();
    DriveContext live = context("live");
    live.get = getter_for(server, std::chrono::seconds(20));
    const std::string url = fmt::format("https://museum.test:{}/find?q=1", server.port());
    // A 404 is still an answer, not a refusal. Hex carries bytes that are not valid UTF-8 through
    // JSON: 'n', 'o', space and 0xff become 6e6f20ff.
    EXPECT_EQ(ask(live, url, 7),
              (json{{"type", "fetched"}, {"id", 7}, {"status", 404}, {"body_hex", "6e6f20ff"}}));
    // The last field counts the body's raw bytes, 4 here, not its 8 hex digits or the headers.
    EXPECT_EQ(log(), fmt::format("t|GET|{}|museum.test|t|404|-|4", url));
    const auto requests = server.requests();
    // Fatal, because the next check indexes the first request.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_THAT(requests[0],
                testing::StartsWith("GET /find?q=1 HTTP/1.1\r\nHost: museum.test\r\n"));

    // A run whose log holds 2000 allowed requests makes no more.
    run(fmt::format("INSERT INTO runner_net_log (run_id, runner, method, url, host, allowed) "
                    "SELECT '{}', 'finder', 'GET', 'u', 'museum.test', true FROM "
                    "generate_series(1, 1999)",
                    run_id_));
    // The real request above plus the 1999 inserted rows make 2000. The inserted rows have no
    // status, so being marked allowed is enough to count.
    EXPECT_EQ(ask(live, url)["reason"], "this run has used its 2000 network requests");
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(FetchTest, AFailedTransferIsRefusedButWentOutAndCounts) {
    std::uint16_t port = 0;
    // This socket listens but nothing accepts or answers on it, so the TLS handshake stalls until
    // the time limit ends it. The call also fills in port.
    const int silent = support::listen_on_loopback(port);
    ASSERT_GE(silent, 0);
    // Receives no requests; it only supplies the certificate the connector needs.
    support::TlsServer unused("HTTP/1.1 200 OK\r\n\r\n");
    allow();
    DriveContext live = context("live");
    live.get = [&](const runner_host::net::Target& target,
                   const runner_host::net::FetchPolicy& policy) {
        runner_host::net::FetchPolicy limited = policy;
        limited.time_limit = std::chrono::seconds(1);
        return runner_host::detail::get_with(
            target,
            limited,
            support::test_connector({{"museum.test", {"127.0.0.1"}}}, unused.certificate()));
    };
    const std::string url = fmt::format("https://museum.test:{}/", port);
    EXPECT_EQ(ask(live, url)["reason"], "timed out after 1 s");
    // The row says allowed although the reply was a refusal, because the request had passed the
    // checks. That mark is what the request budget counts.
    EXPECT_EQ(log(), fmt::format("t|GET|{}|museum.test|t|-|timed out after 1 s|-", url));
    ::close(silent);
}

TEST_F(FetchTest, ARunsRequestsAreSpacedByTheProgramsRateWithinTheWorksTime) {
    support::TlsServer server("HTTP/1.1 200 OK\r\n\r\nok");
    allow();
    DriveContext live = context("live");
    live.get = getter_for(server, std::chrono::seconds(20));
    // Five requests a second means 200 ms between them, the least time the two requests below may
    // take together.
    live.manifest.rate_per_second = 5;
    const std::string url = fmt::format("https://museum.test:{}/", server.port());
    const auto first = Clock::now();
    ASSERT_EQ(ask(live, url)["type"], "fetched");
    ASSERT_EQ(ask(live, url)["type"], "fetched");
    EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(200));

    // A turn that would come after the work's deadline is not waited for.
    live.manifest.rate_per_second = 0.001;
    // Called directly because ask() would allow 120 seconds and send an id. At 0.001 requests a
    // second the next turn is about 1000 seconds off, far beyond the one-second deadline. A
    // request without an id gets null in its place.
    EXPECT_EQ(fetch::handle_fetch(live,
                                  json{{"type", "fetch"}, {"url", url}},
                                  work_,
                                  Clock::now() + std::chrono::seconds(1)),
              (json{{"type", "refused"},
                    {"id", nullptr},
                    {"reason", "the work ended before this request's turn came"}}));
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(FetchTest, ALiveRunsProgramGetsItsAnswerThroughTheLineProtocol) {
    support::TlsServer server("HTTP/1.1 200 OK\r\n\r\n{\"t\":1}");
    allow();
    ASSERT_THAT(common::write_atomically(folder_ / "url",
                                         fmt::format("https://museum.test:{}/w", server.port())),
                support::Holds());
    // The allowance is for the files as they are now.
    allow();
    const std::string set_id = scalar("SELECT gen_random_uuid()::text");
    // Prepares the state a driver starts from: a set being filled, a running run and one pending
    // item, matching the total of 1. Doubled braces come out of the formatting as single ones in
    // the scope's JSON.
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, run_id, actor, state) "
        "VALUES ('{0}', 'runner', 'Finder', '{1}', 'runner_host', 'filling'); INSERT INTO "
        "runner_runs (id, runner, runner_version, scope, state, total, set_id, network) VALUES "
        "('{1}', 'finder', '1.0', '{{\"whole_library\": true}}', 'running', 1, '{0}', 'live'); "
        "INSERT INTO runner_run_items (run_id, work_id, state) SELECT '{1}', id, 'pending' FROM "
        "art_works",
        set_id,
        run_id_));
    // The host builds the context here, so the callback is the place to swap in the loopback
    // getter, before drive() starts the work.
    host_->spawn_driver(manifest_,
                        run_id_,
                        set_id,
                        std::nullopt,
                        "live",
                        commands::forward_progress(nullptr),
                        [&server](DriveContext& driven) {
                            driven.get = getter_for(server, std::chrono::seconds(20));
                            runner_host::drive::drive(driven);
                        });
    // If the minute runs out the loop simply ends, and the checks below show how far the run got.
    const auto limit = Clock::now() + std::chrono::minutes(1);
    while (host_->drives(run_id_) && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(scalar(fmt::format("SELECT state FROM runner_runs WHERE id = '{}'", run_id_)),
              "ready");
    // The hex is the seven bytes of {"t":1}, the same count the log row below ends with.
    EXPECT_EQ(scalar(fmt::format("SELECT value::text FROM trezzolane_workspace.staged_set_rows "
                                 "WHERE set_id = '{}'",
                                 set_id)),
              "{\"id\": \"f1\", \"type\": \"fetched\", \"status\": 200, \"body_hex\": "
              "\"7b2274223a317d\"}");
    EXPECT_EQ(log(),
              fmt::format("t|GET|https://museum.test:{}/w|museum.test|t|200|-|7", server.port()));
}

} // namespace
