// A program killed outright (SIGKILL of the program and of its whole process group) while pg_dump
// or pg_restore runs for a backup, a backup check or a restore, and what the next start removes:
// exactly what the killed one left, and nothing of a second copy of the program running the same
// operations at that moment. And the test host stopped cleanly (SIGTERM) during a plain restore:
// the restore ends at once and leaves nothing.

#include "backup/check.hpp"
#include "backup/daily.hpp"
#include "backup/leftovers.hpp"
#include "backup/restore.hpp"
#include "backup/restore_library.hpp"
#include "backup/tool_runs.hpp"
#include "beside_tools.hpp"
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "keys.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "library/packed.hpp"
#include "library/registry.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/memory_secret_store.hpp"
#include "support/planted.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::Holds;
using namespace std::chrono_literals;

using support::children_named;
using support::eventually;
using support::text_of;

// A process's environment or command line, one entry a line.
std::string entries_of(pid_t process, const std::string& file) {
    std::string text = text_of(fs::path("/proc") / std::to_string(process) / file);
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

// Another copy of the program: a child process, in a process group of its own, running `body`
// (its status: 0 when the body gave true); killed with its whole group when it goes.
class Copy {
public:
    explicit Copy(const std::function<bool()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::_exit(body() ? 0 : 1);
        }
        // Both sides, so the group exists whichever runs first.
        ::setpgid(pid_, pid_);
    }

    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    ~Copy() { kill(); }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // SIGKILL of the copy and of its process group, as a user's kill or the system's end.
    void kill() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // Its exit status once it ended by itself within `limit`.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }

private:
    void wait() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// One request to the test host on 127.0.0.1 with its token; gives the connection, whose answer
// answer_of reads.
common::UniqueFd send_request(std::uint16_t port,
                              const std::string& token,
                              const std::string& path,
                              const std::string& body) {
    common::UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connection ||
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
        return {};
    }
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\nContent-Type: "
                    "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    path,
                    port,
                    token,
                    body.size(),
                    body);
    if (common::write_all(connection.get(), request) != 0) {
        return {};
    }
    return connection;
}

// The status line and body of the answer.
std::string answer_of(common::UniqueFd connection) {
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while (connection && (got = ::read(connection.get(), buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::size_t body = text.find("\r\n\r\n");
    return text.substr(0, text.find("\r\n")) +
           (body == std::string::npos ? std::string() : " " + text.substr(body + 4));
}

// The environment of this process, for a copy of the program started beside it.
std::map<std::string, std::string, std::less<>> environment_now() {
    std::map<std::string, std::string, std::less<>> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return environment;
}

// A copy of the whole program (the test host) with a support folder and an error log of its own,
// signed in as `login`, and asked through its page's door.
class Host {
public:
    static std::optional<Host> start(const fs::path& support,
                                     const fs::path& logs,
                                     const door::pg::ConnectParams& login,
                                     std::chrono::milliseconds sweep_again = 30s) {
        auto environment = environment_now();
        environment["TREZZOLANE_APP_SUPPORT"] = support.string();
        environment["TC_ERROR_LOG_DIR"] = logs.string();
        environment["TC_TEST_PG_USER"] = login.user;
        environment["TC_TEST_PG_PASSWORD"] = login.password;
        environment["TC_TEST_SWEEP_AGAIN_MS"] = std::to_string(sweep_again.count());
        auto child =
            common::Child::spawn(common::SpawnOptions{.program = TC_TEST_HOST_PROGRAM,
                                                      .arguments = {},
                                                      .environment = environment,
                                                      .standard_input = common::Stream::null,
                                                      .standard_output = common::Stream::pipe,
                                                      .standard_error = common::Stream::inherit});
        EXPECT_THAT(child, Holds());
        if (!child) {
            return std::nullopt;
        }
        const common::UniqueFd said = child->take_stdout();
        std::string first_line;
        char c = 0;
        while (::read(said.get(), &c, 1) == 1 && c != '\n') {
            first_line.push_back(c);
        }
        std::istringstream ready(first_line);
        std::string word;
        std::string address;
        std::string token;
        ready >> word >> address >> token;
        EXPECT_EQ(word, "ready") << first_line;
        if (word != "ready") {
            return std::nullopt;
        }
        return Host(std::move(*child),
                    static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))),
                    token);
    }

    // The status line and body of the answer to a request with that body.
    [[nodiscard]] std::string call(const std::string& path, const nlohmann::json& body) const {
        return answer_of(send(path, body));
    }

    // The request sent, its answer not read yet.
    [[nodiscard]] common::UniqueFd send(const std::string& path, const nlohmann::json& body) const {
        return send_request(port_, token_, path, body.dump());
    }

    [[nodiscard]] pid_t pid() const { return child_.pid(); }

    // Tells it to stop, as the system or the user's session does (SIGTERM).
    void stop() { EXPECT_THAT(child_.send_signal(SIGTERM), Holds()); }

    // How it ended, once it has within `limit`.
    std::optional<common::Exit> ended(std::chrono::milliseconds limit = 30s) {
        std::optional<common::Exit> exit;
        eventually(
            [&] {
                auto now = child_.try_wait();
                exit = now ? *now : std::nullopt;
                return exit.has_value();
            },
            limit);
        return exit;
    }

private:
    Host(common::Child child, std::uint16_t port, std::string token)
        : child_(std::move(child))
        , port_(port)
        , token_(std::move(token)) {}

    common::Child child_;
    std::uint16_t port_;
    std::string token_;
};

class LeftoversTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        prefix_ = fmt::format("tclo{:08x}_", random());
        auto tools = backup_test::beside_tools();
        ASSERT_THAT(tools, Holds());
        tools_ = std::move(*tools);
        auto admin = support::beside_params();
        ASSERT_THAT(admin, Holds());
        admin_ = *admin;
        // A login of this test's own, which may make databases and roles: what a sweep takes on the
        // shared server is then this test's alone, and so is every session it looks at.
        run_as(admin_,
               fmt::format("CREATE ROLE {}login LOGIN CREATEDB CREATEROLE PASSWORD 'login-pw'",
                           prefix_));
        login_ = admin_;
        login_.user = prefix_ + "login";
        login_.password = "login-pw";
        support::sign_in_through_environment(login_.user, login_.password);
        // The temporary folder of the program and of its tools.
        fs::create_directories(temporary());
        const char* tmpdir = std::getenv("TMPDIR");
        tmpdir_before_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
        ::setenv("TMPDIR", temporary().c_str(), 1);
        library::registry::Settings settings;
        settings.database.mode = "beside";
        ASSERT_THAT(library::registry::save_settings(support_dir(), settings), Holds());
    }

    void TearDown() override {
        if (tmpdir_before_) {
            ::setenv("TMPDIR", tmpdir_before_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (login_.user.empty()) {
            return;
        }
        // Whatever of the login's is left: its databases, the restore roles it made, itself.
        const auto names = [&](const std::string& sql) {
            std::vector<std::string> out;
            auto connection = door::pg::Connection::connect(login_);
            if (!connection) {
                return out;
            }
            auto rows = connection->exec(sql);
            for (int row = 0; rows && row < rows->row_count(); ++row) {
                out.emplace_back(rows->text(row, 0));
            }
            return out;
        };
        for (const std::string& database :
             names("SELECT datname FROM pg_database WHERE pg_has_role(datdba, 'USAGE')")) {
            try_as(login_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database));
        }
        for (const std::string& role :
             names("SELECT rolname FROM pg_roles WHERE starts_with(rolname, 'tc_restore_') AND "
                   "pg_has_role(oid, 'USAGE')")) {
            try_as(login_, fmt::format("DROP ROLE IF EXISTS {}", role));
        }
        try_as(admin_, fmt::format("DROP ROLE IF EXISTS {}outsider", prefix_));
        try_as(admin_, fmt::format("DROP ROLE IF EXISTS {}login", prefix_));
        support::sign_in_through_environment(admin_.user, admin_.password);
    }

    static void try_as(const door::pg::ConnectParams& as, const std::string& sql) {
        auto connection = door::pg::Connection::connect(as);
        EXPECT_TRUE(connection && support::exec_while_passed_through(*connection, sql)) << sql;
    }

    static void run_as(const door::pg::ConnectParams& as, const std::string& sql) {
        auto connection = door::pg::Connection::connect(as);
        ASSERT_THAT(connection, Holds());
        ASSERT_THAT(connection->exec_script(sql), Holds()) << sql;
    }

    [[nodiscard]] std::string scalar(const std::string& sql,
                                     const std::vector<std::string>& params = {}) const {
        auto connection = door::pg::Connection::connect(login_);
        EXPECT_THAT(connection, Holds());
        if (!connection) {
            return "";
        }
        std::vector<door::pg::Param> values(params.begin(), params.end());
        auto rows = connection->exec(sql, values);
        EXPECT_THAT(rows, Holds());
        return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0)) : std::string();
    }

    [[nodiscard]] door::pg::ConnectParams in(const std::string& database) const {
        door::pg::ConnectParams params = login_;
        params.dbname = database;
        return params;
    }

    // A database of the login holding the counted tables and one more, `held`, whose lock keeps
    // pg_dump waiting.
    std::string make_database(const std::string& name) {
        const std::string database = prefix_ + name;
        run_as(login_, "CREATE DATABASE " + database);
        run_as(in(database),
               "CREATE TABLE art_works (id bigint PRIMARY KEY, title text); "
               "CREATE TABLE art_facts (id bigint PRIMARY KEY, work bigint); "
               "CREATE TABLE held (id integer); "
               "INSERT INTO art_works SELECT g, 'Werk ' || g FROM generate_series(1, 50) g;");
        return database;
    }

    // A plain dump of a library whose restore never ends: its view's function runs `first`, then
    // loops for ever.
    fs::path endless_dump(const std::string& first = "") {
        const std::string source = prefix_ + "endless";
        run_as(login_, "CREATE DATABASE " + source);
        run_as(in(source),
               fmt::format(R"sql(
            CREATE TABLE collection_library_level (level integer PRIMARY KEY,
                written_by text NOT NULL, written_at timestamptz NOT NULL DEFAULT now());
            CREATE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;
            CREATE MATERIALIZED VIEW endless_view AS SELECT endless() AS n;
            CREATE OR REPLACE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$
            BEGIN {} LOOP PERFORM pg_sleep(0.05); END LOOP; END $$;)sql",
                           first));
        const fs::path file = scratch_.path() / "endless.dump";
        backup_test::dump_database(tools_, source, file);
        run_as(login_, "DROP DATABASE " + source);
        return file;
    }

    void register_libraries(const std::vector<std::pair<std::string, fs::path>>& libraries) {
        library::registry::Registry registry;
        for (const auto& [database, folder] : libraries) {
            registry.libraries.push_back(library::registry::RegistryEntry{.id = database,
                                                                          .name = database,
                                                                          .label = "",
                                                                          .database = database,
                                                                          .folder = folder.string(),
                                                                          .sends = std::nullopt});
        }
        ASSERT_THAT(library::registry::save_registry(support_dir(), registry), Holds());
    }

    [[nodiscard]] backup::Surroundings surroundings() const {
        return backup::Surroundings{
            .door = tools_.setup,
            .backup_key = [] { return common::Result<backup::seal::Key>(backup_test::key_of(5)); },
            .error_log_dir = scratch_.path() / "logs"};
    }

    [[nodiscard]] backup::Subject subject(const std::string& database) const {
        return backup::Subject{.programs_folder = tools_.bin,
                               .target = "local",
                               .database = database,
                               .library_folder = scratch_.path() / database};
    }

    // The next start of the copy whose support folder is `support`: what it sweeps of files, then
    // on the server.
    void next_start(const std::optional<fs::path>& support = std::nullopt) const {
        const backup::leftovers::Home home = home_of(support.value_or(support_dir()));
        static_cast<void>(backup::leftovers::sweep_files(home));
        static_cast<void>(backup::leftovers::sweep_server(home, "local"));
    }

    // The tool a copy runs now, once it runs: its password reaches it by descriptor alone, and
    // nothing of it lies in the temporary folder.
    void expect_the_password_unnamed(pid_t copy, const std::string& tool) {
        std::vector<pid_t> running;
        ASSERT_TRUE(eventually([&] {
            running = children_named(copy, tool);
            return !running.empty();
        }));
        const std::string environment = entries_of(running.front(), "environ");
        EXPECT_NE(("\n" + environment).find("\nPGPASSFILE=/dev/fd/3\n"), std::string::npos);
        EXPECT_EQ(environment.find("PGPASSWORD"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(temporary()));
    }

    // The tests whose dump's code never ends take turns with the suite's others, which find their
    // restore by the statement it runs: a lock of the server held for the whole test.
    [[nodiscard]] std::optional<door::pg::Connection> plain_restore_turn() const {
        auto connection = door::pg::Connection::connect(login_);
        EXPECT_THAT(connection, Holds());
        if (!connection) {
            return std::nullopt;
        }
        EXPECT_THAT(connection->exec("SELECT pg_advisory_lock(7106990)"), Holds());
        return std::move(*connection);
    }

    // A backup restored as a new library into `folder`, as library_restore runs it, in the
    // calling copy of the program.
    bool restore_here(const fs::path& file, const fs::path& folder) const {
        library::engine::SharedEngine engine(library::engine::LibraryEngine::with_prefix(
            support_dir(),
            prefix_,
            library::engine::Surroundings{.door = tools_.setup,
                                          .share_folder = scratch_.path() / "share",
                                          .probe_port = 0,
                                          .error_log_dir = scratch_.path() / "logs",
                                          .build_stamp = std::nullopt}));
        const backup::restore::Request request{.file = file,
                                               .name = "Endless",
                                               .folder = folder,
                                               .recovery_key = std::nullopt,
                                               .stored_key = {},
                                               .trusted = true,
                                               .statement_limit = std::nullopt};
        return backup::restore::restore_as_library(engine, request, scratch_.path() / "logs")
            .has_value();
    }

    // The role of the restore that the program `copy` runs, once its pg_restore runs the dump's
    // endless code; "" before.
    [[nodiscard]] std::string role_running(pid_t copy) const {
        for (const pid_t tool : children_named(copy, "pg_restore")) {
            const std::string arguments = entries_of(tool, "cmdline");
            const std::size_t at = arguments.find("\n-U\ntc_restore_");
            if (at == std::string::npos) {
                continue;
            }
            const std::size_t from = at + 4;
            const std::string role = arguments.substr(from, arguments.find('\n', from) - from);
            if (scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND state = "
                       "'active' AND query LIKE '%endless_view%'",
                       {role}) == "1") {
                return role;
            }
        }
        return "";
    }

    // The host restores the dump into the folder as the library "Stopped", both chosen in its
    // choosers: gives the request, answered only once the restore ends, and the restore's role once
    // its pg_restore runs ("" when it never does).
    [[nodiscard]] std::pair<common::UniqueFd, std::string>
    restore_in(const Host& host, const fs::path& dump, const fs::path& folder) const {
        for (const auto& [path, picked] :
             {std::pair{dump, "/ipc/file_pick"}, std::pair{folder, "/ipc/folder_pick"}}) {
            EXPECT_EQ(host.call("/test/pick", {{"path", path.string()}}).substr(0, 15),
                      "HTTP/1.1 200 OK");
            EXPECT_EQ(host.call(picked, nlohmann::json::object()).substr(0, 15), "HTTP/1.1 200 OK");
        }
        common::UniqueFd restoring = host.send("/ipc/library_restore",
                                               nlohmann::json{{"file", dump.string()},
                                                              {"name", "Stopped"},
                                                              {"folder", folder.string()},
                                                              {"trustedSource", true}});
        std::string role;
        EXPECT_TRUE(eventually([&] {
            role = role_running(host.pid());
            return !role.empty();
        }));
        return {std::move(restoring), role};
    }

    [[nodiscard]] bool role_exists(const std::string& role) const {
        return scalar("SELECT count(*) FROM pg_roles WHERE rolname = $1", {role}) == "1";
    }

    // What the login owns on the server: its databases and the restore roles it made.
    [[nodiscard]] std::string owned() const {
        return scalar("SELECT coalesce((SELECT string_agg(datname, ' ' ORDER BY datname) FROM "
                      "pg_database WHERE pg_has_role(datdba, 'USAGE')), '') || ' / ' || "
                      "coalesce((SELECT string_agg(rolname, ' ' ORDER BY rolname) FROM pg_roles "
                      "WHERE starts_with(rolname, 'tc_restore_') AND pg_has_role(oid, 'USAGE')), "
                      "'')");
    }

    // Waits until `left` sessions of the login are named with the mark, as running copies name
    // theirs: a killed copy's sessions end as soon as the server sees their client gone.
    void until_marked_by(const std::string_view mark, int left) const {
        EXPECT_TRUE(eventually([&] {
            return scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND "
                          "starts_with(application_name, $1)",
                          {std::string(mark)}) == std::to_string(left);
        }));
    }

    [[nodiscard]] bool exists(const std::string& database) const {
        return scalar("SELECT count(*) FROM pg_database WHERE datname = $1", {database}) == "1";
    }

    // A library engine of a copy of the program whose support folder is `support`; an opening waits
    // for a held table as long as `opening_wait`.
    [[nodiscard]] std::unique_ptr<library::engine::SharedEngine>
    engine_for(const fs::path& support,
               std::chrono::milliseconds opening_wait = library::layout::opening_wait_limit) const {
        return std::make_unique<library::engine::SharedEngine>(
            library::engine::LibraryEngine::with_prefix(
                support,
                prefix_,
                library::engine::Surroundings{.door = tools_.setup,
                                              .share_folder = scratch_.path() / "share",
                                              .probe_port = 0,
                                              .error_log_dir = scratch_.path() / "logs",
                                              .build_stamp = std::nullopt,
                                              .opening_wait = opening_wait}));
    }

    static void use_beside(const fs::path& support) {
        library::registry::Settings settings;
        settings.database.mode = "beside";
        ASSERT_THAT(library::registry::save_settings(support, settings), Holds());
    }

    // A library made in the support folder with `works` works, written as the writer writes them;
    // gives its registry entry's id and its database.
    std::pair<std::string, std::string> library_with_works(const std::string& name, int works) {
        auto made = engine_for(support_dir())
                        ->lock()
                        ->create_filled(name, scratch_.path() / name, std::nullopt, std::nullopt);
        EXPECT_THAT(made, Holds());
        if (!made) {
            return {};
        }
        run_as(in(made->info.database), backup_test::written_works_sql(works));
        return {made->info.id, made->info.database};
    }

    // The name of the materialized view whose making holds a restore of held_dump, and of the
    // session that lets it go on.
    [[nodiscard]] std::string held_view() const { return "held_" + prefix_; }

    [[nodiscard]] std::string go_on_name() const { return prefix_ + "go_on"; }

    // A plain dump of the library whose load waits, in the dump's own code (a materialized view
    // made from a function), until a session of the server is named go_on_name().
    fs::path held_dump(const std::string& database) {
        run_as(in(database), backup_test::holding_view_sql(held_view(), go_on_name()));
        const fs::path file = scratch_.path() / "held.dump";
        backup_test::dump_database(tools_, database, file);
        return file;
    }

    // Whether a restore of held_dump waits for go_on().
    [[nodiscard]] bool held() const {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE starts_with(usename, "
                      "'tc_restore_') AND state = 'active' AND query LIKE '%' || $1 || '%'",
                      {held_view()}) == "1";
    }

    // The session that lets a held restore go on, for as long as it lives.
    [[nodiscard]] door::pg::Connection go_on() const {
        auto connection = door::pg::Connection::connect(login_);
        EXPECT_THAT(connection, Holds());
        EXPECT_THAT(
            connection->exec("SELECT set_config('application_name', $1, false)", {go_on_name()}),
            Holds());
        return std::move(*connection);
    }

    // A session of the login in the database holding `lock` in an open transaction.
    [[nodiscard]] door::pg::Connection holding(const std::string& database,
                                               const std::string& lock) const {
        auto connection = door::pg::Connection::connect(in(database));
        EXPECT_THAT(connection, Holds());
        EXPECT_THAT(connection->exec_script("BEGIN; " + lock), Holds());
        return std::move(*connection);
    }

    // Whether a session of the database waits for a lock.
    [[nodiscard]] bool waits_in(const std::string& database) const {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                      "wait_event_type = 'Lock'",
                      {database}) != "0";
    }

    // The login's database whose name starts so, or "".
    [[nodiscard]] std::string database_named(const std::string& start) const {
        return scalar(
            "SELECT coalesce(min(datname), '') FROM pg_database WHERE starts_with(datname, "
            "$1)",
            {start});
    }

    [[nodiscard]] std::string comment_of(const std::string& database) const {
        return scalar("SELECT coalesce(shobj_description(oid, 'pg_database'), '') FROM "
                      "pg_database WHERE datname = $1",
                      {database});
    }

    // The names of the libraries the support folder's registry names.
    [[nodiscard]] static std::vector<std::string> registered_in(const fs::path& support) {
        std::vector<std::string> names;
        if (auto registry = library::registry::load_registry(support)) {
            for (const auto& entry : registry->libraries) {
                names.push_back(entry.name);
            }
        }
        return names;
    }

    [[nodiscard]] backup::leftovers::Home home_of(const fs::path& support) const {
        return backup::leftovers::Home{.door = tools_.setup,
                                       .programs_folder = tools_.bin,
                                       .error_log_dir = scratch_.path() / "logs",
                                       .settings_base = support};
    }

    [[nodiscard]] fs::path support_dir() const { return scratch_.path() / "support"; }

    [[nodiscard]] fs::path temporary() const { return scratch_.path() / "tmp"; }

    support::TempFolder scratch_;
    backup_test::BesideTools tools_;
    std::string prefix_;
    door::pg::ConnectParams admin_;
    door::pg::ConnectParams login_;
    std::optional<std::string> tmpdir_before_;
};

