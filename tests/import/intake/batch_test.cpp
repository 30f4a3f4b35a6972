// Batch writing and the driver loop against a real database.

#include "common/environment.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "import/intake/batch.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/preview.hpp"
#include "import/intake/runs.hpp"
#include "import/intake/source.hpp"
#include "import_test_support.hpp"
#include "intake_fixture.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "schema/schema_scripts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace import::intake::engine {
namespace {

using intake_test::Library;
using nlohmann::json;

// A SQLite file made by one script.
void write_sqlite(const std::filesystem::path& file, const char* script) {
    // The handle comes back through an out parameter. ASSERT_ macros leave the enclosing function
    // with a bare return, which is why a helper that uses them must return void.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    // sqlite3_exec runs every statement of the script in turn. The check is an EXPECT, so a
    // failing script still reaches the close below.
    EXPECT_EQ(sqlite3_exec(handle, script, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

// The staged "rights" fact names what decided it: the deciding rule's column, "rule" for a
// combined condition, "default" when no rule matched, and the corroboration sentence when the
// death year took a free right back; the basis fact follows only for rights that stayed free.
TEST(RightsFacts, TheRightsFactSaysWhatDecidedIt) {
    using mapping::Rule;
    using mapping::Test;
    using mapping::When;
    // A condition made of one bare Test, the form whose column can be named as the deciding one.
    // All and Any conditions have no single column to name.
    const auto column_is = [](std::string column, std::string value) {
        return When{Test{.column = std::move(column), .equals = std::move(value)}};
    };
    // Each case varies just the rules and the default word. The reader kind and the death year
    // column "died" stay the same, so a difference in outcome comes from the rules, the default or
    // the record.
    const auto mapping_with = [](std::vector<Rule> rules, std::string default_word) {
        mapping::Mapping mapping{
            .format = std::string(mapping::format_tag), .id = "m", .source = "s", .name = "n"};
        mapping.reader.kind = "csv";
        mapping.rights.rules = std::move(rules);
        mapping.rights.default_word = std::move(default_word);
        mapping.rights.death_year_from = "died";
        return mapping;
    };
    const Rule free_by_licence{column_is("licence", "cc0"), "cc0"};
    const Rule restricted_by_owner{column_is("owner", "lender"), "restricted"};
    const Rule attribution_by_both{
        When{mapping::All{{column_is("licence", "cc0"), column_is("owner", "lender")}}},
        "attribution"};
    // Either half is enough to match. The record that uses this rule meets it through owner
    // "museum" alone and has no licence at all.
    const Rule public_domain_by_any{
        When{mapping::Any{{column_is("licence", "pd"), column_is("owner", "museum")}}},
        "public_domain"};

    // The first three members are input and the last three are expected: the word of the rights
    // fact, its description, and whether a rights_basis fact follows.
    struct Case {
        std::string case_name;
        mapping::Mapping mapping;
        std::string record;
        std::string rights;
        std::string decided_by;
        bool basis;
    };

    // Where several rules match, the stricter right wins and not the first match. With licence cc0
    // and owner lender, the first rule gives cc0 and the second restricted, so the fact says
    // restricted and names owner. In the combined case attribution wins over cc0 in the same way.
    // That record has no death year and still keeps attribution, so the corroboration sentence is
    // not expected there.
    const std::vector<Case> cases = {
        {"one test decides: its column",
         mapping_with({free_by_licence}, "unknown"),
         R"({"licence": "cc0", "died": "1850"})",
         "cc0",
         "licence",
         true},
        {"the stricter later rule: its column",
         mapping_with({free_by_licence, restricted_by_owner}, "unknown"),
         R"({"licence": "cc0", "owner": "lender", "died": "1850"})",
         "restricted",
         "owner",
         false},
        {"a combined condition: rule",
         mapping_with({free_by_licence, attribution_by_both}, "unknown"),
         R"({"licence": "cc0", "owner": "lender"})",
         "attribution",
         "rule",
         false},
        {"no rule matches: default",
         mapping_with({free_by_licence}, "restricted"),
         R"({"licence": "other"})",
         "restricted",
         "default",
         false},
        {"a free default, corroborated",
         mapping_with({}, "public_domain"),
         R"({"died": "1850"})",
         "public_domain",
         "default",
         true},
        {"a free right the death year takes back",
         mapping_with({public_domain_by_any}, "unknown"),
         R"({"owner": "museum", "died": "1990"})",
         "unknown",
         "rights: public domain needs a second source",
         false},
        {"a free default without a death year",
         mapping_with({}, "cc0"),
         R"({"licence": "other"})",
         "unknown",
         "rights: public domain needs a second source",
         false},
    };
    // The date is fixed so that the outcomes do not move with the clock. Counted from 2026, a
    // death in 1850 lies 176 years back and corroborates a free right, while one in 1990 lies 36
    // years back and does not.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / std::chrono::June / 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        const mapping::Record record = mapping::Record::parse(c.record);
        const std::vector<Fact> facts = facts_of(c.mapping, record, now);
        // Returns the first fact with that field name, or end() when there is none, so an absent
        // fact can be checked as well as a present one.
        const auto find = [&](std::string_view field) {
            return std::find_if(
                facts.begin(), facts.end(), [&](const Fact& fact) { return fact.field == field; });
        };
        const auto rights = find("rights");
        // This must be fatal, because the lines below dereference the iterator.
        ASSERT_NE(rights, facts.end());
        EXPECT_EQ(rights->value, c.rights);
        EXPECT_EQ(rights->description, c.decided_by);
        // The staged word is also compared with what the mapping itself decides for the same
        // record and date, so the two ways to the answer cannot drift apart unnoticed.
        EXPECT_EQ(rights->value, mapping::word_of(c.mapping.rights_of(record, now)));
        const auto basis = find("rights_basis");
        // A missing basis fact is as much a result as a present one. When it is there, its
        // description names the column the death year came from.
        EXPECT_EQ(basis != facts.end(), c.basis);
        if (basis != facts.end()) {
            EXPECT_EQ(basis->description, "died");
        }
    }
}

// Fixture for the tests that need a real database. GoogleTest builds a new fixture object for each
// test, so each one gets its library from its own SetUp call and its own temporary folder, and the
// tests may count whole tables without filtering out rows of others.
class IntakeDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        library = Library::create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // library without checking it again.
        ASSERT_TRUE(library);
    }

    // A column name cannot be bound as a parameter, so it is joined into the statement and must be
    // a fixed name from the test. The cast to text lets one helper read columns of any type.
    std::string run_field(const std::string& run_id, const std::string& column) {
        return library->scalar("SELECT " + column + "::text FROM import_runs WHERE id = $1",
                               {run_id});
    }

    std::string set_of(const std::string& run_id) { return run_field(run_id, "set_id"); }

    // The statement must yield one whole number, since std::stoll throws on text that does not
    // start with one.
    std::int64_t count(const std::string& sql, std::vector<door::pg::Param> params = {}) {
        return std::stoll(library->scalar(sql, std::move(params)));
    }

    // Batches are transactions: rows one transaction wrote share their xmin.
    std::int64_t transactions_of(const std::string& run_id) {
        // PostgreSQL has no ordering for the type of xmin, which count(DISTINCT) needs, hence the
        // cast to text. A batch that writes no source_records row does not show up in this count,
        // and a run without rows gives 0.
        return count(
            "SELECT count(DISTINCT xmin::text) FROM source_records WHERE import_run_id = $1",
            {run_id});
    }

    support::TempFolder temp;
    std::unique_ptr<Library> library;
};

TEST_F(IntakeDatabase, SourceRecordsAreInsertOnlyAndTheScriptReruns) {
    // The row goes in directly, without a bring-in, so that the refused statements have something
    // to act on and the count of 1 below proves that it survived.
    library->execute(
        "INSERT INTO source_records (source, source_id, raw, raw_sha256, import_run_id) "
        "VALUES ('s', '1', '{}', 'h', gen_random_uuid())");
    // One connection serves for both refusals and the script. A failed statement outside an
    // explicit transaction does not block the ones after it.
    door::pg::Connection connection = library->connect();
    auto deleted = connection.exec("DELETE FROM source_records");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(),
              "source_records is insert-only (C1 section 5): DELETE refused");
    auto updated = connection.exec("UPDATE source_records SET version = 2");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(),
              "source_records is insert-only (C1 section 5): UPDATE refused");
    EXPECT_EQ(library->scalar("SELECT count(*) FROM source_records"), "1");
    // The import script already ran when the library was made. Running it again must succeed and
    // leave exactly one trigger of its own. The tgisinternal filter leaves out triggers that
    // PostgreSQL creates itself for constraints.
    ASSERT_TRUE(connection.exec_script(*schema::schema_script("import")));
    EXPECT_EQ(
        library->rows("SELECT tgname FROM pg_trigger WHERE tgrelid = 'source_records'::regclass "
                      "AND NOT tgisinternal"),
        std::vector<std::string>{"trg_source_records_insert_only"});
}

