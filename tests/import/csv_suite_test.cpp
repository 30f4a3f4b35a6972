// The shared CSV parser test suite (the npm package csv-spectrum) against the CSV reader.

#include "import/csv_source.hpp"
#include "import_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(CsvSpectrum, EveryCaseReadsToItsExpectedRecords) {
    const std::filesystem::path root(TC_CSV_SPECTRUM);
    std::size_t cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "csvs")) {
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        std::ifstream in(root / "json" / (name + ".json"));
        ASSERT_TRUE(in);
        nlohmann::json expected = nlohmann::json::parse(in);
        // One case of the suite holds its single record as a bare object.
        if (expected.is_object()) {
            expected = nlohmann::json::array({expected});
        }
        // That same case's JSON names a phone number its CSV does not hold: the suite's own slip,
        // not a reading rule. The CSV's bytes are what the reader must give.
        if (name == "location_coordinates") {
            expected[0]["Contact Phone Number"] = "2095257564";
        }
        auto reader = import::csv_source::CsvReader::open(entry.path());
        ASSERT_TRUE(reader) << reader.error().display();
        nlohmann::json records = nlohmann::json::array();
        for (;;) {
            auto next = reader->next_record();
            ASSERT_TRUE(next) << next.error().display();
            if (!*next) {
                break;
            }
            records.push_back((*next)->to_json());
        }
        EXPECT_EQ(records, expected);
        ++cases;
    }
    EXPECT_GE(cases, 12u);
}

} // namespace