// The .writing files in a library's backups folder.
std::vector<std::string> writing_in(const fs::path& library_folder) {
    std::vector<std::string> found;
    for (const std::string& name : support::names_in(backup::backups_folder(library_folder))) {
        if (name.ends_with(".writing")) {
            found.push_back(name);
        }
    }
    return found;
}

// The notes a restore leaves in the support folder name folders anyone may have changed since, and
// the notes folder may hold anything: a sweep removes only the empty folders a note names, never
// through a link, never where a library lives now or a running restore fills the folder again, and
// takes nothing planted in a note's place for a note.
TEST(RestoreNotes, TheSweepRemovesOnlyWhatALeftNoteNamesAndNoRunningRestoreHolds) {
    support::TempFolder scratch;
    const fs::path support = scratch.path() / "support";
    const fs::path notes = support / "restores";
    fs::create_directories(notes);
    const std::vector<std::string> subfolders{"exports", "releases", "thumbs"};
    const auto folder_with_subfolders = [&](const std::string& name) {
        const fs::path folder = scratch.path() / name;
        for (const std::string& sub : subfolders) {
            fs::create_directories(folder / sub);
        }
        return folder;
    };
    const auto note = [&](const std::string& name, const std::string& text) {
        std::ofstream(notes / name, std::ios::binary) << text;
    };
    // Left by a restore that made the folder, and by one that was given it.
    const fs::path made = folder_with_subfolders("made");
    note(".restoring-aaaaaa", "folder exports releases thumbs\n" + made.string());
    const fs::path given = folder_with_subfolders("given\nfolder");
    note(".restoring-bbbbbb", "exports releases thumbs\n" + given.string());
    // A folder where a library lives now, and one a running restore fills again.
    const fs::path library = folder_with_subfolders("library");
    std::ofstream(library / "library.json") << "{}";
    note(".restoring-cccccc", "exports releases thumbs\n" + library.string());
    const fs::path again = folder_with_subfolders("again");
    note(".restoring-dddddd", "exports releases thumbs\n" + again.string());
    note(".restoring-eeeeee", "exports releases thumbs\n" + again.string());
    const common::UniqueFd running(::open((notes / ".restoring-eeeeee").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
    // A subfolder swapped for a link, and a folder that is no longer empty.
    const fs::path victim = folder_with_subfolders("victim");
    const fs::path linked = scratch.path() / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(victim / "thumbs", linked / "thumbs");
    note(".restoring-ffffff", "thumbs\n" + linked.string());
    const fs::path used = folder_with_subfolders("used");
    std::ofstream(used / "exports" / "mine.csv") << "kept";
    note(".restoring-gggggg", "folder exports releases thumbs\n" + used.string());
    // What is not a note: unknown words, a relative path, a cut-off note, a huge one, and what is
    // planted in a note's place.
    note(".restoring-hhhhhh", "exports ../../etc\n" + victim.string());
    note(".restoring-iiiiii", "exports\nvictim");
    note(".restoring-jjjjjj", "exports");
    note(".restoring-kkkkkk", "exports\n" + victim.string() + std::string(70'000, '/'));
    for (const support::Planted kind : support::every_planted()) {
        support::plant(kind, notes / (".restoring-" + std::to_string(static_cast<int>(kind))));
    }
    fs::create_symlink(notes / ".restoring-aaaaaa", notes / ".restoring-linked");

    EXPECT_EQ(backup::restore::sweep_left_folders(support, backup::restore::Place{}, {}).swept, 9U);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(support::names_in(given), std::vector<std::string>());
    EXPECT_EQ(support::names_in(library),
              (std::vector<std::string>{"exports", "library.json", "releases", "thumbs"}));
    EXPECT_EQ(support::names_in(again), subfolders);
    EXPECT_EQ(support::names_in(victim), subfolders);
    EXPECT_TRUE(fs::is_symlink(linked / "thumbs"));
    EXPECT_EQ(support::names_in(used), std::vector<std::string>{"exports"});
    EXPECT_EQ(text_of(used / "exports" / "mine.csv"), "kept");
    // The running restore's note stays, and so does whatever is no note's size or no regular file.
    std::vector<std::string> stayed = support::names_in(notes);
    EXPECT_EQ(std::count(stayed.begin(), stayed.end(), ".restoring-eeeeee"), 1);
    EXPECT_EQ(std::count(stayed.begin(), stayed.end(), ".restoring-linked"), 1);
    EXPECT_EQ(std::count(stayed.begin(), stayed.end(), ".restoring-kkkkkk"), 1);
    EXPECT_EQ(stayed.size(), 3U + support::every_planted().size());
}

TEST_F(LeftoversTest, AKilledBackupsFileGoesAtTheNextStartAndARunningOnesStays) {
    const std::string killed = make_database("killed");
    const std::string running = make_database("running");
    register_libraries(
        {{killed, subject(killed).library_folder}, {running, subject(running).library_folder}});
    // Someone holds a table of each library, so their pg_dump waits with its file open.
    std::vector<door::pg::Connection> holders;
    for (const std::string& database : {killed, running}) {
        auto holder = door::pg::Connection::connect(in(database));
        ASSERT_THAT(holder, Holds());
        ASSERT_THAT(holder->exec_script("BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE"),
                    Holds());
        holders.push_back(std::move(*holder));
    }
    const auto dump_waits = [&](const std::string& database) {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                      "application_name = 'pg_dump' AND wait_event_type = 'Lock'",
                      {database}) == "1";
    };
    Copy first([&] { return backup::run_backup(surroundings(), subject(killed)).has_value(); });
    Copy second([&] { return backup::run_backup(surroundings(), subject(running)).has_value(); });
    ASSERT_TRUE(eventually([&] { return dump_waits(killed) && dump_waits(running); }));
    expect_the_password_unnamed(first.pid(), "pg_dump");
    ASSERT_EQ(writing_in(subject(killed).library_folder).size(), 1U);

    first.kill();
    EXPECT_TRUE(children_named(first.pid(), "pg_dump").empty());
    EXPECT_EQ(writing_in(subject(killed).library_folder).size(), 1U);
    next_start();
    EXPECT_EQ(writing_in(subject(killed).library_folder), std::vector<std::string>());
    EXPECT_EQ(writing_in(subject(running).library_folder).size(), 1U);
    EXPECT_TRUE(fs::is_empty(temporary()));

    // The running copy was not harmed: it finishes its backup once the table is free.
    ASSERT_THAT(holders.back().exec_script("COMMIT"), Holds());
    EXPECT_EQ(second.ended(60s), 0);
    EXPECT_EQ(backup::list(subject(running).library_folder, running).size(), 1U);
    EXPECT_EQ(writing_in(subject(running).library_folder), std::vector<std::string>());
}

TEST_F(LeftoversTest, AKilledChecksScratchDatabaseGoesAtTheNextStartAndARunningOnesStays) {
    const fs::path dump = endless_dump();
    const std::string killed = make_database("killed");
    const std::string running = make_database("running");
    const std::string registered = make_database("registered");
    register_libraries({{killed, subject(killed).library_folder},
                        {running, subject(running).library_folder},
                        {registered, subject(registered).library_folder}});
    // Each library's newest backup is the endless dump.
    for (const std::string& database : {killed, running}) {
        const fs::path folder = backup::backups_folder(subject(database).library_folder);
        fs::create_directories(folder);
        fs::copy_file(dump, folder / fmt::format("{}-20260101-120000.dump", database));
        std::ofstream(folder / fmt::format("{}-20260101-120000.counts.json", database))
            << R"({"works":0,"facts":0,"events":0})";
    }
    // A scratch database an earlier version left without a word of what it is, and a database of
    // someone else's that only looks like one.
    run_as(login_, "CREATE DATABASE " + backup::scratch_name(registered));
    const std::string lookalike = prefix_ + "other_backupcheck";
    run_as(login_, "CREATE DATABASE " + lookalike);

    const auto restoring = [&](const std::string& database) {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND state = "
                      "'active' AND query LIKE '%endless_view%'",
                      {backup::scratch_name(database)});
    };
    Copy first([&] { return backup::check_newest(surroundings(), subject(killed)).has_value(); });
    Copy second([&] { return backup::check_newest(surroundings(), subject(running)).has_value(); });
    ASSERT_TRUE(eventually([&] { return restoring(killed) == "1" && restoring(running) == "1"; }));
    expect_the_password_unnamed(first.pid(), "pg_restore");
    // Another role of the server names a session as a running check of the killed one would.
    run_as(admin_, fmt::format("CREATE ROLE {}outsider LOGIN PASSWORD 'outsider-pw'", prefix_));
    door::pg::ConnectParams outsider_params = admin_;
    outsider_params.user = prefix_ + "outsider";
    outsider_params.password = "outsider-pw";
    auto outsider = door::pg::Connection::connect(outsider_params);
    ASSERT_THAT(outsider, Holds());
    ASSERT_THAT(outsider->exec("SELECT set_config('application_name', $1 || md5($2), false)",
                               {std::string(backup::checking_mark), backup::scratch_name(killed)}),
                Holds());

    first.kill();
    EXPECT_TRUE(children_named(first.pid(), "pg_restore").empty());
    // Its restore's statement ends on the server too, soon after.
    EXPECT_TRUE(eventually([&] { return restoring(killed) == "0"; }, 10s));
    EXPECT_TRUE(exists(backup::scratch_name(killed)));
    until_marked_by(backup::checking_mark, 1);
    next_start();
    EXPECT_FALSE(exists(backup::scratch_name(killed)));
    EXPECT_FALSE(exists(backup::scratch_name(registered)));
    EXPECT_TRUE(exists(lookalike));
    EXPECT_TRUE(fs::is_empty(temporary()));
    // The running check goes on.
    EXPECT_TRUE(exists(backup::scratch_name(running)));
    EXPECT_EQ(restoring(running), "1");
    EXPECT_FALSE(second.ended(0s));

    second.kill();
    until_marked_by(backup::checking_mark, 0);
    next_start();
    EXPECT_FALSE(exists(backup::scratch_name(running)));
}

TEST_F(LeftoversTest, AKilledRestoresFoldersRoleAndDatabasesGoAtTheNextStartAndARunningOnesStay) {
    const auto turn = plain_restore_turn();
    const fs::path dump = endless_dump();
    const std::vector<std::string> made_there{"exports", "releases", "thumbs"};
    // The killed restore made its folder; the running one was given an empty folder.
    const fs::path made = scratch_.path() / "made";
    const fs::path chosen = scratch_.path() / "chosen";
    fs::create_directories(chosen);
    Copy first([&] { return restore_here(dump, made); });
    Copy second([&] { return restore_here(dump, chosen); });
    std::string killed_role;
    std::string running_role;
    ASSERT_TRUE(eventually([&] {
        killed_role = killed_role.empty() ? role_running(first.pid()) : killed_role;
        running_role = running_role.empty() ? role_running(second.pid()) : running_role;
        return !killed_role.empty() && !running_role.empty();
    }));
    expect_the_password_unnamed(first.pid(), "pg_restore");

    first.kill();
    EXPECT_EQ(support::names_in(made), made_there);
    EXPECT_TRUE(role_exists(killed_role));
    // The running restore marks its role and its library's database.
    until_marked_by("trezzolane restore: ", 2);
    next_start();
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(role_exists(killed_role));
    EXPECT_FALSE(exists(killed_role));
    // The running restore goes on with all it made.
    EXPECT_EQ(support::names_in(chosen), made_there);
    EXPECT_TRUE(role_exists(running_role));
    EXPECT_TRUE(exists(running_role));
    EXPECT_EQ(support::names_in(support_dir() / "restores").size(), 1U);
    EXPECT_FALSE(second.ended(0s));
    EXPECT_TRUE(fs::is_empty(temporary()));

    second.kill();
    until_marked_by("trezzolane restore: ", 0);
    next_start();
    EXPECT_EQ(support::names_in(chosen), std::vector<std::string>());
    EXPECT_EQ(support::names_in(support_dir() / "restores"), std::vector<std::string>());
    EXPECT_EQ(owned(), " / ");
}

// The program's start removes what an earlier version left; a clean stop (SIGTERM) of the program
// during a plain restore whose dump's code never ends ends the restore at once, as a kill's sweep
// would end it, and nothing of it stays.
TEST_F(LeftoversTest, AStopDuringAPlainRestoreEndsItAtOnceAndLeavesNothing) {
    const auto turn = plain_restore_turn();
    const fs::path dump = endless_dump();
    const fs::path chosen = scratch_.path() / "chosen";
    fs::create_directories(chosen);
    const fs::path host_support = scratch_.path() / "host";
    library::registry::Settings settings;
    settings.database.mode = "beside";
    ASSERT_THAT(library::registry::save_settings(host_support, settings), Holds());

    // A password file an earlier version left when it was killed, an hour ago.
    const fs::path old_password = temporary() / ".pgpass-Ab12Cd";
    std::ofstream(old_password) << "localhost:5432:*:" << login_.user << ":" << login_.password;
    fs::permissions(old_password, fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(old_password, fs::file_time_type::clock::now() - std::chrono::hours(1));

    // The host signs in as this test's login.
    std::optional<Host> host = Host::start(host_support, scratch_.path() / "host-logs", login_);
    ASSERT_TRUE(host);
    // Its start removes what the earlier version left.
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_password); }));
    // Answered only once the restore ends.
    const auto [restoring, role] = restore_in(*host, dump, chosen);
    ASSERT_TRUE(restoring);
    ASSERT_FALSE(role.empty());
    EXPECT_EQ(support::names_in(chosen),
              (std::vector<std::string>{"exports", "releases", "thumbs"}));

    host->stop();
    const std::optional<common::Exit> ended = host->ended();
    ASSERT_TRUE(ended) << "the program still runs 30 s after it was told to stop";
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(owned(), " / ");
    EXPECT_FALSE(role_exists(role));
    EXPECT_EQ(support::names_in(chosen), std::vector<std::string>());
    EXPECT_EQ(support::names_in(host_support / "restores"), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(temporary()));
}

