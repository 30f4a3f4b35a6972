/*
 * Opens SQLite files read-only, scans their tables in rowid order and checks the rows, the resume
 * points and the failure sentences. The path is open_immutable, then scan_after with an optional
 * starting rowid and filter, then next_row until it gives an empty row. When a log or journal with
 * content lies beside the file, the reader works on a private copy, and the tests compare
 * fingerprints from before and after to show that the source files were left alone.
 */
#include "import/sqlite_source.hpp"
#include "import_test_support.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

namespace {

using import::sqlite_source::Scan;
using import::sqlite_source::SqliteDb;
using import::sqlite_source::WhereEq;
using import_test::fixture;
using nlohmann::json;
namespace fs = std::filesystem;

// next_row answers on two levels: the outer result says whether reading worked, the inner optional
// is empty at the end of the table. Both end the loop, so after a failure the rows read so far are
// returned.
std::vector<json> read_all(Scan& scan) {
    std::vector<json> rows;
    for (;;) {
        auto row = scan.next_row();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(row) << row.failure_text();
        if (!row || !*row) {
            return rows;
        }
        rows.push_back(std::move(**row));
    }
}

// What a museum's file looks like from outside: its bytes and modification time.
std::string fingerprint(const fs::path& path) {
    // The word struct is needed: a function named stat hides the type of the same name.
    struct stat info {};

    // A missing file has a fingerprint too, so a side file that disappears or newly appears also
    // changes the comparison.
    if (::stat(path.c_str(), &info) != 0) {
        return "absent";
    }
    // The time goes down to nanoseconds, so rewriting a file with identical bytes would normally
    // still be noticed. The full content follows the header, so any changed byte shows.
    return fmt::format("{}@{}.{}",
                       import_test::read_bytes(path).size(),
                       info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec) +
           import_test::read_bytes(path);
}

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// folder.
class SqliteReader : public ::testing::Test {
protected:
    // Copies a fixture together with its side files: "wal.sqlite" with "-wal" and "-shm" gives
    // three files. They must keep the database's name as prefix, since SQLite finds a log or
    // journal by that name. copy_file throws if the source is missing or the target already
    // exists.
    fs::path copy(const std::string& name, const std::vector<std::string>& beside = {}) {
        fs::copy_file(fixture(name), folder_.path() / name);
        for (const auto& suffix : beside) {
            fs::copy_file(fixture(name + suffix), folder_.path() / (name + suffix));
        }
        return folder_.path() / name;
    }

