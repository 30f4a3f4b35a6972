#include "common/text.hpp"
#include "library/json_reader_internal.hpp"
#include "library/text_internal.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace library::detail {

namespace {

bool is_whitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string JsonFault::text() const {
    if (!at) {
        return description;
    }
    return fmt::format("{} at line {} column {}", description, at->line, at->column);
}

std::string describe_found(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
        return "string " + library::detail::quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "value";
}

JsonReader::JsonReader(std::string_view text, Positions positions)
    : text_(text)
    , positions_(positions) {}

int JsonReader::peek() const {
    if (offset_ >= text_.size()) {
        return -1;
    }
    return static_cast<unsigned char>(text_[offset_]);
}

void JsonReader::advance() {
    if (text_[offset_] == '\n') {
        ++line_;
        column_ = 0;
    } else {
        ++column_;
    }
    ++offset_;
}

void JsonReader::skip_whitespace() {
    while (is_whitespace(peek())) {
        advance();
    }
}

JsonFault JsonReader::fault(std::string description) const {
    JsonFault result{.description = std::move(description), .at = std::nullopt};
    if (positions_ == Positions::reported) {
        result.at = TextPosition{.line = line_, .column = column_};
    }
    return result;
}

// A fault about the character not yet taken: its own column is the one to show.
JsonFault JsonReader::fault_at_next(std::string description) const {
    JsonFault result = fault(std::move(description));
    if (result.at && peek() != -1) {
        ++result.at->column;
    }
    return result;
}

JsonRead<void> JsonReader::enter() {
    if (--remaining_depth_ <= 0) {
        ++remaining_depth_;
        return tl::unexpected(fault_at_next("recursion limit exceeded"));
    }
    return {};
}

JsonFault JsonReader::invalid_type(const nlohmann::json& found, std::string_view expected) const {
    return fault(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

JsonRead<void> JsonReader::literal(std::string_view rest) {
    for (char expected : rest) {
        if (peek() == -1) {
            return tl::unexpected(fault("EOF while parsing a value"));
        }
        if (peek() != static_cast<unsigned char>(expected)) {
            return tl::unexpected(fault_at_next("expected ident"));
        }
        advance();
    }
    return {};
}

JsonRead<unsigned> JsonReader::hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = peek();
        if (c == -1) {
            return tl::unexpected(fault("EOF while parsing a string"));
        }
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return tl::unexpected(fault_at_next("invalid escape"));
        }
        advance();
        value = value * 16 + digit;
    }
    return value;
}

// Reads a string's content and its closing quote; the opening quote has been taken.
JsonRead<std::string> JsonReader::string_body() {
    std::string out;
    while (true) {
        const int c = peek();
        if (c == -1) {
            return tl::unexpected(fault("EOF while parsing a string"));
        }
        if (c == '"') {
            advance();
            return out;
        }
        if (c < 0x20) {
            return tl::unexpected(
                fault_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            advance();
            continue;
        }
        advance();
        const int escape = peek();
        if (escape == -1) {
            return tl::unexpected(fault("EOF while parsing a string"));
        }
        switch (escape) {
        case '"':
        case '\\':
        case '/':
            out += static_cast<char>(escape);
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            advance();
            TC_ASSIGN_OR_RETURN(auto first, hex4());
            unsigned code_point = first;
            if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                return tl::unexpected(fault("lone trailing surrogate in hex escape"));
            }
            if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                if (peek() != '\\') {
                    return tl::unexpected(fault("lone leading surrogate in hex escape"));
                }
                advance();
                if (peek() != 'u') {
                    return tl::unexpected(fault("lone leading surrogate in hex escape"));
                }
                advance();
                TC_ASSIGN_OR_RETURN(auto second, hex4());
                if (second < 0xDC00 || second > 0xDFFF) {
                    return tl::unexpected(fault("lone leading surrogate in hex escape"));
                }
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (second - 0xDC00);
            }
            common::append_utf8(out, code_point);
            continue;
        }
        default:
            return tl::unexpected(fault_at_next("invalid escape"));
        }
        advance();
    }
}

JsonRead<nlohmann::json> JsonReader::number() {
    const std::size_t start = offset_;
    if (peek() == '-') {
        advance();
    }
    if (peek() == '0') {
        advance();
        if (is_digit(peek())) {
            return tl::unexpected(fault_at_next("invalid number"));
        }
    } else if (is_digit(peek())) {
        while (is_digit(peek())) {
            advance();
        }
    } else if (peek() == -1) {
        return tl::unexpected(fault("EOF while parsing a value"));
    } else {
        return tl::unexpected(fault_at_next("invalid number"));
    }
    bool integral = true;
    if (peek() == '.') {
        integral = false;
        advance();
        if (!is_digit(peek())) {
            return tl::unexpected(peek() == -1 ? fault("EOF while parsing a value")
                                               : fault_at_next("invalid number"));
        }
        while (is_digit(peek())) {
            advance();
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        advance();
        if (peek() == '+' || peek() == '-') {
            advance();
        }
        if (!is_digit(peek())) {
            return tl::unexpected(peek() == -1 ? fault("EOF while parsing a value")
                                               : fault_at_next("invalid number"));
        }
        while (is_digit(peek())) {
            advance();
        }
    }
    const std::string_view digits = text_.substr(start, offset_ - start);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    if (integral) {
        if (digits.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return nlohmann::json(value);
            }
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return nlohmann::json(value);
            }
        }
    }
    double value = 0;
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ec != std::errc{} || !std::isfinite(value)) {
        return tl::unexpected(fault("number out of range"));
    }
    return nlohmann::json(value);
}

