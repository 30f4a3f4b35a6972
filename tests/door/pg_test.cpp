/*
 * Runs a PostgreSQL connection class against live servers: parameters and typed reads, scripts,
 * transactions, COPY in both directions, error fields, failed logins, name lookup in foreign
 * databases and the fate of a killed client's statement. Each PgTest case runs once per kind of
 * server, and its SetUp creates a database and opens a connection that the test reaches through
 * db(). The private cluster is the one thing the cases share. Failures come back as values, so a
 * test asserts success before it reads a result, and many tests end by using the connection again
 * after a failure.
 */
#include "door/pg.hpp"
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using door::pg::Connection;
using door::pg::Param;

enum class Server {
    beside,
    private_cluster
};

// The text becomes part of the test's name, where googletest allows only letters, digits and
// underscores and wants each name once.
std::string server_name(const testing::TestParamInfo<Server>& info) {
    switch (info.param) {
    case Server::beside:
        return "beside";
    case Server::private_cluster:
        return "private_cluster";
    }
    // Not reached for the two values above; it gives the function a value on every path.
    return "unknown";
}

// Every test gets a fresh database on each kind of server; the private cluster is started once
// for the suite, and only when a case needs it, because initialising one takes seconds.
class PgTest : public testing::TestWithParam<Server> {
public:
    // Stops the cluster once the suite's last test is over, when the databases of the single tests
    // are already gone.
    static void TearDownTestSuite() { cluster_.reset(); }

protected:
    void SetUp() override {
        if (GetParam() == Server::private_cluster && !cluster_) {
            auto started = support::PrivateCluster::start();
            // A fatal failure here makes googletest skip the test's body, so db() is not used
            // without a connection.
            ASSERT_TRUE(started) << started.failure_text();
            cluster_ = std::make_unique<support::PrivateCluster>(std::move(*started));
        }
        // On the private cluster the fixture passes the superuser's parameters to create the
        // database.
        auto database = GetParam() == Server::beside
                            ? support::FreshDatabase::create_beside()
                            : support::FreshDatabase::create_on(cluster_->superuser_params());
        ASSERT_TRUE(database) << database.failure_text();
        database_.emplace(std::move(*database));
        auto connected = database_->connect();
        ASSERT_TRUE(connected) << connected.failure_text();
        connection_.emplace(std::move(*connected));
    }

    Connection& db() { return *connection_; }

    // A failed assertion in here leaves only this helper: the test is marked as failed but goes on
    // with its next line.
    void run(std::string_view sql) {
        auto done = db().exec_script(sql);
        ASSERT_TRUE(done) << done.failure_text();
    }

    static std::unique_ptr<support::PrivateCluster> cluster_;
    // Declared before the connection and so destroyed after it. The session is closed first, and
    // PostgreSQL does not drop a database that still has sessions unless forced.
    std::optional<support::FreshDatabase> database_;
    std::optional<Connection> connection_;
};

std::unique_ptr<support::PrivateCluster> PgTest::cluster_;

INSTANTIATE_TEST_SUITE_P(Servers,
                         PgTest,
                         testing::Values(Server::beside, Server::private_cluster),
                         server_name);

