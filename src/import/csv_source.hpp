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
#include <span>
#include <string>
#include <string_view>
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
        // The record beginning on `line` exceeds max_record_bytes or max_fields; reading goes on
        // after it.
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

// The block scan's index of a buffer's structural bytes; defined where it is built.
struct CsvWideIndex;

class CsvReader {
public:
    CsvReader(CsvReader&&) noexcept;
    CsvReader& operator=(CsvReader&&) noexcept;
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader();

    // Opens the file and reads its header row; an error while reading it is the error of the open.
    [[nodiscard]] static tl::expected<CsvReader, CsvError> open(const std::filesystem::path& path);

    // The next record's values, or none once the file is exhausted (and after an unterminated
    // quoted field). The views point into the reader's own memory and hold until its next call; in
    // the steady state reading allocates nothing.
    [[nodiscard]] tl::expected<std::optional<std::span<const std::string_view>>, CsvError>
    next_view();
    // The next record as owned text: next_view, copied.
    [[nodiscard]] tl::expected<std::optional<CsvRecord>, CsvError> next_record();
    // The JSON object of a record's values under this reader's headers, by CsvRecord::to_json's
    // rules.
    [[nodiscard]] nlohmann::json to_json(std::span<const std::string_view> values) const;

    // The byte offset of the next unread byte; none when the file's position cannot be read. Right
    // after a record it is the offset just past the line feed that ended it.
    [[nodiscard]] std::optional<std::uint64_t> position() const;
    // Sets the file to an absolute offset; headers stay as they are, and the line counter becomes
    // the number of the line the offset lies on, as if the file had been read up to there.
    [[nodiscard]] tl::expected<void, CsvError> seek(std::uint64_t offset);

    [[nodiscard]] const std::vector<std::string>& headers() const { return *headers_; }

    [[nodiscard]] const std::vector<std::string>& columns() const { return columns_; }

    [[nodiscard]] std::uint64_t line() const { return line_; }

private:
    // How records lying whole in the buffer are read: by the general byte rules alone, by a scalar
    // scan, or by a 64-byte-block scan on processors that have AVX2.
    enum class Scan : std::uint8_t {
        rules,
        scalar,
        wide
    };

    CsvReader();

    [[nodiscard]] std::span<const std::string_view> values() const {
        return {views_.data(), view_count_};
    }

    // Reads the next record into views_; false at the end.
    tl::expected<bool, CsvError> read_view();
    // Reads from `chunk`, the buffer's unread bytes (empty at the end or on the error in `error`).
    tl::expected<bool, CsvError> read_by_rules(std::string_view chunk, std::string& error);
    bool read_simple_record(std::string_view chunk);
    bool read_wide_record(std::string_view chunk);
    void finish_whole_record(std::size_t length, std::uint64_t line_feeds, bool dirty);

    std::shared_ptr<const std::vector<std::string>> headers_;
    std::vector<std::string> columns_;
    // The header positions in the JSON object's key order, when no two headers are equal.
    std::vector<std::uint32_t> key_order_;
    detail::BufferedFile input_;
    Scan scan_ = Scan::scalar;
    std::unique_ptr<CsvWideIndex> wide_;
    // The last record's first view_count_ views, into the buffer, unescaped_, side_ or
    // rule_values_; the vector only grows, so that no record pays for its room again.
    std::vector<std::string_view> views_;
    std::size_t view_count_ = 0;
    // In quoted fields of the last record, in order, the second quotation mark of each doubled
    // pair, still to be taken out.
    std::vector<const char*> dropped_;
    // The text of fields that differ from their bytes: doubled quotation marks made single, invalid
    // UTF-8 and NUL made U+FFFD.
    std::unique_ptr<char[]> unescaped_;
    std::size_t unescaped_room_ = 0;
    std::string side_;
    // The values of a record read by the general rules.
    std::vector<std::string> rule_values_;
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