    support::TempFolder folder_;
};

TEST_F(SqliteReader, RowsComeInRowidOrderWithTheirStorageClasses) {
    auto db = SqliteDb::open_immutable(fixture("objects.sqlite"));
    ASSERT_TRUE(db) << db.failure_text();
    // An empty private_copy means the file is read where it lies.
    EXPECT_FALSE(db->private_copy());
    EXPECT_EQ(db->tables().value(),
              (std::vector<std::string>{"keyed", "objects", "people", "prints"}));
    auto scan = db->scan_after("objects", std::nullopt, std::nullopt);
    ASSERT_TRUE(scan) << scan.failure_text();
    EXPECT_EQ(scan->columns(),
              (std::vector<std::string>{"id", "kind", "title", "price", "picture", "note"}));
    // There is no last rowid until a row has been read. Afterwards it is the rowid of the latest
    // row, here 203, and it can be passed to a later scan_after.
    EXPECT_FALSE(scan->last_rowid());
    const auto rows = read_all(*scan);
    EXPECT_EQ(rows, import_test::read_jsonl(fixture("sqlite_objects.expected.jsonl")));
    EXPECT_EQ(scan->last_rowid(), std::optional<std::int64_t>(203));
    auto view = db->scan_after("prints", std::nullopt, std::nullopt);
    ASSERT_TRUE(view) << view.failure_text();
    EXPECT_EQ(read_all(*view).size(), 24u);
}

// The starting rowid is exclusive: the expected prints are those with an id above 41, so a row
// numbered 41 must not come back. The filter and the starting point apply together.
TEST_F(SqliteReader, AFilteredScanResumesAfterItsLastRowid) {
    auto db = SqliteDb::open_immutable(fixture("objects.sqlite"));
    ASSERT_TRUE(db);
    std::vector<json> prints;
    for (const auto& row : import_test::read_jsonl(fixture("sqlite_objects.expected.jsonl"))) {
        if (row["kind"] == "print" && row["id"].get<std::int64_t>() > 41) {
            prints.push_back(row);
        }
    }
    const WhereEq where{.column = "kind", .equals = "print"};
    auto scan = db->scan_after("objects", 41, where);
    ASSERT_TRUE(scan) << scan.failure_text();
    EXPECT_EQ(read_all(*scan), prints);

    // Stopping after any row and scanning again after its rowid gives the rest, never repeating or
    // skipping a row.
    auto full = db->scan_after("objects", std::nullopt, std::nullopt);
    ASSERT_TRUE(full);
    // Begins with nullopt, the position before the first row, so boundaries[k] is the place after
    // k rows. For n rows there are n + 1 boundaries, and the last one must give an empty rest.
    std::vector<std::optional<std::int64_t>> boundaries{std::nullopt};
    std::vector<json> rows;
    for (;;) {
        auto row = full->next_row();
        ASSERT_TRUE(row);
        if (!*row) {
            break;
        }
        rows.push_back(std::move(**row));
        boundaries.push_back(full->last_rowid());
    }
    // With three rows, k = 1 resumes after the rowid of rows[0] and must give rows[1] and rows[2].
    for (std::size_t k = 0; k < boundaries.size(); ++k) {
        auto resumed = db->scan_after("objects", boundaries[k], std::nullopt);
        ASSERT_TRUE(resumed);
        ASSERT_EQ(read_all(*resumed),
                  std::vector<json>(rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end()));
    }
}

TEST_F(SqliteReader, NamesAreCheckedBeforeSqliteIsAsked) {
    auto db = SqliteDb::open_immutable(fixture("objects.sqlite"));
    ASSERT_TRUE(db);

    // The wording tells which layer refused. Names with a dash, space, quote or non-ASCII byte are
    // stopped before SQLite sees them; "1objects" passes that check and fails in SQLite as an
    // unknown table. "keyed" exists but has no rowid, which the scan needs. The explicit length 3
    // keeps the NUL inside "a\0b"; without it the string would end after a.
    const struct {
        std::string table;
        std::optional<WhereEq> where;
        std::string failure;
    } cases[] = {
        {"my-table", std::nullopt, "table name 'my-table' is not a plain identifier"},
        {"my table", std::nullopt, "table name 'my table' is not a plain identifier"},
        {"a\"b", std::nullopt, "table name 'a\"b' is not a plain identifier"},
        {"t\xC3\xA9", std::nullopt, "table name 't\xC3\xA9' is not a plain identifier"},
        {"", std::nullopt, "table name '' is not a plain identifier"},
        {"objects",
         WhereEq{.column = "kind;", .equals = "x"},
         "column name 'kind;' is not a plain identifier"},
        {"objects",
         WhereEq{.column = "kind", .equals = std::string("a\0b", 3)},
         "NUL in where value"},
        {"1objects",
         std::nullopt,
         "sqlite could not prepare the scan (the table may have no rowid): no such table: "
         "1objects"},
        {"keyed",
         std::nullopt,
         "sqlite could not prepare the scan (the table may have no rowid): no such column: rowid"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        auto scan = db->scan_after(c.table, std::nullopt, c.where);
        // Success becomes the word "prepared", so a name that is wrongly accepted appears as a
        // plain text mismatch.
        EXPECT_EQ(scan ? std::string("prepared") : scan.failure_text(), c.failure);
    }
}

// No statistics is not a failure: the outer result succeeds and holds an empty optional. In
// analysed.sqlite that still holds for people, which shows that rows are not counted as a
// fallback.
TEST_F(SqliteReader, EstimatesComeFromTheStatisticsTableOnly) {
    auto plain = SqliteDb::open_immutable(fixture("objects.sqlite"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rows_estimate("objects").value(), std::optional<std::int64_t>());
    auto analysed = SqliteDb::open_immutable(fixture("analysed.sqlite"));
    ASSERT_TRUE(analysed);
    EXPECT_EQ(analysed->rows_estimate("objects").value(), std::optional<std::int64_t>(64));
    EXPECT_EQ(analysed->rows_estimate("people").value(), std::optional<std::int64_t>());
    EXPECT_EQ(analysed->rows_estimate(std::string("a\0", 2)).failure_text(),
              "table name has a NUL");
    const auto tables = analysed->tables();
    ASSERT_TRUE(tables);
    // sqlite_stat1 is the table that SQLite's ANALYZE fills; tables() lists it along with the
    // others.
    EXPECT_NE(std::find(tables->begin(), tables->end(), "sqlite_stat1"), tables->end());
}

TEST_F(SqliteReader, MissingFilesAndAwkwardPaths) {
    const auto missing = folder_.path() / "missing.sqlite";
    auto db = SqliteDb::open_immutable(missing);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.failure_text(),
              "sqlite could not open read-only immutable: unable to open database file");
    // SQLite's default open mode creates a missing file, so a failed open must also leave nothing
    // behind.
    EXPECT_FALSE(fs::exists(missing));
    // In a URI, "?" and "#" would end the path and "%" would start an escape, so these are encoded
    // while slashes stay. Non-ASCII text is encoded byte by byte: C3 A9 becomes %C3%A9.
    EXPECT_EQ(import::sqlite_source::encode_path("/a b/c?d%e#\xC3\xA9.db"),
              "/a%20b/c%3Fd%25e%23%C3%A9.db");
    auto awkward = SqliteDb::open_immutable(fixture("dir with space/a b?c%#\xC3\xA9.sqlite"));
    ASSERT_TRUE(awkward) << awkward.failure_text();
    EXPECT_EQ(awkward->tables()->size(), 4u);
}

TEST_F(SqliteReader, AWriteAheadLogIsReadThroughAPrivateCopy) {
    const auto path = copy("wal.sqlite", {"-wal", "-shm"});
    const std::string before = fingerprint(path) + fingerprint(path.string() + "-wal") +
                               fingerprint(path.string() + "-shm");
    // Declared outside the block so that the path outlives db and can be checked once the reader
    // is gone.
    fs::path private_folder;
    {
        auto db = SqliteDb::open_immutable(path);
        ASSERT_TRUE(db) << db.failure_text();
        ASSERT_TRUE(db->private_copy());
        private_folder = *db->private_copy();
        EXPECT_TRUE(private_folder.filename().string().starts_with("tc-sqlite-"));
        auto scan = db->scan_after("objects", std::nullopt, std::nullopt);
        ASSERT_TRUE(scan);
        const auto rows = read_all(*scan);
        ASSERT_EQ(rows.size(), 10u);
        EXPECT_EQ(rows.back(), (json{{"id", 10}, {"title", "logged 10"}}));
    }
    // The private folder has to go when db is destroyed. scan was declared after db, so it is
    // destroyed first.
    EXPECT_FALSE(fs::exists(private_folder));
    EXPECT_EQ(fingerprint(path) + fingerprint(path.string() + "-wal") +
                  fingerprint(path.string() + "-shm"),
              before);
}

// A hot journal holds the earlier pages of an unfinished transaction. SQLite has to write them
// back before the data can be read, which is why this needs a copy.
TEST_F(SqliteReader, AHotJournalIsRolledBackInAPrivateCopy) {
    const auto path = copy("journal.sqlite", {"-journal"});
    const std::string before = fingerprint(path) + fingerprint(path.string() + "-journal");
    {
        auto db = SqliteDb::open_immutable(path);
        ASSERT_TRUE(db) << db.failure_text();
        ASSERT_TRUE(db->private_copy());
        auto scan = db->scan_after("objects", std::nullopt, std::nullopt);
        ASSERT_TRUE(scan);
        const auto rows = read_all(*scan);
        ASSERT_EQ(rows.size(), 2000u);
        for (const auto& row : rows) {
            // The prefix identifies rows as they stood before the unfinished transaction; a single
            // other title would mean that the rollback did not take place.
            ASSERT_TRUE(row["title"].get<std::string>().starts_with("kept ")) << row;
        }
    }
    // Rolling back in place would alter the database and normally delete the journal, and either
    // would change the fingerprint.
    EXPECT_EQ(fingerprint(path) + fingerprint(path.string() + "-journal"), before);
}

TEST_F(SqliteReader, AnEmptyLogCountsAsAbsentAndAnOversizedRowIsRefusedWithItsRowid) {
    const auto path = copy("objects.sqlite");
    // A log of zero bytes has nothing to apply, so no private copy is expected.
    import_test::write_file(path.string() + "-wal", "");
    auto db = SqliteDb::open_immutable(path);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->private_copy());

    const auto big = folder_.path() / "big.sqlite";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(big.c_str(), &handle), SQLITE_OK);
    // The rowids 1, 7 and 9 leave gaps so that the 7 in the failure can only be a rowid, not the
    // row's place, which is 2. The blob of 17000000 bytes is just above the limit of 16777216,
    // which is 16 * 1024 * 1024.
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);"
                           "INSERT INTO t VALUES (1, x'00');"
                           "INSERT INTO t VALUES (7, zeroblob(17000000));"
                           "INSERT INTO t VALUES (9, x'01');",
                           nullptr,
                           nullptr,
                           nullptr),
              SQLITE_OK);
    // Closed before the reader opens the file, because SQLite's immutable mode assumes that nobody
    // changes it meanwhile.
    sqlite3_close(handle);
    auto large = SqliteDb::open_immutable(big);
    ASSERT_TRUE(large);
    auto scan = large->scan_after("t", std::nullopt, std::nullopt);
    ASSERT_TRUE(scan);
    // The small first row must still be delivered; the refusal comes when the large row is
    // reached, not when the scan is prepared.
    ASSERT_TRUE(scan->next_row());
    auto refused = scan->next_row();
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.failure_text(),
        "sqlite row 7: its values hold 17000000 bytes, more than the 16777216 a record may hold");
}

} // namespace