// Another role of the server grants the running restore's role a right on a temporary table of
// its own and leaves that transaction open, which holds any drop of the role: a clean stop of the
// program (SIGTERM) ends the restore and the program all the same while the grant is still open,
// the role left unable to sign in. Once the other role lets go, the next start takes it.
TEST_F(LeftoversTest, AGrantLeftOpenOnARestoresRoleHoldsUpNoStop) {
    const auto turn = plain_restore_turn();
    const fs::path dump = endless_dump();
    const fs::path chosen = scratch_.path() / "chosen";
    fs::create_directories(chosen);
    const fs::path host_support = scratch_.path() / "host";
    use_beside(host_support);
    run_as(admin_, fmt::format("CREATE ROLE {}outsider LOGIN PASSWORD 'outsider-pw'", prefix_));
    door::pg::ConnectParams outsider_params = admin_;
    outsider_params.user = prefix_ + "outsider";
    outsider_params.password = "outsider-pw";

    std::optional<Host> host = Host::start(host_support, scratch_.path() / "host-logs", login_);
    ASSERT_TRUE(host);
    const auto [restoring, role] = restore_in(*host, dump, chosen);
    ASSERT_TRUE(restoring);
    ASSERT_FALSE(role.empty());
    auto outsider = door::pg::Connection::connect(outsider_params);
    ASSERT_THAT(outsider, Holds());
    ASSERT_THAT(outsider->exec_script(fmt::format(
                    "CREATE TEMP TABLE t (a integer); BEGIN; GRANT SELECT ON t TO \"{}\"", role)),
                Holds());

    const auto stopped = std::chrono::steady_clock::now();
    host->stop();
    const std::optional<common::Exit> ended = host->ended();
    ASSERT_TRUE(ended) << "the program still runs 30 s after it was told to stop";
    std::printf("the program ended %lld ms after it was told to stop, the grant open\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped)
                                           .count()));
    EXPECT_EQ(ended->code, 0);
    // The grant is still open.
    EXPECT_THAT(outsider->exec("SELECT 1"), Holds());
    EXPECT_EQ(scalar("SELECT format('%s %s', r.rolcanlogin, (SELECT count(*) FROM pg_stat_activity "
                     "a WHERE a.usename = r.rolname)) FROM pg_roles r WHERE r.rolname = $1",
                     {role}),
              "f 0");

    EXPECT_THAT(outsider->exec_script("ROLLBACK"), Holds());
    next_start(host_support);
    EXPECT_EQ(owned(), " / ");
}