// Takes the opening character of a container, or reads whatever stands there and gives the type
// fault naming `expected`. True when an element follows.
JsonRead<bool> JsonReader::open_container(char open, char close, std::string_view expected) {
    skip_whitespace();
    if (peek() != static_cast<unsigned char>(open)) {
        TC_ASSIGN_OR_RETURN(auto value, any());
        return tl::unexpected(invalid_type(value, expected));
    }
    TC_TRY(enter());
    advance();
    skip_whitespace();
    return peek() != static_cast<unsigned char>(close);
}

// After an element: a comma means another follows, `close` ends the container.
JsonRead<bool> JsonReader::another(char close, std::string_view container) {
    skip_whitespace();
    const int c = peek();
    if (c == ',') {
        advance();
        skip_whitespace();
        if (peek() == close) {
            return tl::unexpected(fault_at_next("trailing comma"));
        }
        return true;
    }
    if (c == close) {
        return false;
    }
    if (c == -1) {
        return tl::unexpected(fault(fmt::format("EOF while parsing {}", container)));
    }
    return tl::unexpected(fault_at_next(fmt::format("expected `,` or `{}`", close)));
}

JsonRead<void> JsonReader::sequence(std::string_view expected,
                                    const std::function<JsonRead<void>()>& element) {
    TC_ASSIGN_OR_RETURN(auto opened, open_container('[', ']', expected));
    bool more = opened;
    while (more) {
        if (auto read = element(); !read) {
            return read;
        }
        TC_ASSIGN_OR_RETURN(auto next, another(']', "a list"));
        more = next;
    }
    advance();
    leave();
    return {};
}

JsonRead<void>
JsonReader::object(std::string_view expected,
                   const std::function<JsonRead<void>(const std::string&)>& check_key,
                   const std::function<JsonRead<void>(const std::string&)>& read_value) {
    TC_ASSIGN_OR_RETURN(auto opened, open_container('{', '}', expected));
    bool more = opened;
    while (more) {
        skip_whitespace();
        if (peek() == -1) {
            return tl::unexpected(fault("EOF while parsing an object"));
        }
        if (peek() != '"') {
            return tl::unexpected(fault_at_next("key must be a string"));
        }
        advance();
        TC_ASSIGN_OR_RETURN(auto key, string_body());
        if (auto checked = check_key(key); !checked) {
            return checked;
        }
        skip_whitespace();
        if (peek() == -1) {
            return tl::unexpected(fault("EOF while parsing an object"));
        }
        if (peek() != ':') {
            return tl::unexpected(fault_at_next("expected `:`"));
        }
        advance();
        if (auto read = read_value(key); !read) {
            return read;
        }
        TC_ASSIGN_OR_RETURN(auto next, another('}', "an object"));
        more = next;
    }
    advance();
    leave();
    return {};
}

// Reads an array whose elements `read_one` reads, appending each to `out`.
template <typename Container, typename Element>
JsonRead<Container> JsonReader::collect(Container out,
                                        JsonRead<Element> (JsonReader::*read_one)()) {
    auto read = sequence("a sequence", [this, &out, read_one]() -> JsonRead<void> {
        TC_ASSIGN_OR_RETURN(auto element, (this->*read_one)());
        out.push_back(std::move(element));
        return {};
    });
    if (!read) {
        return tl::unexpected(read.error());
    }
    return out;
}

JsonRead<nlohmann::json> JsonReader::array_value() {
    return collect(nlohmann::json::array(), &JsonReader::any);
}

JsonRead<nlohmann::json> JsonReader::object_value() {
    nlohmann::json out = nlohmann::json::object();
    auto read = object(
        "a map",
        [](const std::string&) -> JsonRead<void> { return {}; },
        [this, &out](const std::string& key) -> JsonRead<void> {
            TC_ASSIGN_OR_RETURN(auto value, any());
            // A repeated name keeps its last value.
            out[key] = std::move(value);
            return {};
        });
    if (!read) {
        return tl::unexpected(read.error());
    }
    return out;
}

