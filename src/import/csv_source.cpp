#include "import/csv_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace import::csv_source {

std::string CsvError::display() const {
    switch (kind) {
    case Kind::unterminated:
        return fmt::format("unterminated quoted field starting on line {}", line);
    case Kind::read:
        return fmt::format("read error: {}", text);
    case Kind::too_large:
        return fmt::format("the record starting on line {} is too large: more than {} bytes or {} fields",
                           line, max_record_bytes, max_fields);
    }
    return {};
}

nlohmann::json CsvRecord::to_json() const {
    nlohmann::json object = nlohmann::json::object();
    const std::size_t count = std::min(headers ? headers->size() : 0, values.size());
    for (std::size_t i = 0; i < count; ++i) {
        object[(*headers)[i]] = values[i];
    }
    return object;
}

tl::expected<CsvReader, CsvError> CsvReader::open(const std::filesystem::path& path) {
    CsvReader reader;
    std::string error;
    if (!detail::BufferedFile::open(path, reader.input_, error)) {
        return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
    }
    auto first = reader.read_values();
    if (!first) {
        return tl::unexpected(std::move(first).error());
    }
    auto headers = std::make_shared<std::vector<std::string>>();
    if (*first) {
        *headers = std::move(**first);
    } else {
        reader.done_ = true;
    }
    reader.columns_ = *headers;
    reader.headers_ = std::move(headers);
    return reader;
}

tl::expected<std::optional<CsvRecord>, CsvError> CsvReader::next_record() {
    auto values = read_values();
    if (!values) {
        return tl::unexpected(std::move(values).error());
    }
    if (!*values) {
        return std::nullopt;
    }
    return CsvRecord{.headers = headers_, .values = std::move(**values)};
}

namespace {

// The per-call state of one record: the field being built, the values so far and the four flags.
struct RecordState {
    // A vector rather than a string: its reserve allocates exactly what is asked, so the field never
    // holds more than the cap.
    std::vector<char> field;
    std::vector<std::string> values;
    bool started = false;
    bool content = false;
    bool in_quotes = false;
    bool quote_pending = false;
    std::uint64_t quote_line = 0;
    std::uint64_t record_line = 0;
    std::size_t bytes = 0;
    // Bytes of the current field, counted even once the record is too large to keep.
    std::size_t field_bytes = 0;
    bool oversize = false;

    void begin(std::uint64_t line) {
        if (!content) {
            content = true;
            record_line = line;
        }
    }
    void append(std::string_view run) {
        field_bytes += run.size();
        if (oversize) {
            return;
        }
        bytes += run.size();
        if (bytes > max_record_bytes) {
            drop();
            return;
        }
        if (field.capacity() < field.size() + run.size()) {
            // Grow by doubling, but never past what a record may hold.
            field.reserve(std::min(max_record_bytes, std::max(field.size() + run.size(), 2 * field.capacity())));
        }
        field.insert(field.end(), run.begin(), run.end());
    }
    void push_field() {
        field_bytes = 0;
        if (oversize) {
            return;
        }
        if (values.size() + 1 > max_fields) {
            drop();
            return;
        }
        values.push_back(detail::lossy_utf8(std::string_view(field.data(), field.size())));
        field.clear();
    }
    void drop() {
        oversize = true;
        field = std::vector<char>();
        values = std::vector<std::string>();
    }
};

// Bytes that end a run of ordinary bytes outside quotes.
constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> table{};
    table[static_cast<unsigned char>(',')] = true;
    table[static_cast<unsigned char>('"')] = true;
    table[static_cast<unsigned char>('\n')] = true;
    return table;
}();

} // namespace

// The rules work byte by byte; runs of bytes that no rule looks at are taken whole.
tl::expected<std::optional<std::vector<std::string>>, CsvError> CsvReader::read_values() {
    if (done_) {
        return std::nullopt;
    }
    RecordState s;
    const auto finish = [&]() -> tl::expected<std::optional<std::vector<std::string>>, CsvError> {
        s.push_field();
        if (s.oversize) {
            return tl::unexpected(CsvError{.kind = CsvError::Kind::too_large, .line = s.record_line});
        }
        return std::optional<std::vector<std::string>>(std::move(s.values));
    };
    std::string error;
    for (;;) {
        const std::string_view chunk = input_.available(error);
        if (chunk.empty()) {
            if (!error.empty()) {
                return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
            }
            if (s.in_quotes && !s.quote_pending) {
                done_ = true;
                return tl::unexpected(CsvError{.kind = CsvError::Kind::unterminated, .line = s.quote_line});
            }
            if (s.content) {
                return finish();
            }
            done_ = true;
            return std::nullopt;
        }
        std::size_t i = 0;
        while (i < chunk.size()) {
            if (s.in_quotes && !s.quote_pending) {
                const auto quote = chunk.find('"', i);
                const std::size_t end = quote == std::string_view::npos ? chunk.size() : quote;
                const std::string_view run = chunk.substr(i, end - i);
                line_ += static_cast<std::uint64_t>(std::count(run.begin(), run.end(), '\n'));
                s.append(run);
                i = end;
                if (quote != std::string_view::npos) {
                    s.quote_pending = true;
                    ++i;
                }
                continue;
            }
            if (s.in_quotes) {
                if (chunk[i] == '"') {
                    s.append("\"");
                    s.quote_pending = false;
                    ++i;
                    continue;
                }
                s.in_quotes = false;
                s.quote_pending = false;
            }
            std::size_t end = i;
            while (end < chunk.size() && !special_bytes[static_cast<unsigned char>(chunk[end])]) {
                ++end;
            }
            if (end > i) {
                s.begin(line_);
                s.started = true;
                s.append(chunk.substr(i, end - i));
                i = end;
                continue;
            }
            const char c = chunk[i++];
            if (c == '\n') {
                ++line_;
                if (s.content) {
                    if (!s.field.empty() && s.field.back() == '\r') {
                        s.field.pop_back();
                    }
                    input_.consume(i);
                    return finish();
                }
            } else if (c == ',') {
                s.begin(line_);
                s.push_field();
                s.started = false;
            } else if (!s.started && s.field_bytes == 0) {
                s.begin(line_);
                s.in_quotes = true;
                s.quote_line = line_;
                s.started = true;
            } else {
                s.started = true;
                s.append("\"");
            }
        }
        input_.consume(chunk.size());
    }
}

std::optional<std::uint64_t> CsvReader::position() const {
    std::uint64_t offset = 0;
    if (!input_.position(offset)) {
        return std::nullopt;
    }
    return offset;
}

tl::expected<void, CsvError> CsvReader::seek(std::uint64_t offset) {
    std::string error;
    if (!input_.seek(offset, error)) {
        return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
    }
    done_ = false;
    return {};
}

} // namespace import::csv_source