TEST(IntakeSchema, TheScriptAddsLaterColumnsAndKeepsRows) {
    auto library = Library::create();
    ASSERT_TRUE(library);
    door::pg::Connection connection = library->connect();
    // Takes the table back to a shape without the three columns and puts a row in it. The script
    // then has to alter a table that exists and holds data, and not merely create one.
    ASSERT_TRUE(connection.exec_script(
        "ALTER TABLE import_runs DROP COLUMN source_sha256, DROP COLUMN reader_kind_override, "
        "DROP COLUMN table_override; "
        "INSERT INTO import_runs (id, source, mapping_id, location, state) "
        "VALUES (gen_random_uuid(), 's', 'm', '/x', 'ready')"));
    auto applied = connection.exec_script(*schema::schema_script("import"));
    ASSERT_TRUE(applied) << applied.failure_text();
    // Both halves matter: 3 shows that each dropped column came back, and the row count of 1 shows
    // that the table was not made anew to get there.
    EXPECT_EQ(
        library->scalar(
            "SELECT count(*) FROM information_schema.columns WHERE table_name = 'import_runs' "
            "AND column_name IN ('source_sha256', 'reader_kind_override', 'table_override')"),
        "3");
    EXPECT_EQ(library->scalar("SELECT count(*) FROM import_runs"), "1");
}

