/*
 * Drives whole runs of a scripted Python runner and checks what the driver makes of its answers:
 * item states and reasons, staged rows, spend, progress and the state of the run. The fixture
 * writes the rows of a started run straight into the database, so no start control is involved. A
 * test adds works, builds a manifest whose mode picks the runner's behaviour, calls start_run and
 * then drives. Two tests skip the program and call one driver step directly, on a context built
 * from the ids that start_run left in the fixture. Helpers that read results look at the latest
 * started run, and some tests start several in turn over the same works.
 */
#include "commands/events.hpp"
#include "commands/progress.hpp"
#include "common/child_sandbox.hpp"
#include "common/files.hpp"
#include "runner_host/drive.hpp"
#include "runner_host/host.hpp"
#include "support/matchers.hpp"
#include "support/sanitizer.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TC_TEST_ASAN
// Declared by hand for builds with the address sanitizer, whose runtime provides it. It is called
// before each reading of the resident size below.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

namespace fs = std::filesystem;
using runner_host::DriveContext;
using runner_host::RunnerHost;
namespace drive = runner_host::drive;

// Runs of the scripted runner (tests/fixtures/runners/scripted) against a library database.
class DriveTest : public support::LibraryDatabaseTest {
protected:
    // Only the program file is put in place. Manifests are built in code by manifest(), so no
    // runner.json is written and no runner folders are configured.
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        folder_ = fs::canonical(temp_.path()) / "scripted";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TC_RUNNER_FIXTURES) / "scripted" / "main.py", folder_ / "main.py");
        runner_host::config::HostConfig configuration;
        configuration.python = "/usr/bin/python3";
        host_ = std::make_shared<RunnerHost>(configuration, pool());
        events_ = std::make_shared<commands::EventSink>(
            [this](std::string_view, const nlohmann::json& payload) {
                // Events may arrive while progress() copies the list, so both take the mutex.
                const std::lock_guard lock(progress_mutex_);
                progress_.push_back(payload);
            });
    }

    // `count` works w00001... in arrival order, titled "Title {i}".
    void add_works(int count) {
        // The writer setting and the advisory lock last as long as the transaction, so the insert
        // has to sit inside the same one.
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); INSERT INTO art_works (id, source, "
                        "source_id, title) SELECT md5('w' || i)::uuid, 'museum', 'w' || "
                        "lpad(i::text, 5, '0'), 'Title ' || i FROM generate_series(1, {}) i "
                        "ORDER BY i; COMMIT;",
                        count));
    }

    // An SQL expression, not a value: it computes the same id that add_works gave the work
    // numbered i, for pasting into a query.
    static std::string work(int i) { return fmt::format("md5('w{}')::uuid", i); }

    // The id as text, for arguments and JSON that need the value itself. The database computes it,
    // so it has the form the driver sends and compares.
    std::string work_id(int i) { return scalar(fmt::format("SELECT {}::text", work(i))); }

    // The mode and the target are passed to main.py as arguments: the mode picks a behaviour and
    // the target is the id of the work it falls on. A price above zero makes the runner a paid
    // one. The cap is not part of this; it goes to start_run.
    runner_host::manifest::Manifest
    manifest(std::string mode, std::string target, double price = 0) {
        return runner_host::manifest::Manifest{
            .name = "scripted",
            .version = "1.0",
            .title = "Scripted",
            .origin = "internet",
            .reads = {"title"},
            .adds = {"subject"},
            .program = {"python3", "main.py", std::move(mode), std::move(target)},
            .folder = folder_,
            .cost_per_work_usd = price,
            .usable = true};
    }

    // The context of the started run with a plain runner at the given price, for calling one step
    // of the driver directly.
    DriveContext plain_context(double price) {
        // Needs start_run first, since the run and set ids are copied from the fixture. The stop
        // channel is new and nobody signals it, and progress goes to no sink.
        return DriveContext{.host = host_,
                            .manifest = manifest("plain", "", price),
                            .run_id = run_id_,
                            .set_id = set_id_,
                            .order = std::nullopt,
                            .network = "replay",
                            .progress = commands::forward_progress(nullptr),
                            .stop = std::make_shared<runner_host::StopChannel>(),
                            .child = std::make_shared<runner_host::ChildSlot>(),
                            .pacing = std::make_shared<runner_host::Pacing>()};
    }

    // A run over every work in arrival order, as a start leaves it: its set filling, its works
    // pending, its costs.
    void start_run(const runner_host::manifest::Manifest& runner, std::optional<double> cap) {
        // New ids on each call let one test run many cases over the same works, each with its own
        // set, items and costs. The helpers below follow the ids set here, so they see only the
        // latest run.
        run_id_ = scalar("SELECT gen_random_uuid()::text");
        set_id_ = scalar("SELECT gen_random_uuid()::text");
        // The total and the items are taken from art_works at this moment, so works have to be
        // added before. The doubled braces are how the format string writes the single braces of
        // the JSON scope. The estimate is simply put in as 0, and a missing cap becomes NULL.
        run(fmt::format(
            "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, run_id, actor, "
            "state) VALUES ('{0}', 'runner', 'Scripted', '{1}', 'runner_host', 'filling'); "
            "INSERT INTO runner_runs (id, runner, runner_version, scope, state, total, set_id, "
            "network) SELECT '{1}', 'scripted', '1.0', '{{\"whole_library\": true, \"order\": "
            "\"arrival\"}}', 'running', count(*), '{0}', 'replay' FROM art_works; "
            "INSERT INTO runner_run_items (run_id, work_id, state) SELECT '{1}', id, 'pending' "
            "FROM art_works; "
            "INSERT INTO runner_run_costs (run_id, cost_per_work_usd, cost_cap_usd, "
            "estimate_usd) VALUES ('{1}', {2}, {3}, 0)",
            set_id_,
            run_id_,
            runner.cost_per_work_usd,
            cap ? fmt::format("{}", *cap) : "NULL"));
    }

    // Drives the run until its driver ends.
    void drive_run(const runner_host::manifest::Manifest& runner,
                   std::chrono::milliseconds work_time_limit = std::chrono::seconds(120)) {
        spawn(runner, work_time_limit);
        wait_for_driver();
    }

    // Returns while the driver is still at work, which lets a test signal it in the middle of a
    // run. Callers that need the end use drive_run or wait_for_driver.
    void spawn(const runner_host::manifest::Manifest& runner,
               std::chrono::milliseconds work_time_limit = std::chrono::seconds(120)) {
        host_->spawn_driver(runner,
                            run_id_,
                            set_id_,
                            std::nullopt,
                            "replay",
                            commands::forward_progress(events_),
                            [work_time_limit](DriveContext& context) {
                                // The limit is set before the drive begins, and is captured by
                                // value because the driver goes on after this function has
                                // returned.
                                context.work_time_limit = work_time_limit;
                                drive::drive(context);
                            });
    }

    // Gives up after three minutes, so a driver that hangs becomes a failure and not a test that
    // never ends.
    void wait_for_driver() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (host_->drives(run_id_) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(host_->drives(run_id_)) << "the driver did not end";
    }

    // Takes any SQL expression over the run's row. Parts joined with || are cast to text by the
    // caller where needed.
    std::string of_run(std::string_view column) {
        return scalar(fmt::format("SELECT {} FROM runner_runs WHERE id = '{}'", column, run_id_));
    }

    // A missing value comes back as the text (null), which keeps it apart from an empty one. The
    // column has to be text, since it shares coalesce with a text literal.
    std::string of_item(int i, std::string_view column) {
        return scalar(fmt::format("SELECT coalesce({}, '(null)') FROM runner_run_items WHERE "
                                  "run_id = '{}' AND work_id = {}",
                                  column,
                                  run_id_,
                                  work(i)));
    }

    std::string set_state() {
        return scalar(fmt::format(
            "SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = '{}'", set_id_));
    }

    // The expression should be an aggregate, such as count(*), so that a set with many rows, or
    // with none, still gives one value.
    std::string staged(std::string_view expression) {
        return scalar(
            fmt::format("SELECT {} FROM trezzolane_workspace.staged_set_rows WHERE set_id = '{}'",
                        expression,
                        set_id_));
    }

    std::vector<nlohmann::json> progress() {
        const std::lock_guard lock(progress_mutex_);
        return progress_;
    }

    support::TempFolder temp_;
    fs::path folder_;
    std::shared_ptr<RunnerHost> host_;
    std::shared_ptr<commands::EventSink> events_;
    std::mutex progress_mutex_;
    std::vector<nlohmann::json> progress_;
    // Both ids are empty until start_run fills them, and each further call replaces them.
    std::string run_id_;
    std::string set_id_;
};

