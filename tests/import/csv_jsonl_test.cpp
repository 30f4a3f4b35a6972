/*
 * Drives the CSV and JSONL readers over small literal inputs, oversized inputs and generated
 * fixture files. The helpers flatten what a reader returns into strings, a JSON dump for a record
 * and "! " plus the message for a fault, so a whole read compares as one vector. After a fault the
 * helpers keep reading, so the tests also prove that a reader moves past bad input. The resume
 * tests record position() before each read, then seek to those offsets in other readers and expect
 * the same strings.
 */
#include "import/csv_source.hpp"
#include "import/jsonl_source.hpp"
#include "import_test_support.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

using import::csv_source::CsvReader;
using import::jsonl_source::JsonlReader;
using import_test::fixture;
using nlohmann::json;
constexpr std::uint64_t detail_buffer_size = import::detail::BufferedFile::buffer_size;

// Every outcome until the reader gives none: "{json}" for a record, "! text" for an error.
std::vector<std::string> read_csv(CsvReader& reader, std::size_t limit = 100000) {
    std::vector<std::string> out;
    // The limit counts faults as well as records, so a reader that kept reporting the same fault
    // would still end the loop.
    while (out.size() < limit) {
        auto next = reader.next_record();
        if (!next) {
            out.push_back("! " + next.error().display());
            continue;
        }
        // Two layers: the outer result is false on a fault, and the inner optional is empty at the
        // end of the input.
        if (!*next) {
            break;
        }
        out.push_back((*next)->to_json().dump());
    }
    return out;
}

std::vector<std::string> read_jsonl(JsonlReader& reader) {
    std::vector<std::string> out;
    // No limit here: the loop ends only if the reader advances past each faulty line.
    for (;;) {
        auto next = reader.next_record();
        if (!next) {
            out.push_back("! " + next.error().display());
            continue;
        }
        if (!*next) {
            break;
        }
        out.push_back((*next)->dump());
    }
    return out;
}

class TextReaders : public ::testing::Test {
protected:
    std::filesystem::path write(std::string_view bytes) {
        // The name is fixed, so a second write in the same test goes to the same path as the
        // first.
        const auto path = folder_.path() / "input";
        import_test::write_file(path, bytes);
        return path;
    }

    support::TempFolder folder_;
};

