// The CSV reader takes a record lying whole in its buffer by a 64-byte-block scan (where the
// processor has AVX2) or by a scalar scan, and everything else by the general byte rules. All three
// must give the same records, errors, positions and lines for the same bytes.

#include "fuzz/csv_trace.hpp"
#include "import_test_support.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using import::csv_source::internal::CsvScan;
constexpr std::size_t buffer_size = import::detail::BufferedFile::buffer_size;

class CsvScans : public ::testing::Test {
protected:
    // Reads `bytes` in each way and expects the block and scalar scans to trace as the byte rules
    // do.
    void expect_alike(std::string_view bytes, const std::string& label) {
        const auto path = folder_.path() / "input.csv";
        import_test::write_file(path, bytes);
        const auto rules = csv_trace::trace(path, CsvScan::rules);
        EXPECT_EQ(csv_trace::trace(path, CsvScan::scalar), rules) << label;
        EXPECT_EQ(csv_trace::trace(path, CsvScan::wide), rules) << label;
    }

    support::TempFolder folder_;
};

// Records that each take a different turn of the rules; every one is followed by a plain record, so
// that whatever a scan does next starts from where it left off.
const std::vector<std::string> tricky_records = {
    "\"p\"\"q\",r\"s",
    "\"x,\ny\r\n\",ab",
    "\"ab\"cd,e",
    "1,\"2\r\"",
    "\"\",,\"\"\"\"",
    "a,b,",
    "\r",
    "\n\n",
    "x\ry,2\r",
    "\"z\xFF\xC3\",y",
    "\xC3\xA9t\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x8E\xA8",
    std::string("x\0y,\"\0\"", 7),
    "\"a\"\"\",b",
    "\"a\"\r",
    "\"a\"\rb,c",
    "\"a\"\"b\"\"c\"\"d\"\"e\"\"f\"\"g\"\"h\"\"i\"\"j\"\"k\"\"l\"\"m\"\"n\"\"o\"\"p\"\"q\"\"r\"\"s"
    "\"\"t\"\"u\"\"v\"\"w\"\"x\"",
    std::string(150, 'x') + ",\"" + std::string(70, 'y') + "\n" + std::string(70, 'z') + "\",w",
    std::string(70, ','),
    "\r\"q\",r",
    "a\"b\"c,\"d\"",
};

// One test per case, so that the cases run side by side.
class CsvScanPlaces : public CsvScans, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CsvScanPlaces, TrickyRecordReadsAlikeAtEveryPlaceInABlock) {
    const std::size_t i = GetParam();
    for (std::size_t shift = 0; shift <= 65; ++shift) {
        // A filler record of `shift` bytes moves the case across the 64 places of a block.
        std::string input =
            "a,b,c\n" + std::string(shift, 'f') + ",g\n" + tricky_records[i] + "\nq,r,s\n";
        expect_alike(input, fmt::format("case {} shifted by {}", i, shift));
        // The same case as the file's last bytes, with and without its line feed.
        input = "a,b,c\n" + std::string(shift, 'f') + ",g\n" + tricky_records[i];
        expect_alike(input, fmt::format("case {} last, shifted by {}", i, shift));
    }
}

TEST_P(CsvScanPlaces, TrickyRecordReadsAlikeAcrossTheBufferEdge) {
    const std::string record = tricky_records[GetParam()] + "\n";
    for (const std::size_t cut : {std::size_t{1}, record.size() / 2, record.size() - 1}) {
        // The case's record starts `cut` bytes before the buffer's edge, after filler records of
        // 4 KiB and one of the rest.
        std::string input = "a,b,c\n";
        while (input.size() + 4096 + cut + 8 < buffer_size) {
            input += std::string(4094, 'f') + "\n";
        }
        input += std::string(buffer_size - cut - input.size() - 3, 'f') + ",g\n" + record;
        input += "q,r,s\n" + std::string(65536, 'h') + ",i\n";
        expect_alike(input, fmt::format("case {} cut {} before the edge", GetParam(), cut));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCase,
                         CsvScanPlaces,
                         ::testing::Range(std::size_t{0}, tricky_records.size()));

TEST_F(CsvScans, AnUnterminatedQuotedFieldReadsAlike) {
    expect_alike("a,b\n1,2\n3,\"open\n4,5\n6,7\n", "unterminated");
}

// Random CSV from bytes that matter to the rules, quoted fields mostly well formed.
std::string random_csv(std::mt19937& random, std::size_t records) {
    static constexpr std::string_view alphabet[] = {"a",
                                                    "b",
                                                    " ",
                                                    ",",
                                                    "\"",
                                                    "\n",
                                                    "\r",
                                                    std::string_view("\0", 1),
                                                    "\xC3\xA9",
                                                    "\xFF",
                                                    "\xC3",
                                                    "\r\n",
                                                    "xyz"};
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    std::string out;
    for (std::size_t r = 0; r < records; ++r) {
        const std::size_t fields = 1 + pick(6);
        for (std::size_t f = 0; f < fields; ++f) {
            if (f > 0) {
                out += ',';
            }
            const std::size_t length = pick(pick(4) == 0 ? 90 : 8);
            const bool quoted = pick(3) == 0;
            const bool broken = pick(12) == 0;
            std::string text;
            for (std::size_t b = 0; b < length; ++b) {
                const std::string_view piece = alphabet[pick(std::size(alphabet))];
                text += quoted && !broken && piece == "\"" ? "\"\"" : std::string(piece);
                if (!quoted && !broken &&
                    (piece == "," || piece == "\n" || piece == "\"" || piece == "\r\n")) {
                    text.pop_back();
                    text += piece == "\r\n" ? "\r" : "a";
                }
            }
            out += quoted ? "\"" + text + "\"" : text;
            if (broken && pick(2) == 0) {
                out += "\"";
            }
        }
        out += pick(4) == 0 ? "\r\n" : "\n";
    }
    return out;
}

// The random files in four runs of their own seed, so that the runs go side by side.
class RandomCsvs : public CsvScans, public ::testing::WithParamInterface<int> {};

TEST_P(RandomCsvs, ReadAlike) {
    std::mt19937 random(20261213 + GetParam());
    for (int file = 0; file < 100; ++file) {
        const std::string input = random_csv(random, 1 + static_cast<std::size_t>(file % 40));
        expect_alike(input, fmt::format("random file {} of run {}", file, GetParam()));
    }
}

INSTANTIATE_TEST_SUITE_P(FourRuns, RandomCsvs, ::testing::Range(0, 4));

TEST_F(CsvScans, ALargeRandomCsvReadsAlike) {
    // Large enough that records of every kind meet the buffer's edges.
    std::mt19937 random(20261213);
    std::string large;
    while (large.size() < 2 * buffer_size + 4096) {
        large += random_csv(random, 200);
    }
    expect_alike(large, "large random file");
}

} // namespace