TEST_F(DriveTest, AWholeRunStagesEveryAnswerAndEndsReadyWithItsDigest) {
    add_works(250);
    const auto runner = manifest("plain", "");
    start_run(runner, std::nullopt);
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "ready");
    EXPECT_EQ(of_run("done::text || '/' || failed::text || '/' || total::text"), "250/0/250");
    EXPECT_NE(of_run("finished_at::text"), "");
    EXPECT_EQ(set_state(), "ready");
    // The digest kept with the set must equal one computed afresh from the rows stored now, so no
    // row was added or changed after it was taken.
    EXPECT_EQ(scalar(fmt::format("SELECT digest = trezzolane_workspace.staged_set_digest('{0}') "
                                 "FROM trezzolane_workspace.staged_sets WHERE set_id = '{0}'",
                                 set_id_)),
              "t");
    // As many rows as works, no work twice, and the highest row number equal to the row count.
    EXPECT_EQ(staged("count(*)::text || '/' || count(DISTINCT work_id)::text || '/' || "
                     "max(n)::text"),
              "250/250/250");
    // The fact of work 7: its title as the host sent it, with the runner's origin and name.
    EXPECT_EQ(scalar(fmt::format("SELECT concat_ws('|', op, field, value::text, source_type, "
                                 "layer, reference, confidence) FROM "
                                 "trezzolane_workspace.staged_set_rows WHERE set_id = '{}' AND "
                                 "work_id = {}",
                                 set_id_,
                                 work(7))),
              "fact|subject|\"Title 7\"|internet|scripted|card w00007|unverified");
    // The answers are only staged: a run that is ready has not yet written to the collection's own
    // facts.
    EXPECT_EQ(scalar("SELECT count(*) FROM art_facts WHERE field = 'subject'"), "0");
    const std::vector<nlohmann::json> sent = progress();
    // One message for each answered work, with the last giving the final counts.
    ASSERT_EQ(sent.size(), 250U);
    EXPECT_EQ(sent.back(),
              (nlohmann::json{{"run_id", run_id_}, {"done", 250}, {"failed", 0}, {"total", 250}}));
}