TEST_F(IntakeDatabase, ReadsInBatchesOf2000AndEndsReady) {
    struct Case {
        int rows;
        std::int64_t batches;
    };

    // 4001 rows make batches of 2000, 2000 and 1. Exactly 2000 rows make one batch, with no empty
    // one after it. An empty source writes no batch at all, yet its run still has to end ready.
    for (const Case& c : std::vector<Case>{{4001, 3}, {2000, 1}, {0, 0}}) {
        SCOPED_TRACE(c.rows);
        const auto file = temp.path() / fmt::format("objects-{}.csv", c.rows);
        // The three cases share one library, so the second argument differs for each: 400,200,000
        // for 4001 rows, 200,100,000 for 2000 and 100,000 for none.
        intake_test::write_file(file, intake_test::csv_of(c.rows, 100000 * (c.rows + 1)));
        const std::string run_id =
            intake_test::import_now(*library, intake_test::csv_mapping(), file);
        EXPECT_EQ(transactions_of(run_id), c.batches);
        const std::string set_id = set_of(run_id);
        EXPECT_EQ(library->rows(
                      "SELECT state, rows_read, rows_in, rows_held, finished_at IS NOT NULL, error "
                      "FROM import_runs WHERE id = $1",
                      {run_id}),
                  std::vector<std::string>{fmt::format("ready|{}|{}|0|t|NULL", c.rows, c.rows)});
        // Each record stages its work and three facts: title, artist_display, rights.
        const std::int64_t last_n = 4LL * c.rows - 1;
        // Staged rows are numbered from 0, so the count is one more than the last number: 4001
        // records end at 16,003 and make 16,004 rows. Without records the last number is -1 and
        // the count 0.
        EXPECT_EQ(
            count("SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1",
                  {set_id}),
            last_n + 1);
        // The digest is rebuilt here from the set's id, the last staged number and the counts, so
        // that a change to its make-up is noticed. For 2000 rows the hashed text is the id
        // followed by |7999|2000|0.
        EXPECT_EQ(
            library->rows(
                "SELECT state, digest FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
                {set_id}),
            std::vector<std::string>{
                "ready|" + common::sha256_hex(fmt::format("{}|{}|{}|0", set_id, last_n, c.rows))});
    }
}

