#pragma once

// Reads one worksheet of an Office Open XML workbook (".xlsx"): the first row of the sheet's used
// area names the columns, every later row that holds anything is one record. Our own reader over
// libzip and expat; the used area is held sparsely, so one far-away cell costs one cell.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace import::xlsx_source {

// The largest sheet Excel itself makes.
inline constexpr std::uint64_t max_rows = 1'048'576;
inline constexpr std::uint32_t max_columns = 16'384;
// Caps on the zip container and what a sheet may hold in memory; each gives an unreadable workbook.
inline constexpr std::uint64_t max_part_bytes = 1'073'741'824;
inline constexpr std::uint64_t max_part_ratio = 200;
inline constexpr std::size_t max_cells = 16'777'216;
inline constexpr std::size_t max_text_bytes = 268'435'456;

enum class DateSystem {
    v1900,
    v1904
};

// A number shown as a date or a duration by its cell's number format.
struct DateTime {
    double serial = 0;
    bool duration = false;
    DateSystem system = DateSystem::v1900;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct IsoDateTime {
    std::string text{};
    friend bool operator==(const IsoDateTime&, const IsoDateTime&) = default;
};

struct IsoDuration {
    std::string text{};
    friend bool operator==(const IsoDuration&, const IsoDuration&) = default;
};

struct ErrorCode {
    std::string code;
    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// One cell: empty, integer, floating number, text, boolean, date-time, ISO texts or an error code.
using Cell = std::variant<std::monostate,
                          std::int64_t,
                          double,
                          std::string,
                          bool,
                          DateTime,
                          IsoDateTime,
                          IsoDuration,
                          ErrorCode>;

// The cell's text as records carry it.
[[nodiscard]] std::string cell_text(const Cell& cell);

struct XlsxError {
    enum class Kind {
        // The file's name does not end in ".xlsx".
        not_xlsx,
        // No sheet is named `text`.
        no_sheet,
        // The used area is `rows` high, more than max_rows.
        too_many_rows,
        // The workbook could not be read; `text` describes why.
        unreadable,
    };
    Kind kind;
    std::string text{};
    std::uint64_t rows = 0;

    [[nodiscard]] std::string display() const;
    friend bool operator==(const XlsxError&, const XlsxError&) = default;
};

class Workbook;

// Opens the workbook: its sheet list, shared strings, number formats and date system.
[[nodiscard]] tl::expected<std::unique_ptr<Workbook>, XlsxError>
open_book(const std::filesystem::path& path);

// The names of all sheets in workbook order.
[[nodiscard]] tl::expected<std::vector<std::string>, XlsxError>
sheet_names(const std::filesystem::path& path);

class XlsxReader {
public:
    // Reads the named sheet (byte for byte), or the first one, into memory. Every error happens
    // here.
    [[nodiscard]] static tl::expected<XlsxReader, XlsxError>
    open(const std::filesystem::path& path, const std::optional<std::string>& sheet);

    // The next non-blank row as a record with every column name as a key, or none at the end.
    [[nodiscard]] std::optional<nlohmann::json> next_record();

    // The index of the row read last, counted from 0 for the header row.
    [[nodiscard]] std::uint64_t position() const { return next_; }

    // Continues after the given row index (at most the last row).
    void seek(std::uint64_t row) { next_ = std::min(row, last_); }

    [[nodiscard]] const std::vector<std::string>& headers() const { return headers_; }

    // The number of data rows of the used area (its height minus one).
    [[nodiscard]] std::uint64_t rows() const { return last_; }

    struct Stored;

private:
    XlsxReader() = default;

    std::shared_ptr<const Stored> range_;
    std::vector<std::string> headers_;
    std::uint64_t last_ = 0;
    std::uint64_t next_ = 0;
};

} // namespace import::xlsx_source
