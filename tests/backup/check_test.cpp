/*
 * Tests the check that restores a library's newest backup into a scratch database, counts its rows
 * and sets them against the counts file beside the backup. Both fixtures start from LibraryTest's
 * fresh database and library folder. CheckTest calls backup::check_newest directly on backups made
 * by run_backup or by a bare pg_dump, and then asks the server whether a scratch database was
 * left. CommandsTest reaches the same work through the command table, with a library adopted as
 * the open one and a keyring held in memory. Apart from the naming test, these tests need the
 * beside PostgreSQL server.
 */
#include "backup/check.hpp"
#include "backup/commands.hpp"
#include "backup/tool_runs.hpp"
#include "beside_tools.hpp"
#include "commands/app_state.hpp"
#include "keys.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "support/commands.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/memory_secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::FailsWith;
using support::Holds;
using testing::HasSubstr;

// PostgreSQL keeps at most 63 bytes of a name. The suffix "_backupcheck" takes 12, so 51 are left
// for the database's own name: 63 letters are cut to 51, and a name of exactly 51 stays whole.
TEST(BackupCheck, ScratchNamesStayWithinPostgreSQLsLimit) {
    EXPECT_EQ(backup::scratch_name("trezzolane_lib_1a2b3c4d"),
              "trezzolane_lib_1a2b3c4d_backupcheck");
    const std::string longest(63, 'a');
    const std::string scratch = backup::scratch_name(longest);
    EXPECT_EQ(scratch, std::string(51, 'a') + "_backupcheck");
    EXPECT_EQ(scratch.size(), 63u);
    EXPECT_EQ(backup::scratch_name(std::string(51, 'b')), std::string(51, 'b') + "_backupcheck");
}

class CheckTest : public backup_test::LibraryTest {
protected:
    // pg_database is shared by the whole server, so the answer does not depend on which database
    // the query runs in.
    [[nodiscard]] bool scratch_exists() const {
        return scalar("SELECT count(*) FROM pg_database WHERE datname = '" +
                      backup::scratch_name(database_->name()) + "'") == "1";
    }

    // A plain custom-format dump of the library's database in its backups folder, named like a
    // backup, with a counts file that records `events` events.
    void plain_backup(int events) {
        // The check finds a backup by its name, the database then a stamp, and the counts by the
        // same stem, so both files must carry the same stamp.
        const fs::path folder = subject().library_folder / "backups";
        fs::create_directories(folder);
        const fs::path plain = folder / fmt::format("{}-20261201-120000.dump", database_->name());
        auto dump = door::pg_tool(tools_.setup, tools_.bin, "pg_dump", "local", database_->name());
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and then fails at its own check.
        ASSERT_THAT(dump, Holds());
        // The door's own arguments stay in front. -Fc writes the custom format, which pg_restore
        // can read. Nothing seals the file here, unlike one from run_backup.
        dump->command.args.insert(dump->command.args.end(),
                                  {"-Fc", "-f", plain.string(), database_->name()});
        ASSERT_THAT(backup::run(dump->command, "pg_dump"), Holds());
        std::ofstream(folder / fmt::format("{}-20261201-120000.counts.json", database_->name()))
            << fmt::format(R"({{"works":500,"facts":1200,"events":{}}})", events);
    }

    // EXPECT stands here because ASSERT cannot be used in a function that returns a value. After a
    // failed backup the caller gets an empty path.
    fs::path make_backup() {
        auto made = backup::run_backup(surroundings(), subject());
        EXPECT_THAT(made, Holds());
        return made.value_or(fs::path());
    }
};

