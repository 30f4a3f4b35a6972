/*
 * Reads JSON objects line by line from a buffered file, with caps on line length, nesting depth
 * and value count. next_record gathers one line across buffer chunks, skips it if blank, and
 * otherwise hands it to parse_value, which runs a SAX parse into a builder that stops at the first
 * fault. A bad line is consumed before its error is returned, so the next call goes on with the
 * line after it. position and seek work in byte offsets, which lets a run store its place and
 * resume there.
 */
#include "import/jsonl_source.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

namespace import::jsonl_source {

std::string JsonlError::display() const {
    switch (kind) {
    case Kind::not_object:
        return fmt::format("line {} is not a JSON object", line);
    case Kind::parse:
        return fmt::format("line {}: {}", line, message);
    case Kind::read:
        return fmt::format("read error: {}", message);
    }
    // Reached only when kind holds none of the three enumerators.
    return {};
}

namespace {

using json = nlohmann::json;

// Builds the value as nlohmann's own DOM builder does, with caps on depth and value count.
class CappedBuilder {
public:
    json root;
    std::string error;

    // The handlers report to the parser by their result: false stops the parse at once, so a
    // passed cap ends the work in the middle of the line.
    bool null() { return add(json(nullptr)); }

    bool boolean(bool value) { return add(json(value)); }

    bool number_integer(json::number_integer_t value) { return add(json(value)); }

    bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }

    bool number_float(json::number_float_t value, const json::string_t&) {
        return add(json(value));
    }

    bool string(json::string_t& value) {
        if (value.find('\0') != std::string::npos) {
            value = common::repaired_utf8(value, common::Nul::invalid);
        }
        return add(json(std::move(value)));
    }

