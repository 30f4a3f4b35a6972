// A whole run of a trivial runner over 10,000 works (sandboxed children of 200 works each, every
// answer recorded into the run's staged set), against the same runner fed the same lines by a
// plain pipe, one work at a time, with nothing recorded. Both sides run in the same run of this
// program.
//
// The server is the beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER
// and TC_TEST_PG_PASSWORD (a role that may create databases).

#include "bench.hpp"
#include "commands/progress.hpp"
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "runner_host/drive.hpp"
#include "runner_host/host.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The seeding below, the run's total and the expected final state take their count from here. The
// label of the report spells out 10,000 by itself, so the two change together.
constexpr int works = 10'000;
// Both ids can be fixed because each process works in a database it has just created. The seeded
// rows, the driver call and the final state query must name the same run.
constexpr std::string_view run_id = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view set_id = "5e700000-0000-4000-8000-000000000001";

// Answers every work at once with one fact.
constexpr std::string_view trivial_runner = R"py(
import json, os, sys
for text in sys.stdin:
    message = json.loads(text)
    if message["type"] == "end":
        os._exit(0)
    if message["type"] == "work":
        work = message["work"]
        sys.stdout.write(json.dumps({"type": "fact", "work_id": work["id"], "field": "subject",
                                     "value": work["fields"].get("title"),
                                     "reference": "card"}) + "\n")
        sys.stdout.write('{"type": "done"}\n')
        sys.stdout.flush()
os._exit(0)
)py";

// The result is false whatever the arguments, so a caller can print the reason and give up in one
// return statement.
bool failed(std::string_view step, std::string_view text) {
    fmt::print(stderr, "{}: {}\n", step, text);
    return false;
}

// The lines the driver sends for the run's works, in the same form.
std::vector<std::string> work_lines(door::pg::Connection& connection) {
    std::vector<std::string> lines;
    auto rows =
        connection.exec("SELECT id, source, source_id, title FROM art_works ORDER BY seq, id");
    if (!rows) {
        return lines;
    }
    for (int row = 0; row < rows->row_count(); ++row) {
        // nlohmann reads a braced list of pairs that each begin with a string as an object. The
        // doubled braces around title matter: with a single pair there, fields would become an
        // array of two strings and the runner's lookup by name would break.
        json record{{"id", rows->text(row, 0)},
                    {"source", rows->text(row, 1)},
                    {"source_id", rows->text(row, 2)},
                    {"fields", {{"title", rows->text(row, 3)}}}};
        // dump() without an indent puts no raw newline in the text, and newlines inside a title
        // are escaped, so the one added here is the only line end. A line looks like
        // {"type":"work","work":{...}}.
        lines.push_back(json{{"type", "work"}, {"work", record}}.dump() + "\n");
    }
    return lines;
}

// The runner over a plain pipe: the start line, each work line followed by reading up to its
// "done", then the end line.
bool plain_pipe(const fs::path& folder, const std::vector<std::string>& lines) {
    // The spawn and the final wait both lie inside the timed call, so the interpreter's start and
    // exit count once in the time of the plain side.
    auto child = common::Child::spawn(
        common::SpawnOptions{.program = "/usr/bin/python3",
                             .arguments = {"main.py"},
                             .environment = {{"PATH", "/usr/bin:/bin"}, {"PYTHONUNBUFFERED", "1"}},
                             .working_folder = folder,
                             .standard_input = common::Stream::pipe,
                             .standard_output = common::Stream::pipe,
                             .standard_error = common::Stream::null});
    if (!child) {
        return failed("starting the runner", child.failure_text());
    }
    common::UniqueFd input = child->take_stdin();
    runner_host::drive::LineReader output(child->take_stdout());
    runner_host::StopChannel stop;
    // One absolute deadline for the whole exchange, not an hour for each line.
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // The runner skips message types other than work and end, so no answer to this line is
    // awaited.
    runner_host::drive::write_line(input.get(), json{{"type", "start"}}, far);
    for (const std::string& line : lines) {
        const std::string_view text(line);
        // The previous work has been answered in full by now, so at most one work line is under
        // way in the pipe and neither side can block on a full pipe while the other does the same.
        if (::write(input.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return failed("feeding the runner", "short write");
        }
        // Each work gives two lines, a fact and then done. The fact is parsed and dropped;
        // stopping before done would leave a line behind to be taken for the next work's answer.
        while (true) {
            auto next = output.next(far, stop);
            if (next.kind != runner_host::drive::LineReader::Next::Kind::line) {
                return failed("reading the runner", next.text);
            }
            if (json::parse(next.text).value("type", "") == "done") {
                break;
            }
        }
    }
    runner_host::drive::write_line(input.get(), json{{"type", "end"}}, far);
    // Closing our end comes before the wait, so a runner still reading meets the end of its input
    // instead of keeping the wait going.
    input.reset();
    return static_cast<bool>(child->wait());
}

} // namespace

