#pragma once

// Reads a comma-separated export with a header row, one record at a time, through a 1 MiB buffer.

#include "import/text_internal.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace import::csv_source {

// A record may hold at most this many bytes of field text and this many fields; a larger one is
// passed over whole and reported, so that one runaway field cannot exhaust memory.
inline constexpr std::size_t max_record_bytes = 16'777'216;
inline constexpr std::size_t max_fields = 65'536;

struct CsvError {
    enum class Kind {
        // A quoted field never closes; `line` is where it began. Reading ends.
        unterminated,
        // The system failed to read the file; `text` is its description.
        read,
        // The record beginning on `line` exceeds max_record_bytes or max_fields; reading goes on after it.
        too_large,
    };
    Kind kind;
    std::uint64_t line = 0;
    std::string text{};

    // The sentence shown to the curator.
    [[nodiscard]] std::string display() const;
    friend bool operator==(const CsvError&, const CsvError&) = default;
};

struct CsvRecord {
    // The reader's header list, shared by every record it gives.
    std::shared_ptr<const std::vector<std::string>> headers;
    std::vector<std::string> values;

    // Header i maps to value i, as JSON strings; values beyond the last header are dropped, headers
    // beyond the last value are absent, and with two equal headers the later column wins.
    [[nodiscard]] nlohmann::json to_json() const;
};

class CsvReader {
public:
    // Opens the file and reads its header row; an error while reading it is the error of the open.
    [[nodiscard]] static tl::expected<CsvReader, CsvError> open(const std::filesystem::path& path);

    // The next record, or none once the file is exhausted (and after an unterminated quoted field).
    [[nodiscard]] tl::expected<std::optional<CsvRecord>, CsvError> next_record();

    // The byte offset of the next unread byte; none when the file's position cannot be read. Right
    // after a record it is the offset just past the line feed that ended it.
    [[nodiscard]] std::optional<std::uint64_t> position() const;
    // Sets the file to an absolute offset; headers stay as they are, and the line counter becomes the
    // number of the line the offset lies on, as if the file had been read up to there.
    [[nodiscard]] tl::expected<void, CsvError> seek(std::uint64_t offset);

    [[nodiscard]] const std::vector<std::string>& headers() const { return *headers_; }
    [[nodiscard]] const std::vector<std::string>& columns() const { return columns_; }
    [[nodiscard]] std::uint64_t line() const { return line_; }

private:
    CsvReader() = default;
    tl::expected<std::optional<std::vector<std::string>>, CsvError> read_values();
    bool read_simple_record(std::string_view chunk, std::vector<std::string>& values);

    std::shared_ptr<const std::vector<std::string>> headers_;
    std::vector<std::string> columns_;
    detail::BufferedFile input_;
    // The bytes of a field gathered from several runs, kept between records up to this size.
    static constexpr std::size_t kept_field_capacity = 1'048'576;
    std::vector<char> field_;
    // Whether the buffer's bytes are clean UTF-8, as of the buffer's fill numbered `checked_fill_`.
    std::uint64_t checked_fill_ = 0;
    bool clean_chunk_ = false;
    std::uint64_t line_ = 1;
    bool done_ = false;
};

} // namespace import::csv_source