JsonRead<nlohmann::json> JsonReader::any() {
    skip_whitespace();
    const int c = peek();
    switch (c) {
    case -1:
        return tl::unexpected(fault("EOF while parsing a value"));
    case 'n':
        advance();
        TC_TRY(literal("ull"));
        return nlohmann::json(nullptr);
    case 't':
        advance();
        TC_TRY(literal("rue"));
        return nlohmann::json(true);
    case 'f':
        advance();
        TC_TRY(literal("alse"));
        return nlohmann::json(false);
    case '"': {
        advance();
        TC_ASSIGN_OR_RETURN(auto text, string_body());
        return nlohmann::json(std::move(text));
    }
    case '[':
        return array_value();
    case '{':
        return object_value();
    default:
        if (c == '-' || is_digit(c)) {
            return number();
        }
        return tl::unexpected(fault_at_next("expected value"));
    }
}

// Reads any value and gives what `accept` makes of it, or the type fault naming `expected`.
template <typename T, typename Accept>
JsonRead<T> JsonReader::typed(std::string_view expected, Accept accept) {
    TC_ASSIGN_OR_RETURN(auto value, any());
    std::optional<T> accepted = accept(value);
    if (!accepted) {
        return tl::unexpected(invalid_type(value, expected));
    }
    return std::move(*accepted);
}

JsonRead<std::string> JsonReader::string() {
    return typed<std::string>("a string",
                              [](const nlohmann::json& value) -> std::optional<std::string> {
                                  if (!value.is_string()) {
                                      return std::nullopt;
                                  }
                                  return value.get<std::string>();
                              });
}

JsonRead<std::optional<std::string>> JsonReader::optional_string() {
    using Text = std::optional<std::string>;
    return typed<Text>("a string", [](const nlohmann::json& value) -> std::optional<Text> {
        if (value.is_null()) {
            return Text();
        }
        if (!value.is_string()) {
            return std::nullopt;
        }
        return Text(value.get<std::string>());
    });
}

JsonRead<bool> JsonReader::boolean() {
    return typed<bool>("a boolean", [](const nlohmann::json& value) -> std::optional<bool> {
        if (!value.is_boolean()) {
            return std::nullopt;
        }
        return value.get<bool>();
    });
}

JsonRead<std::optional<std::int64_t>> JsonReader::optional_i64() {
    using Number = std::optional<std::int64_t>;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::optional<std::uint64_t> too_large;
    auto read =
        typed<Number>("i64", [&too_large](const nlohmann::json& value) -> std::optional<Number> {
            if (value.is_null()) {
                return Number();
            }
            if (value.is_number_unsigned()) {
                const auto number = value.get<std::uint64_t>();
                if (number > largest) {
                    too_large = number;
                    return Number();
                }
                return Number(static_cast<std::int64_t>(number));
            }
            if (value.is_number_integer()) {
                return Number(value.get<std::int64_t>());
            }
            return std::nullopt;
        });
    if (too_large) {
        return tl::unexpected(
            fault(fmt::format("invalid value: integer `{}`, expected i64", *too_large)));
    }
    return read;
}

JsonRead<void> JsonReader::list(const std::function<JsonRead<void>(JsonReader&)>& element) {
    return sequence("a sequence", [this, &element]() { return element(*this); });
}

JsonRead<std::vector<std::string>> JsonReader::strings() {
    return collect(std::vector<std::string>(), &JsonReader::string);
}

JsonRead<std::vector<nlohmann::json>> JsonReader::values() {
    return typed<std::vector<nlohmann::json>>(
        "a sequence",
        [](const nlohmann::json& value) -> std::optional<std::vector<nlohmann::json>> {
            if (!value.is_array()) {
                return std::nullopt;
            }
            return value.get<std::vector<nlohmann::json>>();
        });
}

JsonRead<void> JsonReader::record(std::string_view expected, std::span<const Member> members) {
    std::vector<bool> seen(members.size(), false);
    std::optional<std::size_t> declared;
    auto read = object(
        expected,
        [this, &members, &seen, &declared](const std::string& key) -> JsonRead<void> {
            declared.reset();
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].name == key) {
                    declared = i;
                }
            }
            if (declared && seen[*declared]) {
                return tl::unexpected(fault(fmt::format("duplicate field `{}`", key)));
            }
            return {};
        },
        [this, &members, &seen, &declared](const std::string&) -> JsonRead<void> {
            if (!declared) {
                TC_TRY(any());
                return {};
            }
            seen[*declared] = true;
            return members[*declared].read(*this);
        });
    if (!read) {
        return read;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].presence == Presence::required && !seen[i]) {
            return tl::unexpected(fault(fmt::format("missing field `{}`", members[i].name)));
        }
    }
    return {};
}

JsonRead<void> JsonReader::end() {
    skip_whitespace();
    if (peek() != -1) {
        return tl::unexpected(fault_at_next("trailing characters"));
    }
    return {};
}

} // namespace library::detail
