// The program's sessions against what other sessions of the server do to its library: a copy of the
// program killed in the middle of a change, whose statement must end with it; the reopen at start
// that finds the library held, which says who holds it and then opens or names the holder; and a
// table another session keeps locked, which holds up only the commands that need that table, and
// those only for the opening's bound. Every command goes through the program's own start-up, its
// whole command table and a dispatcher as the program makes it.

#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "app/table.hpp"
#include "commands/app_state.hpp"
#include "commands/command.hpp"
#include "commands/dispatcher.hpp"
#include "errlog/errlog.hpp"
#include "library/layout.hpp"
#include "library/registry.hpp"
#include "support/database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using Reply = common::Result<nlohmann::ordered_json>;

// How a copy of the program is killed: the process alone, or its whole process group.
enum class Kill {
    process,
    group
};

class SessionsTest : public testing::Test {
protected:
    void SetUp() override {
        auto admin = support::beside_params();
        ASSERT_TRUE(admin) << admin.failure_text();
        admin_ = *admin;
        // The "local" target names no role and no password: libpq takes them from the user's
        // set-up, as it does for the program.
        support::sign_in_through_environment(admin_.user, admin_.password);
        library::registry::Settings settings;
        settings.database.mode = "beside";
        ASSERT_TRUE(library::registry::save_settings(support(), settings));
    }

    void TearDown() override {
        stop();
        auto connection = door::pg::Connection::connect(admin_);
        ASSERT_TRUE(connection) << connection.failure_text();
        if (auto registry = library::registry::load_registry(support())) {
            for (const auto& entry : registry->libraries) {
                auto dropped = connection->exec_script("DROP DATABASE IF EXISTS " + entry.database +
                                                       " WITH (FORCE)");
                EXPECT_TRUE(dropped) << dropped.failure_text();
            }
        }
    }

    [[nodiscard]] fs::path support() const { return scratch_.path() / "support"; }

    [[nodiscard]] fs::path logs() const { return scratch_.path() / "logs"; }

    // Starts the program on the test's support folder, with its waits for other sessions bounded
    // by `wait`, and a dispatcher over its whole command table as the program makes it.
    void start(std::chrono::milliseconds wait) {
        const common::Environment environment(
            {{"HOME", scratch_.path().string()}, {"TREZZOLANE_APP_SUPPORT", support().string()}});
        runtime_ = std::make_unique<app::Runtime>(environment,
                                                  std::make_shared<support::MemorySecretStore>());
        program_ = app::Program::start(environment,
                                       *runtime_,
                                       {.error_log_dir = logs(),
                                        .share_folder = scratch_.path() / "share",
                                        .set_asset_scope = {},
                                        .deliver_event = {},
                                        .opening_wait = wait});
        auto table = app::table::build();
        ASSERT_TRUE(table) << table.failure_text();
        dispatcher_ = std::make_unique<commands::Dispatcher>(
            std::move(*table), program_->context(nullptr), commands::Dispatcher::Options{});
    }

    // The program's exit step.
    void stop() {
        if (!program_) {
            return;
        }
        program_->wait_for_reopen();
        runtime_->stop();
        dispatcher_->finish();
        program_->close_engine();
        dispatcher_.reset();
        program_.reset();
        runtime_.reset();
    }

    // A call as the page makes it; the reply comes when the command has answered.
    std::future<Reply> dispatch(const std::string& name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        std::future<Reply> reply = promise->get_future();
        const commands::Handled handled =
            dispatcher_->dispatch(name, std::move(args), [promise](Reply answer) {
                promise->set_value(std::move(answer));
            });
        EXPECT_EQ(handled, commands::Handled::yes) << name;
        return reply;
    }

    Reply call(const std::string& name, json args = json::object()) {
        return dispatch(name, std::move(args)).get();
    }

    // Creates a library (it is then open and current); its id and database.
    std::pair<std::string, std::string> create(const std::string& name) {
        auto made = call("library_create",
                         json{{"name", name}, {"folder", (scratch_.path() / name).string()}});
        EXPECT_TRUE(made) << made.failure_text();
        if (!made) {
            return {};
        }
        return {(*made)["id"], (*made)["database"]};
    }

    // Starts the program with `wait` and makes two libraries, the second of which is then open,
    // with the open-time backups ended: a table lock asked for while pg_dump reads a snapshot waits
    // for the dump, which waits for the lock. Their ids and databases, the other's first.
    std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>
    two_libraries(std::chrono::milliseconds wait,
                  const std::string& other,
                  const std::string& open) {
        start(wait);
        auto first = create(other);
        auto second = create(open);
        EXPECT_FALSE(first.second.empty());
        EXPECT_FALSE(second.second.empty());
        runtime_->backups().stop();
        return {std::move(first), std::move(second)};
    }

    // Works added as the collection's writer adds them, with its token and lock: (id, title).
    static void add_works(door::pg::Connection& connection,
                          const std::vector<std::pair<std::string, std::string>>& works) {
        ASSERT_TRUE(connection.exec_script("BEGIN"));
        ASSERT_TRUE(connection.exec("SELECT set_config('trezzolane.writer', 'test', true), "
                                    "pg_advisory_xact_lock($1::bigint)",
                                    {std::to_string(library::layout::writers_lock)}));
        for (const auto& [id, title] : works) {
            auto added = connection.exec(
                "INSERT INTO art_works (id, title, is_active) VALUES ($1::uuid, $2, true)",
                {id, title});
            ASSERT_TRUE(added) << added.failure_text();
        }
        ASSERT_TRUE(connection.exec_script("COMMIT"));
    }

    // What a command needs besides its name: its arguments, and the refusal it answers (none for a
    // value).
    using Asked = std::tuple<std::string, json, std::optional<std::string>>;