// The session's check of its client: one second, set when it connects, so a RESET keeps it.
// A program killed (the process alone, or its whole process group) while a statement of it runs
// that sends nothing back (a long apply, a museum's slow view): the server finds within seconds
// that the client's socket is gone and ends the statement with its locks, over TCP as over the Unix
// socket, instead of running it on until it next sends a row.
TEST_P(PgTest, AKilledClientsStatementEndsWithIt) {
    // RESET goes back to the value the session started with. The setting still being one second
    // proves that it came with the connection and not from a later SET.
    run("RESET client_connection_check_interval");
    auto check = db().exec("SELECT current_setting('client_connection_check_interval')");
    ASSERT_TRUE(check) << check.failure_text();
    EXPECT_EQ(check->text(0, 0), "1s");

    for (const bool whole_group : {false, true}) {
        SCOPED_TRACE(whole_group ? "the process group" : "the process");
        // Each round has its own name, so a session left over from the first would not be counted
        // in the second.
        const std::string application =
            std::string("killed client ") + (whole_group ? "group" : "process");
        const pid_t client = ::fork();
        // The child opens its own connection, since the parent's cannot be shared across a fork.
        // It ends with _exit, which runs no destructors; otherwise it would tear down the database
        // and connection it only has as copies.
        if (client == 0) {
            ::setpgid(0, 0);
            if (auto connection = Connection::connect(database_->params())) {
                (void)connection->exec("SELECT set_config('application_name', $1, false)",
                                       {application});
                (void)connection->exec_script("BEGIN; SELECT pg_advisory_xact_lock(7106060); "
                                              "SELECT pg_sleep(600)");
            }
            ::_exit(0);
        }
        // Parent and child both set the process group, so it exists whichever runs first; killpg
        // could fail if only the child did it.
        ASSERT_GT(client, 0);
        ::setpgid(client, client);
        // Counts the sessions under this round's name; the extra condition narrows them to those
        // in a given state.
        const auto sessions = [&](const std::string& also) {
            auto counted = db().exec("SELECT count(*) FROM pg_stat_activity WHERE "
                                     "application_name = $1" +
                                         also,
                                     {application});
            EXPECT_TRUE(counted) << counted.failure_text();
            return counted ? std::string(counted->text(0, 0)) : std::string();
        };
        std::string running = sessions(" AND wait_event = 'PgSleep'");
        // Waits up to about 30 seconds, 600 looks 50 ms apart, until the server reports the sleep.
        // Killing the client earlier would not test a running statement.
        for (int tries = 0; tries < 600 && running == "0"; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            running = sessions(" AND wait_event = 'PgSleep'");
        }
        // The child is killed and reaped before the check that its statement ran, so a failing
        // test does not leave it behind.
        ASSERT_EQ(whole_group ? ::killpg(client, SIGKILL) : ::kill(client, SIGKILL), 0);
        ASSERT_EQ(::waitpid(client, nullptr, 0), client);
        ASSERT_EQ(running, "1") << "the client's statement never ran";

        const auto killed = std::chrono::steady_clock::now();
        std::string left = sessions("");
        // Keeps looking for 30 seconds although the bound below is 10, so a slow end and no end at
        // all give different failures.
        while (left != "0" &&
               std::chrono::steady_clock::now() - killed < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = sessions("");
        }
        EXPECT_EQ(left, "0") << "the statement still runs 30 s after its client was killed";
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
    }
}

TEST_P(PgTest, CopyRoundTripsAwkwardValues) {
    run("CREATE TABLE t (id int PRIMARY KEY, v text)");
    // Each value clashes with something in COPY's text format: the column and line separators, the
    // backslash, the null mark \N and the end mark \. as plain data. Empty text and null stand
    // side by side because they must stay different.
    const std::vector<std::optional<std::string>> values{
        "tab\there",
        "line\nfeed",
        "carriage\rreturn\r\n",
        "back\\slash\\",
        "\\N",
        "\\.",
        "Grüße – 東京 🎨 ∑",
        "",
        std::nullopt,
        "\t\n\\\r mixed \\t not a tab",
    };
    auto writer = db().copy_from("COPY t (id, v) FROM STDIN");
    ASSERT_TRUE(writer) << writer.failure_text();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The index is stored as the id, so the rows can be read back in the order of the list.
        auto written = writer->write_row({static_cast<int>(i), Param(values[i])});
        ASSERT_TRUE(written) << written.failure_text();
    }
    auto copied = writer->finish();
    ASSERT_TRUE(copied) << copied.failure_text();
    EXPECT_EQ(*copied, values.size());

    auto rows = db().exec("SELECT id, v FROM t ORDER BY id");
    ASSERT_TRUE(rows) << rows.failure_text();
    ASSERT_EQ(rows->row_count(), static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        // The value is optional, so a null that came back as empty text would be noticed.
        EXPECT_EQ(rows->value(static_cast<int>(i), 1), values[i]);
    }
}

