// The engine's small pieces and the source dispatch, without a database.

#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "door/pg.hpp"
#include "errlog/errlog.hpp"
#include "import/intake/batch.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "import/intake/source.hpp"
#include "intake_fixture.hpp"

#include <gtest/gtest.h>

namespace import::intake::engine {
namespace {

using nlohmann::json;

// The SQLSTATE decides the form. With one, the text gets the "db error: " prefix and ends in the
// constraint, or None. Without one, as for a lost connection, the message passes through as it is.
TEST(IntakeEngine, DatabaseErrorTextNamesTheConstraintOrNone) {
    door::pg::Error named("duplicate key value violates unique constraint \"source_records_pkey\"");
    named.sqlstate = "23505";
    named.constraint = "source_records_pkey";
    EXPECT_EQ(pg_err(named),
              "db error: duplicate key value violates unique constraint \"source_records_pkey\" "
              "(Some(\"source_records_pkey\"))");
    // The constraint name is quoted, so quotes and backslashes inside it are escaped: a"b\c
    // becomes a\"b\\c.
    door::pg::Error quoted_name("boom");
    quoted_name.sqlstate = "23505";
    quoted_name.constraint = "a\"b\\c";
    EXPECT_EQ(pg_err(quoted_name), "db error: boom (Some(\"a\\\"b\\\\c\"))");
    door::pg::Error unnamed("relation \"x\" does not exist");
    unnamed.sqlstate = "42P01";
    EXPECT_EQ(pg_err(unnamed), "db error: relation \"x\" does not exist (None)");
    EXPECT_EQ(pg_err(door::pg::Error("server closed the connection unexpectedly")),
              "server closed the connection unexpectedly");
}

TEST(IntakeEngine, DecideVersionsChangedRecordsAndRefusesUnchangedOnes) {
    // decide both reads and updates this map. The first call stores A with h1, and that is why the
    // same call right after it is refused and h2 becomes version 2.
    std::unordered_map<std::string, KnownVersion> known;
    auto first = decide(known, "A", "h1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 1);
    EXPECT_TRUE(first->is_new);
    EXPECT_EQ(decide(known, "A", "h1").failure_text(),
              "duplicate source_id (record already in, unchanged)");
    auto changed = decide(known, "A", "h2");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->version, 2);
    EXPECT_FALSE(changed->is_new);
    EXPECT_EQ(known.at("A").raw_sha256, "h2");

    // Every kept version of B was undone: the same record comes in again, as new, and only once.
    known.emplace("B", KnownVersion{.version = 3, .raw_sha256 = {}, .in_library = false});
    auto again = decide(known, "B", "h1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version, 4);
    EXPECT_TRUE(again->is_new);
    EXPECT_FALSE(decide(known, "B", "h1"));
}

TEST(IntakeEngine, ColumnOfPrefersThePathThenTheTemplate) {
    // Both are set here, and the path wins. With neither, a question mark stands in, so the
    // reference still has something after its # sign.
    EXPECT_EQ(column_of(mapping::ValueFrom{.from = "Title", .template_text = "{A}"}), "Title");
    EXPECT_EQ(column_of(mapping::ValueFrom{.template_text = "{A} {B}"}), "template:{A} {B}");
    EXPECT_EQ(column_of(mapping::ValueFrom{}), "?");
}

TEST(IntakeEngine, EmptyRunDigestCoversMinusOne) {
    // Only the ids are given. The counters keep their starting values, with the last staged number
    // at -1 because 0 would already mean one staged row.
    DriverState state{.run_id = "r", .set_id = "5b0c3b86-3c58-4b0f-9e0a-4c1d2c3b4a59"};
    EXPECT_EQ(set_digest(state), common::sha256_hex("5b0c3b86-3c58-4b0f-9e0a-4c1d2c3b4a59|-1|0|0"));
}

TEST(IntakeEngine, CopyFieldsEscapeOnlyTheFourCharacters) {
    // Tab, line feed, carriage return and backslash have a meaning in COPY's text format and are
    // escaped. Other control characters, here 0x01, go through as they are.
    EXPECT_EQ(esc("a\tb\nc\rd\\e\x01"), "a\\tb\\nc\\rd\\\\e\x01");
    EXPECT_EQ(esc(""), "");
    std::string line;
    // A missing work id is written as \N, COPY's mark for NULL, which differs from an empty field.
    // Tabs separate the fields and a line feed ends the row.
    rec_line(line,
             RecLine{.source = "s",
                     .source_id = "row:3",
                     .version = 1,
                     .raw = "{}",
                     .raw_sha256 = "h",
                     .run_id = "r",
                     .row_no = 3,
                     .work_id = std::nullopt,
                     .held_reason = "no identifier"});
    EXPECT_EQ(line, "s\trow:3\t1\t{}\th\tr\t3\t\\N\tno identifier\n");
    // Emptied in between, so that the next comparison sees the fact line alone.
    line.clear();
    // The value is escaped twice, and the order matters. JSON first turns the quote into \" and
    // the tab into \t. COPY then doubles each of those backslashes, and the database undoes that
    // layer when it reads the line.
    fact_line(line,
              FactLine{.set_id = "S",
                       .n = 4,
                       .work_id = "W",
                       .field = "title",
                       .value = "a\"\tb",
                       .reference = "record:s/1#Title"});
    EXPECT_EQ(line,
              "S\t4\tfact\tW\t\\N\t\\N\ttitle\t\"a\\\\\"\\\\tb\"\tmuseum\tmuseum\trecord:s/"
              "1#Title\t\\N\n");
}

TEST(IntakeEngine, CanonicalTextIsCompactAndSorted) {
    const json record =
        json::parse(R"({"b": 1.5, "a": "x\u0001/é\n", "c": [1, {"z": true, "y": null}]})");
    EXPECT_EQ(canonical_text(record),
              "{\"a\":\"x\\u0001/é\\n\",\"b\":1.5,\"c\":[1,{\"y\":null,\"z\":true}]}");
}

TEST(IntakeEngine, MergeJsonColumnLiftsAnObjectAndRefusesOtherValues) {
    mapping::Mapping mapping = intake_test::csv_mapping();
    mapping.reader.record_json_column = "doc";
    // Members of the inner object win over those of the record, so a changes from 0 to 1 while b
    // stays. The column itself is taken out before the merge, so the inner member that is also
    // called doc survives as "inner".
    auto merged = merge_json_column(
        mapping, json{{"doc", R"({"a": 1, "doc": "inner"})"}, {"a", 0}, {"b", 2}});
    ASSERT_TRUE(merged) << merged.failure_text();
    EXPECT_EQ(*merged, (json{{"a", 1}, {"b", 2}, {"doc", "inner"}}));

    struct Case {
        json record;
        std::string text;
    };

    // Valid JSON is not enough: an array has no members to lift. A value that is not text is
    // refused without being parsed.
    for (const Case& bad : std::vector<Case>{
             {json{{"doc", "[1,2]"}}, "column 'doc' is JSON but not an object"},
             {json{{"doc", 5}}, "column 'doc' is not text"},
         }) {
        EXPECT_EQ(merge_json_column(mapping, bad.record).failure_text(), bad.text);
    }
    EXPECT_TRUE(merge_json_column(mapping, json{{"doc", "{"}})
                    .failure_text()
                    .starts_with("column 'doc' does not parse as JSON: "));
    // A record that lacks the column passes through unchanged and is not an error.
    EXPECT_EQ(*merge_json_column(mapping, json{{"other", 1}}), (json{{"other", 1}}));
}

TEST(IntakeEngine, FileChecksumCoversANonEmptyWriteAheadLog) {
    support::TempFolder temp;
    const auto file = temp.path() / "museum.sqlite";
    // The checksum does not look at the format, so plain text can stand in for a database here.
    intake_test::write_file(file, "main");
    auto plain = file_sha256(file);
    ASSERT_TRUE(plain) << plain.failure_text();
    EXPECT_EQ(*plain, common::sha256_hex("main"));
    // SQLite can leave an empty log beside the database. It holds no changes and must not alter
    // the checksum, or a run could not resume. A log with content can hold committed rows that the
    // main file lacks, so its bytes are hashed after the main file's: "main" and "log" give the
    // hash of "mainlog".
    intake_test::write_file(temp.path() / "museum.sqlite-wal", "");
    EXPECT_EQ(*file_sha256(file), *plain);
    intake_test::write_file(temp.path() / "museum.sqlite-wal", "log");
    EXPECT_EQ(*file_sha256(file), common::sha256_hex("mainlog"));
    EXPECT_EQ(file_sha256(temp.path() / "gone.csv").failure_text(),
              "reading " + (temp.path() / "gone.csv").string() + ": No such file or directory");
}

TEST(IntakeEngine, AFaultIsLoggedAndTheRunKeepsTheFixedSentence) {
    // The call has two effects: it returns the fixed sentence for the run and writes the details
    // to the error log. The log is read right afterwards, because the newest entry has to be the
    // one just written.
    EXPECT_EQ(import::intake::panic_reason(""), import::intake::fault_text);
    const std::vector<errlog::ErrorEntry> newest = errlog::recent_in(errlog::default_dir(), 1);
    ASSERT_EQ(newest.size(), 1U);
    EXPECT_EQ(newest.front().place, "import");
    // The error log trims the white space the empty fault message leaves at the end.
    EXPECT_EQ(newest.front().message, "a bring-in task ended abruptly:");
}

mapping::ReaderCfg reader_of(std::string kind) {
    return mapping::ReaderCfg{.kind = std::move(kind)};
}

// Collects items up to and including the end or a failure. An unreadable row does not stop it,
// since a source can go on after one. The limit of 100 keeps a source that never ends from hanging
// the test.
std::vector<NextRecord> read_all(Source& source) {
    std::vector<NextRecord> items;
    for (int i = 0; i < 100; ++i) {
        items.push_back(source.next());
        if (std::holds_alternative<NextRecordEnd>(items.back()) ||
            std::holds_alternative<NextRecordFailed>(items.back())) {
            break;
        }
    }
    return items;
}

TEST(IntakeSource, RefusesKindsThatOpenNoFile) {
    support::TempFolder temp;
    const auto file = temp.path() / "a.csv";
    intake_test::write_file(file, "ID\n1\n");
    // The file exists and is valid CSV, so the refusal can only come from the kind. "postgres"
    // reads from a database, and "CSV" fails because kinds are compared with their case.
    EXPECT_EQ(Source::open(reader_of("postgres"), file).failure_text(),
              "reader kind 'postgres' opens no file");
    EXPECT_EQ(Source::open(reader_of("CSV"), file).failure_text(),
              "reader kind 'CSV' opens no file");
}

TEST(IntakeSource, CsvUnterminatedFieldIsOneUnreadableRowThenEnd) {
    support::TempFolder temp;
    const auto file = temp.path() / "a.csv";
    intake_test::write_file(file, "ID,Title\n1,a\n2,b\n3,c\n4,\"never closed\n5,e\n");
    auto source = Source::open(reader_of("csv"), file);
    ASSERT_TRUE(source) << source.failure_text();
    std::vector<NextRecord> items = read_all(*source);
    ASSERT_EQ(items.size(), 5U);
    EXPECT_EQ(std::get<NextRecordRecord>(items[2]).record, (json{{"ID", "3"}, {"Title", "c"}}));
    EXPECT_EQ(std::get<NextRecordUnreadable>(items[3]).reason,
              "unterminated quoted field on line 5");
    EXPECT_TRUE(std::holds_alternative<NextRecordEnd>(items[4]));
}

TEST(IntakeSource, CsvCursorResumesWithTheNextRecord) {
    support::TempFolder temp;
    const auto file = temp.path() / "a.csv";
    intake_test::write_file(file, "ID,Title\n1,a\n2,b\n3,c\n");
    auto first = Source::open(reader_of("csv"), file);
    ASSERT_TRUE(first);
    (void)first->next();
    // A cursor stands behind the last record handed out. Two are kept, one from the middle and one
    // from the end, where seeking has to succeed and yield the end again.
    const json after_one = first->cursor();
    (void)first->next();
    (void)first->next();
    const json after_all = first->cursor();

    auto again = Source::open(reader_of("csv"), file);
    ASSERT_TRUE(again->seek(reader_of("csv"), after_one));
    EXPECT_EQ(std::get<NextRecordRecord>(again->next()).record,
              (json{{"ID", "2"}, {"Title", "b"}}));
    auto at_end = Source::open(reader_of("csv"), file);
    ASSERT_TRUE(at_end->seek(reader_of("csv"), after_all));
    EXPECT_TRUE(std::holds_alternative<NextRecordEnd>(at_end->next()));

    // A negative number, a fraction, text, a value that is no object and another kind's key all
    // get the same refusal. None of them is rounded or taken as 0, which would bring in records a
    // second time.
    for (const json& bad : {json{{"offset", -1}},
                            json{{"offset", 1.5}},
                            json{{"offset", "9"}},
                            json::array(),
                            json{{"row", 1}}}) {
        SCOPED_TRACE(bad.dump());
        auto fresh = Source::open(reader_of("csv"), file);
        EXPECT_EQ(fresh->seek(reader_of("csv"), bad).failure_text(), "cursor has no offset");
    }
}

TEST(IntakeSource, EveryKindSeeksToItsCursorOrRefusesABadOne) {
    const std::filesystem::path sources = TC_INTAKE_SOURCES;
    const mapping::ReaderCfg xlsx{.kind = "xlsx", .table = "Objects"};
    const mapping::ReaderCfg sqlite{.kind = "sqlite",
                                    .table = "objects",
                                    .where =
                                        mapping::WhereEq{.column = "kind", .equals = "object"}};
    using Field = std::pair<std::string, std::string>;

    struct Case {
        mapping::ReaderCfg reader;
        std::string file;
        json cursor;
        // The key and value of the next record, or none for the end of the source.
        std::optional<Field> next;
    };

    // The XML cursor counts records already read, so 3 leads to the fourth. Row 0 and a null rowid
    // both mean the start. A row far beyond the sheet gives the end and not an error.
    for (const Case& c : std::vector<Case>{
             {reader_of("xml"), "adlib.xml", json{{"records", 3}}, Field{"priref", "4"}},
             {reader_of("xml"),
              "museumplus.xml",
              json{{"records", 2000}},
              Field{"@module", "Multimedia"}},
             {xlsx, "objects.xlsx", json{{"row", 0}}, Field{"id", "o1"}},
             {xlsx, "objects.xlsx", json{{"row", 99999999}}, std::nullopt},
             {sqlite, "objects.sqlite", json{{"last_rowid", nullptr}}, Field{"object_id", "1"}},
             // Rowid 9 is a row the filter leaves out; the scan after it keeps the filter.
             {sqlite, "objects.sqlite", json{{"last_rowid", 8}}, Field{"object_id", "9"}},
         }) {
        SCOPED_TRACE(c.file + " " + c.cursor.dump());
        auto source = Source::open(c.reader, sources / c.file);
        ASSERT_TRUE(source) << source.failure_text();
        auto sought = source->seek(c.reader, c.cursor);
        ASSERT_TRUE(sought) << sought.failure_text();
        NextRecord next = source->next();
        if (!c.next) {
            EXPECT_TRUE(std::holds_alternative<NextRecordEnd>(next));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<NextRecordRecord>(next));
        // The default is a JSON null, so a missing key fails the comparison and does not throw.
        EXPECT_EQ(std::get<NextRecordRecord>(next).record.value(c.next->first, json()),
                  c.next->second);
    }

    struct Refusal {
        mapping::ReaderCfg reader;
        std::string file;
        json cursor;
        std::string text;
    };

    // Each kind names its own missing part, and a key that belongs to another kind, such as offset
    // for a workbook, counts as missing.
    for (const Refusal& c : std::vector<Refusal>{
             {xlsx, "objects.xlsx", json{{"row", -1}}, "cursor has no row"},
             {xlsx, "objects.xlsx", json{{"offset", 3}}, "cursor has no row"},
             {reader_of("xml"), "adlib.xml", json{{"records", "3"}}, "cursor has no record count"},
             {reader_of("xml"), "adlib.xml", json{{"records", 2.5}}, "cursor has no record count"},
             {reader_of("jsonl"), "objects.jsonl", json{{"offset", 1.5}}, "cursor has no offset"},
             {reader_of("jsonl"), "objects.jsonl", json::object(), "cursor has no offset"},
         }) {
        SCOPED_TRACE(c.file + " " + c.cursor.dump());
        auto source = Source::open(c.reader, sources / c.file);
        ASSERT_TRUE(source) << source.failure_text();
        EXPECT_EQ(source->seek(c.reader, c.cursor).failure_text(), c.text);
    }
    // A stored rowid needs the table to scan again.
    auto scanned = Source::open(sqlite, sources / "objects.sqlite");
    ASSERT_TRUE(scanned) << scanned.failure_text();
    // The source was opened with a table, but seek builds its scan from the configuration it is
    // given. The caller must therefore pass the full reader configuration again.
    EXPECT_EQ(scanned->seek(reader_of("sqlite"), json{{"last_rowid", 8}}).failure_text(),
              "the sqlite reader needs a table");
}

TEST(IntakeSource, JsonLinesLineThatIsNoObjectIsUnreadable) {
    support::TempFolder temp;
    const auto file = temp.path() / "a.jsonl";
    intake_test::write_file(file, "{\"ID\":\"1\"}\n[1,2]\n{\"ID\":\"2\"}\n");
    auto source = Source::open(reader_of("jsonl"), file);
    ASSERT_TRUE(source) << source.failure_text();
    // The bad line is reported by its number and reading goes on with the next line, so the four
    // items are a record, the unreadable line, a record and the end.
    std::vector<NextRecord> items = read_all(*source);
    ASSERT_EQ(items.size(), 4U);
    EXPECT_EQ(std::get<NextRecordUnreadable>(items[1]).reason, "line 2 is not a JSON object");
    EXPECT_EQ(std::get<NextRecordRecord>(items[2]).record, (json{{"ID", "2"}}));
    // The offset counts bytes with their line feeds: 11 for the first line, 6 for the second and
    // 11 for the third make 28. The unreadable line is counted too, so a resumed run does not meet
    // it again.
    EXPECT_EQ(source->cursor(), (json{{"offset", 28}}));
}

} // namespace
} // namespace import::intake::engine
