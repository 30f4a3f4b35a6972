/*
 * Runs SourceDb against a test database and checks what its reads return, what they refuse and in
 * what state they leave a connection. A query passes a check of its text first, then takes a
 * pooled connection, then runs in a read-only transaction, and the cases stop at each of these
 * stages. GuardedReadTest supplies two works with facts chosen so that the rules for picking a
 * value give different answers. The last test leaves SourceDb aside and shows that permission to
 * write lasts only as long as its transaction.
 */
#include "rings/claim_writer.hpp"
#include "rings/ring1/source_db.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using rings::RingError;
using rings::ring1::SourceDb;
using rings::ring1::WorkRow;

constexpr std::string_view work_a = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view work_b = "22222222-2222-4222-8222-222222222222";
// Well formed but not inserted by the fixture, so a lookup with it reaches the "no such work"
// answer instead of failing on the form of the id.
constexpr std::string_view nobody = "33333333-3333-4333-8333-333333333333";

// Two works; work A has curator titles in both stored shapes and a JSON null licence. The columns
// the facts script adds to art_works are added here by hand.
class GuardedReadTest : public support::LibraryDatabaseTest {
protected:
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here before the script runs on a database that may not be ready.
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The setting is made with its local flag true and the lock is a transaction lock, so both
        // must be taken after BEGIN and both end at COMMIT. Work A's two curator titles differ in
        // added_at, while work B's have the same time, which leaves only the order of their ids to
        // decide.
        run(fmt::format(R"sql(
            ALTER TABLE art_works ADD COLUMN date_text text, ADD COLUMN rights text,
                                  ADD COLUMN withdrawn_at timestamptz;
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title, source, source_id, is_active, withdrawn_at)
            VALUES ('{0}', 'Row title', 'museum', 'M-1', true, '2024-05-01 10:00:00+00'),
                   ('{1}', NULL, NULL, NULL, false, NULL);
            INSERT INTO art_facts (work_id, field, value, source_type, layer, added_at) VALUES
                ('{0}', 'title', '"Older curator"', 'curator', 'curator', '2024-01-01 00:00:00+00'),
                ('{0}', 'title', '"Newer override"', 'derived', 'curator-override', '2024-02-01 00:00:00+00'),
                ('{0}', 'title', '"Museum title"', 'museum', 'museum', '2024-03-01 00:00:00+00'),
                ('{0}', 'license', 'null', 'curator', 'curator', '2024-01-01 00:00:00+00'),
                ('{1}', 'title', '"First"', 'curator', 'curator', '2024-01-01 00:00:00+00'),
                ('{1}', 'title', '"Second"', 'derived', 'curator-override', '2024-01-01 00:00:00+00');
            COMMIT;)sql",
                        work_a,
                        work_b));
    }

    SourceDb reader() { return SourceDb(pool()); }
};

TEST_F(GuardedReadTest, TypedLookupsReadTheCuratorsValueAndTheRow) {
    struct FactCase {
        std::string_view work;
        std::string_view field;
        std::optional<std::string> value;
    };

    // The museum title of work A is dated 2024-03-01, later than both curator titles, and still
    // must not win. A stored JSON null, a field without facts and an unknown work all give a
    // successful but empty answer, not an error.
    const std::vector<FactCase> facts{
        {work_a, "title", "Newer override"}, // the later added_at of the two shapes
        {work_b, "title", "Second"},         // equal times: the higher id
        {work_a, "license", std::nullopt},   // a stored JSON null
        {work_a, "rights", std::nullopt},
        {nobody, "title", std::nullopt},
    };
    for (const FactCase& c : facts) {
        SCOPED_TRACE(fmt::format("{} {}", c.work, c.field));
        auto value = reader().current_fact(c.work, c.field);
        ASSERT_TRUE(value) << value.error().display();
        EXPECT_EQ(*value, c.value);
    }

    auto row = reader().current_row(work_a);
    ASSERT_TRUE(row) << row.error().display();
    // The withdrawal time and is_active are independent: this work is withdrawn and still active.
    // The title is the row's own, not the "Newer override" that current_fact gives.
    EXPECT_EQ(*row,
              (WorkRow{.title = "Row title",
                       .withdrawn = true,
                       .withdrawn_at = "2024-05-01 10:00:00+00",
                       .is_active = true,
                       .source = "museum",
                       .source_id = "M-1"}));
    auto missing_row = reader().current_row(nobody);
    ASSERT_TRUE(missing_row) << missing_row.error().display();
    EXPECT_FALSE(*missing_row);

    auto active = reader().current_active(work_b);
    ASSERT_TRUE(active) << active.error().display();
    // Compared as an optional, because false for an inactive work must be told apart from the
    // empty answer for an unknown one, which is checked next.
    EXPECT_EQ(*active, std::optional<bool>(false));
    auto missing_active = reader().current_active(nobody);
    ASSERT_TRUE(missing_active) << missing_active.error().display();
    EXPECT_FALSE(*missing_active);
}

