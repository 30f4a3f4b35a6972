/*
 * Turns one sheet of an .xlsx workbook into JSON records, with the first row that holds a value as
 * the column names. open_book reads the package's small parts into a Workbook: sheet list,
 * relationships, number formats and shared strings. XlsxReader::open then streams the chosen sheet
 * through SheetHandler into compact cells, sorts them and fixes range and headers, after which the
 * Workbook is no longer needed. next_record walks the sorted cells and builds one object of texts
 * per non-blank row. Each part passes through parse_part, which caps its size, and a handler stops
 * its own parse by setting `failure`.
 */
#include "import/xlsx_source.hpp"

#include "common/civil_date.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "import/expat_internal.hpp"
#include "import/text_internal.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace import::xlsx_source {

namespace fs = std::filesystem;

// `text` holds the sheet's name for no_sheet and the cause for unreadable; `rows` is read for
// too_many_rows alone.
std::string XlsxError::display() const {
    switch (kind) {
    case Kind::not_xlsx:
        return "Save the workbook as .xlsx or .csv and bring that in.";
    case Kind::no_sheet:
        return fmt::format("the workbook has no sheet named '{}'", text);
    case Kind::too_many_rows:
        return fmt::format("the sheet has {} rows, more than Excel's own limit of {}; split it and "
                           "bring in the parts",
                           rows,
                           max_rows);
    case Kind::unreadable:
        return fmt::format("the workbook could not be read: {}", text);
    }
    return {};
}

namespace {

tl::unexpected<XlsxError> unreadable(std::string text) {
    return tl::unexpected(XlsxError{.kind = XlsxError::Kind::unreadable, .text = std::move(text)});
}

// ---- numbers and dates -------------------------------------------------------------------------

// The shortest decimal text that reads back as `value`, never in exponent form.
std::string plain_decimal(double value) {
    // The longest shortest-form double, such as -1.2345678901234567e-308, takes 24 characters, so
    // the conversion cannot run out of room.
    std::array<char, 64> buffer{};
    // The scientific form gives the shortest digits; the fixed form would print every digit of a
    // large number's binary value (123456789012345696 where 123456789012345700 reads back the
    // same).
    const auto result = std::to_chars(
        buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string text(buffer.data(), result.ptr);
    const auto e = text.find('e');
    // Infinity and NaN are printed without an exponent and are returned as they are.
    if (e == std::string::npos) {
        return text;
    }
    // The digits are kept without their point, and `point` says how many of them stand before it.
    // 1234.5 arrives as 1.2345e+03: digits 12345, point 1 + 3 = 4.
    const int exponent = std::stoi(text.substr(e + 1));
    std::string mantissa = text.substr(0, e);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    int point = 0;
    for (const char c : mantissa) {
        if (c == '.') {
            point = static_cast<int>(digits.size());
        } else {
            digits.push_back(c);
        }
    }
    // A single digit such as 5e-01 has no point, which then counts as standing behind it.
    if (mantissa.find('.') == std::string::npos) {
        point = static_cast<int>(digits.size());
    }
    point += exponent;
    // 0.00125 arrives as 1.25e-03, so point is 1 - 3 = -2 and two zeros go between "0." and 125.
    if (point <= 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    }
    // 1.5e+20 has the digits 15 and point 21, so 19 zeros are appended.
    if (point >= static_cast<int>(digits.size())) {
        return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    }
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

std::string number_text(double value) {
    // Below 1e15 a double holds every whole number exactly and the cast cannot overflow. It also
    // turns -0.0 into "0". Infinity and NaN fail the first test and go on to plain_decimal.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return fmt::format("{}", static_cast<std::int64_t>(value));
    }
    return plain_decimal(value);
}

std::string date_text(const DateTime& date) {
    // Elapsed time stays a count of days: 36 hours come out as "1.5".
    if (date.duration) {
        return plain_decimal(date.serial);
    }
    // Beyond the year 9999 (or before year 0) a serial names no date a workbook can show.
    if (!std::isfinite(date.serial) || std::fabs(date.serial) > 2'958'466.0) {
        return number_text(date.serial);
    }
    // Rounded to the millisecond first, so that 14:30:05 stored as a binary fraction stays
    // 14:30:05.
    const auto ms = static_cast<std::int64_t>(std::llround(date.serial * 86'400'000.0));
    // Rounds down for negative serials too, so that the time of day is never negative: -1 ms gives
    // day -1 and 86,399,999 ms, which is 23:59:59. Plain division would give day 0.
    std::int64_t day = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
    const std::int64_t seconds = (ms - day * 86'400'000) / 1000;
    const std::string time =
        fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    // A serial from 0 up to 1 has no day part and is shown as a time alone: 0.5 becomes
    // "12:00:00".
    if (date.serial >= 0 && date.serial < 1) {
        return time;
    }
    std::int64_t epoch = 0;
    // Day 0 is 1 January 1904 here. In the 1900 system the base moves back by one day from serial
    // 60 on: 59 gives 1900-02-28 and 61 gives 1900-03-01.
    if (date.system == DateSystem::v1904) {
        epoch = common::days_from_civil({.year = 1904, .month = 1, .day = 1});
    } else {
        // The 1900 system counts a 29 February 1900 that never was.
        epoch = common::days_from_civil(
            date.serial < 60 ? common::CivilDate{.year = 1899, .month = 12, .day = 31}
                             : common::CivilDate{.year = 1899, .month = 12, .day = 30});
    }
    const common::CivilDate civil = common::civil_from_days(epoch + day);
    const std::string text = fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
    // Midnight is left out: 45000 in the 1900 system becomes "2023-03-15", and 45000.5 becomes
    // "2023-03-15T12:00:00".
    return seconds == 0 ? text : text + "T" + time;
}

} // namespace

// A new alternative of Cell needs its own overload here. An empty cell and an empty text both come
// out as "", so the difference is lost from this point on.
std::string cell_text(const Cell& cell) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }

        std::string operator()(std::int64_t value) const { return fmt::format("{}", value); }

        std::string operator()(double value) const { return number_text(value); }

        std::string operator()(const std::string& value) const { return value; }

        std::string operator()(bool value) const { return value ? "TRUE" : "FALSE"; }

        std::string operator()(const DateTime& value) const { return date_text(value); }

        std::string operator()(const IsoDateTime& value) const { return value.text; }

        std::string operator()(const IsoDuration& value) const { return value.text; }

        std::string operator()(const ErrorCode& value) const { return value.code; }
    };

    return std::visit(Visitor{}, cell);
}