TEST_F(IntakeDatabase, StagesWorksAndFactsWithTheirOrigins) {
    const auto file = temp.path() / "objects.csv";
    // The identifier contains the slash and the hash sign that the reference itself uses as
    // separators. The title holds a tab, line breaks and a backslash, which COPY's text format
    // must escape, and a comma and line breaks, which CSV allows only inside quotes.
    intake_test::write_file(file,
                            "ID,Title,Artist,Rights\n"
                            "a/b#1,\"tab\there, line\nfeed\r\nand \\ back\",Ann,restricted\n");
    const std::string run_id = intake_test::import_now(*library, intake_test::csv_mapping(), file);
    // The work's id follows from the source and the record's identifier alone, so the test can
    // work it out without asking the database.
    const std::string work = common::work_id("tms", "a/b#1");
    // The work is staged at 0, ahead of the facts that refer to it. Values are compared as JSON
    // text, so the title's line feed appears as a backslash and an n, and its one backslash as
    // two. The identifier stands unescaped in the reference, which ends in #Artist, #Title or
    // #Rights, the column each fact was read from.
    EXPECT_EQ(
        library->staged_rows(set_of(run_id)),
        (std::vector<std::string>{
            "0|add_work|" + work + "|tms|a/b#1|NULL|NULL|NULL|NULL|NULL|NULL",
            "1|fact|" + work +
                "|NULL|NULL|artist_display|\"Ann\"|museum|museum|record:tms/a/b#1#Artist|NULL",
            "2|fact|" + work +
                "|NULL|NULL|title|\"tab\\there, line\\nfeed\\r\\nand \\\\ back\"|museum|museum|"
                "record:tms/a/b#1#Title|NULL",
            "3|fact|" + work +
                "|NULL|NULL|rights|\"restricted\"|museum|museum|record:tms/a/b#1#Rights|NULL",
        }));
    // Reading the value back out of the JSON must give the characters of the file again. An escape
    // applied once too often or too seldom would show here.
    EXPECT_EQ(library->scalar("SELECT raw->>'Title' FROM source_records"),
              "tab\there, line\nfeed\r\nand \\ back");
    // The hash covers compact JSON with sorted keys. The file has the order ID, Title, Artist,
    // Rights, while the hashed text starts with Artist, so the order of columns has no influence
    // on it.
    EXPECT_EQ(library->scalar("SELECT raw_sha256 FROM source_records"),
              common::sha256_hex("{\"Artist\":\"Ann\",\"ID\":\"a/b#1\",\"Rights\":\"restricted\","
                                 "\"Title\":\"tab\\there, line\\nfeed\\r\\nand \\\\ back\"}"));
}

TEST_F(IntakeDatabase, ReimportingWritesNothingNewAndVersionsChanges) {
    const auto file = temp.path() / "objects.csv";
    // Row 4 has no identifier; the last row opens a quote that never closes.
    const std::string text =
        "ID,Title,Artist,Rights\n1,One,A,\n2,Two,B,\n3,Three,C,\n,Nameless,D,\n5,\"Open\n";
    intake_test::write_file(file, text);
    const std::string first = intake_test::import_now(*library, intake_test::csv_mapping(), file);
    // Rows read are rows in plus rows held: 5 = 3 + 2. Nothing is unchanged yet, as no record came
    // in before.
    EXPECT_EQ(library->rows("SELECT rows_read, rows_in, rows_held, rows_unchanged FROM import_runs "
                            "WHERE id = $1",
                            {first}),
              std::vector<std::string>{"5|3|2|0"});
    EXPECT_EQ(
        library->rows(
            "SELECT source_id, held_reason FROM source_records WHERE held_reason IS NOT NULL "
            "ORDER BY row_no"),
        (std::vector<std::string>{"row:4|no identifier",
                                  "row:5|unreadable row: unterminated quoted field on line 6"}));
    // Kept for comparison, so that the second import can be shown to leave the stored records
    // exactly as they were.
    const std::vector<std::string> kept = library->source_records();
    rings::maintenance::Upkeep upkeep;
    // Applying takes the hash of a plan, so the plan must be made first. The apply is what puts
    // the first run's records in the library before the same file comes again.
    auto plan = rings::sets::set_plan(*library->pool, set_of(first));
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_TRUE(rings::sets::set_apply(
        upkeep, library->pool, set_of(first), plan->hash, "curator:curator"));
    upkeep.stop();

    // The same file again once it is applied: nothing new is written, every row counts as held;
    // the three with an identifier are held as unchanged since that bring-in, the other two with
    // their reason.
    const std::string second = intake_test::import_now(*library, intake_test::csv_mapping(), file);
    // The unchanged rows are part of the held ones and not an extra number: 0 in plus 5 held make
    // 5 read, and 3 of those 5 are unchanged.
    EXPECT_EQ(library->rows("SELECT state, rows_read, rows_in, rows_held, rows_unchanged FROM "
                            "import_runs WHERE id = $1",
                            {second}),
              std::vector<std::string>{"ready|5|0|5|3"});
    EXPECT_EQ(library->source_records(), kept);
    EXPECT_EQ(count("SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = $1",
                    {set_of(second)}),
              0);

    // One record changed: its next version and all its facts again, and no new work.
    intake_test::write_file(
        file, "ID,Title,Artist,Rights\n1,One,A,\n2,Two again,B,\n3,Three,C,\n,Nameless,D,\n");
    const std::string third = intake_test::import_now(*library, intake_test::csv_mapping(), file);
    // Only record 2 has a new hash. Records 1 and 3 are unchanged, and the nameless row, again at
    // row 4 with the same content, adds no stored row either.
    EXPECT_EQ(
        library->rows("SELECT source_id, version FROM source_records WHERE import_run_id = $1",
                      {third}),
        std::vector<std::string>{"2|2"});
    // The artist and rights facts are staged again although just the title differs. The empty
    // Rights cell becomes the word unknown.
    EXPECT_EQ(
        library->rows("SELECT op, field, value::text FROM trezzolane_workspace.staged_set_rows "
                      "WHERE set_id = $1 ORDER BY n",
                      {set_of(third)}),
        (std::vector<std::string>{
            "fact|artist_display|\"B\"", "fact|title|\"Two again\"", "fact|rights|\"unknown\""}));
}

