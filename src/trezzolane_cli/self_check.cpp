/*
 * Proves that the packed PostgreSQL and Python work by using them: it makes a throwaway cluster,
 * starts a server on it, runs a query in a scratch database, stops the server and runs a short
 * Python script. run_self_check() holds the order of the steps, run() starts each child program
 * with a time limit, and database_step() does the work over a connection. The cluster lives in a
 * temporary folder, but the socket folder is the one the door uses for its packed target. The
 * password must therefore be set and the server's turn taken before the start.
 */
#include "trezzolane_cli/self_check.hpp"

#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "door/door.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"
#include "library/packed_holds.hpp"
#include "runner_host/config.hpp"
#include "trezzolane_cli/cli.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace trezzolane_cli::self_check {

namespace {

namespace fs = std::filesystem;
using common::Result;

// Goes unquoted into the DROP DATABASE text, so it must stay a plain lowercase identifier.
constexpr std::string_view scratch_database = "tc_p0_selfcheck";
constexpr std::string_view self_check_mark = "trezzolane collection: self-check";
constexpr int socket_attempts = 100;
constexpr auto socket_pause = std::chrono::milliseconds(100);
// Applies to each child program separately, not to the check as a whole.
constexpr auto child_time_limit = std::chrono::minutes(5);

// The environment of the PostgreSQL programs: this program's own without the database variables,
// with the C locale.
std::map<std::string, std::string, std::less<>> server_environment(const Tool& tool) {
    auto environment = tool.environment.without_database_variables();
    environment.insert_or_assign("LANG", "C");
    environment.insert_or_assign("LC_ALL", "C");
    return environment;
}

Result<void> database_step(const Tool& tool) {
    TC_ASSIGN_OR_RETURN(door::Pool server,
                        door::open_for(tool.setup, "packed", "postgres", door::Ownership::foreign));
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, server.get());
        // Sent as a script of its own, because PostgreSQL refuses DROP DATABASE inside a
        // transaction block.
        TC_TRY(lease->exec_script(fmt::format("DROP DATABASE IF EXISTS {}", scratch_database)));
        TC_TRY(door::create_private_database(*lease, scratch_database, self_check_mark));
    }
    TC_ASSIGN_OR_RETURN(door::Pool scratch, door::open_for(tool.setup, "packed", scratch_database));
    TC_ASSIGN_OR_RETURN(door::Lease lease, scratch.get());
    TC_TRY(lease->exec_script("CREATE EXTENSION pg_trgm"));
    TC_TRY(lease->exec_script("CREATE EXTENSION unaccent"));
    // Calls one function from each extension, so their libraries must really load. The two words
    // have 11 trigrams each and share 9, so the similarity is 9 / (11 + 11 - 9), about 0.692.
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        lease->exec(
            "SELECT unaccent('Chateau') AS u, similarity('trezzolane', 'trezzolany') AS s"));
    if (rows.row_count() != 1) {
        return common::fail("query returned an unexpected number of rows");
    }
    fmt::print("postgres: extensions created; query answered: u={}, s={}\n",
               rows.text(0, 0),
               std::stof(std::string(rows.text(0, 1))));
    return common::ok();
}

} // namespace

Result<fs::path> find_bundle() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return common::fail("reading /proc/self/exe: {}", error.message());
    }
    const fs::path folder = executable.parent_path();
    // For /opt/app/bin/trezzolane-cli the folder is /opt/app/bin and the bundle is /opt/app; an
    // executable in a folder of another name is refused.
    if (folder.filename() != "bin" || !folder.has_parent_path()) {
        return common::fail("REFUSING: \"{}\" is not inside an application bundle; run "
                            "self-check from inside the app",
                            executable.string());
    }
    return folder.parent_path();
}

// Gives the child's output on success and puts it into the message on failure. A timeout is asked
// about first, so it is named as such instead of by the exit status.
Result<std::string> run(const common::SpawnOptions& command, std::string_view label) {
    auto done = common::run(command, {}, child_time_limit);
    if (!done) {
        return common::fail(
            "{}: could not start {}: {}", label, command.program.string(), done.failure_text());
    }
    // Standard output comes first and standard error after it, so the two are not interleaved as
    // they were written; bytes that are not UTF-8 are repaired to keep the message printable.
    std::string output =
        common::repaired_utf8(done->standard_output) + common::repaired_utf8(done->standard_error);
    if (done->timed_out || !done->exit.success()) {
        return common::fail("{} failed ({}):\n{}",
                            label,
                            done->timed_out ? std::string("ran out of time") : done->exit.text(),
                            output);
    }
    return output;
}

