/*
 * Runs child programs with their output sealed into a file, or with a sealed file opened onto
 * their input, and checks which of several simultaneous failures is reported. Shell scripts stand
 * in for the PostgreSQL tools, so exit codes, signals, error text and early exits can be chosen at
 * will. The helpers go through the same two calls that are being tested: one seals a text by way
 * of a printing child, the other opens it through cat. A last fixture repeats the path with the
 * real tools, from dump through listing to restore, against fresh databases.
 */
#include "backup/tool_runs.hpp"
#include "beside_tools.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "keys.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace seal = backup::seal;
using backup_test::key_of;
using support::FailsWith;
using support::Holds;
using testing::HasSubstr;

const seal::Key the_key = key_of(9);

// A shell script standing in for a PostgreSQL program.
door::Command shell(const std::string& script) {
    // The program path has to be absolute, since a relative one is refused before anything starts.
    return door::Command{
        .program = "/bin/sh", .args = {"-c", script}, .environment = {{"PATH", "/usr/bin:/bin"}}};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The plaintext of a sealed file, through a child that copies its input to its output.
common::Result<std::string> opened_text(const fs::path& path, const seal::Key& key = the_key) {
    // The result holds standard output followed by standard error; cat writes nothing to the
    // latter when it succeeds, so this is the plaintext alone.
    return backup::run_on_opened(shell("cat"), path, key, "cat");
}

// Seals `text` into a new file through a child printing it.
void seal_text(const fs::path& path, const std::string& text, const seal::Key& key = the_key) {
    const fs::path plain = path.string() + ".plain";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(plain, std::ios::binary) << text;
    // The target must not exist yet, because sealing refuses to replace a file. A failed assertion
    // leaves only this helper; the calling test goes on.
    ASSERT_THAT(backup::dump_sealed(shell("cat '" + plain.string() + "'"), path, key), Holds());
    fs::remove(plain);
}

// seq 1 N, as the test computes it.
std::string numbers(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) {
        text += std::to_string(i) + "\n";
    }
    return text;
}

TEST(DumpSealed, SealsTheWholeOutputIntoAPrivateFile) {
    support::TempFolder folder;
    const fs::path path = folder.path() / ".lib-1.dump.writing";
    // The output is 2,688,895 bytes, which takes three chunks. The notice on standard error must
    // neither fail the run, as the child exits with 0, nor end up in the sealed text.
    ASSERT_THAT(backup::dump_sealed(shell("seq 1 400000; echo 'a notice' >&2"), path, the_key),
                Holds());

    struct stat info {};

    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(seal::is_sealed(path));
    const auto back = opened_text(path);
    ASSERT_THAT(back, Holds());
    // Comparing inside EXPECT_TRUE makes a mismatch print just the size, not two texts of over 2
    // MB.
    EXPECT_TRUE(*back == numbers(400000)) << back->size();
}