TEST_F(IntakeDatabase, BatchNumbersHeldThenReadableThenUnreadableAndHandlesRepeats) {
    const mapping::Mapping mapping = intake_test::csv_mapping();
    const auto file = temp.path() / "empty.csv";
    // The file holds a header and no records. The run is never driven here: the test builds its
    // batches by hand and passes them to write_batch with one state, which carries the counters
    // from the first batch to the second.
    intake_test::write_file(file, "ID\n");
    auto run_id = import_start(*library->pool, mapping, file.string(), "import:test");
    ASSERT_TRUE(run_id) << run_id.failure_text();
    auto state = load_state(*library->pool, *run_id);
    ASSERT_TRUE(state) << state.failure_text();

    // A batch without a single readable record must still count its rows and store its cursor.
    // Otherwise a resumed run would read the same rows again.
    Batch only_held{.records = {},
                    .held = {{json{{"x", "1"}}, "column 'doc' is not text"}},
                    .unreadable = {"bad"}};
    ASSERT_TRUE(write_batch(only_held, mapping, json{{"offset", 7}}, *library->pool, *state));
    EXPECT_EQ(
        library->rows("SELECT rows_read, rows_held, cursor::text FROM import_runs WHERE id = $1",
                      {*run_id}),
        std::vector<std::string>{"2|2|{\"offset\": 7}"});

    // Row numbers go on from the first batch: the held row is 3, the records are 4, 5 and 6, and
    // the unreadable row is 7. Record 5 repeats record 4, so it writes nothing but still uses up
    // its number, which leaves the gap in the list below. Record 6 has the same identifier with a
    // new title and becomes version 2.
    Batch mixed{.records = {json{{"ID", "7"}, {"Title", "a"}},
                            json{{"ID", "7"}, {"Title", "a"}},
                            json{{"ID", "7"}, {"Title", "b"}}},
                .held = {{json{{"x", "2"}}, "held"}},
                .unreadable = {"line 9: broken"}};
    ASSERT_TRUE(write_batch(mixed, mapping, json{{"offset", 9}}, *library->pool, *state));
    EXPECT_EQ(
        library->rows(
            "SELECT row_no, source_id, version, held_reason FROM source_records ORDER BY row_no"),
        (std::vector<std::string>{"1|row:1|1|column 'doc' is not text",
                                  "2|row:2|1|unreadable row: bad",
                                  "3|row:3|1|held",
                                  "4|7|1|NULL",
                                  "6|7|2|NULL",
                                  "7|row:7|1|unreadable row: line 9: broken"}));
    // The work is added once for both versions of record 7. These records have no Artist key, so
    // no artist_display fact is staged.
    EXPECT_EQ(
        library->rows("SELECT op, field, value::text FROM trezzolane_workspace.staged_set_rows "
                      "WHERE set_id = $1 ORDER BY n",
                      {state->set_id}),
        (std::vector<std::string>{"add_work|NULL|NULL",
                                  "fact|title|\"a\"",
                                  "fact|rights|\"unknown\"",
                                  "fact|title|\"b\"",
                                  "fact|rights|\"unknown\""}));
    // Two rows from the first batch and five from the second make 7. Two versions went in. Held
    // are the two from the first batch, then the held row, the repeat and the unreadable one. Five
    // staged rows numbered from 0 end at 4.
    EXPECT_EQ(state->rows_read, 7);
    EXPECT_EQ(state->rows_in, 2);
    EXPECT_EQ(state->rows_held, 5);
    EXPECT_EQ(state->last_n, 4);
    // The known versions are let go once a batch is written, so memory does not grow with the
    // length of the run. The peak stays behind as a record of the largest number; the second batch
    // has three distinct source ids, row:3, 7 and row:7.
    EXPECT_TRUE(state->known.empty());
    EXPECT_EQ(state->peak_known, 3U);
}