    // Each command answers within `at_once` of its asking, as it says, beside what else waits
    // (`beside`, for the time printed).
    void answer_at_once(const std::vector<Asked>& commands,
                        std::chrono::milliseconds at_once,
                        const std::string& beside) {
        for (const auto& [name, args, refusal] : commands) {
            SCOPED_TRACE(name);
            const auto sent = Clock::now();
            auto answer = dispatch(name, args);
            ASSERT_EQ(answer.wait_for(at_once), std::future_status::ready)
                << name << " waited for the commands that wait for the tables";
            std::printf(
                "%s beside %s: %lld ms\n",
                name.c_str(),
                beside.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)
                        .count()));
            const Reply reply = answer.get();
            if (refusal) {
                ASSERT_FALSE(reply);
                EXPECT_EQ(reply.failure_text(), *refusal);
            } else {
                EXPECT_TRUE(reply) << reply.failure_text();
            }
        }
    }

    // A session of the login to `database`, named `application`.
    std::optional<door::pg::Connection> session(const std::string& database,
                                                const std::string& application) const {
        door::pg::ConnectParams params = admin_;
        params.dbname = database;
        auto connected = door::pg::Connection::connect(params);
        EXPECT_TRUE(connected) << connected.failure_text();
        if (!connected) {
            return std::nullopt;
        }
        EXPECT_TRUE(
            connected->exec("SELECT set_config('application_name', $1, false)", {application}));
        return std::move(*connected);
    }

    // As the holders' sentence names the session.
    static std::string named(door::pg::Connection& holder, const std::string& role) {
        auto seen = holder.exec("SELECT pg_backend_pid(), coalesce(host(inet_client_addr()), ''), "
                                "current_setting('application_name')");
        EXPECT_TRUE(seen) << seen.failure_text();
        if (!seen) {
            return {};
        }
        const std::string address(seen->text(0, 1));
        return fmt::format("role {}, application {}{}, server process {}",
                           door::quoted(role),
                           door::quoted(seen->text(0, 2)),
                           address.empty() ? "" : ", address " + address,
                           seen->text(0, 0));
    }

    // How many sessions of the server are named `application`.
    std::string sessions_named(const std::string& application) const {
        auto connection = door::pg::Connection::connect(admin_);
        EXPECT_TRUE(connection) << connection.failure_text();
        if (!connection) {
            return {};
        }
        auto counted = connection->exec(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {application});
        EXPECT_TRUE(counted) << counted.failure_text();
        return counted ? std::string(counted->text(0, 0)) : std::string();
    }

    // How many sessions the database has.
    std::string sessions_in(const std::string& database) const {
        auto connection = door::pg::Connection::connect(admin_);
        EXPECT_TRUE(connection) << connection.failure_text();
        if (!connection) {
            return {};
        }
        auto counted = connection->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = $1",
                                        {database});
        EXPECT_TRUE(counted) << counted.failure_text();
        return counted ? std::string(counted->text(0, 0)) : std::string();
    }

    // Waits until a session named `application` runs a statement that waits for `event`.
    bool until_running(const std::string& application, const std::string& event) const {
        auto connection = door::pg::Connection::connect(admin_);
        EXPECT_TRUE(connection) << connection.failure_text();
        for (int tries = 0; connection && tries < 600; ++tries) {
            auto seen = connection->exec("SELECT count(*) FROM pg_stat_activity WHERE "
                                         "application_name = $1 AND state = 'active' AND "
                                         "wait_event = $2",
                                         {application, event});
            if (seen && seen->text(0, 0) != "0") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until a session of the database waits for a lock.
    bool until_waiting_for_a_lock(const std::string& database) const {
        auto connection = door::pg::Connection::connect(admin_);
        EXPECT_TRUE(connection) << connection.failure_text();
        for (int tries = 0; connection && tries < 600; ++tries) {
            auto seen = connection->exec("SELECT count(*) FROM pg_stat_activity WHERE "
                                         "datname = $1 AND wait_event_type = 'Lock'",
                                         {database});
            if (seen && seen->text(0, 0) != "0") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Takes every table of the holder's database in ACCESS EXCLUSIVE mode, in one transaction it
    // keeps open (as a VACUUM FULL of the whole database or another copy's upgrade does).
    static void lock_every_table(door::pg::Connection& holder) {
        auto tables = holder.exec(
            "SELECT string_agg(format('%I.%I', n.nspname, c.relname), ', ') FROM pg_class c "
            "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p') "
            "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
            "AND n.nspname NOT LIKE 'pg_toast%'");
        ASSERT_TRUE(tables) << tables.failure_text();
        // The library's own upkeep may take a table in another order meanwhile: the server ends one
        // of the two on a deadlock, and the holder takes them again.
        const std::string lock =
            fmt::format("SET lock_timeout = '30s'; BEGIN; LOCK TABLE {} IN ACCESS EXCLUSIVE MODE",
                        tables->text(0, 0));
        auto locked = holder.exec_script(lock);
        for (int tries = 0; !locked && tries < 5 &&
                            locked.failure_text().find("deadlock detected") != std::string::npos;
             ++tries) {
            static_cast<void>(holder.exec_script("ROLLBACK"));
            locked = holder.exec_script(lock);
        }
        ASSERT_TRUE(locked) << locked.failure_text();
    }

    // Starts the program with `bound` and makes a library (then open, with its open-time backups
    // ended) every table of which a session of its own then holds: the library's database and that
    // session.
    std::pair<std::string, std::optional<door::pg::Connection>>
    everything_held(std::chrono::milliseconds bound, const std::string& name) {
        start(bound);
        const auto [id, database] = create(name);
        EXPECT_FALSE(database.empty());
        runtime_->backups().stop();
        auto holder = session(database, "vacuum full of everything");
        EXPECT_TRUE(holder);
        if (holder) {
            lock_every_table(*holder);
        }
        return {database, std::move(holder)};
    }

    // What the error log holds under "library open", newest first.
    std::vector<std::string> opening_log() const {
        std::vector<std::string> messages;
        for (const auto& entry : errlog::recent_in(logs(), 50)) {
            if (entry.place == app::history_place) {
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    support::TempFolder scratch_;
    door::pg::ConnectParams admin_;
    std::unique_ptr<app::Runtime> runtime_;
    std::unique_ptr<app::Program> program_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

class KilledProgramTest : public SessionsTest, public testing::WithParamInterface<Kill> {
protected:
    // A copy of the program (a child process in a process group of its own) in the middle of a
    // long change of the library: through the program's own door, a transaction that holds the
    // writers' lock runs a statement that sends nothing back for minutes, as a large apply does.
    pid_t changing_copy(const std::string& database, const std::string& application) const {
        const door::Setup door{.real_app_support_dir = scratch_.path() / "real",
                               .environment = {},
                               .app_password = {}};
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            auto pool = door::open_for(door, "local", database);
            if (pool) {
                if (auto lease = pool->get()) {
                    (void)(*lease)->exec("SELECT set_config('application_name', $1, false)",
                                         {application});
                    (void)(*lease)->exec_script(
                        fmt::format("BEGIN; SELECT pg_advisory_xact_lock({}); SELECT pg_sleep(600)",
                                    library::layout::writers_lock));
                }
            }
            ::_exit(0);
        }
        if (child > 0) {
            // Also from here, so that the group exists before it is killed.
            ::setpgid(child, child);
        }
        return child;
    }
};

// A copy of the program killed (the process, or its whole group) in the middle of a change: the
// server ends its statement within seconds, instead of running it on for minutes holding the
// writers' lock, and the next start reopens the library without a word in the error log.
TEST_P(KilledProgramTest, ItsStatementEndsWithItAndTheNextStartOpensTheLibrary) {
    start(std::chrono::seconds(20));
    const auto [id, database] = create("Kept");
    ASSERT_FALSE(database.empty());
    stop();
    // A clean stop leaves no session behind.
    std::string stayed = sessions_in(database);
    for (int tries = 0; tries < 100 && stayed != "0"; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stayed = sessions_in(database);
    }
    EXPECT_EQ(stayed, "0");

    const std::string application = fmt::format("killed copy {}", ::getpid());
    const pid_t copy = changing_copy(database, application);
    ASSERT_GT(copy, 0);
    const bool running = until_running(application, "PgSleep");
    ASSERT_EQ(GetParam() == Kill::group ? ::killpg(copy, SIGKILL) : ::kill(copy, SIGKILL), 0);
    ASSERT_EQ(::waitpid(copy, nullptr, 0), copy);
    ASSERT_TRUE(running) << "the copy's change never ran";

    const auto killed = Clock::now();
    std::string left = sessions_named(application);
    while (left != "0" && Clock::now() - killed < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = sessions_named(application);
    }
    EXPECT_EQ(left, "0") << "the killed copy's statement still runs 30 s after the kill";
    // The server checks every second whether the program is still there.
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(10));

    start(std::chrono::seconds(20));
    program_->wait_for_reopen();
    EXPECT_EQ(program_->state().app_config()["connected"], true);
    EXPECT_EQ(program_->state().app_config()["connectError"], nullptr);
    auto status = call("library_status");
    ASSERT_TRUE(status) << status.failure_text();
    EXPECT_EQ((*status)["info"]["id"], id);
    EXPECT_EQ(opening_log(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Kills,
                         KilledProgramTest,
                         testing::Values(Kill::process, Kill::group),
                         [](const testing::TestParamInfo<Kill>& kill) {
                             return kill.param == Kill::process ? "Process" : "Group";
                         });

// A session that holds the writers' lock and does not let go (a copy of an earlier version killed
// in the middle of a change, whose statement the server runs on): the reopen at start says, while
// it waits, who it waits for; at its bound it ends with the sentence that names the holder, on the
// page and in the error log; once the holder has gone the library opens.
TEST_F(SessionsTest, TheReopenAtStartSaysWhoItWaitsForAndThenNamesTheHolder) {
    start(std::chrono::seconds(20));
    const auto [id, database] = create("Held");
    ASSERT_FALSE(database.empty());
    stop();

    auto holder = session(database, "held \"by\" an earlier copy");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec_script(
        fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", library::layout::writers_lock)));
    const std::string holder_name = named(*holder, admin_.user);

    start(std::chrono::seconds(4));
    const std::string waiting = app::opening_waits_text(holder_name, 4);
    bool told = false;
    while (program_->state().library_opening() && !told) {
        told = program_->state().app_config()["connectError"] == waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(told) << "the page was never told who the opening waits for";
    program_->wait_for_reopen();
    EXPECT_FALSE(program_->state().library_opening());
    const std::string failure =
        library::layout::held_too_long_text(holder_name, std::chrono::seconds(4));
    EXPECT_EQ(program_->state().app_config()["connected"], false);
    EXPECT_EQ(program_->state().app_config()["connectError"], failure);
    EXPECT_EQ(opening_log(), std::vector<std::string>{failure});

    holder.reset();
    auto opened = call("library_open", json{{"id", id}});
    ASSERT_TRUE(opened) << opened.failure_text();
    EXPECT_EQ(program_->state().app_config()["connectError"], nullptr);
}

// Another session of the login holds the works' table (a VACUUM FULL, a CLUSTER, another copy's
// upgrade): the commands that need no such table answer at once, another library opens, and those
// that need it answer within the bound with the sentence that names the holder, none of them
// waiting for the holder to let go.
TEST_F(SessionsTest, ATableLockHoldsUpOnlyWhatNeedsTheTableAndThatOnlyForTheBound) {
    constexpr std::chrono::seconds bound{6};
    start(bound);
    const auto [other_id, other_database] = create("Other");
    const auto [id, database] = create("Locked");
    ASSERT_FALSE(database.empty());
    ASSERT_FALSE(other_database.empty());
    auto locked_pool = program_->state().state_pool();
    ASSERT_TRUE(locked_pool) << locked_pool.failure_text();
    // The open-time backups end first: a table lock asked for while pg_dump reads a snapshot waits
    // for the dump, which waits for the lock.
    runtime_->backups().stop();

    auto holder = session(database, "vacuum full by hand");
    ASSERT_TRUE(holder);
    auto locked = holder->exec_script(
        "SET lock_timeout = '30s'; BEGIN; LOCK TABLE art_works IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(locked) << locked.failure_text();

    // The page asks these as the Library screen comes up, more than once.
    const json everything = json::object();
    std::vector<std::pair<std::string, std::future<Reply>>> held;
    for (int round = 0; round < 3; ++round) {
        held.emplace_back("library_status", dispatch("library_status"));
        held.emplace_back("catalog_count",
                          dispatch("catalog_count", json{{"filter", everything}, {"exact", true}}));
        held.emplace_back("catalog_page",
                          dispatch("catalog_page",
                                   json{{"filter", everything},
                                        {"order", "arrival"},
                                        {"after", nullptr},
                                        {"limit", 50}}));
    }
    const auto asked = Clock::now();

    const std::vector<std::pair<std::string, json>> free_of_the_table = {
        {"library_list", json::object()},
        {"settings_get", json::object()},
        {"settings_set", json{{"patch", {{"curator", {{"name", "Ada"}}}}}}},
        {"runner_list", json::object()},
        {"import_runs", json::object()},
        {"library_backup_status", json::object()},
    };
    for (const auto& [name, args] : free_of_the_table) {
        SCOPED_TRACE(name);
        auto answer = dispatch(name, args);
        ASSERT_EQ(answer.wait_for(bound / 2), std::future_status::ready)
            << name << " waited for the table";
        const Reply reply = answer.get();
        EXPECT_TRUE(reply) << reply.failure_text();
    }
    auto other = dispatch("library_open", json{{"id", other_id}});
    ASSERT_EQ(other.wait_for(bound / 2), std::future_status::ready)
        << "opening another library waited for the table";
    const Reply opened = other.get();
    EXPECT_TRUE(opened) << opened.failure_text();
    // None of it waited for a command that waits for the table.
    EXPECT_LT(Clock::now() - asked, bound);

    // The reads began on the library that is no longer open: at the bound they say so, rather than
    // name a holder of a library the page no longer shows.
    for (auto& [name, answer] : held) {
        SCOPED_TRACE(name);
        ASSERT_EQ(answer.wait_for(bound * 3), std::future_status::ready)
            << name << " waited past its bound";
        const Reply reply = answer.get();
        ASSERT_FALSE(reply) << name << " answered beside the lock";
        EXPECT_EQ(reply.failure_text(), commands::library_changed_text);
    }
    EXPECT_GE(Clock::now() - asked, bound);

    // Nothing of the bound stays on the connections the commands gave back, and once the holder
    // lets go the library answers again.
    holder.reset();
    {
        std::vector<door::Lease> leases;
        for (int taken = 0; taken < 4; ++taken) {
            auto lease = (*locked_pool)->get();
            ASSERT_TRUE(lease) << lease.failure_text();
            auto timeout = (*lease)->exec("SELECT current_setting('lock_timeout')");
            ASSERT_TRUE(timeout) << timeout.failure_text();
            EXPECT_EQ(timeout->text(0, 0), "0");
            leases.push_back(std::move(*lease));
        }
    }
    auto counted = library::layout::read_value_within<std::string>(
        **locked_pool,
        std::chrono::milliseconds(bound),
        [](door::pg::Connection& connection) -> common::Result<std::string> {
            TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                                connection.exec("SELECT count(*) FROM art_works"));
            return std::string(rows.text(0, 0));
        });
    ASSERT_TRUE(counted) << counted.failure_text();
    EXPECT_EQ(*counted, "0");
}

// Another session holds the tables the reading commands read (the works, their history, the staged
// changes and sets, receipts, snapshots, runs and groups): each of those commands answers within
// the bound with the sentence that names the holder, none waiting for the holder to let go, while
// commands that read none of them answer at once.
TEST_F(SessionsTest, EveryReadingCommandAnswersWithinTheBoundNamingTheHolder) {
    constexpr std::chrono::seconds bound{4};
    start(bound);
    const auto [id, database] = create("Reads");
    ASSERT_FALSE(database.empty());
    runtime_->backups().stop();

    auto holder = session(database, "cluster by hand");
    ASSERT_TRUE(holder);
    auto locked = holder->exec_script(
        "SET lock_timeout = '30s'; BEGIN; LOCK TABLE art_works, archive_events, "
        "trezzolane_workspace.staged_changes, trezzolane_workspace.staged_sets, "
        "trezzolane_workspace.receipts, trezzolane_workspace.snapshots, runner_runs, "
        "runner_run_items, collection_groups IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(locked) << locked.failure_text();
    const std::string holder_name = named(*holder, admin_.user);

    const std::string work = "0b0e2a44-5d1c-4c8e-9a57-1f1f3f0d2c11";
    const std::string set = "5e7c0a9e-3f1b-4c2d-8e6f-2a9b1c0d3e4f";
    const json everything = json::object();
    const std::vector<std::pair<std::string, json>> reads = {
        {"work_record", json{{"id", work}}},
        {"fact_history", json{{"workId", work}, {"field", "title"}}},
        {"workspace_status", json::object()},
        {"set_plan", json{{"setId", set}}},
        {"proposals_page", json{{"setId", set}, {"limit", 50}}},
        {"proposals_ready_sets", json::object()},
        {"receipts", json::object()},
        {"promotion_plan", json::object()},
        {"promotion_snapshots", json::object()},
        {"runner_runs", json::object()},
        {"runner_failures", json{{"runId", set}, {"limit", 50}}},
        {"catalog_select", json{{"filter", everything}}},
        {"catalog_select_ids", json{{"ids", json::array({work})}}},
        {"groups_page", json{{"limit", 50}}},
        {"groups_count", json::object()},
        {"group_detail", json{{"groupId", set}}},
        {"group_items_page", json{{"groupId", set}, {"limit", 50}}},
    };
    // Two waves, each well within the task threads, so that no read waits for a thread the others
    // keep while they wait.
    const std::string sentence = library::layout::held_for_command_text(holder_name, bound);
    const std::size_t half = (reads.size() + 1) / 2;
    for (std::size_t first = 0; first < reads.size(); first += half) {
        std::vector<std::pair<std::string, std::future<Reply>>> held;
        for (std::size_t one = first; one < std::min(reads.size(), first + half); ++one) {
            held.emplace_back(reads[one].first, dispatch(reads[one].first, reads[one].second));
        }
        const auto asked = Clock::now();

        for (const std::string name : {"library_list", "settings_get", "library_backup_status"}) {
            auto answer = dispatch(name);
            ASSERT_EQ(answer.wait_for(bound / 2), std::future_status::ready)
                << name << " waited for the tables";
            const Reply reply = answer.get();
            EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        }

        // Reads that queued for one of the connections such waits may take answer a moment after
        // the first ones; on a loaded machine those moments add up, so the deadline leaves room
        // for them. The holder keeps its lock until every read has answered: a read that waited
        // for the holder would never answer here.
        for (auto& [name, answer] : held) {
            SCOPED_TRACE(name);
            ASSERT_EQ(answer.wait_until(asked + bound * 3), std::future_status::ready)
                << name << " waited past its bound";
            const Reply reply = answer.get();
            ASSERT_FALSE(reply) << name << " answered beside the lock";
            EXPECT_EQ(reply.failure_text(), sentence);
        }
        EXPECT_GE(Clock::now() - asked, bound);
    }

    // Once the holder lets go they read again (an unknown work, set or group answers as such).
    holder.reset();
    for (const auto& [name, args] : reads) {
        const Reply reply = call(name, args);
        EXPECT_TRUE(reply || reply.failure_text() != sentence) << name;
    }
}

// Every table of the library held by another session, and forty reads of it asked at once: each
// waits on a thread of its own and at most a few of the pool's connections, so settings, the list
// of libraries and a call refused for a missing argument answer at once, however many wait; and
// every read that needs a table ends at the bound with the sentence naming the holder, never with
// the server's or the pool's own words, and never long after the bound.
TEST_F(SessionsTest, FortyReadsWaitingForEveryTableHoldUpNothingElse) {
    constexpr std::chrono::seconds bound{2};
    auto [database, holder] = everything_held(bound, "Everything held");
    ASSERT_TRUE(holder);
    ASSERT_FALSE(HasFatalFailure());
    const std::string holder_name = named(*holder, admin_.user);

    const std::string work = "0b0e2a44-5d1c-4c8e-9a57-1f1f3f0d2c11";
    const json everything = json::object();
    const std::vector<std::pair<std::string, json>> reads = {
        {"recent_audit", json{{"limit", 20}}},
        {"pipeline_stats", json::object()},
        {"live_where", json{{"limit", 50}}},
        {"send_preview",
         json{{"groupId", work}, {"places", json::array({"website"})}, {"limit", 50}}},
        {"work_hidden", json{{"workId", work}}},
        {"import_runs", json::object()},
        {"catalog_field_names", json::object()},
        {"catalog_pending_search", json::object()},
        {"catalog_count", json{{"filter", everything}, {"exact", true}}},
        {"library_status", json::object()},
        {"catalog_page",
         json{{"filter", everything}, {"order", "arrival"}, {"after", nullptr}, {"limit", 50}}},
    };
    const auto asked = Clock::now();
    std::vector<std::pair<std::string, std::future<Reply>>> held;
    std::vector<std::future<Reply>> lists;
    for (std::size_t one = 0; held.size() + lists.size() < 40; ++one) {
        // The mappings are files: they wait for nothing.
        if (one % 12 == 11) {
            lists.push_back(dispatch("mapping_list"));
            continue;
        }
        const auto& [name, args] = reads[one % 12];
        held.emplace_back(name, dispatch(name, args));
    }

    // Generous for a loaded machine, and still well short of the bound.
    constexpr std::chrono::milliseconds at_once{1500};
    answer_at_once(
        {
            {"settings_get", json::object(), std::nullopt},
            {"library_list", json::object(), std::nullopt},
            {"recent_audit", json::object(), commands::missing_key_text("recent_audit", "limit")},
            {"catalog_count",
             json{{"filter", everything}},
             commands::missing_key_text("catalog_count", "exact")},
            {"library_backup_status", json::object(), std::nullopt},
        },
        at_once,
        "40 waiting reads");
    ASSERT_FALSE(HasFatalFailure());
    for (auto& answer : lists) {
        ASSERT_EQ(answer.wait_for(at_once), std::future_status::ready);
        const Reply reply = answer.get();
        EXPECT_TRUE(reply) << reply.failure_text();
    }

    // The holder keeps its lock until every read has answered: a read that waited for the holder
    // would never answer here. Half the bound again, and a second for the work around the waits on
    // a loaded machine (forty sessions asking who holds them up).
    const std::string sentence = library::layout::held_for_command_text(holder_name, bound);
    for (auto& [name, answer] : held) {
        SCOPED_TRACE(name);
        ASSERT_EQ(answer.wait_until(asked + bound * 3 / 2 + std::chrono::seconds(1)),
                  std::future_status::ready)
            << name << " waited past its bound";
        const Reply reply = answer.get();
        ASSERT_FALSE(reply) << name << " answered beside the lock";
        EXPECT_EQ(reply.failure_text(), sentence);
    }
    std::printf(
        "the last of 40 reads answered %lld ms after they were asked\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    EXPECT_GE(Clock::now() - asked, bound);
}

// Every table of the library held by another session (a VACUUM FULL of the whole database, another
// copy's upgrade), and thirty writes and two hundred reads of it asked at once, twice over: the
// waiting commands hold threads and connections of their own, so settings, the list of libraries,
// the backups' status, a call refused for a missing argument and, in the second round, the opening
// of another library answer at once; and every waiting command ends by the bound counted from when
// it was asked, with the sentence naming the holder (a read that straddles the opening says the
// library changed instead), never with the pool's or the server's own words. Nothing the writes
// were to write is written.
TEST_F(SessionsTest, ThirtyWritesAndTwoHundredReadsWaitingForEveryTableHoldUpNothingElse) {
    constexpr std::chrono::seconds bound{4};
    const auto [other, held] = two_libraries(bound, "Another", "Everything held");
    const auto& [other_id, other_database] = other;
    const auto& [id, database] = held;
    ASSERT_FALSE(HasFailure());

    // How long opening a library takes on this machine now, the other library and back.
    std::chrono::milliseconds usual_opening{0};
    for (const std::string& library_id : {other_id, id}) {
        const auto sent = Clock::now();
        const Reply opened = call("library_open", json{{"id", library_id}});
        ASSERT_TRUE(opened) << opened.failure_text();
        usual_opening =
            std::max(usual_opening,
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    }

    auto holder = session(database, "vacuum full of everything");
    ASSERT_TRUE(holder);
    lock_every_table(*holder);
    ASSERT_FALSE(HasFatalFailure());
    const std::string sentence =
        library::layout::held_for_command_text(named(*holder, admin_.user), bound);

    const std::string work = "0b0e2a44-5d1c-4c8e-9a57-1f1f3f0d2c11";
    const std::string unknown = "5e7c0a9e-3f1b-4c2d-8e6f-2a9b1c0d3e4f";
    const json everything = json::object();
    const std::vector<std::pair<std::string, json>> writes = {
        {"stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Held"}}},
        {"stage_remove_correction", json{{"workId", work}, {"field", "title"}}},
        {"stage_withdraw_work", json{{"workId", work}, {"reason", "gone"}}},
        {"stage_add_work", json{{"fields", {{"title", "New"}}}}},
        {"discard_all_staged", json::object()},
        {"promote", json{{"reviewedHash", std::string(64, '0')}}},
        {"set_apply", json{{"setId", unknown}, {"reviewedHash", std::string(64, '0')}}},
        {"undo", json{{"receiptId", "set-" + unknown}}},
        {"work_set_hidden", json{{"workId", work}, {"reason", "on loan"}}},
        {"selection_drop", json{{"selectionId", unknown}}},
    };
    const std::vector<std::pair<std::string, json>> reads = {
        {"catalog_count", json{{"filter", everything}, {"exact", true}}},
        {"catalog_page",
         json{{"filter", everything}, {"order", "arrival"}, {"after", nullptr}, {"limit", 50}}},
        {"library_status", json::object()},
        {"recent_audit", json{{"limit", 20}}},
        {"workspace_status", json::object()},
        {"receipts", json::object()},
        {"import_runs", json::object()},
        {"groups_count", json::object()},
    };
    // Generous for a loaded machine, and still well short of the bound.
    constexpr std::chrono::milliseconds at_once{2000};
    for (const bool opening : {false, true}) {
        SCOPED_TRACE(opening ? "with an opening" : "without an opening");

        struct Waiting {
            std::string name;
            bool write = false;
            Clock::time_point asked;
            // The reply, and when it came.
            std::future<std::pair<Reply, Clock::time_point>> answer;
        };

        std::vector<Waiting> waiting;
        for (std::size_t one = 0; one < 230; ++one) {
            const bool write = one % 23 < 3;
            const auto& [name, args] =
                write ? writes[one % writes.size()] : reads[one % reads.size()];
            auto promise = std::make_shared<std::promise<std::pair<Reply, Clock::time_point>>>();
            waiting.push_back({.name = name,
                               .write = write,
                               .asked = Clock::now(),
                               .answer = promise->get_future()});
            ASSERT_EQ(
                dispatcher_->dispatch(name,
                                      args,
                                      [promise](Reply answer) {
                                          promise->set_value({std::move(answer), Clock::now()});
                                      }),
                commands::Handled::yes);
        }

        const std::vector<Asked> free_of_tables = {
            {"settings_get", json::object(), std::nullopt},
            {"library_list", json::object(), std::nullopt},
            {"library_backup_status", json::object(), std::nullopt},
            {"stage_correction",
             json{{"workId", work}, {"field", "title"}},
             commands::missing_key_text("stage_correction", "value")},
            {"catalog_count",
             json{{"filter", everything}},
             commands::missing_key_text("catalog_count", "exact")},
        };
        answer_at_once(free_of_tables, at_once, "30 waiting writes and 200 waiting reads");
        if (opening) {
            answer_at_once({{"library_open", json{{"id", other_id}}, std::nullopt}},
                           std::max(at_once, usual_opening * 3),
                           "30 waiting writes and 200 waiting reads");
        }
        ASSERT_FALSE(HasFatalFailure());

        // The holder keeps its lock until every command has answered: one that waited for the
        // holder would never answer here. Two seconds and a half past the bound for the work
        // around the waits of 230 commands on a loaded machine, all of which reach their bound
        // together.
        constexpr std::chrono::milliseconds slack{2500};
        std::chrono::milliseconds latest{0};
        for (auto& one : waiting) {
            SCOPED_TRACE(one.name);
            ASSERT_EQ(one.answer.wait_until(one.asked + bound * 3), std::future_status::ready)
                << one.name << " waited for the holder";
            const auto [reply, answered] = one.answer.get();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(answered - one.asked);
            latest = std::max(latest, took);
            EXPECT_LE(took, bound + slack) << one.name << " waited past its bound";
            ASSERT_FALSE(reply) << one.name << " answered beside the lock";
            if (opening && !one.write) {
                EXPECT_EQ(reply.failure_text(), commands::library_changed_text);
            } else {
                EXPECT_EQ(reply.failure_text(), sentence);
            }
        }
        std::printf("the last of 230 waiting commands answered %lld ms after it was asked\n",
                    static_cast<long long>(latest.count()));
        if (opening) {
            break;
        }
    }

    // Nothing of the writes was written.
    holder.reset();
    auto check = session(database, "check");
    ASSERT_TRUE(check);
    auto staged = check->exec("SELECT count(*) FROM trezzolane_workspace.staged_changes");
    ASSERT_TRUE(staged) << staged.failure_text();
    EXPECT_EQ(staged->text(0, 0), "0");
}

// Every table of the library held by another session, and a thousand writes asked at once: more
// than the writes' threads, so most of them queue for one. A call refused for a missing argument is
// answered before any of the writes, however many queue, and every write ends with the sentence
// naming the holder (never the server's own words for a cancelled statement) while the holder still
// holds the tables. Nothing the writes were to write is written.
TEST_F(SessionsTest, AThousandWritesWaitingForEveryTableHoldUpNoRefusalAndAllNameTheHolder) {
    constexpr std::chrono::seconds bound{4};
    auto [database, holder] = everything_held(bound, "Held by a crowd");
    ASSERT_TRUE(holder);
    ASSERT_FALSE(HasFatalFailure());
    const std::string sentence =
        library::layout::held_for_command_text(named(*holder, admin_.user), bound);

    const std::string work = "0b0e2a44-5d1c-4c8e-9a57-1f1f3f0d2c11";
    const std::string unknown = "5e7c0a9e-3f1b-4c2d-8e6f-2a9b1c0d3e4f";
    const std::vector<std::pair<std::string, json>> writes = {
        {"work_set_hidden", json{{"workId", work}, {"reason", "on loan"}}},
        {"work_set_hidden", json{{"workId", work}}},
        {"stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Held"}}},
        {"undo", json{{"receiptId", "set-" + unknown}}},
        {"discard_all_staged", json::object()},
    };
    constexpr std::size_t crowd = 1000;
    std::atomic<std::size_t> answered{0};
    std::vector<std::pair<std::string, std::future<Reply>>> waiting;
    const auto asked = Clock::now();
    for (std::size_t one = 0; one < crowd; ++one) {
        const auto& [name, args] = writes[one % writes.size()];
        auto promise = std::make_shared<std::promise<Reply>>();
        waiting.emplace_back(name, promise->get_future());
        ASSERT_EQ(dispatcher_->dispatch(name,
                                        args,
                                        [promise, &answered](Reply answer) {
                                            ++answered;
                                            promise->set_value(std::move(answer));
                                        }),
                  commands::Handled::yes);
    }

    // Generous for a loaded machine, and still well short of the bound.
    auto refusal = dispatch("undo");
    EXPECT_EQ(refusal.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "the refusal waited for the writes that wait for the tables";
    EXPECT_EQ(answered.load(), 0U) << "a write answered before the refusal";
    const Reply refused = refusal.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), commands::missing_key_text("undo", "receiptId"));

    // The holder keeps the tables until every write has answered: one that waited for the holder
    // would never answer here.
    std::map<std::string, std::size_t> other_answers;
    for (auto& [name, answer] : waiting) {
        ASSERT_EQ(answer.wait_until(asked + bound * 10), std::future_status::ready)
            << name << " waited for the holder";
        const Reply reply = answer.get();
        ASSERT_FALSE(reply) << name << " answered beside the lock";
        if (reply.failure_text() != sentence) {
            ++other_answers[name + ": " + reply.failure_text()];
        }
    }
    std::printf(
        "the last of %zu waiting writes answered %lld ms after they were asked\n",
        crowd,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    EXPECT_EQ(other_answers, (std::map<std::string, std::size_t>{}));

    holder.reset();
    auto check = session(database, "check");
    ASSERT_TRUE(check);
    auto written = check->exec("SELECT (SELECT count(*) FROM trezzolane_workspace.staged_changes) "
                               "+ (SELECT count(*) FROM art_works WHERE hidden_at IS NOT NULL)");
    ASSERT_TRUE(written) << written.failure_text();
    EXPECT_EQ(written->text(0, 0), "0");
}

// A promote of a reviewed correction whose writing meets what another session holds: a table its
// transaction writes, held in SHARE mode (which lets the review read it), or the writers' lock,
// held by a copy of the program that went on with a change. The promote answers at the bound naming
// the holder, and writes nothing: no event, snapshot or receipt, and the change stays staged. Once
// the holder has let go, what was reviewed is written.
TEST_F(SessionsTest, AReviewedWriteThatMeetsAHolderEndsAtTheBoundAndWritesNothing) {
    constexpr std::chrono::seconds bound{3};
    start(bound);
    const auto [id, database] = create("Promised");
    ASSERT_FALSE(database.empty());
    runtime_->backups().stop();
    const std::string work = "11111111-1111-4111-8111-111111111111";
    auto check = session(database, "check");
    ASSERT_TRUE(check);
    add_works(*check, {{work, "As it was"}});
    ASSERT_FALSE(HasFatalFailure());
    const auto written = [&] {
        auto rows = check->exec(
            "SELECT (SELECT count(*) FROM archive_events) || ' events, ' || "
            "(SELECT count(*) FROM trezzolane_workspace.snapshots) || ' snapshots, ' || "
            "(SELECT count(*) FROM trezzolane_workspace.receipts) || ' receipts, ' || "
            "(SELECT count(*) FROM trezzolane_workspace.staged_changes WHERE promoted_at IS NULL) "
            "|| ' staged'");
        EXPECT_TRUE(rows) << rows.failure_text();
        return rows ? std::string(rows->text(0, 0)) : std::string();
    };

    const std::vector<std::pair<std::string, std::string>> holdings = {
        {"the archive held in share mode", "BEGIN; LOCK TABLE archive_events IN SHARE MODE"},
        {"the writers' lock held",
         fmt::format("BEGIN; SELECT pg_advisory_xact_lock({})", library::layout::writers_lock)},
    };
    for (const auto& [what, holding] : holdings) {
        SCOPED_TRACE(what);
        auto staged = call("stage_correction",
                           json{{"workId", work}, {"field", "title"}, {"value", "Corrected"}});
        ASSERT_TRUE(staged) << staged.failure_text();
        auto reviewed = call("promotion_plan");
        ASSERT_TRUE(reviewed) << reviewed.failure_text();
        const json hash = (*reviewed)["hash"];
        const std::string before = written();

        auto holder = session(database, "held by hand");
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->exec_script(holding));
        const std::string sentence =
            library::layout::held_for_command_text(named(*holder, admin_.user), bound);
        const auto asked = Clock::now();
        auto promoted = dispatch("promote", json{{"reviewedHash", hash}});
        ASSERT_EQ(promoted.wait_for(bound * 3), std::future_status::ready)
            << "the promote waited for the holder";
        EXPECT_GE(Clock::now() - asked, bound);
        const Reply refused = promoted.get();
        ASSERT_FALSE(refused) << "written beside the holder";
        EXPECT_EQ(refused.failure_text(), sentence);
        EXPECT_EQ(written(), before);

        holder.reset();
        const Reply again = call("promote", json{{"reviewedHash", hash}});
        ASSERT_TRUE(again) << again.failure_text();
        EXPECT_NE(written(), before);
        auto open = call("workspace_status");
        ASSERT_TRUE(open) << open.failure_text();
        EXPECT_EQ((*open)["pending"], 0);
        ASSERT_TRUE(call("stage_remove_correction", json{{"workId", work}, {"field", "title"}}));
        auto removal = call("promotion_plan");
        ASSERT_TRUE(removal) << removal.failure_text();
        ASSERT_TRUE(call("promote", json{{"reviewedHash", (*removal)["hash"]}}));
    }
}

// A read of the open library that answers after another library was opened answers for the library
// open then, or is refused saying the library changed: never with what the library it began on
// holds.
TEST_F(SessionsTest, AReadAskedBeforeAnotherLibraryOpensNeverAnswersForTheLibraryBefore) {
    constexpr std::chrono::seconds bound{20};
    const auto [other, three] = two_libraries(bound, "Empty", "Three works");
    const auto& other_id = other.first;
    const auto& database = three.second;
    ASSERT_FALSE(HasFailure());

    auto holder = session(database, "vacuum full by hand");
    ASSERT_TRUE(holder);
    add_works(*holder,
              {{"11111111-1111-4111-8111-111111111111", "a"},
               {"22222222-2222-4222-8222-222222222222", "b"},
               {"33333333-3333-4333-8333-333333333333", "c"}});
    ASSERT_FALSE(HasFatalFailure());
    const json count_args = json{{"filter", json::object()}, {"exact", true}};
    auto before = call("catalog_count", count_args);
    ASSERT_TRUE(before) << before.failure_text();
    ASSERT_EQ((*before)["value"]["n"], 3);

    lock_every_table(*holder);
    ASSERT_FALSE(HasFatalFailure());
    auto waiting = dispatch("catalog_count", count_args);
    ASSERT_TRUE(until_waiting_for_a_lock(database));
    auto opened = call("library_open", json{{"id", other_id}});
    ASSERT_TRUE(opened) << opened.failure_text();
    // The holder lets go: the read that waited for it goes on, on the library it began on.
    holder.reset();
    ASSERT_EQ(waiting.wait_for(bound), std::future_status::ready);
    const Reply answer = waiting.get();
    if (answer) {
        EXPECT_EQ((*answer)["value"]["n"], 0) << "the count of the library open before";
    } else {
        EXPECT_EQ(answer.failure_text(), commands::library_changed_text);
    }
    auto now = call("catalog_count", count_args);
    ASSERT_TRUE(now) << now.failure_text();
    EXPECT_EQ((*now)["value"]["n"], 0);
}

} // namespace