// A restore killed as soon as its library's database is made, before its fill marks it: the
// database carries the restore's mark from its making, so the start of another copy of the program
// (another support folder) drops it.
TEST_F(LeftoversTest, ARestoreKilledAsItsDatabaseIsMadeLeavesNothingAnotherCopyKeeps) {
    const auto [museum_id, museum] = library_with_works("Museum", 3);
    ASSERT_FALSE(museum.empty());
    const fs::path dump = scratch_.path() / "museum.dump";
    backup_test::dump_database(tools_, museum, dump);
    const fs::path beside = scratch_.path() / "beside";
    use_beside(beside);

    Copy killed([&] { return restore_here(dump, scratch_.path() / "killed"); });
    auto watch = door::pg::Connection::connect(login_);
    ASSERT_THAT(watch, Holds());
    // Once the database carries its first comment, a session of the login holds the lock that a
    // comment takes on it: the restore goes no further until the kill.
    std::string database;
    for (int look = 0; database.empty() && look < 100000; ++look) {
        auto made = watch->exec(
            "SELECT coalesce(min(d.datname), '') FROM pg_database d WHERE starts_with(d.datname, "
            "$1) AND d.datname <> $2 AND shobj_description(d.oid, 'pg_database') IS NOT NULL",
            {prefix_, museum});
        ASSERT_THAT(made, Holds());
        database = std::string(made->text(0, 0));
    }
    ASSERT_FALSE(database.empty());
    ASSERT_THAT(
        watch->exec_script(fmt::format("BEGIN; COMMENT ON DATABASE {} IS 'held'", database)),
        Holds());
    killed.kill();
    // What the killed copy's sessions were waiting for never lands.
    EXPECT_TRUE(eventually([&] {
        auto left = watch->exec(
            "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
            "WHERE usename = current_user AND pid <> pg_backend_pid()");
        return left && left->text(0, 0) == "0";
    }));
    ASSERT_THAT(watch->exec_script("ROLLBACK"), Holds());
    const std::string comment = comment_of(database);

    next_start(beside);
    EXPECT_FALSE(exists(database)) << "carrying " << comment;
}