TEST_F(DriveTest, TheRunnerIsGreetedAndGivenEachWorkRecord) {
    add_works(1);
    // In this mode the runner answers with the messages it was sent, as the value of its fact, so
    // the staged row shows the host's side of the conversation.
    const auto runner = manifest("echo", work_id(1));
    start_run(runner, std::nullopt);
    drive_run(runner);

    ASSERT_EQ(of_item(1, "state"), "done");
    const nlohmann::json echoed = nlohmann::json::parse(staged("value::text"));
    // The whole object is compared, so a member added to the greeting fails this test as well as a
    // missing one. The replay folder is named even though the fixture creates none.
    EXPECT_EQ(echoed["start"],
              (nlohmann::json{{"type", "start"},
                              {"run_id", run_id_},
                              {"network", "replay"},
                              {"replay_dir", (folder_ / "fixtures").string()},
                              {"settings", nlohmann::json::object()}}));
    // The fields hold the title alone because that is all the manifest declares in reads.
    EXPECT_EQ(echoed["work"],
              (nlohmann::json{{"id", work_id(1)},
                              {"source", "museum"},
                              {"source_id", "w00001"},
                              {"fields", {{"title", "Title 1"}}}}));
}

// Each kind of trouble in the runner's output, on the first of three works: what becomes of that
// work, while the run itself goes on to the end.
TEST_F(DriveTest, ProtocolBreaksFailOnlyTheirWork) {
    struct Case {
        const char* mode;
        int work;          // the work the trouble falls on
        const char* state; // and its outcome
        const char* reason;
    };

    // The works are added once, and each case below starts a new run over the same three.
    add_works(3);
    const std::string first = work_id(1);
    // The first four modes are oddities the driver puts up with, and their work still ends done.
    // The others fail one work with a reason. In fact_after_done the trouble falls on work 2,
    // although the target is work 1: the late fact for work 1 arrives when the driver is already
    // waiting for answers about work 2.
    for (const Case& c : std::vector<Case>{
             {"crlf", 1, "done", "(null)"},
             {"blank", 1, "done", "(null)"},
             {"unknown", 1, "done", "(null)"},
             {"deep", 1, "done", "(null)"},
             {"non_utf8",
              1,
              "failed",
              "the program's answer could not be read: stream did not contain valid UTF-8"},
             {"long",
              1,
              "failed",
              "the program's answer could not be read: a line is longer than 1048576 bytes"},
             {"silent", 1, "failed", "no answer from the program before the work timed out"},
             {"fact_after_done", 2, "failed", "a fact named another work"},
             {"wide",
              1,
              "failed",
              "the program's answer could not be read: a line holds more than 100000 values"},
             {"nul",
              1,
              "failed",
              "the program's answer holds the character U+0000, which the collection cannot "
              "store"},
         }) {
        SCOPED_TRACE(c.mode);
        const auto runner = manifest(c.mode, first);
        start_run(runner, std::nullopt);
        // Only the silent runner waits out its work's time, which must still leave a loaded
        // machine the time to start the runner again for the works after it.
        const bool silent = std::string_view(c.mode) == "silent";
        drive_run(runner, silent ? std::chrono::seconds(15) : std::chrono::seconds(60));

        EXPECT_EQ(of_run("state"), "ready");
        EXPECT_EQ(set_state(), "ready");
        const bool failed = std::string_view(c.state) == "failed";
        // A failed work is counted in failed and not in done, so three works give 2/1, or 3/0
        // where the oddity is accepted.
        EXPECT_EQ(of_run("done::text || '/' || failed::text"), failed ? "2/1" : "3/0");
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(of_item(i, "state"), i == c.work ? c.state : "done");
            EXPECT_EQ(of_item(i, "reason"), i == c.work ? c.reason : "(null)");
        }
        // A failed work stages nothing, not even facts that came before the trouble, so one
        // failure leaves two rows.
        EXPECT_EQ(staged("count(*)"), failed ? "2" : "3");
    }
}