TEST_F(IntakeDatabase, PausedRunResumesAfterItsLastBatchButNotFromAnEditedFile) {
    const auto file = temp.path() / "objects.csv";
    intake_test::write_file(file, intake_test::csv_of(4001));
    const mapping::Mapping mapping = intake_test::csv_mapping();
    auto run_id = import_start(*library->pool, mapping, file.string(), "import:test");
    ASSERT_TRUE(run_id);
    auto shared = std::make_shared<const mapping::Mapping>(mapping);
    auto control = std::make_shared<Control>();
    // The pause is requested before the loop starts, yet one full batch is written. The request is
    // honoured between batches, so a paused run stops at a stored cursor and not in the middle of
    // a batch.
    control->pause_requested.store(true);
    ASSERT_TRUE(
        run_loop(library->pool, *run_id, shared, file.string(), control, common::Environment({})));
    EXPECT_EQ(library->rows("SELECT state, rows_read, finished_at FROM import_runs WHERE id = $1",
                            {*run_id}),
              std::vector<std::string>{"paused|2000|NULL"});

    // One more row changes the file's content, and the stored cursor would then point into a
    // different text. The loop has to refuse before it reads, which the unchanged rows_read of
    // 2000 confirms.
    intake_test::write_file(file, intake_test::csv_of(4002));
    EXPECT_EQ(
        run_loop(library->pool, *run_id, shared, file.string(), nullptr, common::Environment({}))
            .failure_text(),
        "refused: " + file.string() +
            " is not the file this bring-in began with (it changed since); nothing more was read. "
            "Start a new bring-in from the file as it is now");
    EXPECT_EQ(run_field(*run_id, "rows_read"), "2000");

    // Writing the first text again makes the run acceptable, although the file has been rewritten
    // twice since. What counts is the content and not the time of the last change.
    intake_test::write_file(file, intake_test::csv_of(4001));
    ASSERT_TRUE(
        run_loop(library->pool, *run_id, shared, file.string(), nullptr, common::Environment({})));
    EXPECT_EQ(
        library->rows("SELECT state, rows_read, rows_in FROM import_runs WHERE id = $1", {*run_id}),
        std::vector<std::string>{"ready|4001|4001"});
    // One batch came before the pause, then one of 2000 and one of 1 after it. A restart from the
    // beginning would have shown in the counts or in the number of transactions.
    EXPECT_EQ(transactions_of(*run_id), 3);
}

TEST_F(IntakeDatabase, UnknownReaderKindFailsBeforeReading) {
    const auto file = temp.path() / "objects.csv";
    intake_test::write_file(file, intake_test::csv_of(3));
    mapping::Mapping mapping = intake_test::csv_mapping();
    // Reader kinds are compared exactly, so the capital letter makes this an unknown kind.
    // import_start still creates the run, and the refusal comes from the loop.
    mapping.reader.kind = "Postgres";
    auto run_id = import_start(*library->pool, mapping, file.string(), "import:test");
    ASSERT_TRUE(run_id);
    auto shared = std::make_shared<const mapping::Mapping>(mapping);
    EXPECT_EQ(
        run_loop(library->pool, *run_id, shared, file.string(), nullptr, common::Environment({}))
            .failure_text(),
        "unknown reader kind 'Postgres'");
    // The checksum of the source is still empty, so the run failed before the file was hashed.
    EXPECT_EQ(run_field(*run_id, "source_sha256"), "");
    // The same run is tried with a kind that exists but has no table. The location is then a plain
    // name and not a path, and the missing table is reported first.
    mapping.reader.kind = "postgres";
    mapping.reader.table.reset();
    EXPECT_EQ(run_loop(library->pool,
                       *run_id,
                       std::make_shared<const mapping::Mapping>(mapping),
                       "museum",
                       nullptr,
                       common::Environment({}))
                  .failure_text(),
              "the postgres reader needs a table");
}

