#pragma once

// Times are UTC instants with microsecond precision, the precision PostgreSQL keeps.

#include "common/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace common {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The system clock, cut to microseconds.
[[nodiscard]] Timestamp now();

// How many digits follow the seconds.
enum class Rfc3339Fraction {
    as_needed,    // none when the fraction is zero, else 3 or 6 digits, as many as it needs
    milliseconds, // always 3 digits
    none,         // whole seconds
};

// How the zero offset of UTC is written.
enum class Rfc3339Offset {
    numeric, // "+00:00"
    letter_z // "Z"
};

// For example 2025-03-14T09:26:53.589793+00:00 with the defaults, 2026-12-12T04:50:05.123Z with
// milliseconds and the letter Z. A fraction is cut, not rounded.
[[nodiscard]] std::string format_rfc3339(Timestamp time,
                                         Rfc3339Fraction fraction = Rfc3339Fraction::as_needed,
                                         Rfc3339Offset offset = Rfc3339Offset::numeric);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("T" and "Z" in either case), turning a
// non-zero offset into UTC; digits of the fraction beyond microseconds are cut. Fails with
// "'{text}' is not an RFC 3339 time" for any other text, an impossible date or time, or a leap
// second.
Result<Timestamp> parse_rfc3339(std::string_view text);

// The time in UTC through a strftime-style pattern of Howard Hinnant's date library, with whole
// seconds (e.g. "%Y%m%d-%H%M%S" gives "20261213-075410").
[[nodiscard]] std::string format_utc(Timestamp time, std::string_view strftime_pattern);

} // namespace common