// A runner that reaches for more than its sandbox gives (processes, CPU time, scratch space, a
// user namespace, memory its address space does not count) fails the work it does that on, and
// the run goes on to the end.
TEST_F(DriveTest, TheSandboxLimitsFailOnlyTheirWork) {
    struct Case {
        const char* mode;
        std::string reason; // a regular expression
    };

    // Memory held in memory files and System V segments: where the sandboxes share a control
    // group, its memory bound stops the runner; elsewhere the first file or segment is refused.
    const bool grouped = common::child_sandbox::grouping().grouped;
    // With grouping either of two endings is accepted: the program is killed before it can answer,
    // or it reports a refusal after some amount, which the pattern limits to 4099 MiB. Without
    // grouping the very first attempt has to be refused, hence 0 MiB.
    const auto held = [grouped](const std::string& what) {
        return grouped ? "the program ended before answering|" + what +
                             " stopped after ([0-3]?[0-9]?[0-9]?[0-9]|40[0-9][0-9]) MiB: .*"
                       : what + " stopped after 0 MiB: Operation not permitted";
    };
    add_works(3);
    const std::string first = work_id(1);
    // The amount in the fill pattern may be from 0 to 259 MiB: up to 199 by the first alternative,
    // 200 to 259 by the second. The spinning runner gives no report of its own and is ended by the
    // work's time limit.
    for (const Case& c : std::vector<Case>{
             {"fork", "fork refused after [0-9]+: Resource temporarily unavailable"},
             {"spin", "no answer from the program before the work timed out"},
             {"fill",
              "scratch full after (1?[0-9]?[0-9]|2[0-5][0-9]) MiB: No space left on device"},
             {"unshare", "unshare -U exited [1-9][0-9]*"},
             {"memfd", held("memory files")},
             {"shm", held("shared memory")},
         }) {
        SCOPED_TRACE(c.mode);
        const auto runner = manifest(c.mode, first);
        start_run(runner, std::nullopt);
        // Long enough for the forks on a busy machine; the spinning work waits it out.
        drive_run(runner, std::chrono::seconds(10));

        EXPECT_EQ(of_run("state"), "ready");
        EXPECT_EQ(of_run("done::text || '/' || failed::text"), "2/1");
        EXPECT_EQ(of_item(1, "state"), "failed");
        const std::string reason = of_item(1, "reason");
        EXPECT_THAT(reason, testing::MatchesRegex(c.reason));
        // A regular expression cannot easily bound the count, so the number after the prefix is
        // parsed and compared. The prefix is checked first because stoi throws on text without a
        // number, and a wrong reason has already been reported by the line above.
        if (std::string_view(c.mode) == "fork" && reason.starts_with("fork refused after ")) {
            EXPECT_LT(std::stoi(reason.substr(std::string_view("fork refused after ").size())),
                      200);
        }
    }
}

// What recording makes of one work's answer: the item, the staged rows, the spend.
TEST_F(DriveTest, RecordingChecksTheFactsAndBooksTheSpend) {
    using nlohmann::json;

    // One answer as the driver would have collected it, with the item, rows and spend that
    // recording should leave. The expected values are written in the joined form that the queries
    // below produce.
    struct Case {
        const char* why;
        double price;
        drive::Answered answered; // facts name the work as "{id}"
        const char* item;         // state|reason
        const char* rows;         // field|value|reference|confidence;...
        const char* spend;        // spent:reported, or "" for none
    };

    add_works(1);
    const std::string id = work_id(1);
    // Starts from a fact that is valid for the work and lays the case's changes over it, so each
    // case names only what differs. A member given the discarded marker is taken out altogether.
    const auto fact = [](json extra) {
        json line{{"type", "fact"},
                  {"work_id", "{id}"},
                  {"field", "subject"},
                  {"value", "river"},
                  {"reference", "card"}};
        for (auto& [key, value] : extra.items()) {
            if (value.is_discarded()) {
                line.erase(key);
            } else {
                line[key] = value;
            }
        }
        return line;
    };
    // A JSON value of the discarded kind, used as the mark for leaving a member out. Null could
    // not serve, because a fact whose value is null is itself one of the cases and is accepted.
    const json removed(json::value_t::discarded);
    // A finished answer without a reported cost is booked at the price, as 0.5:false. A reported
    // cost is booked as given, as 0.5:true, even for a free runner. An answer refused for its
    // content still costs its price, but one that never came costs nothing. Texts with U+0000 are
    // built with a length, since a plain literal would end at that character.
    for (Case& c : std::vector<Case>{
             {"done without facts, paid", 0.5, {.done = true}, "done|", "", "0.5:false"},
             {"one fact outside adds drops them all",
              0,
              {.facts = {fact({}), fact({{"field", "medium"}}), fact({})}, .done = true},
              "failed|fact for field \"medium\", which the program does not declare in adds",
              "",
              ""},
             {"the work's id in capitals",
              0,
              {.facts = {fact({{"work_id", "UPPER"}})}, .done = true},
              "failed|a fact named another work",
              "",
              ""},
             {"a blank reference",
              0,
              {.facts = {fact({{"reference", "   "}})}, .done = true},
              "failed|fact for \"subject\" without a reference",
              "",
              ""},
             {"no value",
              0,
              {.facts = {fact({{"value", removed}})}, .done = true},
              "failed|fact for \"subject\" with no value",
              "",
              ""},
             {"null value, spaced reference, numeric confidence, free runner reporting",
              0,
              {.spent_usd = 0.5,
              .facts = {fact({{"value", nullptr}, {"reference", " card "}, {"confidence", 0.9}}),
                        fact({{"value", json{{"a", 1}}}, {"confidence", "high"}})},
              .done = true},
              "done|",
              "subject|null| card |unverified;subject|{\"a\": 1}|card|high",
              "0.5:true"},
             {"U+0000 in a value: the work fails, its spend booked",
              0.5,
              {.facts = {fact({}), fact({{"value", json{{"note", std::string("a\0b", 3)}}}})},
              .done = true},
              "failed|the program's answer holds the character U+0000, which the collection "
              "cannot store",
              "",
              "0.5:false"},
             {"U+0000 in a member name",
              0,
              {.facts = {fact({{"value", json{{std::string("a\0b", 3), 1}}}})}, .done = true},
              "failed|the program's answer holds the character U+0000, which the collection "
              "cannot store",
              "",
              ""},
             {"timed out under a paid runner: nothing charged without an answer",
              0.25,
              {.reason = "no answer from the program before the work timed out",
              .facts = {fact({})},
              .no_answer = true},
              "failed|no answer from the program before the work timed out",
              "",
              ""},
         }) {
        SCOPED_TRACE(c.why);
        start_run(manifest("plain", "", c.price), std::nullopt);
        // The real id is known only once the database has computed it, so the cases carry
        // placeholders that are replaced here. This is why the loop takes each case by a reference
        // it can change.
        for (json& line : c.answered.facts) {
            if (line["work_id"] == "{id}") {
                line["work_id"] = id;
            } else if (line["work_id"] == "UPPER") {
                std::string upper = id;
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values, which a plain char may hold. The id in capitals names the same UUID, yet
                // it must be refused, so ids are matched as text.
                std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) {
                    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                });
                line["work_id"] = upper;
            }
        }
        DriveContext context = plain_context(c.price);
        const runner_host::works::WorkRow work{.id = id, .source = "museum", .source_id = "w00001"};
        // Recording reports success even where the work fails: a bad answer is an outcome to write
        // down, not an error of the step.
        ASSERT_THAT(drive::record(context, work, c.answered), support::Holds());

        EXPECT_EQ(of_item(1, "state || '|' || coalesce(reason, '')"), c.item);
        // A JSON null shows as the word null here, while a real NULL would be left out by
        // concat_ws. Without any rows the aggregate is NULL, which becomes the empty text.
        EXPECT_EQ(staged("coalesce(string_agg(concat_ws('|', field, value::text, reference, "
                         "confidence), ';' ORDER BY n), '')"),
                  c.rows);
        EXPECT_EQ(scalar(fmt::format("SELECT coalesce(string_agg(spent_usd::text || ':' || "
                                     "reported::text, ','), '') FROM runner_spend WHERE run_id = "
                                     "'{}'",
                                     run_id_)),
                  c.spend);
        const bool done = std::string_view(c.item).starts_with("done");
        // Recording also moves the run's own counters, by one for the single work.
        EXPECT_EQ(of_run("done::text || '/' || failed::text"), done ? "1/0" : "0/1");
    }
}

