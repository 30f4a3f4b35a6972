/*
 * Checks the command-line tool at two levels: calls into its flag, name and target-checking
 * functions inside the test process, and runs of the installed program as a child, judged by exit
 * status and both output streams. The child runs mostly go through run_tool, which the batch
 * fixture wraps to add a library database and a home folder. Expected texts are compared almost
 * word for word, so a changed message in the tool needs its twin changed here. The database tests
 * go from a dry run to a real write, a repeat, and a library the tool must refuse.
 */
#include "common/app_identity.hpp"
#include "common/child.hpp"
#include "common/install_paths.hpp"
#include "library/layout.hpp"
#include "support/matchers.hpp"
#include "support/memory_secret_store.hpp"
#include "support/os_role.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"
#include "trezzolane_cli/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>

namespace trezzolane_cli {
namespace {

namespace fs = std::filesystem;

// ---- The flag rule ----

TEST(CliFlagsTest, FlagsAreReadByTheFirstOccurrence) {
    // db is empty both when the flag is absent and when it is the last word with no value after
    // it; chunk is 500 whenever no usable number was given.
    struct Case {
        Arguments arguments;
        std::optional<std::string> db;
        std::uint64_t chunk;
    };

    // The word after a flag is its value even if it looks like an option, so "--db --apply" gives
    // "--apply". For --chunk, a leading plus is read but a minus or a space is not.
    // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and falls
    // back to 500. Zero passes here and is refused later, when a batch is applied.
    const std::vector<Case> cases = {
        {{"cli", "migrate"}, std::nullopt, 500},
        {{"cli", "migrate", "--db"}, std::nullopt, 500},
        {{"cli", "x", "--db", "one", "--db", "two"}, "one", 500},
        {{"cli", "x", "--db", "--apply"}, "--apply", 500},
        {{"cli", "x", "--chunk", "abc"}, std::nullopt, 500},
        {{"cli", "x", "--chunk", "-5"}, std::nullopt, 500},
        {{"cli", "x", "--chunk", " 7"}, std::nullopt, 500},
        {{"cli", "x", "--chunk", "+7"}, std::nullopt, 7},
        {{"cli", "x", "--chunk", "0"}, std::nullopt, 0},
        {{"cli", "x", "--chunk", "18446744073709551616"}, std::nullopt, 500},
        {{"cli", "x", "--chunk", "18446744073709551615"}, std::nullopt, 18446744073709551615u},
    };
    // The trace prints the joined command line, so a failing row can be told from the others that
    // share these two expectations.
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        EXPECT_EQ(flag(c.arguments, "--db"), c.db);
        EXPECT_EQ(chunk_flag(c.arguments), c.chunk);
    }
}

TEST(CliFlagsTest, NamesAreCheckedAndAddressesRefused) {
    // Both environments are built from explicit variables, which lets the same command line be
    // tried with and without the old address variable.
    const common::Environment plain(common::Environment::Variables{});
    const common::Environment with_url(
        common::Environment::Variables{{"ART_DATABASE_URL", "postgres://h/db"}});
    EXPECT_THAT(resolve_db_flag({"cli", "migrate"}, plain), support::FailsWith("no --db given"));
    // The variable changes the answer just when --db is missing; with a proper name given, as two
    // checks below, its presence does no harm.
    EXPECT_THAT(resolve_db_flag({"cli", "migrate"}, with_url),
                support::FailsWith("REFUSING TO CONNECT: ART_DATABASE_URL is no longer read; pass "
                                   "--db <database-name> (and --target local), not an address"));
    EXPECT_THAT(resolve_db_flag({"cli", "--db", "my_db"}, with_url), support::Holds());
    EXPECT_THAT(resolve_db_flag({"cli", "--db", "a\"b\\c\nd"}, plain),
                support::FailsWith("REFUSING TO CONNECT: --db takes a DATABASE NAME (lowercase "
                                   "letters, digits, underscores only); no address is accepted "
                                   "anywhere in this tool, got \"a\\\"b\\\\c\\nd\""));
    // Without --target the answer is "local"; a capital letter is refused rather than folded to
    // lower case.
    EXPECT_EQ(resolve_target_flag({"cli"}).value(), "local");
    EXPECT_THAT(resolve_target_flag({"cli", "--target", "Local"}),
                support::FailsWith("REFUSING TO CONNECT: --target takes a target NAME (lowercase "
                                   "letters, digits, underscores only), got \"Local\""));
}

// ---- The program ----

struct Ran {
    // Stays -1 when the program could not be run or ended without an exit code, so it cannot be
    // mistaken for the 0, 1 or 2 the tests expect.
    int status = -1;
    std::string out;
    std::string err;
};

// Takes the words after the program name, unlike the flag tests above, whose lists begin with
// "cli". The hour's limit also has to cover the batch test, whose size can be raised from outside.
Ran run_tool(const Arguments& arguments, std::map<std::string, std::string, std::less<>> env = {}) {
    auto done = common::run(
        common::SpawnOptions{.program = common::install_prefix() / "bin" / "trezzolane-cli",
                             .arguments = arguments,
                             .environment = std::move(env)},
        {},
        std::chrono::minutes(60));
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and an empty Ran handed back; the caller's own checks then fail as well.
    EXPECT_THAT(done, support::Holds());
    if (!done) {
        return {};
    }
    return Ran{.status = done->exit.code.value_or(-1),
               .out = done->standard_output,
               .err = done->standard_error};
}

// The conventions of a command-line tool: help and version on standard output with status 0; a
// command line that does not fit is status 2 with the usage on standard error; a refusal of what
// was asked is one "error: " line and status 1.
TEST(CliProgramTest, FollowsTheCommandLineConventions) {
    // One command line with its full expected result; env is left empty except where a row depends
    // on a variable.
    struct Case {
        Arguments arguments;
        int status;
        std::string out; // "" for none; a line of it when `starts`
        std::string err;
        std::map<std::string, std::string, std::less<>> env = {};
    };

    const std::string usage = fmt::format("{}\n", usage_text);
    const std::string check_usage = "usage: trezzolane-cli check-target <target> <database-name>\n";
    const std::string migrate_usage =
        "usage: trezzolane-cli migrate --db <database-name> [--target local]\n";
    const std::string batch_usage =
        "usage: trezzolane-cli apply-batch <csv> --db <database-name> [--target local] --batch "
        "<id> [--chunk <rows>] [--apply]\n";
    const std::string version = fmt::format("trezzolane-cli {}\n", common::program_version);
    // The rows also fix which check wins. Help is answered before missing arguments are noticed,
    // so "migrate -h" succeeds without --db. The first word is taken as the command even if it
    // starts with dashes. A bare migrate is a usage error with status 2, but becomes a refusal
    // with status 1 once ART_DATABASE_URL is set. When both --db and --target are bad, --db is the
    // one reported.
    const std::vector<Case> cases = {
        {{}, 2, "", usage},
        {{"--version"}, 0, version, ""},
        {{"-V"}, 0, version, ""},
        {{"unknown"}, 2, "", "error: unknown command \"unknown\"\n" + usage},
        {{"--db", "x"}, 2, "", "error: unknown command \"--db\"\n" + usage},
        {{"check-target", "--help"},
         0,
         check_usage + "Resolve a target and a database name as "
                       "the program would; connects nowhere.\n",
         ""},
        {{"migrate", "-h"},
         0,
         migrate_usage + "Apply the archive, app and groups schemas to a "
                         "library database.\n",
         ""},
        {{"apply-batch", "x.csv", "--db", "d", "--help"},
         0,
         batch_usage + "Check a batch of licences and, with --apply, write it.\n",
         ""},
        {{"check-target", "local"},
         2,
         "",
         "error: check-target is missing an argument\n" + check_usage},
        {{"check-target", "local", "my_db", "extra"},
         2,
         "",
         "error: check-target takes no further argument: \"extra\"\n" + check_usage},
        {{"self-check", "now"},
         2,
         "",
         "error: self-check takes no further argument: \"now\"\n"
         "usage: trezzolane-cli self-check\n"},
        {{"migrate", "--db", "a", "b"},
         2,
         "",
         "error: migrate takes no further argument: \"b\"\n" + migrate_usage},
        {{"migrate", "--db", "a", "--apply"},
         2,
         "",
         "error: migrate does not take the option \"--apply\"\n" + migrate_usage},
        {{"migrate", "--db", "a", "--db", "b"},
         2,
         "",
         "error: --db is given twice\n" + migrate_usage},
        {{"migrate", "--db"}, 2, "", "error: --db needs a value\n" + migrate_usage},
        {{"migrate"}, 2, "", "error: migrate needs --db <database-name>\n" + migrate_usage},
        {{"apply-batch"}, 2, "", "error: apply-batch is missing an argument\n" + batch_usage},
        {{"apply-batch", "x.csv", "y.csv", "--db", "d"},
         2,
         "",
         "error: apply-batch takes no further argument: \"y.csv\"\n" + batch_usage},
        {{"check-target", "Local", "my_db"},
         1,
         "",
         "error: REFUSING TO CONNECT: 'Local' is not a target NAME (lowercase letters, digits, "
         "underscores only); no address is accepted anywhere in this tool\n"},
        {{"migrate"},
         1,
         "",
         "error: REFUSING TO CONNECT: ART_DATABASE_URL is no longer read; pass --db "
         "<database-name> (and --target local), not an address\n",
         {{"ART_DATABASE_URL", "postgres://h/db"}}},
        {{"migrate", "--db", "postgres://u@h/db", "--target", "Local"},
         1,
         "",
         "error: REFUSING TO CONNECT: --db takes a DATABASE NAME (lowercase letters, digits, "
         "underscores only); no address is accepted anywhere in this tool, got "
         "\"postgres://u@h/db\"\n"},
        {{"check-target", "local", "my_db"},
         0,
         "target 'local' resolved: host localhost port 5432 database my_db (host addresses set: "
         "0); allowed, no connection opened\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        const Ran ran = run_tool(c.arguments, c.env);
        // Both streams are compared whole, so a stray line or a message sent to the wrong stream
        // fails the row.
        EXPECT_EQ(ran.status, c.status);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
    }

    // The whole help, on standard output.
    for (const char* help : {"--help", "-h"}) {
        const Ran ran = run_tool({help});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.err, "");
        // The help must open with the same usage text that errors print; of what follows, just the
        // presence of the command names is checked, leaving its wording free to change.
        EXPECT_TRUE(ran.out.starts_with(usage)) << ran.out;
        for (const char* command :
             {"check-target", "self-check", "migrate", "apply-batch", "--version"}) {
            EXPECT_NE(ran.out.find(command), std::string::npos) << command;
        }
    }
}

// A check reads the keyring and writes nothing into it, not even into an empty one.
TEST(CliProgramTest, CheckTargetWritesNoSecret) {
    // Called in the test process rather than through run_tool, because the child could not be
    // handed this in-memory store or report its count of writes.
    auto store = std::make_shared<support::MemorySecretStore>();
    Tool tool{.environment = common::Environment(common::Environment::Variables{}),
              .setup = door::Setup{.real_app_support_dir = "/nonexistent/support",
                                   .environment = {},
                                   .app_password = {}},
              .credentials = std::make_shared<library::credential::Credentials>(store)};
    // With an empty store the check must fail with the missing-password text, and the two
    // expectations after it show that no password was made up and saved on the way.
    EXPECT_THAT(check_target(tool, "packed", "my_db"),
                support::FailsWith(std::string(no_stored_password_text)));
    EXPECT_EQ(store->writes, 0);
    EXPECT_TRUE(store->items.empty());

    // The password is put straight into the map under the service and account of the app role,
    // bypassing the store's write path, so the count below still stands at 0 unless check_target
    // itself writes.
    store->items[{library::credential::app_role_item().service,
                  library::credential::app_role_item().account}] = std::string(64, 'a');
    EXPECT_THAT(check_target(tool, "packed", "my_db"), support::Holds());
    EXPECT_EQ(store->writes, 0);
}

// ---- self-check ----

TEST(CliSelfCheckTest, ACopyOutsideAnInstallIsRefused) {
    support::TempFolder folder;
    const fs::path copy = folder.path() / "trezzolane-cli";
    // The program is copied alone, without the rest of its install around it. It is then started
    // directly, since run_tool starts the installed one.
    fs::copy_file(common::install_prefix() / "bin" / "trezzolane-cli", copy);
    auto done = common::run(common::SpawnOptions{.program = copy, .arguments = {"self-check"}},
                            {},
                            std::chrono::minutes(1));
    // Must stop the test here on failure, as the next lines read through the result.
    ASSERT_THAT(done, support::Holds());
    EXPECT_EQ(done->exit.code, 1);
    EXPECT_EQ(done->standard_error,
              fmt::format("error: REFUSING: \"{}\" is not inside an application bundle; run "
                          "self-check from inside the app\n",
                          copy.string()));
}

TEST(CliSelfCheckTest, TheRuntimesPassEndToEnd) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "PostgreSQL refuses to run as root";
    }
    support::TempFolder home;
    // PATH is cut down to the system folders, so a PostgreSQL or Python installed elsewhere is not
    // picked up through it, and HOME is a fresh folder.
    const Ran ran =
        run_tool({"self-check"}, {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(ran.err, "");
    ASSERT_EQ(ran.status, 0) << ran.out;
    // Ends right after the decimal point of "s=0." because the digits that follow are not fixed by
    // this test.
    const std::string prefix = fmt::format("bundle: {}\ndata directory ready (initialised)\n"
                                           "postgres: extensions created; query answered: "
                                           "u=Chateau, s=0.",
                                           common::install_prefix().string());
    EXPECT_TRUE(ran.out.starts_with(prefix)) << ran.out;
    // The database must be reported as stopped directly before the Python line; the minor version
    // is left open.
    EXPECT_NE(ran.out.find("\npostgres: stopped\npython: 3."), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("\n\nPASS\n")) << ran.out;
    // Nothing of the throw-away cluster is left in the temporary folder.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        // PG_VERSION lies at the top of a PostgreSQL data directory, so its presence marks a
        // cluster left behind; a folder of that name without one is tolerated.
        EXPECT_FALSE(entry.path().filename().string().starts_with("tc-p0-selfcheck") &&
                     fs::exists(entry.path() / "data" / "PG_VERSION"))
            << entry.path();
    }
}

