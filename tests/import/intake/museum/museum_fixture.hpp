#pragma once

// A museum's database on the beside server, made once per test program: a table with a one-column
// primary key, one without a key (beside a table of the same name with a key in another schema),
// one with a composite key whose first column repeats across the batch boundary, a table of exactly
// one batch, a table of large bytea rows, two views (one of identical rows), a recursive view that
// never answers, a materialized view, and a schema that the database's own search_path puts in
// front of public.

#include "import/intake/museum_db.hpp"
#include "support/database.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace museum_test {

// A file made by tests/fixtures/make_museum_sources.py.
[[nodiscard]] std::filesystem::path source_file(const std::string& name);

class MuseumTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The museum database's name.
    static const std::string& museum();
    // Runs statements on the museum database as its owner.
    static void run(const std::string& database, const std::string& sql);
    // Every row of a relation of the schema public as compact JSON texts, sorted, read by the
    // owner.
    static std::vector<std::string> all_rows(const std::string& relation);
    static std::string scalar(const std::string& database, const std::string& sql);
    // The name of the reader role of a database: the prefix and the database's oid.
    static std::string reader_of(const std::string& database);

    // How the code under test reaches the server: the "local" target with the test role, and an
    // application-support folder of this test.
    import::intake::museum_db::Access access_;
    support::TempFolder folder_;

    static std::unique_ptr<support::FreshDatabase> database_;
};

// Compact JSON texts, sorted.
[[nodiscard]] std::vector<std::string> texts_of(const std::vector<nlohmann::json>& records);

} // namespace museum_test