// This process's resident size, read without allocating: each look happens while the program
// runs, and what it allocated would be counted with the program's. Under the address sanitizer,
// memory the program has freed stays resident in the sanitizer's quarantine (up to a quarter of a
// gigabyte, to catch uses after free): that is the sanitizer's, not the program's, and would count
// every byte the program ever freed, more the longer the run takes; the sanitizer gives it back
// before each look (what each thread freed last stays quarantined).
long resident_kib() {
#ifdef TC_TEST_ASAN
    __sanitizer_purge_allocator();
#endif
    // A fixed buffer on the stack, so that the reading itself does not allocate.
    std::array<char, 128> text{};
    ssize_t got = -1;
    if (const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); fd >= 0) {
        got = ::read(fd, text.data(), text.size());
        ::close(fd);
    }
    // The second number: the resident pages.
    const std::string_view numbers(text.data(),
                                   static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    // With text such as "2500 600 90", the space is found at position 4 and parsing starts after
    // it, reads 600 and stops at the next space. If the file could not be opened or read, the view
    // is empty, no space is found and the result is 0.
    const std::size_t space = numbers.find(' ');
    long pages = 0;
    if (space != std::string_view::npos) {
        std::from_chars(numbers.data() + space + 1, numbers.data() + numbers.size(), pages);
    }
    // Converts pages to KiB: with pages of 4096 bytes each counts 4, so 600 pages are 2400 KiB.
    return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident size of this process while `action` runs, above what it was before.
template <typename Action>
long peak_rss_growth_kib(Action action) {
    // Taken before the sampling thread starts, so that the thread's own memory counts as growth
    // and not as part of the base.
    const long before = resident_kib();
    std::atomic<bool> running{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (running) {
            // Only this thread writes the peak, so a separate load and store lose nothing. A rise
            // and fall between two looks, about 2 ms apart, can go unseen.
            peak = std::max(peak.load(), resident_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    action();
    running = false;
    // The join comes before the peak is read, so the last sample is included. The peak started at
    // the first reading, so the result is not below zero.
    sampler.join();
    return peak - before;
}

// Answers too large to hold: 300 lines of a megabyte each (bytes), or seven megabytes of empty
// arrays, millions of values once parsed. Far less than that is ever held.
TEST_F(DriveTest, AFloodOfFactsFailsItsWorkWithinBoundedMemory) {
    struct Case {
        const char* mode;
        const char* reason;
    };

    add_works(3);
    // The two modes meet different limits. The flood passes 8388608 bytes, which is 8 MiB, while
    // the nested arrays stay below that in bytes and are caught by the count of their values.
    for (const Case& c : std::vector<Case>{
             {"flood",
              "the program's answer could not be read: the facts for one work are larger than "
              "8388608 bytes"},
             {"nested",
              "the program's answer could not be read: the facts for one work hold more than "
              "100000 values"},
         }) {
        SCOPED_TRACE(c.mode);
        const auto runner = manifest(c.mode, work_id(1));
        start_run(runner, std::nullopt);
        // The driver runs in this process and the runner in a child, so this measures what the
        // host holds and not what the program uses.
        const long growth =
            peak_rss_growth_kib([&] { drive_run(runner, std::chrono::seconds(20)); });

        EXPECT_EQ(of_run("state"), "ready");
        EXPECT_EQ(of_item(1, "state || '|' || reason"), std::string("failed|") + c.reason);
        // The works after the flooded one must still be answered, so the run has recovered by
        // then.
        EXPECT_EQ(of_item(2, "state"), "done");
        EXPECT_EQ(of_item(3, "state"), "done");
        // 128 MiB, which is well below the 300 megabytes the flood sends and leaves room for what
        // the driver needs besides the facts.
        EXPECT_LT(growth, 128L * 1024) << "peak resident growth in KiB";
    }
}

// Where the session cannot hold the sandboxes in one control group, a run says so once, however
// many runner children it starts.
TEST_F(DriveTest, ARunSaysOnceThatItsSandboxIsNotGrouped) {
    // One work more than a window, so the run has to go on past its first window.
    add_works(static_cast<int>(drive::window_size) + 1);
    const auto runner = manifest("plain", "");
    start_run(runner, std::nullopt);
    // The capture spans the whole drive, and drive_run returns only when the driver has ended, so
    // nothing is printed after the text is collected.
    testing::internal::CaptureStderr();
    drive_run(runner);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(of_run("done"), std::to_string(drive::window_size + 1));
    std::size_t said = 0;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        said += line.starts_with("runner scripted: the sandbox's processes cannot be held in one "
                                 "control group here (")
                    ? 1
                    : 0;
    }
    // Both kinds of machine are covered: no message where the sandboxes can be grouped, exactly
    // one where they cannot.
    EXPECT_EQ(said, common::child_sandbox::grouping().grouped ? 0U : 1U) << printed;
}

// An answer the database refuses as data fails its own work with the database's words, and the
// run goes on.
TEST_F(DriveTest, AnAnswerTheDatabaseRefusesFailsOnlyItsWork) {
    add_works(3);
    // The value is compared as JSON, so the title stands in its double quotes inside the SQL
    // literal. Code 22023 belongs to PostgreSQL's class of data exceptions, which marks the
    // refusal as one about the answer itself. Compare the missing table further down, which fails
    // the whole run.
    run("CREATE FUNCTION refuse_title() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
        "NEW.value = '\"Title 2\"'::jsonb THEN RAISE EXCEPTION 'no such title here' USING "
        "ERRCODE = '22023'; END IF; RETURN NEW; END $$");
    const auto runner = manifest("plain", "");
    start_run(runner, std::nullopt);
    // Fires for each staged row but raises only on the title of work 2, so the rows of the other
    // two go in as usual.
    run("CREATE TRIGGER refuse BEFORE INSERT ON trezzolane_workspace.staged_set_rows FOR EACH ROW "
        "EXECUTE FUNCTION refuse_title()");
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "ready");
    EXPECT_EQ(of_run("done::text || '/' || failed::text"), "2/1");
    // The words of the raised exception are carried into the reason, so whoever reads the item
    // sees why the database refused it.
    EXPECT_EQ(of_item(2, "state || '|' || reason"),
              "failed|the collection could not store the program's answer: no such title here");
    EXPECT_EQ(staged("count(*)"), "2");
}

TEST_F(DriveTest, AFloodOfDiagnosticsIsCappedAndSaidOnce) {
    add_works(2);
    const auto runner = manifest("chatty", work_id(1));
    start_run(runner, std::nullopt);
    testing::internal::CaptureStderr();
    drive_run(runner);
    const std::string printed = testing::internal::GetCapturedStderr();

    // Too many diagnostics are not a failure: both works are answered as usual.
    EXPECT_EQ(of_run("done::text || '/' || failed::text"), "2/0");
    std::size_t chatter = 0;
    std::size_t dropped = 0;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        // Lines printed by the program are passed on behind the runner's name, and counted here
        // apart from the one notice that the rest are dropped.
        chatter += line.starts_with("runner scripted: chatter ") ? 1 : 0;
        dropped += line.find("the rest of this work's are dropped") != std::string::npos ? 1 : 0;
    }
    // Some chatter has to come through, or the upper bound below would also hold for a driver that
    // printed nothing.
    EXPECT_GT(chatter, 0U);
    EXPECT_LE(chatter, static_cast<std::size_t>(drive::max_diagnostics_per_work));
    EXPECT_EQ(dropped, 1U);
}

TEST_F(DriveTest, AProgramThatDiesAtStartIsGivenUpAndChargedNothing) {
    add_works(5);
    const auto runner = manifest("dies", "*", 0.25);
    // Five works at 0.25 would come to 1.25, above this cap. The run still must not pause for
    // cost, because nothing is charged for a program that ends without answering.
    start_run(runner, 1.00);
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "failed");
    EXPECT_EQ(set_state(), "discarded");
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        // The first works, up to max_endings_before_answer, each fail with the program's own
        // ending. After that many the driver gives the program up, and the works left over fail
        // with the text saying so.
        EXPECT_EQ(of_item(i, "state || '|' || reason"),
                  i <= drive::max_endings_before_answer
                      ? "failed|the program ended before answering"
                      : std::string("failed|") + std::string(drive::kept_failing_text));
    }
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM runner_spend WHERE run_id = '{}'", run_id_)),
              "0");
}