// ---- migrate ----

TEST(CliMigrateTest, MigrateAppliesItsThreeScriptsAndCanRunAgain) {
    auto home = support::os_role_home();
    ASSERT_THAT(home, support::Holds());
    auto database = support::FreshDatabase::create_beside();
    ASSERT_THAT(database, support::Holds());
    const std::map<std::string, std::string, std::less<>> env = {
        {"HOME", home->home->path().string()}};

    const std::string line = fmt::format("migrate: archive schema, app tables and groups schema "
                                         "applied (idempotent) against target 'local', database "
                                         "'{}'.\n",
                                         database->name());
    // The second round meets a database that already has the schemas and must print the same line
    // with status 0.
    for (int round = 0; round < 2; ++round) {
        const Ran ran = run_tool({"migrate", "--db", database->name()}, env);
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, line);
    }
    auto connection = database->connect();
    ASSERT_THAT(connection, support::Holds());
    // to_regclass gives NULL for a name that does not exist instead of raising an error, so one
    // query can ask for presence and absence together. The last two names must be absent: migrate
    // is not to create them.
    auto present = connection->exec("SELECT to_regclass('archive_events') IS NOT NULL AND "
                                    "to_regclass('collection_app_audit') IS "
                                    "NOT NULL AND to_regclass('collection_groups') IS NOT NULL AND "
                                    "to_regclass('idx_collection_app_audit_occurred') IS NULL AND "
                                    "to_regclass('trezzolane_workspace.staged_changes') IS NULL");
    ASSERT_THAT(present, support::Holds());
    // "t" is how PostgreSQL writes true as text.
    EXPECT_EQ(present->text(0, 0), "t");

    // Only the start of the message and the database name are checked, as the words between come
    // from the database side.
    const Ran missing = run_tool({"migrate", "--db", "tc_no_such_database"}, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("error: database error: ")) << missing.err;
    EXPECT_NE(missing.err.find("tc_no_such_database"), std::string::npos) << missing.err;
}