    // The SAX interface requires this handler, though JSON text has no binary values.
    bool binary(json::binary_t&) { return fault("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(json::object()); }

    bool key(json::string_t& name) {
        if (name.find('\0') != std::string::npos) {
            name = common::repaired_utf8(name, common::Nul::invalid);
        }
        // Inserts the member as null and remembers its place for the value that follows. A
        // repeated name finds the same place, so the last value wins: {"a":1,"a":2} gives a = 2.
        slot_ = &(*stack_.back())[name];
        return true;
    }

    bool end_object() {
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) { return open(json::array()); }

    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        std::string text = failure.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." names a line of
        // its own input, which is always the one line given; keep the column and the fault.
        if (const auto close = text.find("] ");
            text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
            // The library's prefix has to go first, because the next test looks for its words at
            // the start of the text.
            text.erase(0, close + 2);
        }
        if (text.rfind("parse error at line 1, ", 0) == 0) {
            text = "parse error at " + text.substr(std::strlen("parse error at line 1, "));
        }
        error = text;
        return false;
    }

private:
    bool fault(std::string text) {
        error = std::move(text);
        return false;
    }

    // Puts a value at the root, at the end of the open array or into the slot of the last key, and
    // returns where it now lives. Containers count as values and keys do not, so [1,2] counts as
    // three.
    json* place(json&& value) {
        if (++count_ > max_values) {
            fault(fmt::format("the line holds more than {} values", max_values));
            return nullptr;
        }
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool add(json&& value) { return place(std::move(value)) != nullptr; }

    bool open(json&& container) {
        // The check runs before the container is placed: with 512 already open, the 513th is
        // refused.
        if (stack_.size() >= max_depth) {
            return fault(fmt::format("the line nests more than {} levels deep", max_depth));
        }
        json* placed = place(std::move(container));
        if (placed == nullptr) {
            return false;
        }
        // The stored pointer stays valid while the container is open, because its parent receives
        // no further element until it is closed and so cannot move it.
        stack_.push_back(placed);
        return true;
    }

    std::vector<json*> stack_;
    json* slot_ = nullptr;
    std::size_t count_ = 0;
};

// Form feed counts as blank here although it is not JSON whitespace, so a line holding only that
// is skipped and not reported as a fault.
bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

} // namespace

common::Result<nlohmann::json> parse_value(std::string_view text) {
    CappedBuilder builder;
    // The last argument makes the parse strict: text left over after the value, as in "{} x", is a
    // fault. Any kind of JSON value is accepted, so callers that need an object must test for one.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) {
        return common::fail(builder.error.empty() ? std::string("the line is not JSON")
                                                  : builder.error);
    }
    return std::move(builder.root);
}

tl::expected<JsonlReader, JsonlError> JsonlReader::open(const std::filesystem::path& path) {
    JsonlReader reader;
    std::string error;
    if (!detail::BufferedFile::open(path, reader.input_, error)) {
        return tl::unexpected(JsonlError{.kind = JsonlError::Kind::read, .message = error});
    }
    return reader;
}

tl::expected<std::optional<nlohmann::json>, JsonlError> JsonlReader::next_record() {
    // Once the end was met, further calls give none without touching the file, until a seek clears
    // the flag.
    if (done_) {
        return std::nullopt;
    }
    for (;;) {
        buffer_.clear();
        bool read_any = false;
        bool too_long = false;
        bool ended = false;
        std::string error;
        while (!ended) {
            const std::string_view chunk = input_.available(error);
            // An empty chunk means either a failed read or the end of the file; only the error
            // text tells them apart.
            if (chunk.empty()) {
                if (!error.empty()) {
                    return tl::unexpected(
                        JsonlError{.kind = JsonlError::Kind::read, .message = error});
                }
                // A last line without a line feed is still handled below, because read_any is
                // already set.
                break;
            }
            read_any = true;
            const auto newline = chunk.find('\n');
            const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
            ended = newline != std::string_view::npos;
            // The two extra bytes leave room for the line ending, so a line of exactly 16777216
            // bytes followed by "\r\n" is accepted.
            if (!too_long && buffer_.size() + take > max_line_bytes + 2) {
                too_long = true;
                // Assigning a new string lets go of the bytes gathered so far, which clear would
                // normally keep reserved.
                buffer_ = std::string();
            }
            if (!too_long) {
                buffer_.append(chunk.substr(0, take));
            }
            // The bytes of an overlong line are consumed as well, so that the next call starts at
            // the following line and not in the middle of this one.
            input_.consume(take);
        }
        if (!read_any) {
            done_ = true;
            return std::nullopt;
        }
        // Counted before the blank test, so skipped lines count too and the numbers in errors
        // match the file.
        ++line_;
        if (too_long) {
            return tl::unexpected(JsonlError{
                .kind = JsonlError::Kind::parse,
                .line = line_,
                .message = fmt::format("the line is longer than {} bytes", max_line_bytes)});
        }
        std::string_view line = buffer_;
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            // A carriage return is removed only before a line feed. One at the end of an
            // unterminated last line stays, which the parser takes as whitespace.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
        }
        if (blank(line)) {
            continue;
        }
        auto value = parse_value(line);
        if (!value) {
            return tl::unexpected(JsonlError{.kind = JsonlError::Kind::parse,
                                             .line = line_,
                                             .message = std::move(value).error().text()});
        }
        if (!value->is_object()) {
            return tl::unexpected(JsonlError{.kind = JsonlError::Kind::not_object, .line = line_});
        }
        return std::optional<nlohmann::json>(std::move(*value));
    }
}

std::optional<std::uint64_t> JsonlReader::position() const {
    std::uint64_t offset = 0;
    if (!input_.position(offset)) {
        return std::nullopt;
    }
    return offset;
}

tl::expected<void, JsonlError> JsonlReader::seek(std::uint64_t offset) {
    std::string error;
    std::uint64_t lines = 0;
    if (!input_.seek(offset, error) || !input_.line_feeds_before(offset, lines, error)) {
        return tl::unexpected(JsonlError{.kind = JsonlError::Kind::read, .message = error});
    }
    // A line that does not read names its line in the file, also after a resume.
    line_ = lines;
    // Without this, a reader that had met the end would go on giving none after the seek.
    done_ = false;
    return {};
}

} // namespace import::jsonl_source