TEST_F(TextReaders, CsvRecordsFollowTheQuotingAndLineRules) {
    // A lone \r is data, even as the last byte, while \r\n ends a record. Doubled quotes give one,
    // a quote inside an unquoted field is literal, and text after a closing quote is appended:
    // "ab"cd reads as abcd. A short record omits its missing keys, extra fields are dropped, and
    // with the header k,k the later value wins. Invalid bytes and NUL become U+FFFD. The NUL case
    // passes its length, 6, because a plain literal would stop at the NUL.
    const struct {
        std::string_view input;
        std::vector<std::string> headers;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"", {}, {}},
        {"a,b\n", {"a", "b"}, {}},
        {"\xEF\xBB\xBF"
         "a,b\n1,2\n",
         {"a", "b"},
         {R"({"a":"1","b":"2"})"}},
        {"a,b\r\n1,2\r\n3,4", {"a", "b"}, {R"({"a":"1","b":"2"})", R"({"a":"3","b":"4"})"}},
        {"a\n\n\r\n1\n", {"a"}, {R"({"a":""})", R"({"a":"1"})"}},
        {"a,b\nx\ry,2\r", {"a", "b"}, {R"({"a":"x\ry","b":"2\r"})"}},
        {"a,b\n\"p\"\"q\",r\"s\n", {"a", "b"}, {R"({"a":"p\"q","b":"r\"s"})"}},
        {"a,b\n\"x,\ny\r\n\",\"ab\"cd\n", {"a", "b"}, {R"({"a":"x,\ny\r\n","b":"abcd"})"}},
        {"a,b\n1,\"2\"", {"a", "b"}, {R"({"a":"1","b":"2"})"}},
        {"a,b,c\n1\n1,2,3,4\n", {"a", "b", "c"}, {R"({"a":"1"})", R"({"a":"1","b":"2","c":"3"})"}},
        {"k,k\n1,2\n", {"k", "k"}, {R"({"k":"2"})"}},
        {"a\n\xFF\xFEz\n", {"a"}, {R"({"a":"��z"})"}},
        {std::string_view("a\nx\0y\n", 6), {"a"}, {R"({"a":"x�y"})"}},
        {"a\n1\n2\n3\n\"4\n5\n",
         {"a"},
         {R"({"a":"1"})",
          R"({"a":"2"})",
          R"({"a":"3"})",
          "! unterminated quoted field starting on line 5"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto reader = CsvReader::open(write(c.input));
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->headers(), c.headers);
        EXPECT_EQ(reader->columns(), c.headers);
        EXPECT_EQ(read_csv(*reader), c.outcomes);
        // Reading again after the end must give the end again, not a fault, including after an
        // unterminated quote.
        auto after = reader->next_record();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST_F(TextReaders, CsvRecordsAcrossTheBufferEdgeReadAsWithin) {
    // The reader takes a record whole from its buffer when it can; a record the buffer's edge cuts
    // must give the same values at every cut.
    const struct {
        std::string_view record;
        std::string_view outcome;
        // Number of \n in the record, those inside quotes included; a lone \r does not count.
        std::uint64_t lines;
    } cases[] = {
        {"\"p\"\"q\",r\"s\n", R"({"a":"p\"q","b":"r\"s"})", 1},
        {"\"x,\ny\r\n\",\xC3\xA9\r\n", R"({"a":"x,\ny\r\n","b":"é"})", 3},
        {"\"ab\"cd,\"q\"\r\n", R"({"a":"abcd","b":"q"})", 1},
        {"1,\"2\r\"\n", R"({"a":"1","b":"2"})", 1},
        {"\"z\xFF\xC3\",y\n", R"({"a":"z��","b":"y"})", 1},
    };

    for (const auto& c : cases) {
        // Cuts run from 1 to size - 1, which leaves at least one byte of the record on each side
        // of the edge.
        for (std::size_t cut = 1; cut < c.record.size(); ++cut) {
            SCOPED_TRACE(fmt::format("{} cut after {}", c.record, cut));
            // "a,b\n" and a filler record put the case's record `cut` bytes before the edge.
            const std::size_t filler = detail_buffer_size - cut - 4 - 3;
            std::string input = "a,b\n" + std::string(filler, 'f') + ",g\n";
            input += c.record;
            // A second buffer's worth, so that the refill overwrites all of the first.
            input += "3,4\n" + std::string(detail_buffer_size, 'h') + ",i\n";
            auto reader = CsvReader::open(write(input));
            ASSERT_TRUE(reader);
            const auto outcomes = read_csv(*reader);
            // Filler, the case's record, "3,4" and the long h record. Checking the size first
            // keeps the indexing below in range.
            ASSERT_EQ(outcomes.size(), 4U);
            EXPECT_EQ(outcomes[1], c.outcome);
            EXPECT_EQ(outcomes[2], R"({"a":"3","b":"4"})");
            // line() starts at 1 and moves on with each \n. The header, the filler, "3,4" and the
            // h record add 4, so a one-line case ends at 6.
            EXPECT_EQ(reader->line(), 5 + c.lines);
        }
    }
}

TEST_F(TextReaders, CsvFailuresOfTheHeaderRowFailTheOpen) {
    // open() itself reads the header row, so a fault there comes back from open() and not from the
    // first next_record().
    auto unterminated = CsvReader::open(write("a,\"b\n"));
    ASSERT_FALSE(unterminated);
    EXPECT_EQ(unterminated.error().display(), "unterminated quoted field starting on line 1");
    auto missing = CsvReader::open(folder_.path() / "missing.csv");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "read error: No such file or directory");
}

TEST_F(TextReaders, CsvRecordAboveTheCapIsReportedAndReadingGoesOn) {
    std::string input = "a,b\n1,2\n\"";
    // The closing quote and ",y" follow the oversized field. The reader has to skip to the real
    // end of that record, or the leftover would show up as an extra record before "3,4".
    input.append(import::csv_source::max_record_bytes + 10, 'x');
    input += "\",y\n3,4\n";
    auto reader = CsvReader::open(write(input));
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_csv(*reader),
              (std::vector<std::string>{
                  R"({"a":"1","b":"2"})",
                  "! the record starting on line 3 is too large: more than 16777216 bytes or "
                  "65536 fields",
                  R"({"a":"3","b":"4"})"}));
}