namespace {

// ---- zip parts ---------------------------------------------------------------------------------

struct ZipClose {
    // zip_discard closes the archive without writing anything back to the file.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

using Archive = std::unique_ptr<zip_t, ZipClose>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Drops a namespace prefix, so "x:row" and "row" are handled alike by all handlers.
std::string_view local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expat passes names and values in turn, ended by a null pointer. The first attribute with the
// local name wins, so "id" finds "r:id". The returned text belongs to expat and must be copied
// before the start callback ends.
const char* attribute(const XML_Char** attributes, std::string_view name) {
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (local_name(attributes[i]) == name) {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

// What a part's parse does with its elements; `failure` stops the parse.
class PartHandler {
public:
    virtual ~PartHandler() = default;
    virtual void start(std::string_view name, const XML_Char** attributes) = 0;
    virtual void end(std::string_view name) = 0;

    virtual void text(std::string_view) {}

    // Set by a handler in the middle of a callback; parse_part returns it in place of expat's own
    // message.
    std::optional<std::string> failure;
};

// Joins expat's C callbacks to a PartHandler. Expat keeps only the address, so the context has to
// live until the last XML_Parse call.
struct ParseContext {
    XML_Parser parser;
    PartHandler* handler;

    // Runs after each callback. XML_FALSE makes the stop final, so XML_Parse reports an error, but
    // expat may still deliver an end callback for an empty element.
    void check() {
        if (handler->failure) {
            XML_StopParser(parser, XML_FALSE);
        }
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* context = static_cast<ParseContext*>(data);
        context->handler->start(local_name(name), attributes);
        context->check();
    }

    static void on_end(void* data, const XML_Char* name) {
        auto* context = static_cast<ParseContext*>(data);
        context->handler->end(local_name(name));
        context->check();
    }

    static void on_text(void* data, const XML_Char* text, int length) {
        auto* context = static_cast<ParseContext*>(data);
        // The text has no terminating NUL, and one run of characters may arrive in several pieces,
        // so handlers append rather than assign.
        context->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
        context->check();
    }

    static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* context = static_cast<ParseContext*>(data);
        // Workbook parts never carry a document type; one that does is refused before any of its
        // declarations is read.
        context->handler->failure = "a part of the workbook carries a document type declaration";
        context->check();
    }
};

// Returns a copy, because libzip's text belongs to the error object and may go with it.
std::string zip_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

// Whether a package without the part is refused.
enum class Part {
    required,
    optional
};

// Streams one part of the package through expat into the handler. Parts are never written anywhere.
std::optional<std::string> parse_part(zip_t* archive,
                                      const std::string& name,
                                      PartHandler& handler,
                                      Part part = Part::required) {
    // Part names are matched without regard to case, so a relationship that spells its target in
    // other letters still finds it.
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
        // A missing optional part looks like a successful parse: the handler is never called and
        // keeps its initial values.
        return part == Part::required
                   ? std::optional<std::string>(fmt::format("the part {} is missing", name))
                   : std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        return fmt::format("{}: {}", name, zip_text(zip_get_error(archive)));
    }
    // Sizes count only when libzip marks them valid. This check refuses an oversized part before
    // anything is unpacked.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_part_bytes) {
        return fmt::format("the part {} is larger than {} bytes", name, max_part_bytes);
    }
    // Parts up to 1 MiB are exempt. The quotient is rounded down: 10,485,760 bytes from 65,536
    // give 160. A packed size of 0 counts as 1, which avoids a division by zero.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && (stat.valid & ZIP_STAT_COMP_SIZE) != 0 &&
        stat.size > 1'048'576 &&
        stat.size / std::max<zip_uint64_t>(stat.comp_size, 1) > max_part_ratio) {
        return fmt::format("the part {} expands more than {} times; it looks like a zip bomb",
                           name,
                           max_part_ratio);
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(
        zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        return fmt::format("{}: {}", name, zip_text(zip_get_error(archive)));
    }
    detail::ExpatParser parser = detail::make_parser(nullptr);
    if (!parser) {
        return std::string("out of memory");
    }
    // Lives on this stack frame, which is enough because every XML_Parse call happens in the loop
    // below.
    ParseContext context{.parser = parser.get(), .handler = &handler};
    XML_SetUserData(parser.get(), &context);
    XML_SetElementHandler(parser.get(), ParseContext::on_start, ParseContext::on_end);
    XML_SetCharacterDataHandler(parser.get(), ParseContext::on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), ParseContext::on_doctype);
    // Memory for unpacking stays at one chunk whatever the size of the part; what grows is only
    // what the handler keeps.
    std::vector<char> chunk(65'536);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            return fmt::format("{}: {}", name, zip_text(zip_file_get_error(file.get())));
        }
        total += static_cast<std::uint64_t>(got);
        // The sizes in the zip directory may lie; what is actually read is capped too.
        if (total > max_part_bytes || ((stat.valid & ZIP_STAT_SIZE) != 0 && total > stat.size)) {
            return fmt::format("the part {} is larger than its zip entry says or than {} bytes",
                               name,
                               max_part_bytes);
        }
        // A read of 0 bytes marks the end. Expat then gets an empty final buffer, which is how a
        // document cut off in the middle is noticed.
        const bool final = got == 0;
        if (XML_Parse(
                parser.get(), chunk.data(), static_cast<int>(got), final ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            // After a stop, expat's own message would only say that parsing was aborted, so the
            // handler's reason comes first.
            if (handler.failure) {
                return handler.failure;
            }
            return fmt::format("{}: {} at line {}",
                               name,
                               XML_ErrorString(XML_GetErrorCode(parser.get())),
                               XML_GetCurrentLineNumber(parser.get()));
        }
        if (final) {
            return std::nullopt;
        }
    }
}

