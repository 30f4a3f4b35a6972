#pragma once

// The driver loop's road into a table of a museum's PostgreSQL database (reader kind "postgres").
// The driver loop calls only these declarations; museum_table.cpp defines them over the museum
// table source (pg_source.hpp).

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace import::intake::engine {

// What the driver loop hands the table source when it opens it.
struct TableOpen {
    // The real application-support folder of the environment the program captured at its start.
    std::filesystem::path real_app_support_dir;
    std::string database; // the run's location: a database name on this computer (checked plain)
    std::string table;    // the reader section's `table`
    std::int64_t rows_read = 0;           // the run's rows read so far
    std::optional<nlohmann::json> cursor; // the run's stored cursor, none before the first batch
};

// One batch of a table: up to batch_size items in all, fewer when they reached batch_bytes.
struct TableBatch {
    std::vector<nlohmann::json> records;
    std::vector<std::string> unreadable;
    // The cursor stored with the batch: {"keyset": ...} and, on a rescanning run's first batch,
    // "resume_notice".
    nlohmann::json cursor;
    // False when the table holds nothing after this batch.
    bool more = false;
};

// A table read in keyed batches inside one read-only transaction.
class TableSource {
public:
    virtual ~TableSource() = default;
    // The next batch; an empty batch at the end of the table.
    [[nodiscard]] virtual common::Result<TableBatch> next_batch() = 0;
    // Ends the read-only transaction and lets the museum database go.
    [[nodiscard]] virtual common::Result<void> close() = 0;
};

[[nodiscard]] common::Result<std::unique_ptr<TableSource>> open_table_source(const TableOpen& open);

} // namespace import::intake::engine