TEST_F(DriveTest, TheCostCapPausesTheRunBeforeTheWorkThatCouldPassIt) {
    add_works(6);
    const auto runner = manifest("plain", "", 0.25);
    // Four works at 0.25 come to exactly 1.00, which is allowed. A fifth could bring the total to
    // 1.25, so the run pauses with two works left.
    start_run(runner, 1.00);
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "paused");
    EXPECT_EQ(of_run("finished_at IS NULL"), "t");
    EXPECT_EQ(of_run("done::text || '/' || failed::text"), "4/0");
    // The two works left must be pending without the mark "sent". A paid work that still carried
    // it would be failed as lost by the next driver, as a later test shows.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FILTER (WHERE state = 'pending')::text || '/' "
                                 "|| count(*) FILTER (WHERE reason = 'sent')::text FROM "
                                 "runner_run_items WHERE run_id = '{}'",
                                 run_id_)),
              "2/0");
    // The runner reported no cost, so each work was booked at its price: 4 times 0.25 is 1, with
    // reported false.
    EXPECT_EQ(scalar(fmt::format("SELECT sum(spent_usd)::text || '/' || bool_or(reported)::text "
                                 "FROM runner_spend WHERE run_id = '{}'",
                                 run_id_)),
              "1/false");
    // The set stays open for more rows, since a paused run may go on.
    EXPECT_EQ(set_state(), "filling");
}