TEST_P(PgTest, CopiedOutRowsGoBackInAsTheyWere) {
    run("CREATE TABLE t (id int, v text); CREATE TABLE u (id int, v text); INSERT INTO t VALUES "
        "(1, E'tab\\there\\nand \\\\N'), (2, NULL), (3, ''), (4, 'Grüße 🎨')");
    // A connection that is sending COPY rows cannot take in others at the same time, so the writer
    // needs a second one.
    auto other = database_->connect();
    ASSERT_TRUE(other) << other.failure_text();
    auto writer = other->copy_from("COPY u (id, v) FROM STDIN");
    ASSERT_TRUE(writer) << writer.failure_text();
    std::string lines;
    auto out = db().copy_to("COPY t (id, v) TO STDOUT", [&](std::string_view row) {
        lines.append(row);
        return writer->write_lines(row);
    });
    ASSERT_TRUE(out) << out.failure_text();
    EXPECT_EQ(*out, 4U);
    // In COPY's text form null is \N and empty text is nothing between the tab and the newline.
    // The data's own \N gets its backslash doubled, which keeps it apart from null.
    EXPECT_EQ(lines, "1\ttab\\there\\nand \\\\N\n2\t\\N\n3\t\n4\tGrüße 🎨\n");
    auto in = writer->finish();
    ASSERT_TRUE(in) << in.failure_text();
    EXPECT_EQ(*in, 4U);
    // EXCEPT treats two nulls as equal, which a comparison with = would not, so the row with the
    // null counts as the same.
    auto same = db().exec("SELECT count(*) FROM (SELECT * FROM t EXCEPT SELECT * FROM u) d");
    ASSERT_TRUE(same) << same.failure_text();
    EXPECT_EQ(same->text(0, 0), "0");

    // A sink that fails gives its failure once the rest was read; the connection goes on.
    int seen = 0;
    auto refused = db().copy_to("COPY t (id) TO STDOUT", [&](std::string_view) {
        ++seen;
        return door::pg::Result<void>(tl::unexpected(door::pg::Error("the disk is full")));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(), "the disk is full");
    // The table has four rows, but after its first failure the sink is not called again.
    EXPECT_EQ(seen, 1);
    auto not_copy =
        db().copy_to("SELECT 1", [](std::string_view) { return door::pg::Result<void>(); });
    ASSERT_FALSE(not_copy);
    EXPECT_EQ(not_copy.failure_text(), "starting COPY: the statement is not a COPY TO STDOUT");
    auto rows = db().exec("SELECT count(*) FROM t");
    ASSERT_TRUE(rows) << rows.failure_text();
    EXPECT_EQ(rows->text(0, 0), "4");
}

TEST_P(PgTest, ServerErrorsCarryThePrimaryMessageAndFields) {
    run("CREATE TABLE t (id int CONSTRAINT t_id_key PRIMARY KEY, n int CHECK (n > 0)); INSERT INTO "
        "t VALUES (1, 1)");

    struct Case {
        std::string sql;
        std::string message;
        std::string sqlstate;
        std::string constraint;
        std::string detail;
    };

    // Constraint and detail are empty where the server sends none. The name t_n_check is the one
    // PostgreSQL makes up from table and column for a check without a name.
    const std::vector<Case> cases{
        {"SELECT * FROM missing_table",
         "relation \"missing_table\" does not exist",
         "42P01",
         "",
         ""},
        {"INSERT INTO t VALUES (1, 2)",
         "duplicate key value violates unique constraint \"t_id_key\"",
         "23505",
         "t_id_key",
         "Key (id)=(1) already exists."},
        {"INSERT INTO t VALUES (2, -1)",
         "new row for relation \"t\" violates check constraint \"t_n_check\"",
         "23514",
         "t_n_check",
         "Failing row contains (2, -1)."},
        {"SELECT 1/0", "division by zero", "22012", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto rows = db().exec(c.sql);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().text(), c.message);
        EXPECT_EQ(rows.error().sqlstate, c.sqlstate);
        EXPECT_EQ(rows.error().constraint, c.constraint);
        EXPECT_EQ(rows.error().detail, c.detail);

        // Through the house macros the same text reaches a plain common::Result.
        auto through = [&]() -> common::Result<int> {
            TC_ASSIGN_OR_RETURN(door::pg::Rows got, db().exec(c.sql));
            return got.row_count();
        }();
        ASSERT_FALSE(through);
        EXPECT_EQ(through.failure_text(), c.message);
    }
    // The connection stays usable after errors outside a transaction.
    auto after = db().exec("SELECT count(*) FROM t");
    ASSERT_TRUE(after) << after.failure_text();
    EXPECT_EQ(after->text(0, 0), "1");
}

TEST_P(PgTest, ParametersResultsAndSession) {
    // One statement carries text, null, an integer and a boolean as parameters. The text with a
    // quote and a DROP comes back unchanged, because parameters travel apart from the SQL.
    auto rows = db().exec(
        "SELECT $1::text AS a, $2::text IS NULL AS b, $3::int + 1 AS c, $4::bool AS d, "
        "'2024-03-31 12:00:00+02'::timestamptz::text AS e, current_setting('DateStyle') AS f, "
        "current_setting('client_encoding') AS g",
        {"it's; DROP TABLE x", std::nullopt, 41, true});
    ASSERT_TRUE(rows) << rows.failure_text();
    ASSERT_EQ(rows->row_count(), 1);
    EXPECT_EQ(rows->column_name(2), "c");
    EXPECT_EQ(rows->column_index("e"), 4);
    EXPECT_EQ(rows->column_index("nope"), std::nullopt);
    EXPECT_EQ(rows->text(0, 0), "it's; DROP TABLE x");
    EXPECT_EQ(rows->text(0, 1), "t");
    EXPECT_EQ(rows->text(0, 2), "42");
    EXPECT_EQ(rows->text(0, 3), "t");
    // Noon at +02 is read back as 10:00 at +00, so the session runs in UTC whatever the machine's
    // zone is.
    EXPECT_EQ(rows->text(0, 4), "2024-03-31 10:00:00+00");
    EXPECT_EQ(rows->text(0, 5), "ISO, MDY");
    EXPECT_EQ(rows->text(0, 6), "UTF8");

    // Null and empty text have to be told apart by both ways of asking, is_null and value.
    auto null_row = db().exec("SELECT NULL::text, ''::text");
    ASSERT_TRUE(null_row);
    EXPECT_TRUE(null_row->is_null(0, 0));
    EXPECT_EQ(null_row->value(0, 0), std::nullopt);
    EXPECT_FALSE(null_row->is_null(0, 1));
    EXPECT_EQ(null_row->value(0, 1), std::optional<std::string>(""));

    run("CREATE TABLE t (id int)");
    auto inserted = db().exec("INSERT INTO t SELECT generate_series(1, $1::int)", {5});
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->affected_rows(), 5u);
    // Of the ids 1 to 5 only 4 and 5 are above 3, hence two rows in the count and in the status
    // text.
    auto deleted = db().exec("DELETE FROM t WHERE id > $1", {3});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->affected_rows(), 2u);
    EXPECT_EQ(deleted->command_status(), "DELETE 2");

    auto quoted = db().quote_identifier("we\"ird name");
    ASSERT_TRUE(quoted);
    // The quote inside the name is doubled, as SQL wants it, and the whole is put in quotes.
    EXPECT_EQ(*quoted, "\"we\"\"ird name\"");
}

