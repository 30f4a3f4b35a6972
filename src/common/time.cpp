/*
 * Converts between UTC instants and their text. Reading moves a cursor once from left to right,
 * collects the fields as plain numbers, and checks the date and clock ranges only when the whole
 * text has matched. Writing splits the instant into whole seconds and a remainder, lets the date
 * library print the seconds, and appends fraction and offset by hand.
 */
#include "common/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <optional>

namespace common {
namespace {

using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A reader over the text that takes fixed-width digit runs and single characters.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : text_(text) {}

    // The position never passes the end of the text, so the subtraction cannot wrap. It moves only
    // when all the characters asked for are digits; a failed read leaves it where it was.
    std::optional<int> digits(std::size_t count) {
        if (text_.size() - at_ < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return value;
    }

    bool take(char expected) {
        if (at_ < text_.size() && text_[at_] == expected) {
            ++at_;
            return true;
        }
        return false;
    }

    bool take_either(char lower, char upper) { return take(lower) || take(upper); }

    [[nodiscard]] bool at_digit() const {
        return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9';
    }

    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<Timestamp> read_rfc3339(std::string_view text) {
    Cursor cursor(text);
    const auto year = cursor.digits(4);
    if (!year || !cursor.take('-')) {
        return std::nullopt;
    }
    const auto month = cursor.digits(2);
    if (!month || !cursor.take('-')) {
        return std::nullopt;
    }
    const auto day = cursor.digits(2);
    if (!day || !cursor.take_either('t', 'T')) {
        return std::nullopt;
    }
    const auto hour = cursor.digits(2);
    if (!hour || !cursor.take(':')) {
        return std::nullopt;
    }
    const auto minute = cursor.digits(2);
    if (!minute || !cursor.take(':')) {
        return std::nullopt;
    }
    const auto second = cursor.digits(2);
    if (!second) {
        return std::nullopt;
    }
    long fraction = 0;
    if (cursor.take('.')) {
        if (!cursor.at_digit()) {
            return std::nullopt;
        }
        // The fraction is scaled to microseconds by counting places: ".5" reads 5 and is padded to
        // 500000, while ".1234567" stops at 123456 and the 7 is consumed but dropped.
        int places = 0;
        while (cursor.at_digit()) {
            const int digit = *cursor.digits(1);
            if (places < 6) {
                fraction = fraction * 10 + digit;
                ++places;
            }
        }
        for (; places < 6; ++places) {
            fraction *= 10;
        }
    }
    minutes offset{0};
    // An offset is required, so a text that ends after the seconds fails here.
    if (!cursor.take_either('z', 'Z')) {
        int sign = 0;
        if (cursor.take('+')) {
            sign = 1;
        } else if (cursor.take('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        const auto offset_hours = cursor.digits(2);
        if (!offset_hours || !cursor.take(':')) {
            return std::nullopt;
        }
        const auto offset_minutes = cursor.digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
            return std::nullopt;
        }
        // One sign covers both parts: "-05:30" gives -(5 * 60 + 30) = -330 minutes.
        offset = minutes(sign * (*offset_hours * 60 + *offset_minutes));
    }
    if (!cursor.at_end()) {
        return std::nullopt;
    }
    // Building the date accepts impossible values such as 2025-02-29; ok() has to turn them down
    // before the conversion to sys_days below.
    const date::year_month_day civil{date::year(*year),
                                     date::month(static_cast<unsigned>(*month)),
                                     date::day(static_cast<unsigned>(*day))};
    if (!civil.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const auto local = date::sys_days(civil) + std::chrono::hours(*hour) + minutes(*minute) +
                       seconds(*second) + microseconds(fraction);
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 becomes 10:00
    // UTC.
    return Timestamp(local - offset);
}

} // namespace

Timestamp now() {
    return floor<microseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(Timestamp time, Rfc3339Fraction fraction, Rfc3339Offset offset) {
    // Flooring rounds towards the past, also before 1970, which keeps the remainder between 0 and
    // 999999. One microsecond before the epoch gives second -1 and remainder 999999, printed as
    // 23:59:59.999999; truncation would leave a negative remainder.
    const auto whole = floor<seconds>(time);
    const auto micros = static_cast<long>((time - whole).count());
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", whole);
    switch (fraction) {
    case Rfc3339Fraction::as_needed:
        // Three digits are enough when the remainder is a whole number of milliseconds: 120000
        // prints ".120", 120001 prints ".120001" and 0 prints nothing.
        if (micros % 1000 != 0) {
            text += fmt::format(".{:06}", micros);
        } else if (micros != 0) {
            text += fmt::format(".{:03}", micros / 1000);
        }
        break;
    case Rfc3339Fraction::milliseconds:
        text += fmt::format(".{:03}", micros / 1000);
        break;
    case Rfc3339Fraction::none:
        break;
    }
    switch (offset) {
    case Rfc3339Offset::numeric:
        text += "+00:00";
        break;
    case Rfc3339Offset::letter_z:
        text += "Z";
        break;
    }
    return text;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
    if (auto time = read_rfc3339(text)) {
        return *time;
    }
    return fail("'{}' is not an RFC 3339 time", text);
}

std::string format_utc(Timestamp time, std::string_view strftime_pattern) {
    // The date library prints decimals for %S when the time is finer than a second, hence the cut
    // to whole seconds first.
    return date::format(std::string(strftime_pattern), floor<seconds>(time));
}

} // namespace common
