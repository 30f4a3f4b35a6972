#pragma once

// What a source holds, without importing it: its tables or worksheets, its column names, its first
// records and roughly how many rows it has.

#include "common/result.hpp"
#include "door/door.hpp"
#include "import/intake/museum_db.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace import::intake {

inline constexpr std::size_t inspect_records = 5;

struct Inspect {
    std::vector<std::string> columns;
    std::vector<nlohmann::json> sample;
    std::optional<std::int64_t> rows_estimate;
    // None for the kinds that have no tables (the key is then left out).
    std::optional<std::vector<std::string>> tables;

    friend bool operator==(const Inspect&, const Inspect&) = default;
};

// {"columns", "sample", "rows_estimate"[, "tables"]} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const Inspect& inspect);

// Inspects the source of the reader kind (compared exactly) at `location`: a file path, or for
// "postgres" a database name read in a museum read. `table` names the worksheet, SQLite table or
// PostgreSQL relation; the first one when absent. The source gate is the caller's. Fails with
// "unknown reader kind '{}'", the reader's own text, "the file holds no table", "'{}' is not a
// database NAME", the door's, pool's or museum read's text, "the database holds no table", "'{}' is
// not a plain table name" or the client's text of a failing statement; a SQLite file's statement
// still running after `limit`, or a museum database's statement running longer, is stopped with
// museum_db::too_slow_text.
[[nodiscard]] common::Result<Inspect>
import_inspect(const door::Setup& setup,
               std::string_view kind,
               std::string_view location,
               const std::optional<std::string>& table,
               std::chrono::seconds limit = museum_db::read_time_limit);

} // namespace import::intake
