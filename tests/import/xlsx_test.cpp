/*
 * Checks how workbook cells turn into text and how sheets turn into records. A reader is opened on
 * a file and an optional sheet name, takes its headers from the used area, and then hands out JSON
 * objects keyed by those headers until next_record gives nothing. position and seek let a new
 * reader carry on where another stopped. The last test repeats this under a memory ceiling with
 * extreme files.
 */
#include "import/xlsx_source.hpp"
#include "import_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace import::xlsx_source;
using import_test::fixture;
using nlohmann::json;

// next_record has no separate failure result, so the loop simply ends at the first empty answer.
std::vector<json> read_all(XlsxReader& reader) {
    std::vector<json> records;
    while (auto record = reader.next_record()) {
        records.push_back(std::move(*record));
    }
    return records;
}

// Numbers are written without an exponent, however large or small: 1e20 gets all its zeros and
// 1e-7 becomes "0.0000001". A whole number loses its decimal part, so 3.0 is "3".
TEST(CellText, FollowsTheKindOfEachCell) {
    // A serial counts days, with the time as its fraction. Below 1 it is a time alone, a whole
    // number is a date alone, and anything else is both. 52205 seconds are 14 * 3600 + 30 * 60 +
    // 5, so 14:30:05; the extra 0.9 is cut off, not rounded up. Serial 60 is Excel's non-existent
    // 29 February 1900, hence 59 and 61 are neighbouring days. The 1904 system starts 1462 days
    // later: 35892 - 34430. A duration, or a serial too large for a date, is written as a number.
    const struct {
        Cell cell;
        std::string text;
    } cases[] = {
        {std::monostate{}, ""},
        {std::int64_t{-42}, "-42"},
        {3.0, "3"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e15, "1000000000000000"},
        {999999999999999.0, "999999999999999"},
        {1e-7, "0.0000001"},
        {-1.25e-3, "-0.00125"},
        {std::string("text"), "text"},
        {true, "TRUE"},
        {false, "FALSE"},
        {DateTime{.serial = 1.5, .duration = true}, "1.5"},
        {DateTime{.serial = 2.0, .duration = true}, "2"},
        {DateTime{.serial = 0.5}, "12:00:00"},
        {DateTime{.serial = 0.0}, "00:00:00"},
        {DateTime{.serial = 35892.5}, "1998-04-07T12:00:00"},
        {DateTime{.serial = 35892.0}, "1998-04-07"},
        {DateTime{.serial = 35892.0 + 52205.9 / 86400.0}, "1998-04-07T14:30:05"},
        {DateTime{.serial = 35892.0 + 52205.0 / 86400.0}, "1998-04-07T14:30:05"},
        {DateTime{.serial = 1.0}, "1900-01-01"},
        {DateTime{.serial = 59.0}, "1900-02-28"},
        {DateTime{.serial = 61.0}, "1900-03-01"},
        {DateTime{.serial = 34430.0, .system = DateSystem::v1904}, "1998-04-07"},
        {DateTime{.serial = 1e300}, "1" + std::string(300, '0')},
        {IsoDateTime{.text = "2020-01-02T03:04:05"}, "2020-01-02T03:04:05"},
        {IsoDuration{.text = "PT1H"}, "PT1H"},
        {ErrorCode{.code = "#DIV/0!"}, "#DIV/0!"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cell_text(c.cell), c.text);
    }
}

// All values in a record are JSON strings, numbers and booleans included, so 42 is expected as
// "42".
TEST(Workbooks, CellsOfEveryKindBecomeTheirTexts) {
    auto reader = XlsxReader::open(fixture("kinds.xlsx"), std::nullopt);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->rows(), 2u);
    const auto records = read_all(*reader);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0],
              (json{{"id", "r1"},
                    {"text", "a"},
                    {"integer", "42"},
                    {"float", "0.1"},
                    {"date", "1998-04-07"},
                    {"datetime", "1998-04-07T14:30:05"},
                    {"time", "12:00:00"},
                    {"duration", "1.5"},
                    {"bool", "TRUE"},
                    {"error", "#N/A"},
                    {"currency", "12.5"},
                    {"big", "100000000000000000000"},
                    {"tiny", "0.0000001"},
                    {"three", "3"}}));
    // The form follows the cell's own value, not its column: here the date column holds a time as
    // well, and the datetime column holds a bare date.
    EXPECT_EQ(records[1],
              (json{{"id", "r2"},
                    {"text", "b"},
                    {"integer", "-7"},
                    {"float", "2.5"},
                    {"date", "1998-04-07T12:00:00"},
                    {"datetime", "2000-02-29"},
                    {"time", "09:05:00"},
                    {"duration", "2"},
                    {"bool", "FALSE"},
                    {"error", "#DIV/0!"},
                    {"currency", "1234567.891"},
                    {"big", "123456789012345700"},
                    {"tiny", "-0.5"},
                    {"three", "1000000000000000"}}));
}