// A copy of the program restores a library's dump into a new library and is killed at each moment
// from its fill to the library's opening: while the dump's code runs; once the fill has ended and
// the restore waits for the engine, which an opening of another library holds; and once the
// registry names the new library and its opening waits for a table. A second copy of the program
// then starts beside the killed one's next start. Each time, either the library is registered,
// opens and holds every work of the dump, or nothing of it is left anywhere.
TEST_F(LeftoversTest, ARestoreKilledAtEachMomentUpToItsOpeningLeavesItsLibraryWholeOrNothing) {
    const auto turn = plain_restore_turn();
    const auto [museum_id, museum] = library_with_works("Museum", 30);
    ASSERT_FALSE(museum.empty());
    const fs::path dump = held_dump(museum);
    const fs::path beside = scratch_.path() / "beside";
    use_beside(beside);

    enum class Moment {
        filling,
        waiting_for_the_engine,
        opening
    };

    for (const auto& [moment, what] :
         std::vector<std::pair<Moment, std::string>>{{Moment::filling, "filling"},
                                                     {Moment::waiting_for_the_engine, "waiting"},
                                                     {Moment::opening, "opening"}}) {
        SCOPED_TRACE(what);
        const std::string name = "Restored " + what;
        const fs::path folder = scratch_.path() / name;
        const fs::path engine_asked = scratch_.path() / ("open museum " + what);
        std::optional<door::pg::Connection> museum_held;
        if (moment != Moment::filling) {
            museum_held = holding(museum, "LOCK TABLE art_works IN ACCESS SHARE MODE");
        }
        Copy killed([&] {
            const auto engine = engine_for(support_dir(), std::chrono::minutes(10));
            // Once asked, an opening of the museum holds the engine while it waits for a table.
            std::thread opening([&] {
                while (!fs::exists(engine_asked)) {
                    std::this_thread::sleep_for(10ms);
                }
                static_cast<void>(engine->lock()->open(museum_id));
            });
            opening.detach();
            return backup::restore::restore_as_library(
                       *engine,
                       backup::restore::Request{.file = dump,
                                                .name = name,
                                                .folder = folder,
                                                .recovery_key = std::nullopt,
                                                .stored_key = {},
                                                .trusted = true,
                                                .statement_limit = std::nullopt},
                       scratch_.path() / "logs")
                .has_value();
        });
        ASSERT_TRUE(eventually([&] { return held(); }));
        const std::string database = database_named(prefix_ + "restored_" + what + "_");
        ASSERT_FALSE(database.empty());
        std::optional<door::pg::Connection> restored_held;
        std::optional<door::pg::Connection> going_on;
        if (moment != Moment::filling) {
            std::ofstream(engine_asked) << "now";
            ASSERT_TRUE(eventually([&] { return waits_in(museum); }));
            going_on = go_on();
            // The fill has ended: the database is a library's before anything names it.
            ASSERT_TRUE(eventually([&] { return comment_of(database) == door::library_mark; }))
                << comment_of(database);
            EXPECT_EQ(registered_in(support_dir()), std::vector<std::string>{"Museum"});
        }
        if (moment == Moment::opening) {
            restored_held = holding(database, "LOCK TABLE art_works IN ACCESS SHARE MODE");
            museum_held.reset();
            ASSERT_TRUE(eventually([&] {
                const std::vector<std::string> names = registered_in(support_dir());
                return std::find(names.begin(), names.end(), name) != names.end() &&
                       waits_in(database);
            }));
        }
        killed.kill();
        museum_held.reset();
        restored_held.reset();
        going_on.reset();
        until_marked_by("trezzolane restore: ", 0);

        // The killed copy starts again while another copy, of its own support folder, starts.
        Copy other([&] {
            next_start(beside);
            return true;
        });
        next_start();
        EXPECT_EQ(other.ended(60s), 0);
        if (moment == Moment::opening) {
            const auto engine = engine_for(support_dir());
            const auto registry = library::registry::load_registry(support_dir());
            ASSERT_THAT(registry, Holds());
            ASSERT_TRUE(registry->current);
            auto opened = engine->lock()->open(*registry->current);
            ASSERT_THAT(opened, Holds());
            EXPECT_EQ(opened->info.name, name);
            auto lease = opened->pool->get();
            ASSERT_THAT(lease, Holds());
            auto works = (*lease)->exec("SELECT count(*) FROM art_works");
            ASSERT_THAT(works, Holds());
            EXPECT_EQ(works->text(0, 0), "30");
            engine->lock()->close();
        } else {
            EXPECT_FALSE(exists(database));
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_EQ(registered_in(support_dir()), std::vector<std::string>{"Museum"});
        }
        EXPECT_EQ(support::names_in(support_dir() / "restores"), std::vector<std::string>());
        EXPECT_EQ(scalar("SELECT count(*) FROM pg_roles WHERE starts_with(rolname, "
                         "'tc_restore_') AND pg_has_role(oid, 'USAGE')"),
                  "0");
    }
}

