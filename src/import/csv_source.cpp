#include "import/csv_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Room for a record's values made once: as many as the header has, up to a bound, so that a ragged
// record under a very wide header does not carry a large unused reserve to its caller.
std::size_t expected_fields(std::size_t columns) { return std::min<std::size_t>(columns, 256); }

// The per-call state of one record: the field being built, the values so far and the four flags.
// A field that is one run of the buffer (nearly every field) stays a view into it and is copied
// once, into its value; only a field of several runs (a doubled quote, a buffer refill) is
// gathered in `field`, the reader's own buffer kept from record to record.
struct RecordState {
    RecordState(std::vector<char>& scratch, std::size_t columns) : field(scratch) {
        field.clear();
        values.reserve(expected_fields(columns));
    }

    // A vector rather than a string: its reserve allocates exactly what is asked, so the field never
    // holds more than the cap.
    std::vector<char>& field;
    std::string_view view;
    // The field's bytes are in `field` rather than `view`.
    bool gathered = false;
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
        if (!gathered && view.empty()) {
            view = run;
            return;
        }
        gather();
        copy(run);
    }
    // Moves a field held as a view into `field`; needed before the buffer it points into is reused.
    void gather() {
        if (!gathered) {
            gathered = true;
            copy(view);
            view = {};
        }
    }
    void copy(std::string_view run) {
        if (field.capacity() < field.size() + run.size()) {
            // Grow by doubling, but never past what a record may hold.
            field.reserve(std::min(max_record_bytes, std::max(field.size() + run.size(), 2 * field.capacity())));
        }
        field.insert(field.end(), run.begin(), run.end());
    }
    [[nodiscard]] std::string_view text() const {
        return gathered ? std::string_view(field.data(), field.size()) : view;
    }
    void drop_trailing_carriage_return() {
        if (gathered) {
            if (!field.empty() && field.back() == '\r') {
                field.pop_back();
            }
        } else if (!view.empty() && view.back() == '\r') {
            view.remove_suffix(1);
        }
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
        values.push_back(detail::lossy_utf8(text()));
        field.clear();
        view = {};
        gathered = false;
    }
    void drop() {
        oversize = true;
        field = std::vector<char>();
        view = {};
        gathered = false;
        values = std::vector<std::string>();
    }
};

// The offset of the first of `Bytes` in `chunk` at or after `from`, or the chunk's size.
template <char... Bytes>
std::size_t find_any(std::string_view chunk, std::size_t from) {
    const char* data = chunk.data();
    const std::size_t size = chunk.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time: fields are mostly runs of bytes that no rule looks at.
    while (from + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        __m128i hits = _mm_setzero_si128();
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(Bytes)))), ...);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) {
            return from + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        from += 16;
    }
#endif
    while (from < size && ((data[from] != Bytes) && ...)) {
        ++from;
    }
    return from;
}

// Bytes that end a run of ordinary bytes outside quotes.
std::size_t find_special(std::string_view chunk, std::size_t from) { return find_any<',', '"', '\n'>(chunk, from); }

std::uint64_t count_line_feeds(std::string_view run) {
    std::uint64_t count = 0;
    const char* at = run.data();
    const char* const end = run.data() + run.size();
    while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
        ++count;
        ++at;
    }
    return count;
}

} // namespace