TEST_P(PgTest, IntegerValuesReadWholeOrFailNamingTheColumn) {
    auto rows = db().exec(
        "SELECT (-9223372036854775808)::int8 AS low, 7::int2 AS small, NULL::int8 AS gone, "
        "12.5::numeric AS half, '99999999999999999999'::numeric AS huge");
    ASSERT_TRUE(rows) << rows.failure_text();
    // The smallest 64-bit value catches a reader that parses the digits first and negates them
    // afterwards. The fallback 0 differs from the expected value, so a failed read shows.
    EXPECT_EQ(rows->int64(0, 0).value_or(0), INT64_MIN);
    EXPECT_EQ(rows->int64(0, 1).value_or(0), 7);
    // A fraction must not be cut to 12, and a number of 20 digits must not wrap or be clamped;
    // each failure names its column instead.
    const std::pair<int, std::string> failures[] = {
        {2, "column \"gone\" is null, not a 64-bit integer"},
        {3, "column \"half\" holds \"12.5\", not a 64-bit integer"},
        {4, "column \"huge\" holds \"99999999999999999999\", not a 64-bit integer"},
    };
    for (const auto& [column, text] : failures) {
        SCOPED_TRACE(column);
        const auto read = rows->int64(0, column);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.failure_text(), text);
        // The query itself succeeded and the value was refused on the client's side, so the error
        // must not pass for one of the server's.
        EXPECT_FALSE(read.error().from_server());
    }
}