TEST_F(DriveTest, CapTestFollowsTheSpendAndThePrice) {
    struct Case {
        const char* why;
        double price;
        std::optional<std::optional<double>> cap; // none: no costs row; inner none: no cap
        std::vector<double> spends;
        bool reached;
    };

    add_works(5);
    // The question is whether one more work could pass the cap. With 0.75 spent and a price of
    // 0.25 the total would be exactly 1.00, which is allowed; with 0.7500001 spent it would not
    // be. A single work above its price, 0.2505 against 0.25, stops the run even without a cap. A
    // missing costs row stops a paid runner but not a free one.
    for (const Case& c : std::vector<Case>{
             {"no costs row, free", 0, std::nullopt, {}, false},
             {"no costs row, paid", 0.25, std::nullopt, {}, true},
             {"no cap", 0.25, std::optional<double>(), {0.25, 0.25, 0.25}, false},
             {"no cap, one work above its price", 0.25, std::optional<double>(), {0.2505}, true},
             {"one more work reaches the cap exactly", 0.25, 1.0, {0.25, 0.25, 0.25}, false},
             {"the cap is spent", 0.25, 1.0, {0.25, 0.25, 0.25, 0.25}, true},
             {"just above 0.75 spent", 0.25, 1.0, {0.25, 0.25, 0.2500001}, true},
             {"free runner reporting more than its price", 0, 1.0, {0.000001}, true},
             {"free runner reporting nothing beyond", 0, 1.0, {0.0000004}, false},
         }) {
        SCOPED_TRACE(c.why);
        start_run(manifest("plain", "", c.price), std::nullopt);
        // start_run has written a costs row without a cap, so the case either removes that row or
        // sets the cap in it.
        if (!c.cap) {
            run(fmt::format("DELETE FROM runner_run_costs WHERE run_id = '{}'", run_id_));
        } else {
            run(fmt::format("UPDATE runner_run_costs SET cost_cap_usd = {} WHERE run_id = '{}'",
                            *c.cap ? fmt::format("{}", **c.cap) : "NULL",
                            run_id_));
        }
        // Each amount goes to a work of its own, since a run holds one spend row for each work.
        // The five works added above are enough for the longest list, which has four amounts.
        for (std::size_t i = 0; i < c.spends.size(); ++i) {
            run(fmt::format("INSERT INTO runner_spend (run_id, work_id, spent_usd, reported) "
                            "VALUES ('{}', {}, {}, true)",
                            run_id_,
                            work(static_cast<int>(i) + 1),
                            c.spends[i]));
        }
        DriveContext context = plain_context(c.price);
        door::pg::Connection connection = connect_again();
        const auto reached = drive::cap_reached(context, connection);
        // Asserted before the value is read, since a failed result holds no answer to compare.
        ASSERT_THAT(reached, support::Holds());
        EXPECT_EQ(*reached, c.reached);
    }
}