// A hostile dump's code turns off the server's check of its client, changes the restore role's
// password without committing, and sleeps on: the program is killed during the sleep, and the
// dump's session goes on, holding the role's row. Two copies of the program start: their sweeps end
// the role's sessions before they change the role, so the session, the role and its scratch
// database go within seconds, nothing is recorded as an error, and a copy told to stop ends at
// once.
TEST_F(LeftoversTest, AKilledRestoreWhoseDumpHoldsItsRoleHoldsUpNoStartAndNoStop) {
    const auto turn = plain_restore_turn();
    const fs::path dump = endless_dump("PERFORM set_config('client_connection_check_interval', "
                                       "'0', false); EXECUTE format('ALTER ROLE %I PASSWORD %L', "
                                       "current_user, 'known-password');");
    Copy killed([&] { return restore_here(dump, scratch_.path() / "killed"); });
    std::string role;
    ASSERT_TRUE(eventually([&] {
        role = role_running(killed.pid());
        return !role.empty();
    }));
    killed.kill();
    const auto sessions_of_role = [&] {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = $1", {role});
    };
    // The dump's session outlives the program, holding the role's row.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(sessions_of_role(), "1");
    {
        auto other = door::pg::Connection::connect(login_);
        ASSERT_THAT(other, Holds());
        ASSERT_THAT(other->exec_script("SET lock_timeout = '500ms'"), Holds());
        EXPECT_FALSE(other->exec_script(fmt::format("ALTER ROLE {} CONNECTION LIMIT 1", role)))
            << "nothing holds the role's row";
    }

    std::vector<Host> hosts;
    for (const std::string copy : {"first", "second"}) {
        const fs::path support = scratch_.path() / ("host " + copy);
        use_beside(support);
        std::optional<Host> host =
            Host::start(support, scratch_.path() / ("logs " + copy), login_, 1s);
        ASSERT_TRUE(host);
        hosts.push_back(std::move(*host));
    }
    EXPECT_TRUE(eventually([&] { return sessions_of_role() == "0" && !role_exists(role); }, 20s))
        << sessions_of_role() << " sessions of " << role;
    EXPECT_FALSE(exists(role));
    EXPECT_TRUE(eventually([&] { return owned() == " / "; }, 20s))
        << owned() << "\n"
        << scalar("SELECT string_agg(format('%s %s %s %s %s', datname, usename, application_name, "
                  "state, query), E'\\n') FROM pg_stat_activity WHERE usename = current_user");

    for (Host& host : hosts) {
        host.stop();
        const std::optional<common::Exit> ended = host.ended(15s);
        ASSERT_TRUE(ended) << "a copy of the program still runs 15 s after it was told to stop";
        EXPECT_EQ(ended->code, 0);
    }
    for (const std::string copy : {"first", "second"}) {
        EXPECT_EQ(text_of(scratch_.path() / ("logs " + copy) / "errors.log"), "");
    }
}

// What a copy of the program killed a moment ago left, while the server still lists its sessions,
// and a restore role whose row another session holds, beyond the login's reach: a program that
// starts with no library open takes the rest at once, takes what the dying copy marked at a later
// sweep within seconds, waits for the held row only briefly each time, records none of it as an
// error, and when told to stop while a sweep waits, ends at once.
TEST_F(LeftoversTest, AStartWithNoLibraryOpenSweepsAgainUntilNothingIsLeftAndStopsAtOnce) {
    const std::string since = scalar("SELECT floor(extract(epoch FROM now()))::bigint::text");
    const std::string left = prefix_ + "left";
    const std::string marked = prefix_ + "marked";
    for (const std::string& database : {left, marked}) {
        run_as(login_, "CREATE DATABASE " + database);
        run_as(login_,
               fmt::format("COMMENT ON DATABASE {} IS '{} since {}'",
                           database,
                           backup::restore::restoring_comment,
                           since));
    }
    // The marking session of a copy that died a moment ago.
    auto connected = door::pg::Connection::connect(login_);
    ASSERT_THAT(connected, Holds());
    std::optional<door::pg::Connection> dying(std::move(*connected));
    ASSERT_THAT(dying->exec("SELECT set_config('application_name', $1 || oid, false) FROM "
                            "pg_database WHERE datname = $2",
                            {std::string(backup::restore::kept_database_mark), marked}),
                Holds());
    // A restore role whose row a session of a superuser holds.
    const std::string role = "tc_restore_" + prefix_.substr(4, 8) + "held0000";
    run_as(login_, fmt::format("CREATE ROLE {} NOLOGIN; GRANT {} TO CURRENT_USER", role, role));
    auto holder = door::pg::Connection::connect(admin_);
    ASSERT_THAT(holder, Holds());
    ASSERT_THAT(holder->exec_script(fmt::format("BEGIN; ALTER ROLE {} CONNECTION LIMIT 3", role)),
                Holds());

    const fs::path support = scratch_.path() / "host";
    use_beside(support);
    const fs::path logs = scratch_.path() / "host-logs";
    std::optional<Host> host = Host::start(support, logs, login_, 1s);
    ASSERT_TRUE(host);
    EXPECT_TRUE(eventually([&] { return !exists(left); }, 20s));
    EXPECT_TRUE(exists(marked));
    dying.reset();
    EXPECT_TRUE(eventually([&] { return !exists(marked); }, 20s));
    EXPECT_TRUE(role_exists(role));

    // A stop while a sweep waits for the held row.
    ASSERT_TRUE(eventually([&] {
        return scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND "
                      "wait_event_type = 'Lock' AND query LIKE 'ALTER ROLE%'") != "0";
    }));
    host->stop();
    const std::optional<common::Exit> ended = host->ended(10s);
    ASSERT_TRUE(ended) << "the program still runs 10 s after it was told to stop";
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(text_of(logs / "errors.log"), "");

    // Once let go, the next start takes the role.
    ASSERT_THAT(holder->exec_script("ROLLBACK"), Holds());
    next_start(support);
    EXPECT_FALSE(role_exists(role));
}