TEST_F(IntakeDatabase, SqliteRecordWhoseJsonColumnDoesNotParseIsHeld) {
    const auto file = temp.path() / "museum.sqlite";
    write_sqlite(file,
                 "CREATE TABLE objects (ID TEXT, doc TEXT);"
                 "INSERT INTO objects VALUES ('1', '{\"Title\": \"One\"}'), ('2', 'not json'),"
                 " ('3', '{\"Title\": \"Three\"}');");

    mapping::Mapping mapping = intake_test::csv_mapping();
    // Replaces the whole reader configuration, so nothing of the CSV settings remains. The table
    // is left out at first to show that opening the source refuses without one.
    mapping.reader = mapping::ReaderCfg{.kind = "sqlite", .record_json_column = "doc"};
    EXPECT_EQ(Source::open(mapping.reader, file).failure_text(), "the sqlite reader needs a table");
    mapping.reader.table = "objects";
    const std::string run_id = intake_test::import_now(*library, mapping, file);
    // The bad document holds its own row and does not stop the run. The cursor ends at rowid 3, so
    // it has moved past the held row 2 as well.
    EXPECT_EQ(
        library->rows("SELECT state, rows_read, rows_in, rows_held, cursor::text FROM import_runs "
                      "WHERE id = $1",
                      {run_id}),
        std::vector<std::string>{"ready|3|2|1|{\"last_rowid\": 3}"});
    // A held row has no work, which makes the missing work id enough to find it. Just the start of
    // the reason is compared, as the rest is the JSON parser's own wording.
    const std::string reason =
        library->scalar("SELECT held_reason FROM source_records WHERE work_id IS NULL");
    EXPECT_TRUE(reason.starts_with("column 'doc' does not parse as JSON: ")) << reason;
    EXPECT_EQ(library->scalar("SELECT value::text FROM trezzolane_workspace.staged_set_rows "
                              "WHERE field = 'title' ORDER BY n LIMIT 1"),
              "\"One\"");

    // The preview names the origin the facts of each record taken in carry, and none for the row
    // the bring-in holds.
    auto previews = preview_source(door::Setup{}, mapping, file.string());
    ASSERT_TRUE(previews) << previews.failure_text();
    // Origins are collected in reading order with the empty one kept in place, so the held second
    // row has to appear between the other two.
    std::vector<std::optional<std::string>> origins;
    for (const PreviewRecord& preview : *previews) {
        origins.push_back(preview.origin);
    }
    EXPECT_EQ(
        origins,
        (std::vector<std::optional<std::string>>{"record:tms/1", std::nullopt, "record:tms/3"}));
    // A fact's reference goes on with # and the column. Cutting it at the first # leaves the
    // record part, such as record:tms/1, which can be compared with the preview's origins.
    EXPECT_EQ(
        library->rows("SELECT DISTINCT split_part(reference, '#', 1) "
                      "FROM trezzolane_workspace.staged_set_rows WHERE op = 'fact' ORDER BY 1"),
        (std::vector<std::string>{"record:tms/1", "record:tms/3"}));
}

// Sources of very large rows: a workbook whose one stray value in column XFD gives every record
// 16,384 keys (300 records), and a SQLite table of 150 100 KB BLOBs, each an array of one number
// per byte. Either source's records held at once would pass the ceiling; their batches end at the
// byte budget, so the bring-in stays under it. A run paused after its first, short batch resumes
// from its cursor, and every record arrives exactly once. One source a case, so that the two spread
// over the machine's cores.
class LargeRows : public IntakeDatabase, public ::testing::WithParamInterface<std::string> {};