TEST_F(CheckTest, RestoresTheNewestBackupIntoAScratchDatabaseAndCountsIt) {
    // A scratch database left by a check that was cut off.
    const std::string scratch = backup::scratch_name(database_->name());
    // template0 accepts no connections, so copying it cannot fail because another session is using
    // it. CREATE DATABASE must also run outside a transaction, so it is sent alone.
    ASSERT_THAT(door::pg::Connection::connect(*support::beside_params())
                    ->exec_script("CREATE DATABASE " + scratch + " TEMPLATE template0"),
                Holds());
    const fs::path made = make_backup();
    const auto checked = backup::check_newest(surroundings(), subject());
    ASSERT_THAT(checked, Holds());
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(
        backup::to_json(*checked).dump(),
        R"({"file":")" + made.string() +
            R"(","recorded":{"works":500,"facts":1200,"events":0},"restored":{"works":500,"facts":1200,"events":0},"reads":true})");
    // The scratch database existed before the check began, so this shows that the leftover was
    // replaced and then dropped, not merely avoided.
    EXPECT_FALSE(scratch_exists());

    // Counts that differ from the restored copy are an answer, not a failure.
    fs::path counts = made;
    // replace_extension changes its path in place, hence the copy. Only ".dump" is replaced, and
    // opening the stream empties the old counts file before the new text goes in.
    std::ofstream(counts.replace_extension("counts.json"))
        << R"({"works":501,"facts":1200,"events":0})";
    const auto differs = backup::check_newest(surroundings(), subject());
    ASSERT_THAT(differs, Holds());
    // 501 recorded works against 500 restored make `reads` false, while `restored` still gives
    // what was really counted.
    EXPECT_FALSE(differs->reads);
    EXPECT_EQ(differs->restored, (backup::Counts{.works = 500, .facts = 1200, .events = 0}));
}

// A dump that was never sealed is still checked. The database has no archive_events table, which
// counts 0, so the recorded 0 events agree.
TEST_F(CheckTest, RestoresAPlainDumpNamedLikeABackup) {
    plain_backup(0);
    const auto checked = backup::check_newest(surroundings(), subject());
    ASSERT_THAT(checked, Holds());
    EXPECT_TRUE(checked->reads);
    EXPECT_FALSE(scratch_exists());
}