// Turns "_xHHHH_" escapes of the workbook's strings into their characters.
std::string unescape(std::string text) {
    if (text.find("_x") == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // "_x000D_" becomes a carriage return and moves on by 7. "_x005F_x000D_" becomes the literal
    // "_x000D_": the first escape gives the underscore, and the rest starts with "x", so it is not
    // taken for another escape.
    for (std::size_t i = 0; i < text.size();) {
        if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && hex(text[i + 2]) &&
            hex(text[i + 3]) && hex(text[i + 4]) && hex(text[i + 5]) && text[i + 6] == '_') {
            // Four hex digits were checked above, so stoul can neither throw nor overflow.
            const auto code =
                static_cast<std::uint32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
            // NUL and lone surrogates cannot be stored; they become U+FFFD like every other bad
            // byte.
            const std::uint32_t c =
                (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) ? 0xFFFD : code;
            common::append_utf8(out, c);
            i += 7;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

// ---- the package's small parts -----------------------------------------------------------------

class RelationshipsHandler final : public PartHandler {
public:
    // Relationship id to target as written in the part; open_book resolves the targets against a
    // folder. A repeated id keeps its last target.
    std::map<std::string, std::string> targets;
    std::string office_document;

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name != "Relationship") {
            return;
        }
        const char* id = attribute(attributes, "Id");
        const char* target = attribute(attributes, "Target");
        const char* type = attribute(attributes, "Type");
        if (id != nullptr && target != nullptr) {
            targets[id] = target;
        }
        // Only the end of the type is compared, so the address in front of it may vary. The last
        // match wins.
        if (target != nullptr && type != nullptr &&
            std::string_view(type).ends_with("/officeDocument")) {
            office_document = target;
        }
    }

    void end(std::string_view) override {}
};

// `relationship` leads through Workbook::targets to the sheet's part. An absent attribute is kept
// as an empty string.
struct SheetEntry {
    std::string name;
    std::string relationship;
};

class WorkbookHandler final : public PartHandler {
public:
    // In the order of the workbook; XlsxReader::open takes the first one when no name is given.
    std::vector<SheetEntry> sheets;
    DateSystem system = DateSystem::v1900;

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name == "sheet") {
            const char* sheet = attribute(attributes, "name");
            // Finds the prefixed relationship id; the sheet's own "sheetId" has another local name
            // and does not match.
            const char* id = attribute(attributes, "id");
            sheets.push_back(SheetEntry{.name = sheet != nullptr ? sheet : "",
                                        .relationship = id != nullptr ? id : ""});
        } else if (name == "workbookPr") {
            const char* value = attribute(attributes, "date1904");
            // Any other value, or none, leaves the 1900 system in force.
            if (value != nullptr &&
                (std::string_view(value) == "1" || std::string_view(value) == "true")) {
                system = DateSystem::v1904;
            }
        }
    }

    void end(std::string_view) override {}
};

enum class FormatKind : std::uint8_t {
    plain,
    date,
    duration
};

// For ids that the styles part does not define itself. Format 14 makes a cell of 45000 a date, and
// 46 makes it elapsed time.
FormatKind builtin_format(unsigned id) {
    if ((id >= 14 && id <= 22) || id == 45 || id == 47 || (id >= 27 && id <= 36) ||
        (id >= 50 && id <= 58)) {
        return FormatKind::date;
    }
    return id == 46 ? FormatKind::duration : FormatKind::plain;
}

// A custom number format shows a date when, outside quoted text, escapes and bracketed sections, it
// holds a day, month, year, hour or second letter; an elapsed-time section ([h], [mm], [ss]) makes
// it a duration.
FormatKind custom_format(std::string_view code) {
    // Both flags are collected over the whole code and duration wins at the end: "[h]:mm" sets
    // both, "yyyy-mm-dd" only the date, "General" neither.
    bool date = false;
    bool duration = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            // Moves to the closing quote, so that 0 "days" stays a plain number. An unclosed quote
            // ends the scan.
            const auto close = code.find('"', i + 1);
            i = close == std::string_view::npos ? code.size() : close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // These three characters take the next one as a literal, a width or a filler, so that
            // one must not count as a date letter.
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            const std::string_view inside = code.substr(
                i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
            // Only a section made up of h, m and s alone means elapsed time. Others are skipped
            // whole: otherwise the "d" in "[Red]0.00" would make the number a date.
            if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
                duration = true;
            }
            i = close == std::string_view::npos ? code.size() : close;
        } else {
            // Setting this bit turns an ASCII capital into its small letter, and no character
            // other than a letter can become one of the five compared here.
            const char lower = static_cast<char>(c | 0x20);
            if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') {
                date = true;
            }
        }
    }
    if (duration) {
        return FormatKind::duration;
    }
    return date ? FormatKind::date : FormatKind::plain;
}

