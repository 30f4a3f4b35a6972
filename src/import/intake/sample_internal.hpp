#pragma once

// The first records of a file source, read by the reader of its kind; shared by preview and
// inspection.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace import::intake::detail {

struct Sampled {
    std::vector<nlohmann::json> records;
    // The CSV or workbook reader's header names; empty for the other kinds.
    std::vector<std::string> headers;
    // The workbook's data rows below the header row; 0 for the other kinds.
    std::uint64_t sheet_rows = 0;
};

// Whether `kind` is one of "csv", "jsonl", "xml", "xlsx".
[[nodiscard]] bool is_sampled_file_kind(std::string_view kind);

// Up to `limit` records of a file of one of those kinds (`sheet`: the worksheet, else the first).
// The first error of the reader, opening or reading, ends it with the reader's own text.
[[nodiscard]] common::Result<Sampled> sample_file(std::string_view kind,
                                                  const std::filesystem::path& path,
                                                  const std::optional<std::string>& sheet,
                                                  std::size_t limit);

} // namespace import::intake::detail