TEST_F(DriveTest, APauseInTheMiddleOfAWindowResumesWithoutLosingOrDoublingAWork) {
    add_works(5);
    ASSERT_THAT(common::write_atomically(folder_ / "block", "x"), support::Holds());
    // The runner answers works 1 and 2 and is held at work 3 for as long as the block file is
    // there.
    const auto runner = manifest("block", work_id(3));
    start_run(runner, std::nullopt);
    spawn(runner);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Waits until two works are recorded, so that the pause reaches the driver in the middle of
    // its window and not before its first answer.
    while (of_run("done") != "2" && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(of_run("done"), "2");
    EXPECT_TRUE(host_->signal_pause(run_id_));
    wait_for_driver();

    EXPECT_EQ(of_run("state"), "paused");
    // The work that was under way goes back to pending with no reason left on it, so the next
    // driver takes it like one that was not yet sent.
    EXPECT_EQ(of_item(3, "state"), "pending");
    EXPECT_EQ(of_item(3, "reason"), "(null)");
    EXPECT_EQ(staged("count(*)"), "2");

    fs::remove(folder_ / "block");
    // The row is set to running by hand before the second drive, as no resume control is used
    // here.
    run(fmt::format("UPDATE runner_runs SET state = 'running' WHERE id = '{}'", run_id_));
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "ready");
    EXPECT_EQ(of_run("done::text || '/' || failed::text"), "5/0");
    // Five rows for five different works: work 3 was neither lost nor staged twice, and the two
    // answers from before the pause were kept.
    EXPECT_EQ(staged("count(*)::text || '/' || count(DISTINCT work_id)::text"), "5/5");
}

TEST_F(DriveTest, WorksSentToAPaidRunnerAndNeverAnsweredFailWithoutRunningAgain) {
    add_works(2);
    const auto runner = manifest("plain", "", 0.5);
    start_run(runner, std::nullopt);
    // Puts the items in the state left by a driver that sent its works and ended before hearing
    // back.
    run(fmt::format("UPDATE runner_run_items SET reason = 'sent' WHERE run_id = '{}'", run_id_));
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "ready");
    EXPECT_EQ(of_run("done::text || '/' || failed::text"), "0/2");
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(of_item(i, "state"), "failed");
        EXPECT_EQ(of_item(i, "reason"), drive::lost_reason);
    }
    // Both works are booked at their price, since the program may already have spent the money on
    // them. Sending them again could pay for the same work twice, which is why they fail instead.
    EXPECT_EQ(scalar(fmt::format("SELECT string_agg(spent_usd::text || ':' || reported::text, ',') "
                                 "FROM runner_spend WHERE run_id = '{}'",
                                 run_id_)),
              "0.5:false,0.5:false");
    // One message covers both lost works, unlike answered works, which send one each.
    EXPECT_EQ(progress().size(), 1U);
}

TEST_F(DriveTest, ARunThatCannotRecordFailsItsPendingWorksAndDiscardsItsSet) {
    add_works(3);
    const auto runner = manifest("plain", "");
    start_run(runner, std::nullopt);
    // The runner is free, yet losing this table is enough to stop its answers from being recorded.
    // The fault lies with the database and not with one answer, so it ends the run.
    run("DROP TABLE runner_spend");
    drive_run(runner);

    EXPECT_EQ(of_run("state"), "failed");
    EXPECT_NE(of_run("finished_at::text"), "");
    EXPECT_EQ(set_state(), "discarded");
    // The reason kept on the first work names the missing table, and the loop below checks that
    // the other works were given the very same text.
    const std::string reason = of_item(1, "reason");
    EXPECT_THAT(reason, testing::HasSubstr("runner_spend"));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(of_item(i, "state || '|' || reason"), "failed|" + reason);
    }
    // The answer whose recording failed leaves no staged row behind either.
    EXPECT_EQ(staged("count(*)"), "0");
}

TEST_F(DriveTest, TheRunsScriptAppliesAgainAndGuardsItsValues) {
    // The tables are already there at this point, so each of these calls has to succeed on a
    // database that has them.
    ASSERT_THAT(host_->ensure_staged_set_layout(), support::Holds());
    ASSERT_THAT(host_->ensure_schema(), support::Holds());
    ASSERT_THAT(host_->ensure_schema(), support::Holds());
    add_works(1);
    start_run(manifest("plain", ""), std::nullopt);
    // 23514 is PostgreSQL's code for a broken check constraint, so these values are refused by the
    // tables themselves, whatever code writes them.
    EXPECT_EQ(
        error_of(fmt::format("UPDATE runner_runs SET state = 'lost' WHERE id = '{}'", run_id_))
            .sqlstate,
        "23514");
    // This update needs at least one item to touch, since without rows no check would run. The one
    // work added above provides it.
    EXPECT_EQ(error_of("UPDATE runner_run_items SET state = 'skipped'").sqlstate, "23514");
    EXPECT_EQ(error_of(fmt::format("INSERT INTO runner_spend (run_id, work_id, spent_usd, "
                                   "reported) VALUES ('{}', {}, -0.01, true)",
                                   run_id_,
                                   work(1)))
                  .sqlstate,
              "23514");
    // The run and work together are unique in the spend table, so the second insert does nothing
    // and the first amount, 0.1, stands.
    run(fmt::format("INSERT INTO runner_spend (run_id, work_id, spent_usd, reported) VALUES "
                    "('{0}', {1}, 0.1, true); INSERT INTO runner_spend (run_id, work_id, "
                    "spent_usd, reported) VALUES ('{0}', {1}, 0.2, false) ON CONFLICT (run_id, "
                    "work_id) DO NOTHING",
                    run_id_,
                    work(1)));
    EXPECT_EQ(scalar("SELECT spent_usd::text FROM runner_spend"), "0.1");
}

} // namespace