Result<void> run_self_check(Tool& tool) {
    TC_ASSIGN_OR_RETURN(const fs::path bundle, find_bundle());
    // Refused here, before any folder is made, rather than by initdb halfway through.
    if (::geteuid() == 0) {
        return common::fail("self-check starts a PostgreSQL server, which refuses to run as root; "
                            "run it as an ordinary user");
    }
    const fs::path bin_dir = library::packed::default_bin_dir(common::share_folder());
    const fs::path python = runner_host::config::default_python();
    for (const fs::path& part :
         {bin_dir / "postgres", bin_dir / "pg_ctl", bin_dir / "initdb", python}) {
        // A path that cannot be examined counts as missing, because the error form of exists()
        // gives false instead of throwing.
        std::error_code error;
        if (!fs::exists(part, error)) {
            return common::fail("packed piece missing from the bundle: {}", part.string());
        }
    }
    fmt::print("bundle: {}\n", bundle.string());

    const auto packed = door::known_target("packed");
    if (!packed) {
        return common::fail("the door has no packed target");
    }
    // A folder of a name nobody can foresee, private to this user, removed in every outcome.
    TC_ASSIGN_OR_RETURN(common::TempDir temporary, common::TempDir::create("tc-p0-selfcheck"));
    const fs::path data = temporary.path() / "data";
    const fs::path log = temporary.path() / "postgres.log";
    std::error_code error;
    fs::create_directories(data, error);
    if (error) {
        return common::fail(error.message());
    }
    TC_TRY(library::packed::init_cluster(tool.setup, bin_dir, data));
    // PostgreSQL refuses to start on a data directory that others can write to or read, so it is
    // narrowed to the owner.
    fs::permissions(data, fs::perms::owner_all, error);
    if (error) {
        return common::fail(error.message());
    }
    fmt::print("data directory ready (initialised)\n");

    TC_ASSIGN_OR_RETURN(const std::string password, library::credential::new_password());
    // database_step() connects through tool.setup, whose callback asks this same Credentials
    // object, so the new password has to be in place before the first connection. The pointer is
    // dereferenced and must be set, as Tool::from() does.
    TC_TRY(library::credential::use_process_password(*tool.credentials, password));
    TC_TRY(library::packed::provision(tool.setup, bin_dir, data, password));

    const fs::path socket_dir = door::packed_socket_dir(tool.setup);
    fs::create_directories(socket_dir, error);
    if (!error) {
        // Set even when the folder already existed, since create_directories() leaves the
        // permissions of an existing one alone.
        fs::permissions(socket_dir, fs::perms::owner_all, error);
    }
    if (error) {
        return common::fail(error.message());
    }
    // pg_ctl hands -o to a shell: a quote in the folder's path would end the quoting.
    if (socket_dir.string().find('\'') != std::string::npos) {
        return common::fail("the socket folder {} holds a quote, which the server's options "
                            "cannot carry",
                            socket_dir.string());
    }
    const auto pg_ctl = [&](std::vector<std::string> arguments) {
        return common::SpawnOptions{.program = bin_dir / "pg_ctl",
                                    .arguments = std::move(arguments),
                                    .environment = server_environment(tool)};
    };
    // The server is this copy's while it runs, so a copy of the desktop program that meets it on
    // the socket leaves it alone; it is started in the copies' turn.
    TC_ASSIGN_OR_RETURN(library::packed::Turn taken, library::packed::Turn::take(tool.setup));
    // Kept in an optional so that it can be given up early, while the hold stays until the
    // function returns.
    std::optional<library::packed::Turn> turn(std::move(taken));
    TC_ASSIGN_OR_RETURN(const library::packed::Hold hold,
                        library::packed::Hold::take(tool.setup, data, *turn));
    // The empty listen_addresses leaves only the Unix socket, so no network port is opened.
    // Turning fsync off costs nothing here, as the data is thrown away anyway.
    auto started = run(pg_ctl({"-D",
                               data.string(),
                               "-l",
                               log.string(),
                               "-w",
                               "start",
                               "-o",
                               fmt::format("-p {} -F -c fsync=off -c listen_addresses= -k '{}'",
                                           packed->port,
                                           socket_dir.string())}),
                       "pg_ctl start");
    if (!started) {
        std::string log_text;
        // The log lies in the temporary folder and goes with it, so its text is copied into the
        // message now.
        if (auto read = common::read_file(log)) {
            log_text = std::move(*read);
        }
        return common::fail("{}\n--- postgres.log ---\n{}", started.failure_text(), log_text);
    }

    // The server is up, so the other copies need not wait for the checks below.
    turn.reset();
    const fs::path socket_file = socket_dir / fmt::format(".s.PGSQL.{}", packed->port);
    // Waits at most 100 times 100 ms, about 10 seconds, and leaves as soon as the socket answers.
    // Running out is not an error here; the connection in database_step() then reports it.
    for (int attempt = 0;
         attempt < socket_attempts && !library::packed::socket_answers(socket_file);
         ++attempt) {
        std::this_thread::sleep_for(socket_pause);
    }
    // The result is kept and not returned yet, because the server has to be stopped whether the
    // check passed or failed.
    const Result<void> checked = database_step(tool);
    const auto stopped =
        run(pg_ctl({"-D", data.string(), "-m", "fast", "-w", "stop"}), "pg_ctl stop");
    // When both failed, the failure to stop is the one reported.
    TC_TRY(stopped);
    TC_TRY(checked);
    fmt::print("postgres: stopped\n");

    auto environment = tool.environment.without_database_variables();
    // Either variable could point the packed interpreter at another Python's modules, and the
    // check would then say nothing about the packed ones. The imports below include modules with
    // native libraries, so a missing one makes the script fail.
    environment.erase("PYTHONPATH");
    environment.erase("PYTHONHOME");
    TC_ASSIGN_OR_RETURN(
        const std::string version,
        run(common::SpawnOptions{.program = python,
                                 .arguments = {"-c",
                                               "import sys, json, sqlite3, ssl, hashlib; "
                                               "print(sys.version.replace(chr(10), ' '))"},
                                 .environment = std::move(environment)},
            "python3"));
    fmt::print("python: {}\n", version);
    fmt::print("PASS\n");
    return common::ok();
}

} // namespace trezzolane_cli::self_check