TEST(DumpSealed, ReportsTheChildFirstThenTheFile) {
    support::TempFolder folder;
    const fs::path taken = folder.path() / "taken.dump";
    std::ofstream(taken) << "someone else's";

    struct Case {
        std::string reason;
        door::Command command;
        fs::path path;
        std::string sentence;
    };

    // A file that cannot be created outranks whatever the child does, success included, as its
    // failure may only follow from the closed output. Otherwise the child's own words are used,
    // trimmed at both ends. With no words, or with words that are not valid UTF-8 (the byte 0xff
    // never is), the signal or exit status has to do.
    const std::vector<Case> cases{
        {"a failure after part of the output, although that part was sealed",
         shell("seq 1 300000; echo '  pg_dump: error: query failed \n' >&2; exit 1"),
         folder.path() / "a.dump",
         "pg_dump failed: pg_dump: error: query failed"},
        {"an existing file and a child that succeeds without output",
         shell("exit 0"),
         taken,
         "the backup file " + taken.string() + ": File exists"},
        {"an existing file and a child that fails on its closed output",
         shell("seq 1 1000000 || true; echo 'could not write to output file' >&2; exit 1"),
         taken,
         "the backup file " + taken.string() + ": File exists"},
        {"a child killed without a word",
         shell("seq 1 1000; kill -9 $$"),
         folder.path() / "d.dump",
         "pg_dump was killed by signal 9 (Killed)"},
        {"a program that is not there",
         door::Command{.program = "/nonexistent/pg_dump", .args = {}, .environment = {}},
         folder.path() / "b.dump",
         "pg_dump: starting /nonexistent/pg_dump: No such file or directory"},
        {"error output that is not UTF-8",
         shell("printf 'bad \\377 byte' >&2; exit 2"),
         folder.path() / "c.dump",
         "pg_dump exited with status 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_THAT(backup::dump_sealed(c.command, c.path, the_key), FailsWith(c.sentence));
    }
    // The refused runs must have left the existing file as it was, neither emptied nor replaced.
    EXPECT_EQ(read_text(taken), "someone else's");

    // A full disk fails the write first; the child then dies of its broken pipe, which is not the
    // cause. The same when the child complains of it.
    const common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    // The text is about 22.9 MB, far more than a pipe holds by default, so the child is still
    // writing when the sealing side gives up. The second script ends with status 0, which shows
    // that a write failure counts even when the child reports success.
    for (const char* script : {"seq 1 3000000", "seq 1 3000000 || echo 'could not write' >&2"}) {
        SCOPED_TRACE(script);
        // This form takes an open descriptor and has no path to name, so the sentence speaks only
        // of the backup file.
        EXPECT_THAT(backup::dump_sealed(shell(script), full.get(), the_key),
                    FailsWith("writing the backup file: No space left on device"));
    }
}

TEST(RunOnOpened, GivesStandardOutputThenStandardError) {
    support::TempFolder folder;
    const fs::path path = folder.path() / "b.dump";
    seal_text(path, "the plaintext\n");
    // The child writes to standard error between its two outputs, yet that text comes last: the
    // result is ordered by stream, not by time.
    EXPECT_THAT(backup::run_on_opened(
                    shell("cat; printf 'to stderr' >&2; printf 'to stdout'"), path, the_key, "x"),
                testing::Optional(std::string("the plaintext\nto stdoutto stderr")));
}

TEST(RunOnOpened, DecidesByTheFeedAndThenByTheChild) {
    support::TempFolder folder;
    const fs::path big = folder.path() / "big.dump";
    // 4,088,895 bytes, so a child that stops after a few of them leaves most of the file unread
    // and breaks the pipe under the feed.
    seal_text(big, numbers(600000));
    const fs::path foreign = folder.path() / "foreign.dump";
    seal_text(foreign, numbers(10), key_of(77));
    const fs::path plain = folder.path() / "plain.dump";
    std::ofstream(plain) << "PGDMP a plain dump";
    // A tool fed nothing usable complains about its input. That complaint is only a consequence,
    // so the reason why the file did not open must win over it.
    const std::string short_input =
        "cat >/dev/null; echo 'pg_restore: error: input file is too short' >&2; exit 1";

    struct Case {
        std::string reason;
        std::string script;
        fs::path path;
        common::Result<std::string> expected;
    };

    // A child that stops reading early is no failure of the feed, so its exit status decides.
    // Trimming happens after the two streams are joined: "1\n" and " no table of contents " become
    // "1\n no table of contents", which keeps the inner space. A missing file fails the run even
    // though cat would succeed on empty input.
    const std::vector<Case> cases{
        {"a child that reads only the start and succeeds",
         "head -c 6",
         big,
         std::string("1\n2\n3\n")},
        {"a child that reads only the start and fails",
         "head -c 2; echo ' no table of contents ' >&2; exit 1",
         big,
         common::fail("pg_restore --list failed: 1\n no table of contents")},
        {"a child that reads it all and fails",
         "cat >/dev/null; echo oops; exit 3",
         big,
         common::fail("pg_restore --list failed: oops")},
        {"a file sealed with another key",
         short_input,
         foreign,
         common::fail(std::string(seal::does_not_open_text))},
        {"a file that is not sealed",
         short_input,
         plain,
         common::fail(std::string(seal::not_sealed_text))},
        {"a file that is not there",
         "cat >/dev/null",
         folder.path() / "missing.dump",
         common::fail("the backup file: No such file or directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto ran =
            backup::run_on_opened(shell(c.script), c.path, the_key, "pg_restore --list");
        // The expected Result holds either the output or the failure, so one table serves both
        // kinds of case.
        if (c.expected) {
            EXPECT_THAT(ran, testing::Optional(*c.expected));
        } else {
            EXPECT_THAT(ran, FailsWith(c.expected.failure_text()));
        }
    }
    EXPECT_THAT(
        backup::run_on_opened(
            door::Command{.program = "/nonexistent/pg_restore", .args = {}, .environment = {}},
            big,
            the_key,
            "pg_restore"),
        FailsWith("pg_restore: starting /nonexistent/pg_restore: No such file or directory"));
}

TEST(Run, GivesTheOutputOrTheTrimmedFailure) {
    // Success gives both streams joined with nothing between them. On failure the joined text "
    // out\nerr \n" loses the white space at its ends but keeps the line break inside.
    EXPECT_THAT(backup::run(shell("printf out; printf err >&2"), "pg_restore"),
                testing::Optional(std::string("outerr")));
    EXPECT_THAT(backup::run(shell("printf ' out\\n'; printf 'err \\n' >&2; exit 1"), "pg_restore"),
                FailsWith("pg_restore failed: out\nerr"));
    EXPECT_THAT(
        backup::run(door::Command{.program = "relative/pg_restore", .args = {}, .environment = {}},
                    "pg_restore"),
        FailsWith("pg_restore: starting relative/pg_restore: the program path is not absolute"));
}

// The real programs against a fresh database of the beside server: a sealed dump of one snapshot,
// its table of contents, and a restore of it (and of a plain dump) into another database.
class RealToolsTest : public testing::Test {
protected:
    void SetUp() override {
        auto tools = backup_test::beside_tools();
        // A fatal failure in SetUp keeps the test body from running, so the test does not go on
        // without its tools.
        ASSERT_THAT(tools, Holds());
        tools_ = std::move(*tools);
        bin_ = tools_.bin;
        setup_ = tools_.setup;
    }

    // The door's command for a tool; its password file lasts as long as the test.
    door::Command tool(std::string_view program, const std::string& database) {
        auto prepared = door::pg_tool(setup_, bin_, program, "local", database);
        EXPECT_THAT(prepared, Holds());
        // The password must reach the tool through its file, not through the environment.
        EXPECT_EQ(prepared->command.environment.count("PGPASSWORD"), 0u);
        // The caller gets a copy of the command, which still refers to the password file, so the
        // object that keeps that file alive is stored in the fixture.
        prepared_.push_back(std::make_unique<door::ToolCommand>(std::move(*prepared)));
        return prepared_.back()->command;
    }

    // Gives the first column of the first row, so the query must return at least one row.
    static std::string scalar(const support::FreshDatabase& database, const std::string& sql) {
        auto connection = database.connect();
        EXPECT_THAT(connection, Holds());
        auto rows = connection->exec(sql);
        EXPECT_THAT(rows, Holds());
        return std::string(rows->text(0, 0));
    }

    backup_test::BesideTools tools_;
    support::TempFolder folder_;
    fs::path bin_;
    door::Setup setup_;
    std::vector<std::unique_ptr<door::ToolCommand>> prepared_;
};

TEST_F(RealToolsTest, DumpsSealedListsAndRestores) {
    auto source = support::FreshDatabase::create_beside();
    ASSERT_THAT(source, Holds());
    {
        // The inner block closes this connection before the dump starts.
        auto connection = source->connect();
        ASSERT_THAT(connection, Holds());
        ASSERT_THAT(
            connection->exec_script("CREATE TABLE art_works (id bigint PRIMARY KEY, title text); "
                                    "INSERT INTO art_works SELECT g, repeat('Werk ' || g, 20) "
                                    "FROM generate_series(1, 20000) g"),
            Holds());
    }
    const fs::path sealed = folder_.path() / "lib.dump";
    door::Command dump = tool("pg_dump", source->name());
    // The arguments are appended, so whatever the door put there stays in front.
    dump.args.insert(dump.args.end(), {"-Fc", "--no-owner", source->name()});
    ASSERT_THAT(backup::dump_sealed(dump, sealed, the_key), Holds());
    EXPECT_TRUE(seal::is_sealed(sealed));
    EXPECT_THAT(read_text(sealed), testing::Not(HasSubstr("Werk 1")));

    // Listing reads only the archive and needs no server, so this command is built by hand,
    // without a database or a password file. With no file name among its arguments, pg_restore
    // reads the archive from standard input, where the opened plaintext arrives.
    door::Command list{
        .program = bin_ / "pg_restore", .args = {"--list"}, .environment = setup_.environment};
    door::scrub_command(setup_, list);
    const auto contents = backup::run_on_opened(list, sealed, the_key, "pg_restore --list");
    ASSERT_THAT(contents, Holds());
    EXPECT_THAT(*contents, HasSubstr("TABLE DATA public art_works"));

    auto copy = support::FreshDatabase::create_beside();
    ASSERT_THAT(copy, Holds());
    door::Command restore = tool("pg_restore", copy->name());
    // With -d the tool restores into the database instead of printing SQL. Without --exit-on-error
    // it would carry on after a failed statement.
    restore.args.insert(restore.args.end(), {"--no-owner", "--exit-on-error", "-d", copy->name()});
    ASSERT_THAT(backup::run_on_opened(restore, sealed, the_key, "pg_restore"), Holds());
    // Row count and total title length are compared together, so lost rows and shortened titles
    // both show. Title g is 20 times "Werk " and its digits, so both sides should read "20000
    // 3777880".
    EXPECT_EQ(scalar(*copy, "SELECT count(*) || ' ' || sum(length(title)) FROM art_works"),
              scalar(*source, "SELECT count(*) || ' ' || sum(length(title)) FROM art_works"));

    // A second restore into the same database fails in the tool, which names itself.
    const auto again = backup::run_on_opened(restore, sealed, the_key, "pg_restore");
    // The failure text may be read only once the run is known to have failed, so this check has to
    // stop the test.
    ASSERT_FALSE(again);
    EXPECT_THAT(again.failure_text(), testing::StartsWith("pg_restore failed: pg_restore: error:"));
    EXPECT_THAT(again.failure_text(), HasSubstr("already exists"));

    // A plain custom-format dump goes to the tool by its path.
    const fs::path plain = folder_.path() / "plain.dump";
    door::Command plain_dump = tool("pg_dump", source->name());
    // Here -f makes the tool write the file itself, so the dump does not pass through the captured
    // output and is not sealed.
    plain_dump.args.insert(plain_dump.args.end(), {"-Fc", "-f", plain.string(), source->name()});
    ASSERT_THAT(backup::run(plain_dump, "pg_dump"), Holds());
    // A third database is needed, because the first copy already has the table and a restore there
    // would fail as above.
    auto plain_copy = support::FreshDatabase::create_beside();
    ASSERT_THAT(plain_copy, Holds());
    door::Command plain_restore = tool("pg_restore", plain_copy->name());
    // The archive path comes last, as the tool's file argument, so nothing has to be fed to its
    // standard input.
    plain_restore.args.insert(
        plain_restore.args.end(),
        {"--no-owner", "--exit-on-error", "-d", plain_copy->name(), plain.string()});
    ASSERT_THAT(backup::run(plain_restore, "pg_restore"), Holds());
    EXPECT_EQ(scalar(*plain_copy, "SELECT count(*) FROM art_works"), "20000");
}

} // namespace