// Collects the defined formats by id and the cell formats by position. kinds() joins them once the
// part has been read, so the order of the two sections does not matter.
class StylesHandler final : public PartHandler {
public:
    std::map<unsigned, FormatKind> custom;
    // A cell's "s" attribute is an index into this list, so every xf must add an entry.
    std::vector<unsigned> cell_formats;

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name == "numFmt") {
            const char* id = attribute(attributes, "numFmtId");
            const char* code = attribute(attributes, "formatCode");
            if (id != nullptr && code != nullptr) {
                custom[static_cast<unsigned>(std::strtoul(id, nullptr, 10))] = custom_format(code);
            }
        } else if (name == "cellXfs") {
            in_cell_xfs_ = true;
        } else if (name == "xf" && in_cell_xfs_) {
            const char* id = attribute(attributes, "numFmtId");
            cell_formats.push_back(
                id != nullptr ? static_cast<unsigned>(std::strtoul(id, nullptr, 10)) : 0);
        }
    }

    void end(std::string_view name) override {
        if (name == "cellXfs") {
            in_cell_xfs_ = false;
        }
    }

    [[nodiscard]] std::vector<FormatKind> kinds() const {
        std::vector<FormatKind> out;
        out.reserve(cell_formats.size());
        for (const unsigned id : cell_formats) {
            // A definition in the workbook takes precedence over the built-in meaning of the same
            // id.
            const auto found = custom.find(id);
            out.push_back(found != custom.end() ? found->second : builtin_format(id));
        }
        return out;
    }

private:
    bool in_cell_xfs_ = false;
};

// Collects the text of <t> elements inside one string item, passing over phonetic runs.
class StringCollector {
public:
    // An rPh element holds a reading aid with t elements of its own; while inside one, no text is
    // collected.
    void start(std::string_view name) {
        if (name == "rPh") {
            ++phonetic_;
        } else if (name == "t" && phonetic_ == 0) {
            collecting_ = true;
        }
    }

    void end(std::string_view name) {
        if (name == "rPh") {
            --phonetic_;
        } else if (name == "t") {
            collecting_ = false;
        }
    }

    void text(std::string_view text) {
        // White space between elements is dropped. The pieces of a formatted string are joined:
        // the runs "Ro" and "me" give "Rome".
        if (collecting_) {
            value_.append(text);
        }
    }

    // Counts the raw text gathered so far, so that callers can enforce their limit before the item
    // ends.
    [[nodiscard]] std::size_t size() const { return value_.size(); }

    // Leaves the collector empty for the next item. Escapes are resolved only here, because one
    // may be split over several pieces of text.
    std::string take() {
        collecting_ = false;
        phonetic_ = 0;
        return unescape(std::exchange(value_, {}));
    }

private:
    std::string value_;
    bool collecting_ = false;
    int phonetic_ = 0;
};

// Keeps each si element as one string in document order. Cells refer to these by position, so
// empty items are stored too.
class SharedStringsHandler final : public PartHandler {
public:
    std::vector<std::string> strings;
    // Counts the string objects as well as their characters, so a long list of empty strings also
    // reaches the limit.
    std::size_t bytes = 0;

    void start(std::string_view name, const XML_Char**) override {
        if (name == "si") {
            in_item_ = true;
        } else if (in_item_) {
            collector_.start(name);
        }
    }

    void end(std::string_view name) override {
        if (name == "si") {
            in_item_ = false;
            strings.push_back(collector_.take());
            bytes += strings.back().size() + sizeof(std::string);
            if (bytes > max_text_bytes || strings.size() > max_cells) {
                failure = fmt::format("the shared strings hold more than {} bytes", max_text_bytes);
            }
        } else if (in_item_) {
            collector_.end(name);
        }
    }

    void text(std::string_view text) override {
        if (in_item_) {
            collector_.text(text);
            // Checked as the text grows, so a single huge item is stopped before its end element.
            if (bytes + collector_.size() > max_text_bytes) {
                failure = fmt::format("the shared strings hold more than {} bytes", max_text_bytes);
            }
        }
    }

private:
    bool in_item_ = false;
    StringCollector collector_;
};

// Gives a name as the zip directory has it, without a leading slash. `base_folder` is empty or
// ends in a slash: "xl/" with "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", with
// "../a.xml" gives "a.xml", and with "/b/c.xml" gives "b/c.xml".
std::string resolve(const std::string& base_folder, const std::string& target) {
    std::string joined = target.starts_with('/') ? target.substr(1) : base_folder + target;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // A trailing slash leaves start equal to the size; that last pass yields an empty piece, which
    // is skipped, and ends the loop.
    while (start <= joined.size()) {
        const auto slash = joined.find('/', start);
        const std::string part =
            joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // Steps above the root of the package are ignored.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) {
        out += out.empty() ? part : "/" + part;
    }
    return out;
}

// Keeps the slash, so a name can be appended directly: "xl/workbook.xml" gives "xl/", and a part
// at the root gives "".
std::string folder_of(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

} // namespace