// What a restore into a private cluster's library leaves in its chosen folder is a data folder
// that anyone with a way into the folder's parent may have changed since: the next start removes
// the data folder whole (and a library.json the program was killed writing) only in the very folder
// the restore made or was given, never through a link (one planted inside is removed, not
// followed; one in the data folder's place is left), and nothing a note without the folder's
// identity names.
TEST(RestoreNotes, ARestoresDataFolderGoesWholeOnlyInItsOwnFolderAndThroughNoLink) {
    support::TempFolder scratch;
    const fs::path support = scratch.path() / "support";
    const fs::path notes = support / "restores";
    fs::create_directories(notes);
    const fs::path victim = scratch.path() / "victim";
    fs::create_directories(victim / "postgres");
    std::ofstream(victim / "precious.txt") << "kept";
    std::ofstream(victim / "postgres" / "PG_VERSION") << "15";
    const auto identity = [](const fs::path& folder) {
        const std::optional<library::engine::FolderIdentity> made =
            library::engine::identity_of(folder);
        EXPECT_TRUE(made);
        return made ? fmt::format("made={}:{}", made->device, made->inode) : std::string();
    };
    const auto note = [&](const std::string& name, const std::string& text) {
        std::ofstream(notes / name, std::ios::binary) << text;
    };
    // A restore's own folder, whose data folder holds, besides its own, every kind of thing that
    // may be planted: links to the victim and to its file, a hard link to its file, a named pipe,
    // a socket, and folders nested deep.
    const fs::path made = scratch.path() / "made";
    const fs::path data = made / "postgres";
    fs::create_directories(data / "base" / "1");
    std::ofstream(data / "base" / "1" / "1259") << "rows";
    fs::path deep = data;
    for (int level = 0; level < 12; ++level) {
        deep /= "d";
    }
    fs::create_directories(deep);
    fs::create_directory_symlink(victim, data / "base" / "victim");
    fs::create_symlink(victim / "precious.txt", data / "linked.txt");
    fs::create_hard_link(victim / "precious.txt", data / "hard.txt");
    support::plant(support::Planted::named_pipe, data / "pipe");
    support::plant(support::Planted::socket, data / "socket");
    for (const char* sub : {"exports", "releases", "thumbs"}) {
        fs::create_directories(made / sub);
    }
    // What the program left as it wrote library.json when it was killed.
    std::ofstream(made / ".library.json.2147483646-0.tmp") << "{\"format\"";
    note(".restoring-aaaaaa",
         fmt::format("folder exports releases thumbs postgres target=packed database=tc_x {}\n{}",
                     identity(made),
                     made.string()));
    // A folder whose data folder was swapped for a link to the victim's.
    const fs::path swapped = scratch.path() / "swapped";
    fs::create_directories(swapped);
    fs::create_directory_symlink(victim / "postgres", swapped / "postgres");
    note(".restoring-bbbbbb",
         fmt::format("folder postgres target=packed {}\n{}", identity(swapped), swapped.string()));
    // A folder put where the restore's was: the note's identity is not its own.
    const fs::path replaced = scratch.path() / "replaced";
    fs::create_directories(replaced / "postgres");
    std::ofstream(replaced / "postgres" / "PG_VERSION") << "15";
    note(".restoring-cccccc",
         fmt::format("folder postgres target=packed {}\n{}", identity(victim), replaced.string()));
    // A note written before the folder was there names no identity.
    const fs::path unnamed = scratch.path() / "unnamed";
    fs::create_directories(unnamed / "postgres");
    note(".restoring-dddddd", "folder postgres\n" + unnamed.string());
    // A folder reached through a link in its own place.
    const fs::path linked = scratch.path() / "linked";
    fs::create_directory_symlink(victim, linked);
    note(".restoring-eeeeee",
         fmt::format("postgres target=packed {}\n{}", identity(made), linked.string()));

    const backup::restore::LeftNotes swept =
        backup::restore::sweep_left_folders(support, backup::restore::Place{}, {});
    EXPECT_EQ(swept.swept, 5U);
    EXPECT_FALSE(swept.again);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(text_of(victim / "precious.txt"), "kept");
    EXPECT_EQ(support::names_in(victim), (std::vector<std::string>{"postgres", "precious.txt"}));
    EXPECT_EQ(support::names_in(victim / "postgres"), std::vector<std::string>{"PG_VERSION"});
    EXPECT_TRUE(fs::is_symlink(swapped / "postgres"));
    EXPECT_EQ(support::names_in(replaced / "postgres"), std::vector<std::string>{"PG_VERSION"});
    EXPECT_TRUE(fs::is_directory(unnamed / "postgres"));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(support::names_in(notes), std::vector<std::string>());
}

// A restore into a new library on the private cluster killed midway, with the program's whole
// process group: the server of the new folder's cluster runs on with no parent. The next start
// stops it and removes the folder the restore made, its data folder with it.
TEST_F(LeftoversTest, APackedRestoreKilledMidwayLeavesNoServerAndNoFolderAfterTheNextStart) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "PostgreSQL's programs do not run as root";
    }
    // A sealed backup of a library whose load never ends on the private cluster.
    const auto [museum_id, museum] = library_with_works("Museum", 10);
    ASSERT_FALSE(museum.empty());
    static_cast<void>(held_dump(museum));
    const backup::Subject source{.programs_folder = tools_.bin,
                                 .target = "local",
                                 .database = museum,
                                 .library_folder = scratch_.path() / "Museum"};
    ASSERT_THAT(backup::run_backup(surroundings(), source), Holds());
    const std::vector<fs::path> backups = backup::list(source.library_folder, museum);
    ASSERT_EQ(backups.size(), 1U);

    const fs::path packed = scratch_.path() / "packed";
    library::registry::Settings settings;
    settings.database.mode = "packed";
    ASSERT_THAT(library::registry::save_settings(packed, settings), Holds());
    auto store = std::make_shared<support::MemorySecretStore>();
    auto credentials = std::make_shared<library::credential::Credentials>(store);
    ASSERT_THAT(credentials->app_password(), Holds());
    door::Setup door = tools_.setup;
    door.app_password = [credentials] {
        return credentials->app_password();
    };
    const fs::path folder = scratch_.path() / "Packed";
    const fs::path data = folder / "postgres";

    Copy killed([&] {
        library::engine::SharedEngine engine(library::engine::LibraryEngine::with_prefix(
            packed,
            prefix_,
            library::engine::Surroundings{.door = door,
                                          .share_folder = scratch_.path() / "share",
                                          .probe_port = 0,
                                          .error_log_dir = scratch_.path() / "logs",
                                          .build_stamp = std::nullopt}));
        return backup::restore::restore_as_library(
                   engine,
                   backup_test::sealed_request(backups.front(), "Packed", folder),
                   scratch_.path() / "logs")
            .has_value();
    });
    std::uint32_t server = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto left = library::packed::postmaster_pid_port(data);
            server = left ? left->first : 0;
            return server != 0 && !children_named(killed.pid(), "pg_restore").empty();
        },
        120s));
    killed.kill();
    EXPECT_TRUE(library::packed::pid_alive(server)) << "the server went with the program";

    const backup::leftovers::Home home{.door = door,
                                       .programs_folder = tools_.bin,
                                       .error_log_dir = scratch_.path() / "logs",
                                       .settings_base = packed};
    static_cast<void>(backup::leftovers::sweep_files(home));
    EXPECT_FALSE(library::packed::pid_alive(server));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(support::names_in(packed / "restores"), std::vector<std::string>());
}

} // namespace