TEST_F(TextReaders, CsvUnterminatedQuoteInALargeFileStaysWithinMemory) {
    // The inner scope closes the stream, so the file is complete on disk before the reader opens
    // it.
    const auto path = folder_.path() / "runaway.csv";
    {
        std::ofstream out(path, std::ios::binary);
        out << "a,b\n1,\"open\n";
        const std::string block(1 << 20, 'z');
        for (int i = 0; i < 80; ++i) {
            out << block << '\n';
        }
    }
    const auto outcome = import_test::run_contained(48u << 20, [&] {
        auto reader = CsvReader::open(path);
        if (!reader) {
            return reader.error().display();
        }
        const auto outcomes = read_csv(*reader);
        // Only the last outcome is compared: reaching the end of the file must still report the
        // open quote with its starting line.
        return outcomes.empty() ? std::string("none") : outcomes.back();
    });
    EXPECT_TRUE(outcome.finished) << outcome.output;
    EXPECT_EQ(outcome.output, "! unterminated quoted field starting on line 2");
}

TEST_F(TextReaders, JsonlLinesGiveObjectsOrTheirLineFaults) {
    auto reader = JsonlReader::open(write("\xEF\xBB\xBF{\"b\":1,\"a\":[true,null,{\"x\":1.5}]}\r\n"
                                          "   \t\f\r\n"
                                          "[1,2]\n"
                                          "{\"broken\": \n"
                                          "\n"
                                          "{\"k\\u0000\":\"v\\u0000\"}\n"
                                          "\"text\""));
    ASSERT_TRUE(reader);
    const auto outcomes = read_jsonl(*reader);
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0], R"({"a":[true,null,{"x":1.5}],"b":1})");
    EXPECT_EQ(outcomes[1], "! line 3 is not a JSON object");
    EXPECT_TRUE(outcomes[2].starts_with("! line 4: parse error at column")) << outcomes[2];
    EXPECT_EQ(outcomes[3], "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
    EXPECT_EQ(outcomes[4], "! line 7 is not a JSON object");
    EXPECT_EQ(reader->line(), 7u);
}

TEST_F(TextReaders, JsonlCapsTurnRunawayLinesIntoLineFaults) {
    std::string input = "{\"long\":\"";
    // The x run alone equals the cap, so the surrounding {"long":" and "} push the line over it.
    input.append(import::jsonl_source::max_line_bytes, 'x');
    input += "\"}\n";
    // 600 balanced brackets exceed the 512 levels while the line stays valid JSON, so the fault
    // can only come from the depth cap.
    input += std::string(600, '[') + std::string(600, ']') + "\n";
    input += "[";
    // Writes 1,000,001 zeros, one more than the cap. The first goes without a comma to keep the
    // array valid.
    for (int i = 0; i < 1'000'001; ++i) {
        input += i == 0 ? "0" : ",0";
    }
    input += "]\n{\"ok\":1}\n";
    auto reader = JsonlReader::open(write(input));
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_jsonl(*reader),
              (std::vector<std::string>{"! line 1: the line is longer than 16777216 bytes",
                                        "! line 2: the line nests more than 512 levels deep",
                                        "! line 3: the line holds more than 1000000 values",
                                        R"({"ok":1})"}));
}

// Reading up to a record boundary, seeking to it and reading on gives the same records as one full
// read, fault texts with their line numbers included. A fresh reader is opened at a stride and
// reads the whole tail; a second reader seeks to every boundary near the start, the end and the
// edge of the first 1 MiB buffer, and to every seventh one elsewhere, and reads the next record
// there.
template <typename Reader, typename Read>
void check_resume(const std::filesystem::path& path, Read read_one) {
    auto full = Reader::open(path);
    ASSERT_TRUE(full);
    std::vector<std::string> records;
    std::vector<std::uint64_t> positions;
    for (;;) {
        // Taken before each read, the last one included, so positions ends up one longer than
        // records and its last entry is the end of the input.
        const auto position = full->position();
        ASSERT_TRUE(position);
        positions.push_back(*position);
        auto next = read_one(*full);
        if (!next) {
            break;
        }
        records.push_back(*next);
    }
    // These two checks keep the test meaningful: the file must reach past the first buffer. More
    // than 100 records also keeps positions.size() / 5 above zero, without which the last loop
    // would not advance.
    ASSERT_GT(records.size(), 100u);
    ASSERT_GT(positions.back(), detail_buffer_size);
    auto seeking = Reader::open(path);
    ASSERT_TRUE(seeking);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // The margin is added to the left side because subtracting it from an unsigned position
        // near the start would wrap around.
        const bool near_edge =
            positions[k] + 8192 > detail_buffer_size && positions[k] < detail_buffer_size + 8192;
        // With 1000 positions, 0 to 30 and 970 to 999 are all tried; between them only multiples
        // of 7 and those within 8192 bytes of the edge are.
        if (k % 7 != 0 && k > 30 && k + 30 < positions.size() && !near_edge) {
            continue;
        }
        ASSERT_TRUE(seeking->seek(positions[k]));
        auto next = read_one(*seeking);
        if (k == records.size()) {
            EXPECT_FALSE(next) << "at the end";
            continue;
        }
        ASSERT_TRUE(next) << "at boundary " << k;
        ASSERT_EQ(*next, records[k]) << "at boundary " << k;
    }
    // With 102 positions the stride is 20, which opens readers at 0, 20, 40, 60, 80 and 100. Each
    // must match the full read to the end, so state that goes wrong only some records after a seek
    // shows up too.
    for (std::size_t k = 0; k < positions.size(); k += positions.size() / 5) {
        auto resumed = Reader::open(path);
        ASSERT_TRUE(resumed);
        ASSERT_TRUE(resumed->seek(positions[k]));
        for (std::size_t i = k; i < records.size(); ++i) {
            auto next = read_one(*resumed);
            ASSERT_TRUE(next) << "at boundary " << k;
            ASSERT_EQ(*next, records[i]) << "at boundary " << k;
        }
        EXPECT_FALSE(read_one(*resumed)) << "at boundary " << k;
    }
}

