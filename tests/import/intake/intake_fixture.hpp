#pragma once

// A fresh library database for the intake tests, with its own pool, and small helpers to write
// sources, drive runs and read what they wrote.

#include "door/door.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/mapping.hpp"
#include "support/database.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace intake_test {

// The CSV mapping the tests use: identifier ID, fields title and artist, rights by a Rights column.
inline constexpr std::string_view csv_mapping_text = R"({
  "format": "trezzolane.mapping/1", "id": "objects", "source": "tms", "name": "Test Museum",
  "reader": {"kind": "csv"},
  "identifier": {"from": "ID"},
  "fields": {"title": {"from": "Title"}, "artist_display": {"from": "Artist"}},
  "rights": {"rules": [{"when": {"column": "Rights", "equals": "restricted"}, "rights": "restricted"}],
             "default": "unknown"}
})";

[[nodiscard]] import::mapping::Mapping csv_mapping();

// "ID,Title,Artist,Rights" and `rows` records with ids 1..rows.
[[nodiscard]] std::string csv_of(int rows, int first_id = 1);

void write_file(const std::filesystem::path& path, std::string_view text);

// A fresh database holding the schema scripts, with a pool of its own.
struct Library {
    static std::unique_ptr<Library> create();

    std::optional<support::FreshDatabase> database;
    std::shared_ptr<door::Pool> pool;

    [[nodiscard]] door::pg::Connection connect() const;
    // Runs one statement that must succeed.
    void execute(const std::string& sql, std::vector<door::pg::Param> params = {}) const;
    // The first column of the first row; the empty text for NULL.
    [[nodiscard]] std::string scalar(const std::string& sql,
                                     std::vector<door::pg::Param> params = {}) const;
    // Every row of a query as "a|b|c" lines.
    [[nodiscard]] std::vector<std::string> rows(const std::string& sql,
                                                std::vector<door::pg::Param> params = {}) const;
    // The staged rows of a set in order, without the set id.
    [[nodiscard]] std::vector<std::string> staged_rows(const std::string& set_id) const;
    // The source records without run id and arrival time, in key order.
    [[nodiscard]] std::vector<std::string> source_records() const;
};

// Records a run and drives it to its end in this thread; gives the run id.
[[nodiscard]] std::string import_now(Library& library,
                                     const import::mapping::Mapping& mapping,
                                     const std::filesystem::path& file);

// Waits (up to a minute) until the run has no driver and its row is no longer "reading".
void wait_until_stopped(const import::intake::Runs& drivers,
                        Library& library,
                        const std::string& run_id);

} // namespace intake_test