// The common record: whole in the buffer, each field plain or quoted (with doubled quotes) and
// followed directly by a comma or the line end. It is read here without the general rules' state;
// anything else gives false with nothing consumed and nothing changed, and the general rules below
// read the record from its start. Both give the same values for every record this one takes.
bool CsvReader::read_simple_record(std::string_view chunk, std::vector<std::string>& values) {
    static_assert(detail::BufferedFile::buffer_size < max_record_bytes,
                  "a record read whole from the buffer is below the byte cap");
    if (input_.fill_count() != checked_fill_) {
        checked_fill_ = input_.fill_count();
        clean_chunk_ = detail::is_clean_utf8(chunk);
    }
    // A field of a clean buffer is cut at ASCII bytes, so it is clean too.
    const bool clean = clean_chunk_;
    const auto push = [&](std::string_view text) {
        if (clean) {
            values.emplace_back(text.data(), text.size());
        } else {
            values.push_back(detail::lossy_utf8(text));
        }
    };
    const char* const data = chunk.data();
    const std::size_t size = chunk.size();
    if (size == 0 || data[0] == '\n') {
        return false;
    }
    values.clear();
    values.reserve(expected_fields(columns_.size()));
    std::uint64_t line_feeds = 0;
    std::size_t at = 0;
    for (;;) {
        if (values.size() + 1 > max_fields) {
            return false;
        }
        if (at < size && data[at] == '"') {
            std::string_view text;
            // Doubled quotes make the field's text differ from its bytes: it is gathered in field_.
            field_.clear();
            bool gathered = false;
            std::size_t from = at + 1;
            std::size_t run_start = from;
            for (;;) {
                const std::size_t hit = find_any<'"', '\n'>(chunk, from);
                if (hit >= size) {
                    return false;
                }
                if (data[hit] == '\n') {
                    ++line_feeds;
                    from = hit + 1;
                    continue;
                }
                const std::string_view run = chunk.substr(run_start, hit - run_start);
                if (hit + 1 < size && data[hit + 1] == '"') {
                    field_.insert(field_.end(), run.begin(), run.end());
                    field_.push_back('"');
                    gathered = true;
                    from = run_start = hit + 2;
                    continue;
                }
                if (gathered) {
                    field_.insert(field_.end(), run.begin(), run.end());
                    text = std::string_view(field_.data(), field_.size());
                } else {
                    text = run;
                }
                at = hit + 1;
                break;
            }
            if (at >= size) {
                return false;
            }
            if (data[at] == ',') {
                push(text);
                ++at;
                continue;
            }
            if (data[at] == '\n') {
                if (!text.empty() && text.back() == '\r') {
                    text.remove_suffix(1);
                }
                push(text);
                ++at;
                break;
            }
            // The carriage return joins the field and the line feed takes it off again.
            if (data[at] == '\r' && at + 1 < size && data[at + 1] == '\n') {
                push(text);
                at += 2;
                break;
            }
            return false;
        }
        const std::size_t end = find_special(chunk, at);
        if (end >= size || data[end] == '"') {
            return false;
        }
        std::string_view text = chunk.substr(at, end - at);
        at = end + 1;
        if (data[end] == ',') {
            push(text);
            continue;
        }
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        push(text);
        break;
    }
    line_ += line_feeds + 1;
    input_.consume(at);
    return true;
}

// The rules work byte by byte; runs of bytes that no rule looks at are taken whole.
tl::expected<std::optional<std::vector<std::string>>, CsvError> CsvReader::read_values() {
    if (done_) {
        return std::nullopt;
    }
    std::string error;
    std::string_view chunk = input_.available(error);
    if (!chunk.empty()) {
        std::vector<std::string> values;
        if (read_simple_record(chunk, values)) {
            return std::optional<std::vector<std::string>>(std::move(values));
        }
    }
    RecordState s(field_, columns_.size());
    const auto finish = [&]() -> tl::expected<std::optional<std::vector<std::string>>, CsvError> {
        s.push_field();
        // A runaway field's buffer is not kept for the records after it.
        if (field_.capacity() > kept_field_capacity) {
            field_ = std::vector<char>();
        }
        if (s.oversize) {
            return tl::unexpected(CsvError{.kind = CsvError::Kind::too_large, .line = s.record_line});
        }
        return std::optional<std::vector<std::string>>(std::move(s.values));
    };
    for (;; chunk = input_.available(error)) {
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
                const void* found = std::memchr(chunk.data() + i, '"', chunk.size() - i);
                const std::size_t end =
                    found == nullptr ? chunk.size() : static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
                const std::string_view run = chunk.substr(i, end - i);
                line_ += count_line_feeds(run);
                s.append(run);
                i = end;
                if (found != nullptr) {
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
            const std::size_t end = find_special(chunk, i);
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
                    s.drop_trailing_carriage_return();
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
        // The buffer is refilled next: a field still open must not point into it.
        s.gather();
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
    std::uint64_t line_feeds = 0;
    if (!input_.seek(offset, error) || !input_.line_feeds_before(offset, line_feeds, error)) {
        return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
    }
    // An unterminated field names its line in the file, also after a resume.
    line_ = line_feeds + 1;
    done_ = false;
    return {};
}

} // namespace import::csv_source
