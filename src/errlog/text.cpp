#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

#include <utf8proc.h>

#include <nlohmann/json.hpp>

namespace errlog {

namespace detail {

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &c);
        if (used <= 0) {
            append_utf8(out, U'\uFFFD');
            ++bytes;
            --left;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(used));
        bytes += used;
        left -= used;
    }
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &c);
        if (used <= 0) {
            c = 0xFFFD;
            used = 1;
        }
        out.push_back(static_cast<char32_t>(c));
        bytes += used;
        left -= used;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    utf8proc_uint8_t buffer[4];
    const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string trim_white_space(std::string_view text) {
    const std::u32string chars = decode(text);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_white_space(chars[begin])) {
        ++begin;
    }
    while (end > begin && is_white_space(chars[end - 1])) {
        --end;
    }
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        append_utf8(out, chars[i]);
    }
    return out;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void put_digits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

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
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    put_digits(out, year, 4);
    out[4] = '-';
    put_digits(out + 5, month, 2);
    out[7] = '-';
    put_digits(out + 8, day, 2);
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
    for (const char32_t c : decode(valid_utf8(place))) {
        if (!is_control(c)) {
            append_utf8(kept, c);
        }
    }
    std::string trimmed = trim_white_space(kept);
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

std::string cut(std::string_view text, std::size_t n) {
    const std::u32string chars = detail::decode(text);
    if (chars.size() <= n) {
        return std::string(text);
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        detail::append_utf8(out, chars[i]);
    }
    out += "…";
    return out;
}

} // namespace errlog