// What open_book has learnt of the package. It keeps the archive open, because the sheet's part is
// streamed only after it has returned.
class Workbook {
public:
    Archive archive;
    std::string workbook_part;
    std::vector<SheetEntry> sheets;
    // Relationship id to resolved part name.
    std::map<std::string, std::string> targets;
    DateSystem system = DateSystem::v1900;
    // The kind of number for each cell style, by the index that cells give.
    std::vector<FormatKind> formats;
    std::vector<std::string> shared;
};

// Reads the parts in the order in which they depend on one another: the root relationships name
// the workbook part, and its folder leads to its own relationships, the styles and the shared
// strings.
tl::expected<std::unique_ptr<Workbook>, XlsxError> open_book(const fs::path& path) {
    std::string extension = path.extension().string();
    // Lowers ASCII letters only, so ".XLSX" passes. Whether the contents are a zip archive is left
    // to zip_open.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (extension != ".xlsx") {
        return tl::unexpected(XlsxError{.kind = XlsxError::Kind::not_xlsx});
    }
    // The archive library opens the file itself and would wait at a named pipe.
    if (auto refused = common::not_regular_file(path)) {
        return unreadable(std::move(*refused));
    }
    auto book = std::make_unique<Workbook>();
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        // There is no archive to ask for its error, only the code, so an error object is built for
        // its text and released once the text has been copied.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_text(&error);
        zip_error_fini(&error);
        return unreadable(std::move(text));
    }
    // Owned from here on, so every later return closes the archive.
    book->archive.reset(archive);

    RelationshipsHandler root;
    // Without this part, or without an office document in it, the usual "xl/workbook.xml" is
    // tried.
    if (auto failure = parse_part(archive, "_rels/.rels", root, Part::optional)) {
        return unreadable(std::move(*failure));
    }
    book->workbook_part =
        root.office_document.empty() ? "xl/workbook.xml" : resolve("", root.office_document);
    WorkbookHandler workbook;
    if (auto failure = parse_part(archive, book->workbook_part, workbook)) {
        return unreadable(std::move(*failure));
    }
    book->sheets = std::move(workbook.sheets);
    book->system = workbook.system;
    const std::string folder = folder_of(book->workbook_part);
    // For "xl/workbook.xml" the base is "workbook.xml", and its relationships are in
    // "xl/_rels/workbook.xml.rels".
    const std::string base = book->workbook_part.substr(folder.size());
    RelationshipsHandler relationships;
    if (auto failure = parse_part(archive, folder + "_rels/" + base + ".rels", relationships)) {
        return unreadable(std::move(*failure));
    }
    for (auto& [id, target] : relationships.targets) {
        // Targets are relative to the folder of the workbook part, not to the folder of the
        // relationships part.
        book->targets[id] = resolve(folder, target);
    }
    StylesHandler styles;
    std::string styles_part = folder + "styles.xml";
    SharedStringsHandler shared;
    std::string shared_part = folder + "sharedStrings.xml";
    // Without styles every number is plain. Without shared strings, a sheet with a cell of type
    // "s" is refused later, in finish_cell.
    if (auto failure = parse_part(archive, styles_part, styles, Part::optional)) {
        return unreadable(std::move(*failure));
    }
    book->formats = styles.kinds();
    if (auto failure = parse_part(archive, shared_part, shared, Part::optional)) {
        return unreadable(std::move(*failure));
    }
    book->shared = std::move(shared.strings);
    return book;
}

// Reads all the small parts but no sheet, so damaged styles or shared strings make it fail too. A
// workbook without sheets gives an empty list.
tl::expected<std::vector<std::string>, XlsxError> sheet_names(const fs::path& path) {
    auto book = open_book(path);
    if (!book) {
        return tl::unexpected(std::move(book).error());
    }
    std::vector<std::string> names;
    for (const auto& sheet : (*book)->sheets) {
        names.push_back(sheet.name);
    }
    return names;
}

// ---- the sheet ---------------------------------------------------------------------------------

namespace {

// Integers are kept apart from other numbers so that long ones keep all their digits. Dates and
// durations hold the same bits and differ only in how they are shown.
enum class Kind : std::uint8_t {
    integer,
    number,
    text,
    boolean,
    date,
    duration,
    iso_date,
    error
};

// One cell with a value, 24 bytes: numbers are kept as their bits, texts as an index into the pool.
struct StoredCell {
    std::uint32_t row;
    std::uint32_t column;
    // Zero for kinds without text as well, so it may be read only when the kind says that there is
    // one.
    std::uint32_t text;
    Kind kind;
    // The bits of a std::int64_t for integers and of a double for numbers, dates and durations; 0
    // or 1 for booleans.
    std::uint64_t bits;
};

} // namespace

// Filled by SheetHandler, then put in order by XlsxReader::open. From then on the cells are sorted
// by row and column without duplicates, which next_record depends on.
struct XlsxReader::Stored {
    std::vector<StoredCell> cells;
    std::vector<std::string> pool;
    DateSystem system = DateSystem::v1900;
    // These three are zero-based and inclusive. They are set only for a sheet that holds a cell.
    std::uint32_t first_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0;

    // Reverses what SheetHandler::add stored; each cast must name the type whose bits were put in
    // for that kind.
    [[nodiscard]] Cell cell(const StoredCell& stored) const {
        switch (stored.kind) {
        case Kind::integer:
            return std::bit_cast<std::int64_t>(stored.bits);
        case Kind::number:
            return std::bit_cast<double>(stored.bits);
        case Kind::text:
            return pool[stored.text];
        case Kind::boolean:
            return stored.bits != 0;
        case Kind::date:
        case Kind::duration:
            return DateTime{.serial = std::bit_cast<double>(stored.bits),
                            .duration = stored.kind == Kind::duration,
                            .system = system};
        case Kind::iso_date:
            return IsoDateTime{.text = pool[stored.text]};
        case Kind::error:
            return ErrorCode{.code = pool[stored.text]};
        }
        return std::monostate{};
    }
};

