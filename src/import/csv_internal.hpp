#pragma once

// For tests: the ways the CSV reader can take records lying whole in its buffer, so that each can
// be compared with the others over the same input.

namespace import::csv_source::internal {

enum class CsvScan {
    // The block scan where the processor has AVX2, PCLMULQDQ and BMI2, else the scalar scan.
    automatic,
    // The general byte rules for every record.
    rules,
    // The scalar scan, with the byte rules for what it does not take.
    scalar,
    // The block scan, with the byte rules for what it does not take; as scalar without AVX2.
    wide,
};

// Sets the way of readers opened from now on (process-wide).
void force_csv_scan(CsvScan scan);

// Whether this processor can run the block scan.
[[nodiscard]] bool wide_scan_supported();

} // namespace import::csv_source::internal