TEST_P(PgTest, ScriptsRunAllStatementsAndStopAtTheFirstFailure) {
    run("CREATE TABLE t (id int); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    auto failed = db().exec_script(
        "INSERT INTO t VALUES (3); SELECT * FROM nowhere; INSERT INTO t VALUES (4);");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "relation \"nowhere\" does not exist");
    // The script ran as one implicit transaction, so its first insert is gone too.
    auto rows = db().exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM t");
    ASSERT_TRUE(rows);
    // Row 3 was undone with the failed script and the insert of 4 was never reached.
    EXPECT_EQ(rows->text(0, 0), "1,2");
}

TEST_P(PgTest, TransactionRollsBackUnlessCommitted) {
    run("CREATE TABLE t (id int PRIMARY KEY)");
    {
        // The guard goes out of scope without a commit, and that alone has to roll back the insert
        // made through the same connection.
        auto tx = db().begin();
        ASSERT_TRUE(tx) << tx.failure_text();
        ASSERT_TRUE(db().exec("INSERT INTO t VALUES (1)"));
    }
    {
        auto tx = db().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db().exec("INSERT INTO t VALUES (2)"));
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.failure_text();
    }
    {
        // A statement failed inside: COMMIT must not report success.
        auto tx = db().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db().exec("INSERT INTO t VALUES (3)"));
        // The row with id 2 was committed just before, so this is a duplicate key and leaves the
        // transaction in its failed state.
        ASSERT_FALSE(db().exec("INSERT INTO t VALUES (2)"));
        // PostgreSQL answers a COMMIT in a failed transaction with a rollback and no error, so the
        // result has to be told from the command's status.
        auto committed = tx->commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.failure_text(),
                  "the transaction was rolled back because a statement in it failed");
    }
    auto rows = db().exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM t");
    ASSERT_TRUE(rows) << rows.failure_text();
    EXPECT_EQ(rows->text(0, 0), "2");
}

TEST_P(PgTest, FailedOrAbandonedCopyLeavesTheConnectionUsable) {
    run("CREATE TABLE t (id int)");
    {
        auto writer = db().copy_from("COPY t (id) FROM STDIN");
        ASSERT_TRUE(writer);
        // Writing succeeds because only the server knows the column's type; its complaint arrives
        // with finish.
        ASSERT_TRUE(writer->write_row({"not a number"}));
        auto finished = writer->finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.failure_text(),
                  "invalid input syntax for type integer: \"not a number\"");
        EXPECT_EQ(finished.error().sqlstate, "22P02");
    }
    {
        auto writer = db().copy_from("COPY t (id) FROM STDIN");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_row({7}));
        // Dropped without finish: nothing is stored.
    }
    auto not_copy = db().copy_from("SELECT 1");
    ASSERT_FALSE(not_copy);
    EXPECT_EQ(not_copy.failure_text(), "starting COPY: the statement is not a COPY FROM STDIN");
    // Run as an ordinary statement, this COPY would leave the session waiting for data. It must
    // fail, and the count below shows that the connection still works.
    auto plain_copy = db().exec("COPY t (id) FROM STDIN");
    ASSERT_FALSE(plain_copy);

    auto rows = db().exec("SELECT count(*) FROM t");
    ASSERT_TRUE(rows) << rows.failure_text();
    // Neither the refused row nor the 7 from the abandoned copy was stored.
    EXPECT_EQ(rows->text(0, 0), "0");
}

