#include "common/json.hpp"

#include "common/files.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <vector>

namespace common {
namespace {

using nlohmann::json;

// Reads the text for nlohmann's lexer and remembers how far it has read: the SAX callbacks carry no
// position, and a repeated member is found only in the callback for its name.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** furthest)
        : at_(at)
        , furthest_(furthest) {}

    reference operator*() const { return *at_; }

    TrackingIterator& operator++() {
        ++at_;
        *furthest_ = at_;
        return *this;
    }

    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }

    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
        return a.at_ == b.at_;
    }

private:
    const char* at_;
    const char** furthest_;
};

// Builds the document while refusing a member name that its object already holds.
class StrictBuilder {
public:
    explicit StrictBuilder(std::string_view text, const char** furthest)
        : text_(text)
        , furthest_(furthest) {}

    bool null() { return put(nullptr); }

    bool boolean(bool value) { return put(value); }

    bool number_integer(json::number_integer_t value) { return put(value); }

    bool number_unsigned(json::number_unsigned_t value) { return put(value); }

    bool number_float(json::number_float_t value, const std::string& /*as_written*/) {
        return put(value);
    }

    bool string(std::string& value) { return put(std::move(value)); }

    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t /*unknown*/) {
        open_.push_back(place(json::object()));
        return true;
    }

    bool end_object() {
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t /*unknown*/) {
        open_.push_back(place(json::array()));
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool key(std::string& name) {
        json& object = *open_.back();
        if (object.contains(name)) {
            const std::size_t end = static_cast<std::size_t>(*furthest_ - text_.data());
            error_ = JsonParseError{
                .line = 0,
                .column = 0,
                .message =
                    fmt::format("duplicate member {}",
                                json(name).dump(-1, ' ', false, json::error_handler_t::replace))};
            offset_ = opening_quote_before(end);
            return false;
        }
        member_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t position,
                     const std::string& /*last_token*/,
                     const nlohmann::detail::exception& failure) {
        // nlohmann counts the end of the input as one character read, so the last one read may sit
        // just past the text.
        offset_ = position == 0 ? 0 : position - 1;
        error_ = JsonParseError{.line = 0, .column = 0, .message = without_prefix(failure.what())};
        return false;
    }

    [[nodiscard]] std::size_t error_offset() const { return offset_; }

    [[nodiscard]] JsonParseError take_error() { return std::move(error_); }

    [[nodiscard]] json take_document() { return std::move(document_); }

private:
    // Where the next value goes: the root, the end of the open array, or the member just named.
    json* place(json value) {
        if (open_.empty()) {
            document_ = std::move(value);
            return &document_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    // The name's token ends at `end`, just past its closing quote; a quote inside a name is always
    // escaped, so the opening one is the first quote before it not preceded by an odd run of
    // backslashes.
    [[nodiscard]] std::size_t opening_quote_before(std::size_t end) const {
        std::size_t at = end >= 2 ? end - 2 : 0;
        while (at > 0) {
            if (text_[at] == '"') {
                std::size_t backslashes = 0;
                while (backslashes < at && text_[at - 1 - backslashes] == '\\') {
                    ++backslashes;
                }
                if (backslashes % 2 == 0) {
                    return at;
                }
            }
            --at;
        }
        return at;
    }

    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: cause";
    // the place is given separately here, counted in characters rather than bytes.
    static std::string without_prefix(std::string_view what) {
        const std::size_t column = what.find("column ");
        if (column != std::string_view::npos) {
            const std::size_t colon = what.find(": ", column);
            if (colon != std::string_view::npos) {
                return std::string(what.substr(colon + 2));
            }
        }
        const std::size_t bracket = what.find("] ");
        return std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2));
    }

    std::string_view text_;
    const char** furthest_;
    json document_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    JsonParseError error_;
    std::size_t offset_ = 0;
};

JsonParseError placed(JsonParseError error, std::string_view text, std::size_t offset) {
    if (offset > text.size()) {
        offset = text.size();
    }
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0U) != 0x80U) {
            ++column;
        }
    }
    error.line = line;
    error.column = column;
    return error;
}

} // namespace

std::string JsonParseError::text() const {
    return fmt::format("line {}, column {}: {}", line, column, message);
}

tl::expected<nlohmann::json, JsonParseError> parse_json_strict(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return tl::unexpected(JsonParseError{
            .line = 1, .column = 1, .message = "the text begins with a byte-order mark"});
    }
    const char* furthest = text.data();
    StrictBuilder builder(text, &furthest);
    const bool parsed = json::sax_parse(TrackingIterator(text.data(), &furthest),
                                        TrackingIterator(text.data() + text.size(), &furthest),
                                        &builder,
                                        json::input_format_t::json,
                                        /*strict=*/true);
    if (!parsed) {
        return tl::unexpected(placed(builder.take_error(), text, builder.error_offset()));
    }
    return builder.take_document();
}

bool json_within(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (text.size() > max_bytes) {
        return false;
    }
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Result<nlohmann::json> read_json_file(const std::filesystem::path& path) {
    TC_ASSIGN_OR_RETURN(const std::string text, read_file(path));
    auto document = parse_json_strict(text);
    if (!document) {
        return fail("reading {}: {}", path.string(), document.error().text());
    }
    return std::move(*document);
}

} // namespace common