namespace {

// Parses "B12" into a zero-based column and row; either part may be absent.
bool parse_reference(std::string_view reference,
                     std::optional<std::uint32_t>& column,
                     std::optional<std::uint32_t>& row) {
    // The letters are digits from 1 to 26 in base 26: "AA" is 1 * 26 + 1 = 27, hence column 26.
    // "B12" gives column 1 and row 11, and "12" leaves the column unset.
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < reference.size() && ((reference[i] >= 'A' && reference[i] <= 'Z') ||
                                    (reference[i] >= 'a' && reference[i] <= 'z'))) {
        c = c * 26 + static_cast<std::uint64_t>((reference[i] | 0x20) - 'a' + 1);
        // Tested after each letter, so a long run of letters cannot overflow.
        if (c > max_columns) {
            return false;
        }
        ++i;
    }
    if (i > 0) {
        column = static_cast<std::uint32_t>(c - 1);
    }
    if (i < reference.size()) {
        std::uint64_t r = 0;
        for (; i < reference.size(); ++i) {
            if (reference[i] < '0' || reference[i] > '9') {
                return false;
            }
            r = r * 10 + static_cast<std::uint64_t>(reference[i] - '0');
            // Stops the sum from overflowing and leaves room for the row after this one in 32
            // bits.
            if (r > 0x7FFF'FFFF) {
                return false;
            }
        }
        // Rows count from 1 in the file, and 0 would wrap around in the subtraction.
        if (r == 0) {
            return false;
        }
        row = static_cast<std::uint32_t>(r - 1);
    }
    return true;
}

// Builds cells as the elements go by. A row or c start sets the position, v and is gather the
// content, and the end of c hands everything to finish_cell.
class SheetHandler final : public PartHandler {
public:
    SheetHandler(XlsxReader::Stored& stored, const Workbook& book)
        : stored_(stored)
        , book_(book) {}

    void start(std::string_view name, const XML_Char** attributes) override {
        // Inside a cell only v and is matter. A formula's f element is passed over, so the stored
        // result counts and not the formula.
        if (in_cell_) {
            if (name == "v") {
                collecting_value_ = true;
                value_.clear();
            } else if (name == "is") {
                in_inline_ = true;
                has_inline_ = true;
            } else if (in_inline_) {
                inline_.start(name);
            }
            return;
        }
        if (name == "row") {
            const char* r = attribute(attributes, "r");
            std::optional<std::uint32_t> column;
            std::optional<std::uint32_t> row;
            if (r != nullptr) {
                // A row number is digits alone; "B3" would be a cell's reference and is refused.
                if (!parse_reference(r, column, row) || !row || column) {
                    failure = fmt::format("the row number {} lies outside the sheet", r);
                    return;
                }
                row_ = *row;
            } else {
                // A row without a number follows the one before it.
                row_ = next_row_;
            }
            next_row_ = row_ + 1;
            next_column_ = 0;
        } else if (name == "c") {
            in_cell_ = true;
            // The handler serves all cells in turn, so nothing of the previous one may remain.
            has_value_ = false;
            has_inline_ = false;
            value_.clear();
            const char* r = attribute(attributes, "r");
            std::optional<std::uint32_t> column;
            std::optional<std::uint32_t> row;
            if (r != nullptr && !parse_reference(r, column, row)) {
                failure = fmt::format("the cell reference {} lies outside the sheet", r);
                return;
            }
            // The cell's own reference takes precedence over the row element and the count: after
            // "C5", a cell without a reference lands in column 3, the fourth.
            cell_row_ = row.value_or(row_);
            cell_column_ = column.value_or(next_column_);
            // Written references have already passed this limit in parse_reference; this catches
            // cells placed by counting.
            if (cell_column_ >= max_columns) {
                failure = "a row holds more cells than a sheet has columns";
                return;
            }
            next_column_ = cell_column_ + 1;
            const char* type = attribute(attributes, "t");
            // A cell without a type is a number, and one without a style uses the first cell
            // format.
            type_ = type != nullptr ? type : "n";
            const char* style = attribute(attributes, "s");
            style_ =
                style != nullptr ? static_cast<std::size_t>(std::strtoul(style, nullptr, 10)) : 0;
        }
    }

    void end(std::string_view name) override {
        if (!in_cell_) {
            return;
        }
        if (name == "v") {
            collecting_value_ = false;
            has_value_ = true;
        } else if (name == "is") {
            in_inline_ = false;
        } else if (in_inline_) {
            inline_.end(name);
        } else if (name == "c") {
            in_cell_ = false;
            finish_cell();
        }
    }

    // Takes text within v or is and ignores the rest, such as formulas.
    void text(std::string_view text) override {
        if (collecting_value_) {
            value_.append(text);
        } else if (in_inline_) {
            inline_.text(text);
        } else {
            return;
        }
        // Adds the text in progress to what is already stored, so one huge cell is stopped while
        // it is being read.
        if (value_.size() + inline_.size() + text_bytes_ > max_text_bytes) {
            failure = fmt::format("the sheet's texts hold more than {} bytes", max_text_bytes);
        }
    }

private:
    // Returns a valid index even when the limit is passed: the text is stored, and the parse stops
    // after the current callback.
    std::uint32_t add_text(std::string text) {
        text_bytes_ += text.size() + sizeof(std::string);
        if (text_bytes_ > max_text_bytes) {
            failure = fmt::format("the sheet's texts hold more than {} bytes", max_text_bytes);
        }
        stored_.pool.push_back(std::move(text));
        return static_cast<std::uint32_t>(stored_.pool.size() - 1);
    }