int main() {
    const auto host_name = bench::env("TC_TEST_PG_HOST");
    const auto port = bench::env("TC_TEST_PG_PORT");
    const auto user = bench::env("TC_TEST_PG_USER");
    // The password is not required here; when unset it is passed on as an empty string.
    if (!host_name || !port || !user) {
        fmt::print(stderr,
                   "bench_runs: set TC_TEST_PG_HOST, TC_TEST_PG_PORT and TC_TEST_PG_USER\n");
        return 2;
    }
    door::pg::ConnectParams admin{.host = *host_name,
                                  .port = static_cast<std::uint16_t>(std::atoi(port->c_str())),
                                  .user = *user,
                                  .password = bench::env("TC_TEST_PG_PASSWORD").value_or(""),
                                  .dbname = "postgres"};
    // The process id keeps runs at the same time apart. The name holds only lower-case letters,
    // digits and underscores, as in tc_bench_runs_4242, so it can stand unquoted in the SQL.
    const std::string name = fmt::format("tc_bench_runs_{}", ::getpid());
    {
        auto connection = door::pg::Connection::connect(admin);
        if (!connection || !connection->exec_script("CREATE DATABASE " + name)) {
            // Nothing exists to drop yet, so returning at once is fine. Later failures set status
            // instead, so that control still reaches the drop at the end.
            return failed("creating the database", "failed") ? 0 : 1;
        }
    }
    door::pg::ConnectParams params = admin;
    params.dbname = name;
    int status = 0;
    {
        // This block ends before the drop, so the connection and the host pointer held here are
        // gone by then.
        auto temp = common::TempDir::create("bench-runs");
        auto connection = door::pg::Connection::connect(params);
        // From here on each step is joined with &&, so after the first failure the later ones are
        // skipped and an absent connection or folder is not touched.
        bool ready = temp && connection;
        for (const auto& script : schema::schema_scripts()) {
            ready = ready && connection->exec_script(script.text);
        }
        // The writer setting is local to its transaction (third argument true) and the advisory
        // lock ends at COMMIT, so both must share the transaction with the insert into art_works.
        // The run is seeded as already running, with one pending item per work. In the format
        // string {0} is the count, {1} the set and {2} the run; doubled braces give literal ones,
        // so scope becomes {"whole_library": true}. ANALYZE gives the planner statistics for the
        // freshly filled tables.
        ready = ready && connection->exec_script(fmt::format(
                             "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
                             "pg_advisory_xact_lock(7106060); INSERT INTO art_works (id, source, "
                             "source_id, title) SELECT md5('w' || i)::uuid, 'museum', 'w' || i, "
                             "'Title ' || i FROM generate_series(1, {0}) i ORDER BY i; COMMIT; "
                             "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, "
                             "run_id, actor, state) VALUES ('{1}', 'runner', 'bench', '{2}', "
                             "'runner_host', 'filling'); INSERT INTO runner_runs (id, runner, "
                             "runner_version, scope, state, total, set_id, network) VALUES ('{2}', "
                             "'trivial', '1', '{{\"whole_library\": true}}', 'running', {0}, "
                             "'{1}', 'replay'); INSERT INTO runner_run_items (run_id, work_id, "
                             "state) SELECT '{2}', id, 'pending' FROM art_works; ANALYZE;",
                             works,
                             set_id,
                             run_id));
        const fs::path folder = ready ? temp->path() / "trivial" : fs::path();
        // create_directories returns true only when it made a directory, so an existing folder
        // would count as a failure; the temporary folder is new, so it does not arise.
        ready = ready && fs::create_directories(folder) &&
                common::write_atomically(folder / "main.py", trivial_runner);
        if (!ready) {
            status = 1;
            failed("preparing", "the database or the runner could not be made");
        } else {
            // Read before the timing starts, so the query is not charged to the plain side.
            const std::vector<std::string> lines = work_lines(*connection);
            const double piped = bench::median_ms(1, [&] { return plain_pipe(folder, lines); });

            runner_host::config::HostConfig configuration;
            configuration.python = "/usr/bin/python3";
            auto host = std::make_shared<runner_host::RunnerHost>(
                configuration, std::make_shared<door::Pool>(params));
            // Written by hand to agree with the seeded run (trivial, version 1) and with the
            // script, which reads title and answers with subject. The folder is the one the plain
            // side ran from.
            const runner_host::manifest::Manifest manifest{.name = "trivial",
                                                           .version = "1",
                                                           .title = {},
                                                           .description = {},
                                                           .origin = "internet",
                                                           .reads = {"title"},
                                                           .adds = {"subject"},
                                                           .hosts = {},
                                                           .program = {"python3", "main.py"},
                                                           .folder = folder,
                                                           .cost_cap_usd = std::nullopt,
                                                           .usable = true,
                                                           .reason = std::nullopt};
            // Timed once only: the single seeded run ends in the state ready, with no pending copy
            // left for a repeat.
            const double driven = bench::median_ms(1, [&] {
                host->spawn_driver(manifest,
                                   std::string(run_id),
                                   std::string(set_id),
                                   std::nullopt,
                                   "replay",
                                   commands::forward_progress(nullptr),
                                   runner_host::drive::drive);
                // The driver works on after spawn_driver returns, so the end is found by polling,
                // which can add about 5 ms to the measured time.
                while (host->drives(std::string(run_id))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // State and count are checked as one string, here "ready 10000", so a run that
                // stopped early or finished with fewer works done yields no timing.
                auto state = connection->exec(fmt::format(
                    "SELECT state || ' ' || done FROM runner_runs WHERE id = '{}'", run_id));
                return state && state->text(0, 0) == fmt::format("ready {}", works);
            });
            if (piped < 0 || driven < 0) {
                status = 1;
            } else {
                bench::report("whole run of 10,000 works, sandboxed and recorded",
                              driven,
                              "the same runner over a plain pipe",
                              piped);
            }
        }
    }
    // A new connection to the postgres database, since a database cannot be dropped from a session
    // inside it. FORCE ends sessions still open there, and a failed drop leaves the exit status as
    // it was.
    if (auto connection = door::pg::Connection::connect(admin)) {
        (void)connection->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    }
    return status;
}