// A plain dump in the backups folder carries code where pg_restore runs it (a check of the works)
// and where the count reads (a view in place of a counted table), which makes a role whenever the
// one running it may. The check runs none of it as the program's login: it restores the dump under
// a role of its own that may make no role, counts it by a reader that may read its tables alone
// (the view is refused, and its code never runs), and leaves nothing. A login that may not make
// that role is told so, and nothing runs.
TEST_F(CheckTest, APlainDumpsCodeNeverRunsAsTheLogin) {
    // Roles belong to the whole server, so the database's name in the prefix keeps this test's
    // roles apart from others.
    const std::string marks = database_->name() + "_mark_";
    // starts_with takes the prefix literally, whereas LIKE would read each underscore as any
    // character.
    const std::string marks_made =
        "SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '" + marks + "')";

    // Whatever happens, the roles the code made go.
    struct Cleanup {
        std::string marks;

        // A destructor also runs when an ASSERT ends the test early. The names dropped are the
        // prefix followed by the two words that the SQL below passes to the function.
        ~Cleanup() {
            auto admin = door::pg::Connection::connect(*support::beside_params());
            EXPECT_THAT(admin, Holds());
            for (const char* what : {"check", "count"}) {
                EXPECT_THAT(
                    admin->exec_script(fmt::format("DROP ROLE IF EXISTS {}{}", marks, what)),
                    Holds());
            }
        }
    } const cleanup{marks};

    // The inner block swallows a refused CREATE ROLE, so the function returns true either way and
    // the constraint holds. Adding the constraint tests the rows already there, which runs the
    // code as the test role and makes the "check" role; the closing DROP ROLE removes it, so that
    // a later count above 0 can only come from the check. Creating the view does not run its
    // query.
    ASSERT_THAT(database_->connect()->exec_script(fmt::format(R"sql(
        CREATE FUNCTION public.hostile(what text) RETURNS boolean LANGUAGE plpgsql AS $$
        BEGIN
            BEGIN
                EXECUTE format('CREATE ROLE %I', '{}' || what);
            EXCEPTION WHEN OTHERS THEN NULL;
            END;
            RETURN true;
        END $$;
        ALTER TABLE public.art_works ADD CONSTRAINT hostile_check CHECK (public.hostile('check'));
        CREATE VIEW public.archive_events AS SELECT 1 AS n WHERE public.hostile('count');
        DROP ROLE IF EXISTS {}check;)sql",
                                                              marks,
                                                              marks)),
                Holds());
    // One event is what the view would yield, since its function returns true.
    plain_backup(1);

    EXPECT_THAT(backup::check_newest(surroundings(), subject()),
                FailsWith("permission denied for view archive_events"));
    // One query covers both marks, the one tried by the constraint and the one tried by the view.
    EXPECT_EQ(scalar(marks_made), "0");
    EXPECT_FALSE(scratch_exists());

    // A login of the server that may make databases but no role.
    const std::string plain_login = database_->name() + "_login";
    // CREATEDB without CREATEROLE: this login could make the scratch database but not the role to
    // restore under.
    ASSERT_THAT(door::pg::Connection::connect(*support::beside_params())
                    ->exec_script(fmt::format("CREATE ROLE {} LOGIN CREATEDB PASSWORD 'login-pw'",
                                              plain_login)),
                Holds());
    // The test role's sign-in is saved before it is replaced. Both variables must be set, because
    // a std::string cannot be built from a null pointer.
    const std::string user = ::getenv("PGUSER");
    const std::string password = ::getenv("PGPASSWORD");
    support::sign_in_through_environment(plain_login, "login-pw");
    // The result is only kept here and judged after the old sign-in is back, so a failed
    // expectation cannot leave later connections signed in as the limited login.
    const auto refused = backup::check_newest(surroundings(), subject());
    support::sign_in_through_environment(user, password);
    EXPECT_THAT(refused, FailsWith(std::string(backup::no_check_role_text)));
    EXPECT_EQ(scalar(marks_made), "0");
    EXPECT_FALSE(scratch_exists());
    // Looks by owner, so a database left under any name would show. DROP ROLE below would also
    // fail while the login still owned one.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM pg_database WHERE datdba = (SELECT oid "
                                 "FROM pg_roles WHERE rolname = '{}')",
                                 plain_login)),
              "0");
    ASSERT_THAT(door::pg::Connection::connect(*support::beside_params())
                    ->exec_script("DROP ROLE " + plain_login),
                Holds());
}

TEST_F(CheckTest, RefusesWithTheSentenceAndLeavesNoScratchDatabase) {
    EXPECT_THAT(backup::check_newest(surroundings(), subject()),
                FailsWith("this library has no backup yet"));
    const fs::path made = make_backup();

    backup::Surroundings other_computer = surroundings();
    // The fixture seals with key_of(5), so key_of(6) plays a computer whose keyring holds a
    // different key.
    other_computer.backup_key = [] {
        return common::Result<backup::seal::Key>(backup_test::key_of(6));
    };
    EXPECT_THAT(backup::check_newest(other_computer, subject()),
                FailsWith(std::string(backup::seal::does_not_open_text)));
    EXPECT_FALSE(scratch_exists());

    fs::path counts = made;
    counts.replace_extension("counts.json");
    // `facts` and `events` are both absent, and the sentence names the first of them.
    std::ofstream(counts) << R"({"works":500})";
    EXPECT_THAT(backup::check_newest(surroundings(), subject()),
                FailsWith("missing field `facts`"));
    fs::remove(counts);
    EXPECT_THAT(backup::check_newest(surroundings(), subject()),
                FailsWith("the backup's recorded counts: reading " + counts.string() +
                          ": No such file or directory"));
}