    void add(Kind kind, std::uint64_t bits, std::uint32_t text = 0) {
        // Counts cells as they arrive, before duplicates are merged.
        if (stored_.cells.size() >= max_cells) {
            failure = fmt::format("the sheet holds more than {} cells", max_cells);
            return;
        }
        stored_.cells.push_back(StoredCell{
            .row = cell_row_, .column = cell_column_, .text = text, .kind = kind, .bits = bits});
    }

    void add_number(std::string_view v) {
        // The integer is tried first because a double would change long ones: 9007199254740993
        // would become 9007199254740992. Both conversions must use up the whole text, so "1.5" is
        // no integer and "12abc" no number. An integer too long for 64 bits falls back to the
        // double.
        std::int64_t integer = 0;
        const auto parsed_integer = std::from_chars(v.data(), v.data() + v.size(), integer);
        const bool is_integer =
            parsed_integer.ec == std::errc() && parsed_integer.ptr == v.data() + v.size();
        double number = 0;
        const auto parsed = std::from_chars(v.data(), v.data() + v.size(), number);
        if (parsed.ec != std::errc() || parsed.ptr != v.data() + v.size()) {
            // Not a number after all: keep what the workbook holds rather than lose it.
            add(Kind::text, 0, add_text(std::string(v)));
            return;
        }
        // An index past the end, as when the workbook has no styles, means plain.
        const FormatKind format =
            style_ < book_.formats.size() ? book_.formats[style_] : FormatKind::plain;
        // The format is looked at before the integer, so a whole number with a date format becomes
        // a date.
        if (format == FormatKind::date) {
            add(Kind::date, std::bit_cast<std::uint64_t>(number));
        } else if (format == FormatKind::duration) {
            add(Kind::duration, std::bit_cast<std::uint64_t>(number));
        } else if (is_integer) {
            add(Kind::integer, std::bit_cast<std::uint64_t>(integer));
        } else {
            add(Kind::number, std::bit_cast<std::uint64_t>(number));
        }
    }

    void finish_cell() {
        // The end of an empty c element may still arrive after its start has failed; its position
        // cannot be used then.
        if (failure) {
            return;
        }
        // The text comes from the is element if there is one, otherwise from v, otherwise it is
        // empty.
        if (type_ == "inlineStr") {
            // A cell typed as an inline string holds text even when the text is empty.
            add(Kind::text,
                0,
                add_text(has_inline_ || !has_value_ ? inline_.take() : unescape(value_)));
            return;
        }
        // A cell that has only a style is not stored, so it neither widens the range nor makes a
        // row count as filled.
        if (!has_value_) {
            return;
        }
        if (type_ == "s") {
            std::size_t index = 0;
            const auto parsed =
                std::from_chars(value_.data(), value_.data() + value_.size(), index);
            if (parsed.ec != std::errc() || index >= book_.shared.size()) {
                failure = fmt::format("a cell refers to shared string {}, which the workbook lacks",
                                      value_);
                return;
            }
            // Already unescaped by StringCollector. Doing it twice would turn a literal "_x000D_"
            // into a carriage return.
            add(Kind::text, 0, add_text(book_.shared[index]));
        } else if (type_ == "str") {
            add(Kind::text, 0, add_text(unescape(value_)));
        } else if (type_ == "b") {
            add(Kind::boolean, value_ == "1" || value_ == "true" ? 1 : 0);
        } else if (type_ == "e") {
            add(Kind::error, 0, add_text(value_));
        } else if (type_ == "d") {
            add(Kind::iso_date, 0, add_text(value_));
        } else if (!value_.empty()) {
            add_number(value_);
        }
    }

    XlsxReader::Stored& stored_;
    // Needed only during the parse: shared strings are copied into the pool, so the stored cells
    // outlive the workbook.
    const Workbook& book_;
    std::uint32_t row_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t next_column_ = 0;
    std::uint32_t cell_row_ = 0;
    std::uint32_t cell_column_ = 0;
    std::string type_;
    std::size_t style_ = 0;
    bool in_cell_ = false;
    bool collecting_value_ = false;
    bool has_value_ = false;
    bool in_inline_ = false;
    bool has_inline_ = false;
    std::string value_;
    StringCollector inline_;
    std::size_t text_bytes_ = 0;
};

} // namespace