// ---- apply-batch against a library database ----

int batch_works() {
    // Anything below 5, or text that atoi reads as 0, falls back to 10000. Five is the floor
    // because the batch test passes a fifth of this as --chunk, and 4 / 5 would give 0, which is
    // refused.
    const char* value = std::getenv("TC_CLI_BATCH_WORKS");
    return value != nullptr && std::atoi(value) >= 5 ? std::atoi(value) : 10000;
}

// Adds to the library database a home folder for the child program, batch files in a temporary
// folder, and helpers that make works and files agree on ids.
class CliBatchTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so without this check the
        // set-up would carry on without a database.
        if (HasFatalFailure()) {
            return;
        }
        auto home = support::os_role_home();
        ASSERT_THAT(home, support::Holds());
        home_ = std::move(*home);
    }

    // Works 1..n of the museum, without licence; their ids are md5 of their number.
    void add_works(int n) {
        // The writer setting is made local to the transaction and the advisory lock is released at
        // its end, so both must stand in the same BEGIN and COMMIT as the insert.
        run(fmt::format(
            "BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
            "pg_advisory_xact_lock(7106060); INSERT INTO art_works (id, source, source_id) SELECT "
            "md5(g::text)::uuid, 'museum', 'M-' || g FROM generate_series(1, {}) g; COMMIT",
            n));
    }

    // A batch file giving works from..to a licence.
    fs::path batch_file(int from, int to) {
        // Named after the range, so a second call with the same numbers overwrites the first file.
        const fs::path path = folder_.path() / fmt::format("batch-{}-{}.csv", from, to);
        std::ofstream file(path);
        file << "work_id,source_id,license,reference,source\n";
        // Both ends are included; number 3 becomes its id followed by ",M-3,cc0,card 3,museum".
        // The stream closes when the function returns, so the file is complete before the tool
        // reads it.
        for (int g = from; g <= to; ++g) {
            file << fmt::format("{},M-{},cc0,card {},museum\n", md5_uuid(g), g, g);
        }
        return path;
    }

    // Gives the id add_works stored for number g. The first call fetches the ids for 1 to
    // batch_works() in one query, which spares a query per row; g must lie in that range, as the
    // lookup is not checked.
    std::string md5_uuid(int g) {
        if (ids_.empty()) {
            const std::string all = scalar(
                fmt::format("SELECT string_agg(md5(g::text)::uuid::text, ',' ORDER BY g) FROM "
                            "generate_series(1, {}) g",
                            batch_works()));
            // A UUID in text form has 36 characters and the comma makes 37, so the ids start at 0,
            // 37, 74 and so on. The ordering by g in the query is what makes position g - 1 the
            // right one.
            std::size_t start = 0;
            while (start < all.size()) {
                ids_.push_back(all.substr(start, 36));
                start += 37;
            }
        }
        return ids_[static_cast<std::size_t>(g - 1)];
    }

    // The database name goes at the end, so the caller's list must begin with the command and must
    // not carry its own --db, which would be refused as given twice.
    Ran tool(Arguments arguments) {
        arguments.insert(arguments.end(), {"--db", database_name()});
        return run_tool(arguments, {{"HOME", home_.home->path().string()}});
    }

    // Held by the fixture so that the folder outlives each run of the tool that has it as HOME.
    support::OsRoleHome home_;
    support::TempFolder folder_;
    std::vector<std::string> ids_;
};