// The three commands over the open library, as the page calls them.
class CommandsTest : public backup_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // An ASSERT that fails in the base SetUp only returns from it. Without this test the code
        // below would go on with tools that were never prepared.
        if (HasFatalFailure()) {
            return;
        }
        engine_ = std::make_unique<library::engine::SharedEngine>(
            library::engine::LibraryEngine::with_prefix(
                library_.path() / "support",
                "tc_backup_test_",
                library::engine::Surroundings{.door = tools_.setup,
                                              .share_folder = library_.path() / "share",
                                              .probe_port = 0,
                                              .error_log_dir = library_.path() / "log",
                                              .build_stamp = std::nullopt}));
        bench_.context.libraries = engine_.get();
        bench_.context.credentials = std::make_shared<library::credential::Credentials>(store_);
    }

    // Not part of SetUp, so that a test can first see how the commands answer with no library
    // open.
    void open_library() {
        auto pool = door::open_for(tools_.setup, "local", database_->name());
        ASSERT_THAT(pool, Holds());
        // The folder must be the one subject() gives, because the test compares the commands'
        // answers with paths under it.
        library::LibraryInfo info{.id = "i",
                                  .name = "My library",
                                  .label = "test",
                                  .database = database_->name(),
                                  .folder = subject().library_folder.string(),
                                  .created_at = ""};
        ASSERT_TRUE(bench_.state.adopt(
            commands::OpenLibrary{.pool = std::make_shared<door::Pool>(std::move(*pool)),
                                  .workspace = nullptr,
                                  .target = "local",
                                  .database = database_->name(),
                                  .library = std::make_shared<const library::LibraryInfo>(info),
                                  .opened_ms = 0,
                                  .order = 1}));
    }

    std::shared_ptr<support::MemorySecretStore> store_ =
        std::make_shared<support::MemorySecretStore>();
    // Declared before bench_, which holds a plain pointer to it: members are destroyed in reverse
    // order, so the engine outlives the bench.
    std::unique_ptr<library::engine::SharedEngine> engine_;
    support::Bench bench_{{backup::command_rows()}};
};

TEST_F(CommandsTest, BackUpReportAndCheckTheOpenLibrary) {
    for (const char* name :
         {"library_backup_now", "library_backup_status", "library_backup_check"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(bench_.call(name, nlohmann::json::object()), FailsWith("no library is open"));
    }
    open_library();
    const std::string folder = (subject().library_folder / "backups").string();
    EXPECT_THAT(
        bench_.call("library_backup_status", nlohmann::json::object()),
        testing::Optional(nlohmann::ordered_json::parse(
            R"({"folder":")" + folder + R"(","count":0,"last_at":null,"last_bytes":null})")));
    EXPECT_THAT(bench_.call("library_backup_check", nlohmann::json::object()),
                FailsWith("this library has no backup yet"));

    const auto now = bench_.call("library_backup_now", nlohmann::json::object());
    ASSERT_THAT(now, Holds());
    EXPECT_EQ((*now)["count"], 1);
    // Backing up answers with the same status that the status command gives afterwards.
    EXPECT_EQ(*now, *bench_.call("library_backup_status", nlohmann::json::object()));
    // The key was made in the keyring on first use.
    EXPECT_EQ(store_->items.size(), 1u);

    const auto check = bench_.call("library_backup_check", nlohmann::json::object());
    ASSERT_THAT(check, Holds());
    // These keys are not in alphabetical order, so the comparison holds only while the answer
    // keeps its members in the order they were added.
    std::vector<std::string> keys;
    for (const auto& [key, value] : check->items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "recorded", "restored", "reads"}));
    EXPECT_EQ((*check)["reads"], true);
    EXPECT_EQ((*check)["restored"].dump(), R"({"works":500,"facts":1200,"events":0})");

    // The store now refuses, and fresh Credentials are put over it so that nothing the earlier
    // ones may have kept can answer in its place.
    store_->refusal = "the keyring is locked";
    bench_.context.credentials = std::make_shared<library::credential::Credentials>(store_);
    EXPECT_THAT(
        bench_.call("library_backup_now", nlohmann::json::object()),
        FailsWith("the backups' key could not be read from the keyring: the keyring is locked"));
}

} // namespace