TEST(Workbooks, TheUsedAreaNamesAndNumbersItsColumns) {
    auto reader = XlsxReader::open(fixture("kinds.xlsx"), "Headers");
    ASSERT_TRUE(reader) << reader.error().display();
    // Headers become JSON keys and so must be unique. A blank one is named after its position, a
    // repeated one gets " (2)", and a name that already ends that way can get the suffix again. A
    // numeric header such as 2021 is used as text.
    EXPECT_EQ(
        reader->headers(),
        (std::vector<std::string>{
            "column 1", "Title", "Title (2)", "column 4", "Title (2) (2)", "2021", "column 7"}));
    // rows() is not the number of records: four rows give three records here, so it suits a
    // progress figure but not an exact total.
    EXPECT_EQ(reader->rows(), 4u);
    const auto records = read_all(*reader);
    ASSERT_EQ(records.size(), 3u);
    // The values C4 and I4 match the columns C to I, seven in all, so numbering starts at the
    // first used column and not at column A.
    EXPECT_EQ(records[0]["column 1"], "C4");
    EXPECT_EQ(records[0]["column 7"], "I4");
    // A row whose only content is an empty text cell is a record of empty strings.
    EXPECT_EQ(records[1],
              (json{{"column 1", ""},
                    {"Title", ""},
                    {"Title (2)", ""},
                    {"column 4", ""},
                    {"Title (2) (2)", ""},
                    {"2021", ""},
                    {"column 7", ""}}));
    EXPECT_EQ(records[2]["column 1"], "last");
}

