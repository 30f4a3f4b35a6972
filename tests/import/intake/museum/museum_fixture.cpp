/*
 * Makes one PostgreSQL database for a test suite, fills it by script, and hands tests both the
 * access settings for the code under test and the values to compare its results with. The database
 * lives in a static pointer that suite set-up fills and suite tear-down clears, so the helpers
 * that use its name work only in between. The helpers open a fresh connection for each call, apart
 * from the importer's own reading path, so expected rows come from a second route. Row comparisons
 * rest on sorted JSON texts, which ignore order but keep duplicates.
 */
#include "museum_fixture.hpp"

#include "import/intake/museum_read.hpp"
#include "import/jsonl_source.hpp"
#include "support/database.hpp"

#include <algorithm>
#include <cstdlib>

namespace museum_test {

// Stays null when the suite's set-up fails before the database is made, which SetUp checks.
std::unique_ptr<support::FreshDatabase> MuseumTest::database_;

namespace {

// The 4500 rows fill two batches of 2000 and leave 500. In pairs, g / 1500 yields k0, k1 and k2
// with 1500 rows each, so row 2000 falls inside k1. The 2100 equal rows of echoes also run past
// one batch. The recursion of endless sleeps 0.05 seconds a step and n < 0 never holds, so it
// neither ends nor returns a row. The id -1 marks the shadow row, as the real ids start at 1.
constexpr const char* museum_sql = R"sql(
CREATE TABLE objects (id int PRIMARY KEY, title text NOT NULL, made int);
INSERT INTO objects SELECT g, 'Object ' || g, 1800 + g % 200 FROM generate_series(1, 4500) g;
CREATE TABLE loose (title text, n int);
INSERT INTO loose SELECT 'Loose ' || g, g FROM generate_series(1, 4500) g;
CREATE SCHEMA other;
CREATE TABLE other.loose (zz int PRIMARY KEY);
CREATE TABLE pairs (a text, b int, note text, PRIMARY KEY (a, b));
INSERT INTO pairs SELECT 'k' || (g / 1500), g % 1500, 'n' || g FROM generate_series(0, 4499) g;
CREATE TABLE exact (id int PRIMARY KEY);
INSERT INTO exact SELECT g FROM generate_series(1, 2000) g;
CREATE VIEW highlights AS SELECT id, title FROM objects WHERE id % 2 = 0;
CREATE VIEW echoes AS SELECT 'same'::text AS word FROM generate_series(1, 2100)
    UNION ALL SELECT 'other ' || g FROM generate_series(1, 5) g;
CREATE MATERIALIZED VIEW frozen AS SELECT 1 AS x;
CREATE TABLE pictures (id int PRIMARY KEY, picture bytea NOT NULL);
INSERT INTO pictures SELECT g, convert_to(repeat('x', 400000) || g, 'UTF8') FROM generate_series(1, 45) g;
CREATE VIEW endless AS WITH RECURSIVE r(n) AS (
    SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE pg_sleep(0.05) IS NOT NULL) SELECT n FROM r WHERE n < 0;
CREATE SCHEMA shadow;
CREATE TABLE shadow.objects (id int PRIMARY KEY, title text);
INSERT INTO shadow.objects VALUES (-1, 'a shadow of the museum''s table');
ANALYZE;
)sql";

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

} // namespace

std::filesystem::path source_file(const std::string& name) {
    return std::filesystem::path(TC_MUSEUM_SOURCES) / name;
}

// nlohmann::json keeps object keys in sorted order, so records with equal fields give equal texts
// whatever order their columns came in.
std::vector<std::string> texts_of(const std::vector<nlohmann::json>& records) {
    std::vector<std::string> texts;
    for (const nlohmann::json& record : records) {
        texts.push_back(record.dump());
    }
    return sorted(std::move(texts));
}