TEST_F(CliBatchTest, ADryRunReportsAndWritesNothing) {
    add_works(7);
    // Six rows with a licence, then a seventh appended with the licence left empty: hence 7 read,
    // 6 valid and 1 skipped. The braces around the append close the file before the tool opens it.
    const fs::path csv = batch_file(1, 6);
    { std::ofstream(csv, std::ios::app) << fmt::format("{},M-7,,card,museum\n", md5_uuid(7)); }
    const Ran ran = tool({"apply-batch", csv.string(), "--batch", "first"});
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    std::string expected = fmt::format("read 7 rows from {}\nvalid: 6 of 7\n"
                                       "  skipped (empty licence value): 1\n"
                                       "DRY RUN, nothing written. Re-run with --apply to write "
                                       "batch=first.\n",
                                       csv.string());
    // Samples stop at five, so the sixth valid row is counted but not listed.
    for (int g = 1; g <= 5; ++g) {
        expected += fmt::format("  sample: {} (museum M-{}) -> cc0\n", md5_uuid(g), g);
    }
    EXPECT_EQ(ran.out, expected);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE license IS NOT NULL"), "0");

    // A chunk of 0 is read as a number and refused because --apply is given. The staging table
    // must still be empty afterwards, which shows the refusal came before any row was staged.
    const Ran zero = tool({"apply-batch", csv.string(), "--apply", "--chunk", "0"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "error: --chunk must be at least 1 to apply\n");
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.staged_changes"), "0");
}

// The suite applies 10,000 licences in five chunks; TC_CLI_BATCH_WORKS runs the same by hand at
// another size (100,000 for the figure in docs/building.md).
TEST_F(CliBatchTest, LicencesApplyInFiveChunksAndASecondRunChangesNothing) {
    // A size set by hand should be a multiple of five: 10000 gives chunks of 2000 and exactly five
    // of them, while 12 would give chunks of 2 and so six.
    const int n = batch_works();
    add_works(n);
    const fs::path csv = batch_file(1, n);
    const Ran ran = tool({"apply-batch",
                          csv.string(),
                          "--batch",
                          "big",
                          "--apply",
                          "--chunk",
                          std::to_string(n / 5)});
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out,
              fmt::format("read {0} rows from {1}\nvalid: {0} of {0}\n"
                          "TOTAL written: {0}, across 5 chunk(s), batch=big\n",
                          n,
                          csv.string()));
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE license = 'cc0'"), std::to_string(n));

    // No --chunk is needed here: the rows now have a licence and are skipped, so nothing is left
    // to divide. Having nothing to write still counts as success.
    const Ran again = tool({"apply-batch", csv.string(), "--batch", "big", "--apply"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out,
              fmt::format("read {0} rows from {1}\nvalid: 0 of {0}\n"
                          "  skipped (already has a licence value, not overwritten): {0}\n"
                          "TOTAL written: 0, across 0 chunk(s), batch=big\n",
                          n,
                          csv.string()));
}

// A library saved by a newer version: neither command writes into it.
TEST_F(CliBatchTest, ALibraryOfANewerLevelIsLeftAlone) {
    add_works(3);
    // Marks the library as level 3, which the tool must take for the work of a newer version.
    run("INSERT INTO collection_library_level (level, written_by) VALUES (3, 'a newer version')");
    // Fingerprints the body of the function; prosrc keeps the comment inside it, so even the
    // "newer" remark alters the hash.
    const std::string guard =
        "SELECT md5(prosrc) FROM pg_proc WHERE proname = 'trezzolane_require_writer'";
    run("CREATE OR REPLACE FUNCTION trezzolane_require_writer() RETURNS trigger LANGUAGE plpgsql "
        "AS $$ BEGIN /* newer */ RETURN NEW; END $$");
    // Read after the replacement, so the comparison at the end is with the newer body and would
    // reveal a command that put another one back.
    const std::string before = scalar(guard);
    const fs::path csv = batch_file(1, 3);
    const std::string refusal = fmt::format("error: {}\n", library::layout::newer_version_text);
    // The two commands must give the same refusal and print nothing on standard output; the
    // database name is added by tool().
    for (const Arguments& arguments :
         {Arguments{"migrate"},
          Arguments{"apply-batch", csv.string(), "--batch", "b", "--apply"}}) {
        SCOPED_TRACE(arguments.front());
        const Ran ran = tool(arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, refusal);
    }
    // The function's hash would show a rewritten schema, the count of licences a batch that got
    // through.
    EXPECT_EQ(scalar(guard), before);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE license IS NOT NULL"), "0");
}

} // namespace
} // namespace trezzolane_cli