TEST(Workbooks, SheetsAreChosenByExactNameAndFilesByExtension) {
    const auto names = sheet_names(fixture("kinds.xlsx"));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"Kinds", "Headers", "Empty", "kinds1"}));
    // A sheet without content opens normally and just has no headers, rows or records.
    auto empty = XlsxReader::open(fixture("kinds.xlsx"), "Empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->headers().empty());
    EXPECT_EQ(empty->rows(), 0u);
    EXPECT_FALSE(empty->next_record());

    // Sheet names must match in case, so "KINDS" does not find "Kinds", but the extension may be
    // in capitals. The row limit of 1048576 counts the header: rows_limit.xlsx has 1048575 rows
    // below it and is accepted, while one row more than the limit is refused.
    const struct {
        const char* file;
        std::optional<std::string> sheet;
        std::string failure;
    } cases[] = {
        {"kinds.xlsx", "KINDS", "the workbook has no sheet named 'KINDS'"},
        {"kinds.xls", std::nullopt, "Save the workbook as .xlsx or .csv and bring that in."},
        {"KINDS_UPPER.XLSX", "Kinds", ""},
        {"kinds.xlsx", "kinds1", ""},
        {"objects_excel.csv",
         std::nullopt,
         "Save the workbook as .xlsx or .csv and bring that in."},
        {"missing.xlsx", std::nullopt, "the workbook could not be read: No such file"},
        {"rows_over.xlsx",
         std::nullopt,
         "the sheet has 1048577 rows, more than Excel's own limit of 1048576; split it and bring "
         "in the parts"},
        {"rows_limit.xlsx", std::nullopt, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto reader = XlsxReader::open(fixture(c.file), c.sheet);
        EXPECT_EQ(reader ? std::string() : reader.error().display(), c.failure);
    }
}

TEST(Workbooks, EpochsEscapesAndRichText) {
    // The date system is a property of the workbook and has to reach each date cell; read with the
    // 1900 system, the same serial would land 1462 days too early.
    auto epoch = XlsxReader::open(fixture("epoch1904.xlsx"), std::nullopt);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(read_all(*epoch), (std::vector<json>{json{{"when", "1998-04-07"}}}));
    auto escapes = XlsxReader::open(fixture("escapes.xlsx"), std::nullopt);
    ASSERT_TRUE(escapes) << escapes.error().display();
    EXPECT_EQ(escapes->headers(), (std::vector<std::string>{"text", "shared"}));
    // Formatted runs are joined into one string, and the carriage return at its end must survive.
    // EF BF BD is again U+FFFD in UTF-8.
    EXPECT_EQ(read_all(*escapes),
              (std::vector<json>{json{{"text", "bold and plain\r"}, {"shared", "run_"}},
                                 json{{"text", "formula\xEF\xBF\xBDtext"}, {"shared", "7"}}}));
}

// Reading up to any row, seeking a new reader there and reading on gives the tail of one full read.
TEST(Workbooks, ResumingAfterAnyRowGivesTheRestOfTheSheet) {
    auto full = XlsxReader::open(fixture("resume.xlsx"), std::nullopt);
    ASSERT_TRUE(full);
    // Starts with the position before the first record, so positions[k] belongs to the point after
    // k records: 390 positions for 389 records.
    std::vector<std::uint64_t> positions{full->position()};
    std::vector<json> records;
    while (auto record = full->next_record()) {
        records.push_back(std::move(*record));
        positions.push_back(full->position());
    }
    ASSERT_EQ(records.size(), 389u);
    // A fresh reader is opened for each k, so nothing but the saved position carries over. The
    // last k must give an empty tail.
    for (std::size_t k = 0; k < positions.size(); ++k) {
        auto resumed = XlsxReader::open(fixture("resume.xlsx"), std::nullopt);
        ASSERT_TRUE(resumed);
        resumed->seek(positions[k]);
        const auto tail = read_all(*resumed);
        ASSERT_EQ(
            tail,
            std::vector<json>(records.begin() + static_cast<std::ptrdiff_t>(k), records.end()));
    }
    auto beyond = XlsxReader::open(fixture("resume.xlsx"), std::nullopt);
    // Seeking far past the end is not an error; the next read just reports that nothing is left.
    beyond->seek(5'000'000);
    EXPECT_FALSE(beyond->next_record());
}

// Hostile workbooks: each stays under a fixed memory ceiling with its sentence or the right result.
TEST(Workbooks, HostileWorkbooksStayWithinAFixedCeiling) {
    // far_cell.xlsx spans 16384 columns and 1048575 rows, about 17 billion cells, though it yields
    // just one record. Storing the used area as a full grid could not fit under the ceiling, so
    // memory has to follow the cells that exist.
    const struct {
        const char* file;
        std::string outcome;
    } cases[] = {
        {"far_cell.xlsx", "16384 columns, 1048575 rows, records: id= far=far"},
        {"rows_limit.xlsx", "1 columns, 1048575 rows, records: id=last"},
        {"bomb.xlsx",
         "the workbook could not be read: the part xl/worksheets/sheet1.xml expands more than 200 "
         "times; it looks like a zip bomb"},
        {"laughs.xlsx",
         "the workbook could not be read: a part of the workbook carries a document type "
         "declaration"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // 64u << 20 is 67108864, or 64 MiB. The callback returns its findings as text instead of
        // asserting, and the comparison is made outside on the output.
        const auto outcome = import_test::run_contained(64u << 20, [&] {
            auto reader = XlsxReader::open(fixture(c.file), std::nullopt);
            if (!reader) {
                return reader.error().display();
            }
            std::string text = fmt::format(
                "{} columns, {} rows, records:", reader->headers().size(), reader->rows());
            while (auto record = reader->next_record()) {
                // Read inside the loop because headers() can be empty when a sheet has no records,
                // and front() on an empty list is undefined.
                const auto& first = reader->headers().front();
                text += fmt::format(" {}={}", first, (*record)[first].get<std::string>());
                // The check comes first because operator[] on a missing key would insert a null,
                // and get<std::string>() would then throw.
                if (record->contains("column 16384")) {
                    text += fmt::format(" far={}", (*record)["column 16384"].get<std::string>());
                }
            }
            return text;
        });
        // Checked apart from the text so that a run cut short by the ceiling is reported as such,
        // together with whatever output there was.
        EXPECT_TRUE(outcome.finished) << outcome.output;
        EXPECT_EQ(outcome.output, c.outcome);
    }
}

} // namespace