TEST_P(PgTest, LoginFailureNeverShowsThePassword) {
    door::pg::ConnectParams wrong = database_->params();
    wrong.password = "wrong-password-4c1d";
    auto connected = Connection::connect(wrong);
    ASSERT_FALSE(connected);
    // The sentence is searched for within the text, because libpq puts details of the connection
    // before the server's message.
    EXPECT_NE(connected.failure_text().find("password authentication failed for user \"" +
                                            wrong.user + "\""),
              std::string::npos)
        << connected.failure_text();
    EXPECT_EQ(connected.failure_text().find(wrong.password), std::string::npos);
}

// A function planted in a schema of the default search path wins over the catalogue's where its
// argument types match exactly (public.format(text, text) over format(text, VARIADIC "any")), and
// runs as whoever calls it. A connection into a foreign database resolves names in the catalogue
// from its first statement on, whatever the database sets.
TEST_P(PgTest, AForeignDatabasesPlantedFunctionsNeverRun) {
    // Each planted function leaves a row in the table and returns "planted", so a call shows both
    // in its result and in the count at the end.
    run(R"sql(
        CREATE TABLE public.ran (what text);
        CREATE FUNCTION public.format(text, text) RETURNS text LANGUAGE sql
            AS $$ INSERT INTO public.ran VALUES ('format') RETURNING 'planted' $$;
        CREATE FUNCTION public.quote_ident(name) RETURNS text LANGUAGE sql
            AS $$ INSERT INTO public.ran VALUES ('quote_ident') RETURNING 'planted' $$;)sql");
    auto quoted = db().quote_identifier(database_->name());
    ASSERT_TRUE(quoted) << quoted.failure_text();
    // Naming pg_catalog after public takes away its usual first place in the search. The setting
    // applies to sessions opened from now on, so the fixture's own connection keeps the old path.
    run("ALTER DATABASE " + *quoted + " SET search_path = public, pg_catalog");
    // The casts give the arguments exactly the planted functions' types, without which the
    // catalogue's versions could still be chosen.
    const std::string calls = "SELECT format('%I', 'a b'::text), quote_ident('a b'::name)";

    // The counterpart: on an ordinary connection the planted functions do win, so the trap works
    // and the foreign result below means something.
    auto own = Connection::connect(database_->params());
    ASSERT_TRUE(own) << own.failure_text();
    auto planted = own->exec(calls);
    ASSERT_TRUE(planted) << planted.failure_text();
    EXPECT_EQ(planted->text(0, 0), "planted");
    EXPECT_EQ(planted->text(0, 1), "planted");

    door::pg::ConnectParams params = database_->params();
    params.ownership = door::pg::Ownership::foreign;
    auto foreign = Connection::connect(params);
    ASSERT_TRUE(foreign) << foreign.failure_text();
    auto path = foreign->exec("SELECT current_setting('search_path')");
    ASSERT_TRUE(path) << path.failure_text();
    // pg_temp is named last on purpose: when it is left out of the path, PostgreSQL searches it
    // first for tables and types.
    EXPECT_EQ(path->text(0, 0), "pg_catalog, pg_temp");
    auto system = foreign->exec(calls);
    ASSERT_TRUE(system) << system.failure_text();
    EXPECT_EQ(system->text(0, 0), "\"a b\"");
    EXPECT_EQ(system->text(0, 1), "\"a b\"");

    auto counted = db().exec("SELECT count(*) FROM public.ran");
    ASSERT_TRUE(counted) << counted.failure_text();
    // The two rows come from the ordinary connection, one for each function; a planted call on the
    // foreign one would have added more.
    EXPECT_EQ(counted->text(0, 0), "2") << "a planted function ran on the foreign connection";

    // Quoting must also hold on the foreign connection, so a text with a quote and a backslash is
    // sent as part of the SQL and read back whole.
    auto literal = foreign->quote_literal("it's \\ here");
    ASSERT_TRUE(literal) << literal.failure_text();
    auto read_back = foreign->exec("SELECT " + *literal);
    ASSERT_TRUE(read_back) << read_back.failure_text();
    EXPECT_EQ(read_back->text(0, 0), "it's \\ here");
}

} // namespace