void MuseumTest::SetUpTestSuite() {
    auto made = support::FreshDatabase::create_beside();
    ASSERT_TRUE(made) << made.failure_text();
    // This comes before the first run, because museum() reads the name through database_.
    database_ = std::make_unique<support::FreshDatabase>(std::move(*made));
    // The script runs before the search_path is changed, so its unqualified names still go to
    // public; ALTER DATABASE SET acts only on sessions opened afterwards.
    run(museum(), museum_sql);
    // The museum's own search_path would find the shadow table first; no read may follow it.
    run(museum(), "ALTER DATABASE " + museum() + " SET search_path = shadow, public");
}

void MuseumTest::TearDownTestSuite() {
    database_.reset();
}

void MuseumTest::SetUp() {
    // Stops a test here when the suite has no database, before museum() would dereference a null
    // pointer.
    ASSERT_TRUE(database_);
    auto admin = support::beside_params();
    ASSERT_TRUE(admin) << admin.failure_text();
    // The "local" target names no role and no password; libpq takes them from the user's set-up.
    support::sign_in_through_environment(admin->user, admin->password);
    access_ = import::intake::museum_db::Access{
        .door = door::Setup{.real_app_support_dir = folder_.path() / "real",
                            .environment = {},
                            .app_password = {}},
        .app_support = folder_.path() / "support"};
}

const std::string& MuseumTest::museum() {
    return database_->name();
}

// Returns void because gtest's ASSERT macros compile only in such functions.
void MuseumTest::run(const std::string& database, const std::string& sql) {
    auto params = support::beside_params(database);
    ASSERT_TRUE(params) << params.failure_text();
    auto connection = door::pg::Connection::connect(*params);
    ASSERT_TRUE(connection) << connection.failure_text();
    auto done = connection->exec_script(sql);
    ASSERT_TRUE(done) << done.failure_text();
}

std::string MuseumTest::scalar(const std::string& database, const std::string& sql) {
    auto params = support::beside_params(database);
    EXPECT_TRUE(params);
    auto connection = door::pg::Connection::connect(*params);
    EXPECT_TRUE(connection) << connection.failure_text();
    auto rows = connection->exec(sql);
    EXPECT_TRUE(rows) << rows.failure_text();
    // An empty string stands for a failed query as well as for a result without rows.
    return rows && rows->row_count() > 0 ? std::string(rows->text(0, 0)) : std::string();
}

std::string MuseumTest::reader_of(const std::string& database) {
    // No database is named here: pg_database is shared by the whole server, so one connection can
    // look up the oid of another database.
    auto params = support::beside_params();
    EXPECT_TRUE(params) << params.failure_text();
    if (!params) {
        return {};
    }
    auto connection = door::pg::Connection::connect(*params);
    EXPECT_TRUE(connection) << connection.failure_text();
    if (!connection) {
        return {};
    }
    auto rows =
        connection->exec("SELECT oid::text FROM pg_database WHERE datname = $1", {database});
    EXPECT_TRUE(rows && rows->row_count() == 1) << database;
    if (!rows || rows->row_count() != 1) {
        return {};
    }
    return std::string(import::intake::museum_read::reader_role_prefix) +
           std::string(rows->text(0, 0));
}

std::vector<std::string> MuseumTest::all_rows(const std::string& relation) {
    auto params = support::beside_params(museum());
    EXPECT_TRUE(params);
    auto connection = door::pg::Connection::connect(*params);
    EXPECT_TRUE(connection) << connection.failure_text();
    // The name goes into the statement unquoted, so it must be a plain lower-case one. The public
    // prefix keeps the shadow schema out of the expected rows.
    auto rows = connection->exec("SELECT row_to_json(t.*) FROM public." + relation + " t");
    EXPECT_TRUE(rows) << rows.failure_text();
    std::vector<std::string> texts;
    for (int row = 0; rows && row < rows->row_count(); ++row) {
        // Parsing and dumping again removes the spacing of the server's JSON, so these texts can
        // equal those of texts_of.
        texts.push_back(import::jsonl_source::parse_value(rows->text(row, 0))->dump());
    }
    return sorted(std::move(texts));
}

} // namespace museum_test