TEST_P(LargeRows, BatchesOfLargeRowsEndAtTheByteBudgetUnderAFixedMemoryCeiling) {
    struct Case {
        std::string name;
        std::filesystem::path file;
        mapping::ReaderCfg reader;
        std::int64_t rows;
    };

    Case c;
    if (GetParam() == "workbook") {
        c = {"workbook",
             std::filesystem::path(TC_INTAKE_SOURCES) / "wide.xlsx",
             mapping::ReaderCfg{.kind = "xlsx", .table = "Wide"},
             300};
    } else {
        const auto pictures = temp.path() / "pictures.sqlite";
        // The recursive query counts from 1 to 150 and makes one row for each number. Together the
        // BLOBs hold 15 million bytes. As JSON numbers, at the 16 bytes a value commonly takes on
        // 64-bit builds, they would need about 240 MB, more than the ceiling of 192 MiB.
        write_sqlite(
            pictures,
            "CREATE TABLE pictures (id TEXT, title TEXT, picture BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
            "INSERT INTO pictures SELECT 'p' || i, 'Picture ' || i, zeroblob(100000) FROM n;");
        c = {"sqlite", pictures, mapping::ReaderCfg{.kind = "sqlite", .table = "pictures"}, 150};
    }
    mapping::Mapping mapping = intake_test::csv_mapping();
    mapping.source = c.name;
    mapping.reader = c.reader;
    // Both sources name their columns id and title, so one mapping serves for either, and title is
    // the one mapped field whose facts are counted at the end.
    mapping.identifier = mapping::ValueFrom{.from = "id"};
    mapping.fields = {{"title", mapping::ValueFrom{.from = "title"}}};
    auto run_id = import_start(*library->pool, mapping, c.file.string(), "import:test");
    ASSERT_TRUE(run_id) << run_id.failure_text();
    // The child gets connection parameters and opens a pool of its own. A database connection that
    // is open in the parent must not be used from a second process.
    const door::pg::ConnectParams params = library->database->params();
    // Both drives run in a child process whose heap may not grow beyond the ceiling: the first
    // stops after one batch, the second reads on from the cursor to the end.
    const auto outcome = import_test::run_contained(192u << 20, [&] {
        auto pool = std::make_shared<door::Pool>(params, 2);
        auto shared = std::make_shared<const mapping::Mapping>(mapping);
        auto pause = std::make_shared<Control>();
        pause->pause_requested.store(true);
        std::string text;
        // The first round has a control that already asks for a pause, and the second has none and
        // runs to the end. Both use the same run id, so the second has to continue from what the
        // first one stored.
        for (const auto& control : {pause, std::shared_ptr<Control>()}) {
            auto driven =
                run_loop(pool, *run_id, shared, c.file.string(), control, common::Environment({}));
            // A failure replaces the report. The parent then reads no valid state from it and
            // prints the text with its failed checks.
            if (!driven) {
                return driven.failure_text();
            }
            auto lease = pool->get();
            // Each round adds one line of state and rows read, such as "ready 150", for the parent
            // to take apart by white space.
            auto rows = (*lease)->exec(
                "SELECT state || ' ' || rows_read FROM import_runs WHERE id = $1", {*run_id});
            text += fmt::format("{}\n", rows ? rows->text(0, 0) : rows.failure_text());
        }
        return text;
    });
    ASSERT_TRUE(outcome.finished) << outcome.output;
    std::istringstream drives(outcome.output);
    std::string first_state;
    std::string last_state;
    std::int64_t first_rows = 0;
    std::int64_t last_rows = 0;
    // If the text is an error message, the extraction fails and the row counts are 0, so the
    // checks below fail and do not read stray values.
    drives >> first_state >> first_rows >> last_state >> last_rows;
    EXPECT_EQ(first_state, "paused") << outcome.output;
    // The first batch ended at the budget, far short of 2,000 records, and so did the others.
    EXPECT_GT(first_rows, 0);
    // The upper bound tells a batch ended by its size from one ended by the count of 2000, or by
    // the end of a source with 150 or 300 records.
    EXPECT_LT(first_rows, 100);
    EXPECT_GT(transactions_of(*run_id), 4);
    EXPECT_EQ(last_state, "ready");
    EXPECT_EQ(last_rows, c.rows);
    // Equal counts of rows and distinct ids show that nothing was lost or doubled at the pause.
    // The highest version is 1, so no record came in a second time as a change either.
    EXPECT_EQ(library->rows(
                  "SELECT count(*), count(DISTINCT source_id), max(version) FROM source_records "
                  "WHERE import_run_id = $1",
                  {*run_id}),
              std::vector<std::string>{fmt::format("{}|{}|1", c.rows, c.rows)});
    EXPECT_EQ(count("SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = "
                    "$1 AND field = "
                    "'title'",
                    {set_of(*run_id)}),
              c.rows);
}

INSTANTIATE_TEST_SUITE_P(EachSource,
                         LargeRows,
                         ::testing::Values("workbook", "sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             // The parameter becomes the last part of the test's name. GoogleTest
                             // accepts letters, digits and underscores there, so a new parameter
                             // has to keep to these.
                             return param.param;
                         });

} // namespace
} // namespace import::intake::engine
