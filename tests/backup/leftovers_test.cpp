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
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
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
        ::setenv("PGUSER", login_.user.c_str(), 1);
        ::setenv("PGPASSWORD", login_.password.c_str(), 1);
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
        ::setenv("PGUSER", admin_.user.c_str(), 1);
        ::setenv("PGPASSWORD", admin_.password.c_str(), 1);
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

    // A plain dump of a library whose restore never ends: its view's function loops for ever.
    fs::path endless_dump() {
        const std::string source = prefix_ + "endless";
        run_as(login_, "CREATE DATABASE " + source);
        run_as(in(source), R"sql(
            CREATE TABLE collection_library_level (level integer PRIMARY KEY,
                written_by text NOT NULL, written_at timestamptz NOT NULL DEFAULT now());
            CREATE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;
            CREATE MATERIALIZED VIEW endless_view AS SELECT endless() AS n;
            CREATE OR REPLACE FUNCTION endless() RETURNS integer LANGUAGE plpgsql AS $$
            BEGIN LOOP PERFORM pg_sleep(0.05); END LOOP; END $$;)sql");
        const fs::path file = scratch_.path() / "endless.dump";
        auto dump = door::pg_tool(tools_.setup, tools_.bin, "pg_dump", "local", source);
        EXPECT_THAT(dump, Holds());
        if (dump) {
            dump->command.args.insert(dump->command.args.end(),
                                      {"-Fc", "-f", file.string(), source});
            EXPECT_THAT(backup::run(dump->command, "pg_dump"), Holds());
        }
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

    // The next start: what it sweeps of files, then on the server.
    void next_start() {
        const backup::leftovers::Home home{.door = tools_.setup,
                                           .programs_folder = tools_.bin,
                                           .error_log_dir = scratch_.path() / "logs",
                                           .settings_base = support_dir()};
        backup::leftovers::sweep_files(home);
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

    EXPECT_EQ(backup::restore::sweep_left_folders(support), 9U);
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
    std::map<std::string, std::string, std::less<>> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    environment["TREZZOLANE_APP_SUPPORT"] = host_support.string();
    environment["TC_ERROR_LOG_DIR"] = (scratch_.path() / "host-logs").string();
    environment["TC_TEST_PG_USER"] = login_.user;
    environment["TC_TEST_PG_PASSWORD"] = login_.password;
    auto host =
        common::Child::spawn(common::SpawnOptions{.program = TC_TEST_HOST_PROGRAM,
                                                  .arguments = {},
                                                  .environment = environment,
                                                  .standard_input = common::Stream::null,
                                                  .standard_output = common::Stream::pipe,
                                                  .standard_error = common::Stream::inherit});
    ASSERT_THAT(host, Holds());
    const common::UniqueFd said = host->take_stdout();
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
    ASSERT_EQ(word, "ready") << first_line;
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    // Its start removes what the earlier version left.
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_password); }));
    const auto call = [&](const std::string& path, const nlohmann::json& body) {
        return answer_of(send_request(port, token, path, body.dump()));
    };
    ASSERT_EQ(call("/test/pick", {{"path", dump.string()}}).substr(0, 15), "HTTP/1.1 200 OK")
        << call("/test/pick", {{"path", dump.string()}});
    ASSERT_EQ(call("/ipc/file_pick", nlohmann::json::object()).substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(call("/test/pick", {{"path", chosen.string()}}).substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(call("/ipc/folder_pick", nlohmann::json::object()).substr(0, 15), "HTTP/1.1 200 OK");
    // Answered only once the restore ends.
    common::UniqueFd restoring = send_request(port,
                                              token,
                                              "/ipc/library_restore",
                                              nlohmann::json{{"file", dump.string()},
                                                             {"name", "Stopped"},
                                                             {"folder", chosen.string()},
                                                             {"trustedSource", true}}
                                                  .dump());
    ASSERT_TRUE(restoring);
    std::string role;
    ASSERT_TRUE(eventually([&] {
        role = role_running(host->pid());
        return !role.empty();
    }));
    EXPECT_EQ(support::names_in(chosen),
              (std::vector<std::string>{"exports", "releases", "thumbs"}));

    ASSERT_THAT(host->send_signal(SIGTERM), Holds());
    std::optional<common::Exit> ended;
    EXPECT_TRUE(eventually([&] {
        auto exit = host->try_wait();
        ended = exit ? *exit : std::nullopt;
        return ended.has_value();
    })) << "the program still runs 30 s after it was told to stop";
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(owned(), " / ");
    EXPECT_FALSE(role_exists(role));
    EXPECT_EQ(support::names_in(chosen), std::vector<std::string>());
    EXPECT_EQ(support::names_in(host_support / "restores"), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(temporary()));
}

} // namespace