// Gives nullopt only at the end of the input. A fault becomes text, so check_resume compares
// faults and their line numbers just like records.
std::optional<std::string> next_csv(CsvReader& reader) {
    auto next = reader.next_record();
    if (!next) {
        return "! " + next.error().display();
    }
    return *next ? std::optional<std::string>((*next)->to_json().dump()) : std::nullopt;
}

std::optional<std::string> next_jsonl(JsonlReader& reader) {
    auto next = reader.next_record();
    if (!next) {
        return "! " + next.error().display();
    }
    return *next ? std::optional<std::string>((*next)->dump()) : std::nullopt;
}

TEST(TextExports, GeneratedCsvExportsReadToTheirRecordsAndResumeAtEveryBoundary) {
    std::vector<std::string> expected;
    // The qualified name picks the support helper that takes a path, not the read_jsonl above that
    // takes a reader.
    for (const auto& item : import_test::read_jsonl(fixture("objects.expected.jsonl"))) {
        expected.push_back(item.at("record").dump());
    }
    // Both files must read to the same records, so they share one expected list.
    for (const char* name : {"objects_excel.csv", "objects_quoted.csv"}) {
        SCOPED_TRACE(name);
        auto reader = CsvReader::open(fixture(name));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->headers().front(), "object id");
        EXPECT_EQ(read_csv(*reader), expected);
        check_resume<CsvReader>(fixture(name), next_csv);
    }
}

TEST(TextExports, GeneratedJsonlExportReadsToItsRecordsAndResumesAtEveryBoundary) {
    std::vector<std::string> expected;
    for (const auto& item : import_test::read_jsonl(fixture("objects.jsonl.expected.jsonl"))) {
        if (item.contains("record")) {
            expected.push_back(item.at("record").dump());
        } else if (item.contains("not_object")) {
            expected.push_back(
                fmt::format("! line {} is not a JSON object", item.at("not_object").get<int>()));
        } else {
            // The expectation stops after the line number because the parser's own wording is not
            // in the fixture; that is why the comparison below uses starts_with.
            expected.push_back(fmt::format("! line {}: ", item.at("parse_error").get<int>()));
        }
    }
    auto reader = JsonlReader::open(fixture("objects.jsonl"));
    ASSERT_TRUE(reader);
    const auto outcomes = read_jsonl(*reader);
    // Has to hold before the loop, which indexes expected with positions from outcomes.
    ASSERT_EQ(outcomes.size(), expected.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].starts_with(expected[i])) << outcomes[i] << " vs " << expected[i];
    }
    check_resume<JsonlReader>(fixture("objects.jsonl"), next_jsonl);
}

TEST_F(TextReaders, CsvSeekPastTheSecondRecordGivesTheThird) {
    auto reader = CsvReader::open(write("a\n1\n2\n3\n"));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next_record());
    ASSERT_TRUE(reader->next_record());
    const auto position = reader->position();
    // The header, "1" and "2" take two bytes each, so the third record starts at byte 6.
    ASSERT_EQ(position, std::optional<std::uint64_t>(6));
    auto again = CsvReader::open(write("a\n1\n2\n3\n"));
    // The seek jumps over the header row that open() has already read, so the record found there
    // is still keyed by "a".
    ASSERT_TRUE(again->seek(*position));
    EXPECT_EQ(read_csv(*again), std::vector<std::string>{R"({"a":"3"})"});
}

} // namespace