TEST_F(GuardedReadTest, RefusalsAndServerErrorsReadAsTheirSentences) {
    struct Case {
        std::string sql;
        std::string display;
    };

    // The opening of a sentence shows which stage stopped the query: "Ring 1 (source database)
    // refused" comes from the text check, "database error" from the server.
    const std::vector<Case> cases{
        {"SELECT * FROM art_works FOR UPDATE",
         "Ring 1 (source database) refused [write-on-read-path]: `update` against protected "
         "art_works"},
        {"SELECT 1; SELECT 2",
         "Ring 1 (source database) refused [multi-statement]: more than one statement was "
         "submitted on a read "
         "path"},
        {"SELECT * FROM missing_table",
         "database error: relation \"missing_table\" does not exist"},
        // Past the text check, the read-only transaction stops a function that writes...
        {fmt::format("SELECT archive_apply('{}', 'title', '\"x\"', 'assert', 'curator')", work_a),
         "database error: cannot execute INSERT in a read-only transaction"},
        // ...and a comment marker inside a literal that hides a second statement from the text
        // check is refused by the server, which takes one statement per call.
        {"SELECT '--'; TRUNCATE art_works",
         "database error: cannot insert multiple commands into a prepared statement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto rows = reader().query(c.sql);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().display(), c.display);
    }
    // The fixture holds two works, so this query returns one row more than query_opt accepts. That
    // is an error; the first row is not silently picked.
    auto many = reader().query_opt("SELECT id FROM art_works");
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(),
              RingError(RingError::Database{"query returned an unexpected number of rows"}));

    // No event and still two works: neither the archive_apply call nor the hidden TRUNCATE left a
    // trace.
    EXPECT_EQ(scalar("SELECT count(*) FROM archive_events"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works"), "2");
    // The pooled connection goes back outside any transaction, ready for a writer.
    auto lease = reader().client();
    ASSERT_TRUE(lease) << lease.error().display();
    // On a connection still inside a read-only transaction this UPDATE would fail, so its success
    // shows that the earlier reads closed theirs.
    auto written = (*lease)->exec_script("BEGIN; SELECT set_config('trezzolane.writer', 'test', "
                                         "true), pg_advisory_xact_lock(7106060); "
                                         "UPDATE art_works SET title = 'Written'; COMMIT");
    EXPECT_TRUE(written) << written.failure_text();
}

TEST(SourceDb, ARefusedQueryNeverTakesAConnection) {
    // Nothing listens on port 1: every connection attempt fails.
    SourceDb down(
        std::make_shared<door::Pool>(door::pg::ConnectParams{.host = "127.0.0.1",
                                                             .port = 1,
                                                             .user = "nobody",
                                                             .password = "",
                                                             .dbname = "none",
                                                             .connect_timeout = std::nullopt}));
    // The answer is the refusal sentence and not a connection error, so the text check must come
    // before the pool is asked.
    auto refused = down.query("DELETE FROM art_works");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Ring 1 (source database) refused [write-on-read-path]: `delete` against protected "
              "art_works");
    // The counterpart to the refusal: a query that passes the text check does try to connect, and
    // the failure arrives as a Database error. Without it, the check above would not show that the
    // pool really is unreachable.
    auto read = down.query("SELECT 1");
    ASSERT_FALSE(read);
    EXPECT_TRUE(std::holds_alternative<RingError::Database>(read.error().value()))
        << read.error().display();
}

TEST_F(GuardedReadTest, TheWriterTokenEndsWithItsTransaction) {
    auto begun = db().begin();
    ASSERT_TRUE(begun) << begun.failure_text();
    // Claim and lock come after begin because the token belongs to the transaction. The setting
    // can be read only in the session that made it, so scalar and run have to use db()'s
    // connection.
    ASSERT_TRUE(rings::claim_writer(db(), "ring1::apply_ops"));
    ASSERT_TRUE(rings::take_writer_lock(db()));
    EXPECT_EQ(scalar("SELECT current_setting('trezzolane.writer', true)"), "ring1::apply_ops");
    run(fmt::format("UPDATE art_works SET title = 'Changed' WHERE id = '{}'", work_b));
    ASSERT_TRUE(begun->rollback());

    // Once the transaction is over, the setting may read as null or as an empty string; coalesce
    // makes the two alike.
    EXPECT_EQ(scalar("SELECT coalesce(current_setting('trezzolane.writer', true), '')"), "");
    // The same kind of UPDATE that was made under the token is now refused by the database itself,
    // with the operation and the table named at the end of the sentence.
    EXPECT_EQ(error_of("UPDATE art_works SET title = 'Changed'").text(),
              "the collection is changed only through the app; nothing was changed (UPDATE on "
              "art_works)");
}

} // namespace
