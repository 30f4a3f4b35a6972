/*
 * Turns raw error-log values into plain text: a UTC timestamp, a place label and a JSON object.
 * clean_place repairs the encoding before it decodes, then drops control characters, trims, and
 * calls cut last, so the length limit counts just the characters that survive. Nothing here keeps
 * state between calls.
 */
#include "common/text.hpp"

#include "common/civil_date.hpp"
#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

#include <nlohmann/json.hpp>

#include <utf8proc.h>

namespace errlog {

namespace detail {

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

namespace {

void put_digits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

// Writes 24 bytes and no terminating zero, so out must have room for 24. Division truncates toward
// zero, hence times before the epoch borrow from the next larger unit: -1 ms gives milli 999 and
// second -1, which becomes day -1 and second 86399, or 23:59:59.999.
void format_utc_millis(std::int64_t millis, char* out) {
    std::int64_t seconds = millis / 1000;
    std::int64_t milli = millis % 1000;
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t in_day = seconds % 86400;
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    const common::CivilDate date = common::civil_from_days(days);
    put_digits(out, date.year, 4);
    out[4] = '-';
    put_digits(out + 5, date.month, 2);
    out[7] = '-';
    put_digits(out + 8, date.day, 2);
    out[10] = 'T';
    put_digits(out + 11, in_day / 3600, 2);
    out[13] = ':';
    put_digits(out + 14, in_day % 3600 / 60, 2);
    out[16] = ':';
    put_digits(out + 17, in_day % 60, 2);
    out[19] = '.';
    put_digits(out + 20, milli, 3);
    out[23] = 'Z';
}

std::string clean_place(std::string_view place) {
    std::string kept;
    for (const char32_t c : common::decode_utf8(common::repaired_utf8(place))) {
        if (!is_control(c)) {
            common::append_utf8(kept, c);
        }
    }
    std::string trimmed(common::trimmed(kept));
    if (trimmed.empty()) {
        return "unknown";
    }
    return cut(trimmed, 120);
}

std::string entry_json(const ErrorEntry& entry) {
    nlohmann::ordered_json object;
    object["at"] = entry.at;
    object["place"] = entry.place;
    object["message"] = entry.message;
    return object.dump();
}

} // namespace detail

// The ellipsis comes on top of n: with n = 3, "abcde" becomes "abc…", four characters.
std::string cut(std::string_view text, std::size_t n) {
    const std::u32string chars = common::decode_utf8(text);
    if (chars.size() <= n) {
        return std::string(text);
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        common::append_utf8(out, chars[i]);
    }
    out += "…";
    return out;
}

} // namespace errlog