// Reads the whole sheet into memory, then settles cell order, range and headers, so next_record
// has no file to read and cannot fail.
tl::expected<XlsxReader, XlsxError> XlsxReader::open(const fs::path& path,
                                                     const std::optional<std::string>& sheet) {
    auto opened = open_book(path);
    if (!opened) {
        return tl::unexpected(std::move(opened).error());
    }
    Workbook& book = **opened;
    const SheetEntry* chosen = nullptr;
    if (sheet) {
        for (const auto& entry : book.sheets) {
            // The name must match exactly, including case; the first sheet of that name is taken.
            if (entry.name == *sheet) {
                chosen = &entry;
                break;
            }
        }
        if (chosen == nullptr) {
            return tl::unexpected(XlsxError{.kind = XlsxError::Kind::no_sheet, .text = *sheet});
        }
    } else if (book.sheets.empty()) {
        return unreadable("the workbook has no sheets");
    } else {
        chosen = &book.sheets.front();
    }
    const auto target = book.targets.find(chosen->relationship);
    if (target == book.targets.end()) {
        return unreadable(fmt::format("the sheet '{}' has no part in the workbook", chosen->name));
    }
    auto stored = std::make_shared<Stored>();
    stored->system = book.system;
    SheetHandler handler(*stored, book);
    if (auto failure = parse_part(book.archive.get(), target->second, handler)) {
        return unreadable(std::move(*failure));
    }
    // Later cells at the same place win, as the last word of the workbook.
    std::stable_sort(
        stored->cells.begin(), stored->cells.end(), [](const StoredCell& a, const StoredCell& b) {
            // Row first, then column: next_record finds a row by binary search and reads its cells
            // as one run.
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
    std::vector<StoredCell> unique;
    unique.reserve(stored->cells.size());
    // The stable sort keeps cells of one place in document order, so overwriting the last entry
    // leaves the latest: A1 = 1 followed by A1 = 2 keeps 2.
    for (const auto& cell : stored->cells) {
        if (!unique.empty() && unique.back().row == cell.row &&
            unique.back().column == cell.column) {
            unique.back() = cell;
        } else {
            unique.push_back(cell);
        }
    }
    stored->cells = std::move(unique);

    XlsxReader reader;
    // No cell means no header row: the reader has no columns and its first next_record gives none.
    if (stored->cells.empty()) {
        reader.range_ = std::move(stored);
        return reader;
    }
    // The sort gives the first and last row at once, but the outer columns can lie in any row.
    std::uint32_t first_column = max_columns;
    std::uint32_t last_column = 0;
    for (const auto& cell : stored->cells) {
        first_column = std::min(first_column, cell.column);
        last_column = std::max(last_column, cell.column);
    }
    const std::uint32_t first_row = stored->cells.front().row;
    // Counts from the first filled row to the last, blank ones between them included: rows 2 to 11
    // give 10. Blank rows above the first do not count towards the limit.
    const std::uint64_t height = std::uint64_t{stored->cells.back().row} - first_row + 1;
    if (height > max_rows) {
        return tl::unexpected(XlsxError{.kind = XlsxError::Kind::too_many_rows, .rows = height});
    }
    stored->first_row = first_row;
    stored->first_column = first_column;
    stored->last_column = last_column;

    const std::size_t width = last_column - first_column + 1;
    std::vector<std::string> bases(width);
    // The first filled row gives the names. Being sorted, its cells come first, and the loop can
    // stop at the next row. Numbers and dates may be names too, since they pass through cell_text.
    for (const auto& cell : stored->cells) {
        if (cell.row != first_row) {
            break;
        }
        bases[cell.column - first_column] =
            std::string(common::trimmed(cell_text(stored->cell(cell))));
    }
    std::set<std::string> taken;
    for (std::size_t i = 0; i < width; ++i) {
        // Unnamed columns are numbered from the first used column, starting at 1: "Title", "",
        // "Title" become "Title", "column 2", "Title (2)".
        std::string base = bases[i].empty() ? fmt::format("column {}", i + 1) : bases[i];
        std::string name = base;
        // Names must differ because they become JSON keys, where equal ones would overwrite each
        // other. The count goes on past names already taken: after "Title" and "Title (2)",
        // another "Title" becomes "Title (3)".
        for (std::size_t n = 2; taken.contains(name); ++n) {
            name = fmt::format("{} ({})", base, n);
        }
        taken.insert(name);
        reader.headers_.push_back(std::move(name));
    }
    // The last row as an offset from the header row: 10 rows give 9.
    reader.last_ = height - 1;
    reader.range_ = std::move(stored);
    return reader;
}

// next_ is the offset from the header row of the row handed out last, so each call looks for the
// first filled row behind it.
std::optional<nlohmann::json> XlsxReader::next_record() {
    if (!range_ || next_ >= last_) {
        // Sets the position to the end without ever moving it back, so further calls keep giving
        // none.
        next_ = std::max(next_, last_);
        return std::nullopt;
    }
    const Stored& stored = *range_;
    // Only rows holding a value are stored, so the first stored row after `next` is the next
    // non-blank row.
    const std::uint64_t after = std::uint64_t{stored.first_row} + next_;
    // Lands on the first cell of the next filled row. With the header in row 2, next_ at 0 and
    // cells in rows 2 and 5, it finds row 5, and next_ becomes 3.
    const auto found =
        std::upper_bound(stored.cells.begin(),
                         stored.cells.end(),
                         after,
                         [](std::uint64_t row, const StoredCell& cell) { return row < cell.row; });
    if (found == stored.cells.end()) {
        next_ = last_;
        return std::nullopt;
    }
    next_ = found->row - stored.first_row;
    // One text per column, so a row with gaps still has every key, with "" where no cell is
    // stored.
    std::vector<std::string> values(headers_.size());
    for (auto cell = found; cell != stored.cells.end() && cell->row == found->row; ++cell) {
        // The index is in range because first_column and last_column were taken over all cells,
        // not just those of the header row.
        values[cell->column - stored.first_column] = cell_text(stored.cell(*cell));
    }
    nlohmann::json record = nlohmann::json::object();
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        // A nlohmann::json object sorts its keys, so the order of the columns is found in the
        // headers and not in the record.
        record[headers_[i]] = std::move(values[i]);
    }
    return record;
}

} // namespace import::xlsx_source
