#pragma once

// Days since 1970-01-01 and civil dates of the proleptic Gregorian calendar, both ways (Howard
// Hinnant's algorithms). Plain arithmetic without allocation, so the crash hook may use it.

#include <cstdint>

namespace common {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1; // 1..12
    unsigned day = 1;   // 1..31
    bool operator==(const CivilDate&) const = default;
};

// The days since 1970-01-01 of a valid date (negative before it).
[[nodiscard]] constexpr std::int64_t days_from_civil(CivilDate date) noexcept {
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned m = date.month;
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date `days` days after 1970-01-01 (before it when negative).
[[nodiscard]] constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{.year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0),
                     .month = month,
                     .day = day};
}

} // namespace common
