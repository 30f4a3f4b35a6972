#pragma once

// Licence values for existing works from a CSV file prepared outside the program: the file's rows,
// their check against the live works, and their promotion in chunks, each chunk its own workspace
// and one promotion through the single writer. A licence a work already has is never replaced.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rings::batch {

struct BatchRow {
    std::string source_id;
    std::string license;
    std::string reference;
    std::string source;
    std::string work_id; // lower-case hyphenated
};

// The skip reasons, counted and printed as they stand. A licence or reference longer than the
// library takes (common::longest_value_bytes) is skipped under common::long_value_reason.
inline constexpr std::string_view skip_empty_license = "empty licence value";
inline constexpr std::string_view skip_empty_reference = "empty citation/reference";
inline constexpr std::string_view skip_not_found = "work_id not found in art_works";
inline constexpr std::string_view skip_source = "source museum mismatch against live row";
inline constexpr std::string_view skip_source_id = "source_id mismatch against live row";
inline constexpr std::string_view skip_has_license = "already has a licence value, not overwritten";
// A later row for a work an earlier row of the file already fills: only the first counts, so
// chunks never overwrite each other's value.
inline constexpr std::string_view skip_repeated = "work_id given again, first row kept";

struct ValidationReport {
    std::vector<std::size_t> valid; // indices into the rows, in row order
    std::map<std::string, std::uint64_t, std::less<>> skipped;
};

// Fields of one line: commas separate, double quotes protect commas and may open anywhere in a
// field, a doubled quote inside quotes is one quote, an unclosed quote is no error.
[[nodiscard]] std::vector<std::string> split_csv_line(std::string_view line);

// The rows of a batch file's text. Fails with "empty csv", "csv missing column {name}",
// "row {line}: missing column" or "row {line}: bad work_id: {reason}".
[[nodiscard]] common::Result<std::vector<BatchRow>> parse_csv(std::string_view text);

// Fails with "reading {path}: {cause}" (also for text that is not UTF-8), else as parse_csv.
[[nodiscard]] common::Result<std::vector<BatchRow>>
read_csv_file(const std::filesystem::path& path);

// Checks every row against the live works, looking them up at most 1000 at a time. Takes no
// connection when no row has both a licence and a reference.
[[nodiscard]] RingResult<ValidationReport> validate(const door::Pool& pool,
                                                    const std::vector<BatchRow>& rows);

struct Applied {
    std::uint64_t written = 0;
    std::uint64_t chunks = 0;
};

// Stages and promotes the valid rows in chunks of `chunk_size` (at least 1), chunk i in the
// workspace "{batch_id}-chunk-{i}". Each chunk's workspace starts without open changes (what an
// earlier failed run left there was never checked), and a licence that appeared on a work since
// the check is left as it is: its change is discarded before the promotion. Chunks promoted before
// a failure stay promoted. The promotions are written as `actor`.
[[nodiscard]] RingResult<Applied> apply(const std::shared_ptr<door::Pool>& pool,
                                        const std::vector<BatchRow>& rows,
                                        const std::vector<std::size_t>& valid,
                                        std::string_view actor,
                                        std::string_view batch_id,
                                        std::uint64_t chunk_size);

} // namespace rings::batch
