#include "import/csv_source.hpp"

#include "common/text.hpp"
#include "import/csv_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TC_CSV_WIDE 1
#define TC_WIDE_TARGET __attribute__((target("avx2,pclmul,bmi,bmi2")))
#else
#define TC_CSV_WIDE 0
#endif

namespace import::csv_source {

std::string CsvError::display() const {
    switch (kind) {
    case Kind::unterminated:
        return fmt::format("unterminated quoted field starting on line {}", line);
    case Kind::read:
        return fmt::format("read error: {}", text);
    case Kind::too_large:
        return fmt::format(
            "the record starting on line {} is too large: more than {} bytes or {} fields",
            line,
            max_record_bytes,
            max_fields);
    }
    return {};
}

namespace {

// Header i maps to value i; with `order` (the header positions in key order, no two headers equal)
// each key goes in at the end of the object's map, which spares the map its searches.
template <typename Values>
nlohmann::json object_of(const std::vector<std::string>& headers,
                         const Values& values,
                         std::span<const std::uint32_t> order) {
    nlohmann::json object = nlohmann::json::object();
    const std::size_t count = std::min(headers.size(), values.size());
    if (!order.empty()) {
        auto& map = object.get_ref<nlohmann::json::object_t&>();
        for (const std::uint32_t i : order) {
            if (i < count) {
                map.emplace_hint(map.end(), headers[i], nlohmann::json(std::string(values[i])));
            }
        }
        return object;
    }
    for (std::size_t i = 0; i < count; ++i) {
        object[headers[i]] = std::string(values[i]);
    }
    return object;
}

std::atomic<internal::CsvScan> forced_scan{internal::CsvScan::automatic};

} // namespace

void internal::force_csv_scan(CsvScan scan) {
    forced_scan.store(scan);
}

bool internal::wide_scan_supported() {
#if TC_CSV_WIDE
    static const bool supported = __builtin_cpu_supports("avx2") &&
                                  __builtin_cpu_supports("pclmul") &&
                                  __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return supported;
#else
    return false;
#endif
}

nlohmann::json CsvRecord::to_json() const {
    if (!headers) {
        return nlohmann::json::object();
    }
    return object_of(*headers, values, {});
}

nlohmann::json CsvReader::to_json(std::span<const std::string_view> values) const {
    return object_of(*headers_, values, key_order_);
}

// The block scan. Each 64-byte block of the buffer, from the start of a record on, is classified
// into bit masks: quotation marks, commas, line feeds, carriage returns. A prefix XOR of the
// quotation marks (a carry-less multiply by all ones) gives the bytes inside quotes, carried from
// block to block. The masks kept are the commas and line feeds outside quotes (the separators) and
// the line feeds and doubled quotation marks inside quotes (the specials). The parity of quotation
// marks agrees with the byte rules as long as every opening quotation mark stands at the start of a
// field (or right after a closing one: a doubled quotation mark) and every closing one is followed
// by a comma, a line feed, CR LF or another quotation mark. The first byte that breaks this ends
// the index there; a record that reaches it is read by the byte rules, and the index starts afresh
// at the next record.
struct CsvWideIndex {
    static constexpr std::size_t max_blocks = detail::BufferedFile::buffer_size / 64 + 1;
    // Blocks indexed at a time, so that the walk finds them still in the cache.
    static constexpr std::size_t batch = 256;

    void reset(const char* from, const char* to, std::uint64_t fill_count) {
        base = from;
        end = to;
        next = from;
        fill = fill_count;
        blocks = 0;
        stopped = false;
        valid = true;
        in_quotes = 0;
        field_start = 1;
        after_close = 0;
        after_close_cr = 0;
    }

    std::array<std::uint64_t, max_blocks> separators;
    std::array<std::uint64_t, max_blocks> specials;
    // Blocks holding a byte above 0x7F or a NUL: their records' fields are checked as UTF-8.
    std::array<std::uint8_t, max_blocks> dirty;
    const char* base = nullptr;
    const char* end = nullptr;
    // Where the record after the last one read begins.
    const char* next = nullptr;
    std::uint64_t fill = 0;
    std::size_t blocks = 0;
    bool stopped = false;
    bool valid = false;
    // Carried from one block to the next: all ones inside quotes, and the last byte's bit of the
    // separators, the closing quotation marks and the CRs right after one.
    std::uint64_t in_quotes = 0;
    std::uint64_t field_start = 1;
    std::uint64_t after_close = 0;
    std::uint64_t after_close_cr = 0;
};

namespace {

// Room for one more view in `views`, of which `count` are used; false at the field cap.
bool grow_views(std::vector<std::string_view>& views, std::size_t count) {
    if (count < views.size()) {
        return true;
    }
    if (count >= max_fields) {
        return false;
    }
    views.resize(std::min(max_fields, std::max<std::size_t>(64, 2 * count)));
    return true;
}

#if TC_CSV_WIDE

TC_WIDE_TARGET inline std::uint64_t byte_mask(__m256i low, __m256i high, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
    const auto b =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
    return a | (static_cast<std::uint64_t>(b) << 32);
}

// Bit i is the XOR of bits 0 to i.
TC_WIDE_TARGET inline std::uint64_t prefix_xor(std::uint64_t bits) {
    const __m128i value = _mm_set_epi64x(0, static_cast<long long>(bits));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(value, _mm_set1_epi8(-1), 0)));
}

// Indexes the next batch of blocks; false when nothing is left to index.
TC_WIDE_TARGET bool index_more(CsvWideIndex& ix) {
    const auto size = static_cast<std::size_t>(ix.end - ix.base);
    const std::size_t total = (size + 63) / 64;
    if (ix.stopped || ix.blocks >= total) {
        return false;
    }
    const std::size_t stop = std::min(total, ix.blocks + CsvWideIndex::batch);
    // The carries live in registers while the masks are written.
    std::uint64_t in_quotes = ix.in_quotes;
    std::uint64_t field_start_carry = ix.field_start;
    std::uint64_t after_close_carry = ix.after_close;
    std::uint64_t after_close_cr_carry = ix.after_close_cr;
    std::uint64_t* const separator_masks = ix.separators.data();
    std::uint64_t* const special_masks = ix.specials.data();
    std::uint8_t* const dirty_blocks = ix.dirty.data();
    const char* const base = ix.base;
    std::size_t k = ix.blocks;
    bool stopped = false;
    for (; k < stop; ++k) {
        const char* bytes = base + (k << 6);
        // The last, short block is read from a copy padded with spaces, which no rule looks at.
        alignas(32) char tail[64];
        if (size - (k << 6) < 64) [[unlikely]] {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, bytes, size - (k << 6));
            bytes = tail;
        }
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
        const __m256i nul = _mm256_cmpeq_epi8(_mm256_min_epu8(low, high), _mm256_setzero_si256());
        dirty_blocks[k] =
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(low, high), nul)) != 0 ? 1 : 0;
        const std::uint64_t quotes = byte_mask(low, high, '"');
        const __m256i line_feed = _mm256_set1_epi8('\n');
        const __m256i comma = _mm256_set1_epi8(',');
        const __m256i low_line_feeds = _mm256_cmpeq_epi8(low, line_feed);
        const __m256i high_line_feeds = _mm256_cmpeq_epi8(high, line_feed);
        const std::uint64_t line_feeds =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(low_line_feeds)) |
            (static_cast<std::uint64_t>(
                 static_cast<std::uint32_t>(_mm256_movemask_epi8(high_line_feeds)))
             << 32);
        const std::uint64_t breaks =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_or_si256(low_line_feeds, _mm256_cmpeq_epi8(low, comma)))) |
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(
                 _mm256_or_si256(high_line_feeds, _mm256_cmpeq_epi8(high, comma)))))
             << 32);
        if ((quotes | in_quotes | after_close_carry | after_close_cr_carry) == 0) {
            // No quotation mark and none open: every comma and line feed separates.
            field_start_carry = breaks >> 63;
            separator_masks[k] = breaks;
            special_masks[k] = 0;
            continue;
        }

        const std::uint64_t inside = prefix_xor(quotes) ^ in_quotes;
        in_quotes = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
        const std::uint64_t opening = quotes & inside;
        const std::uint64_t closing = quotes & ~inside;
        const std::uint64_t separators = breaks & ~inside;
        const std::uint64_t field_start = (separators << 1) | field_start_carry;
        field_start_carry = separators >> 63;
        const std::uint64_t after_close = (closing << 1) | after_close_carry;
        after_close_carry = closing >> 63;
        // After a closing quotation mark: a comma, a line feed, a quotation mark, or CR LF; the CRs
        // are looked for only where something else follows one.
        const std::uint64_t odd_after_close = after_close & ~(breaks | quotes);
        std::uint64_t unusual = opening & ~(field_start | after_close);
        if ((odd_after_close | after_close_cr_carry) != 0) {
            const std::uint64_t returns = byte_mask(low, high, '\r');
            const std::uint64_t close_cr = odd_after_close & returns;
            const std::uint64_t after_close_cr = (close_cr << 1) | after_close_cr_carry;
            after_close_cr_carry = close_cr >> 63;
            unusual |= (odd_after_close & ~returns) | (after_close_cr & ~line_feeds);
        }
        const std::uint64_t specials = (line_feeds & inside) | (opening & after_close);
        if (unusual != 0) [[unlikely]] {
            const std::uint64_t keep = (std::uint64_t{1} << _tzcnt_u64(unusual)) - 1;
            separator_masks[k] = separators & keep;
            special_masks[k] = specials & keep;
            stopped = true;
            ++k;
            break;
        }
        separator_masks[k] = separators;
        special_masks[k] = specials;
    }
    ix.blocks = k;
    ix.stopped = stopped;
    ix.in_quotes = in_quotes;
    ix.field_start = field_start_carry;
    ix.after_close = after_close_carry;
    ix.after_close_cr = after_close_cr_carry;
    return true;
}

// Makes sure block `k` is indexed; false when the index cannot reach it.
TC_WIDE_TARGET inline bool reach(CsvWideIndex& ix, std::size_t k, bool& dirty) {
    while (k >= ix.blocks) {
        if (!index_more(ix)) {
            return false;
        }
    }
    dirty |= ix.dirty[k] != 0;
    return true;
}

// Counts the line feeds among the specials `bits` of block `k`, and puts the places of the doubled
// quotation marks in `dropped`.
TC_WIDE_TARGET inline void take_specials(const char* base,
                                         std::uint64_t bits,
                                         std::size_t k,
                                         std::vector<const char*>& dropped,
                                         std::uint64_t& line_feeds) {
    for (; bits != 0; bits = _blsr_u64(bits)) {
        const char* const special = base + (k << 6) + _tzcnt_u64(bits);
        if (*special == '\n') {
            ++line_feeds;
        } else {
            dropped.push_back(special);
        }
    }
}

// Reads the record at the start of `chunk` from the index into `views` (quoted fields without their
// quotation marks, doubled ones still doubled: the second quotation mark of each doubled pair goes
// to `dropped`). False when the record is not whole in the index; nothing of the reader has changed
// then but its index.
TC_WIDE_TARGET bool wide_record(CsvWideIndex& ix,
                                std::string_view chunk,
                                std::uint64_t fill,
                                std::vector<std::string_view>& views,
                                std::size_t& count,
                                std::vector<const char*>& dropped,
                                std::size_t& length,
                                std::uint64_t& lines,
                                bool& dirty) {
    if (!ix.valid || ix.fill != fill || ix.next != chunk.data()) {
        ix.reset(chunk.data(), chunk.data() + chunk.size(), fill);
    }
    const char* const base = ix.base;
    const std::uint64_t* const separators = ix.separators.data();
    const auto from = static_cast<std::size_t>(chunk.data() - base);
    std::size_t k = from >> 6;
    bool any_dirty = false;
    std::uint64_t line_feeds = 0;
    if (!reach(ix, k, any_dirty)) {
        ix.valid = false;
        return false;
    }
    std::string_view* out = views.data();
    std::size_t room = views.size();
    std::size_t used = 0;
    // The bits of block k from the record's start on.
    const std::uint64_t first_bits = ~std::uint64_t{0} << (from & 63);
    std::uint64_t in_block = first_bits;
    std::uint64_t pending = separators[k] & in_block;
    std::size_t field = from;
    for (;;) {
        while (pending == 0) {
            if (const std::uint64_t bits = ix.specials[k] & in_block; bits != 0) {
                take_specials(base, bits, k, dropped, line_feeds);
            }
            ++k;
            if (!reach(ix, k, any_dirty)) {
                ix.valid = false;
                return false;
            }
            in_block = ~std::uint64_t{0};
            pending = separators[k];
        }
        const std::size_t at = (k << 6) + _tzcnt_u64(pending);
        pending = _blsr_u64(pending);
        const bool last = base[at] == '\n';
        std::size_t begin = field;
        field = at + 1;
        std::size_t stop = at;
        if (base[begin] == '"') {
            // A quoted field: its closing quotation mark stands right before the separator or
            // before CR LF; one CR is taken off the line's end, after the quotation mark or else
            // before it.
            ++begin;
            --stop;
            if (last) {
                if (base[stop] == '\r') {
                    --stop;
                } else if (stop > begin && base[stop - 1] == '\r') {
                    --stop;
                }
            }
        } else if (last) {
            if (at == begin && used == 0) {
                // A blank line: no record begins on it.
                ++line_feeds;
                continue;
            }
            if (stop > begin && base[stop - 1] == '\r') {
                --stop;
            }
        }
        if (used == room) {
            if (!grow_views(views, used)) {
                ix.valid = false;
                return false;
            }
            out = views.data();
            room = views.size();
        }
        out[used++] = std::string_view(base + begin, stop - begin);
        if (last) {
            break;
        }
    }
    // The specials of the record's last block, up to its line feed.
    const std::size_t end_bit = (field - 1) & 63;
    if (const std::uint64_t bits =
            ix.specials[k] & in_block & (~std::uint64_t{0} >> (63 - end_bit));
        bits != 0) {
        take_specials(base, bits, k, dropped, line_feeds);
    }
    count = used;
    length = field - from;
    lines = line_feeds;
    dirty = any_dirty;
    ix.next = base + field;
    return true;
}

#endif

} // namespace

namespace {

// Room for a record's values made once: as many as the header has, up to a bound, so that a ragged
// record under a very wide header does not carry a large unused reserve to its caller.
std::size_t expected_fields(std::size_t columns) {
    return std::min<std::size_t>(columns, 256);
}

// The per-call state of one record: the field being built, the values so far and the four flags.
// A field that is one run of the buffer (nearly every field) stays a view into it and is copied
// once, into its value; only a field of several runs (a doubled quote, a buffer refill) is
// gathered in `field`, the reader's own buffer kept from record to record.
struct RecordState {
    RecordState(std::vector<char>& scratch, std::vector<std::string>& out, std::size_t columns)
        : field(scratch)
        , values(out) {
        field.clear();
        values.clear();
        values.reserve(expected_fields(columns));
    }

    // A vector rather than a string: its reserve allocates exactly what is asked, so the field
    // never holds more than the cap.
    std::vector<char>& field;
    std::string_view view;
    // The field's bytes are in `field` rather than `view`.
    bool gathered = false;
    std::vector<std::string>& values;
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
            field.reserve(std::min(max_record_bytes,
                                   std::max(field.size() + run.size(), 2 * field.capacity())));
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
        values.push_back(common::repaired_utf8(text(), common::Nul::invalid));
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
std::size_t find_special(std::string_view chunk, std::size_t from) {
    return find_any<',', '"', '\n'>(chunk, from);
}

std::uint64_t count_line_feeds(std::string_view run) {
    std::uint64_t count = 0;
    const char* at = run.data();
    const char* const end = run.data() + run.size();
    while ((at = static_cast<const char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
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
bool CsvReader::read_simple_record(std::string_view chunk) {
    static_assert(detail::BufferedFile::buffer_size < max_record_bytes,
                  "a record read whole from the buffer is below the byte cap");
    if (input_.fill_count() != checked_fill_) {
        checked_fill_ = input_.fill_count();
        clean_chunk_ = common::is_utf8(chunk, common::Nul::invalid);
    }
    const char* const data = chunk.data();
    const std::size_t size = chunk.size();
    if (size == 0 || data[0] == '\n') {
        return false;
    }
    view_count_ = 0;
    dropped_.clear();
    const auto push = [&](std::string_view text) {
        views_[view_count_++] = text;
    };
    std::uint64_t line_feeds = 0;
    std::size_t at = 0;
    for (;;) {
        if (!grow_views(views_, view_count_)) {
            return false;
        }
        if (at < size && data[at] == '"') {
            const std::size_t begin = at + 1;
            std::size_t from = begin;
            std::size_t close = 0;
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
                if (hit + 1 < size && data[hit + 1] == '"') {
                    dropped_.push_back(data + hit + 1);
                    from = hit + 2;
                    continue;
                }
                close = hit;
                break;
            }
            std::string_view text = chunk.substr(begin, close - begin);
            at = close + 1;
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
    // A field of a clean buffer is cut at ASCII bytes, so it is clean too.
    finish_whole_record(at, line_feeds, !clean_chunk_);
    return true;
}

bool CsvReader::read_wide_record(std::string_view chunk) {
#if TC_CSV_WIDE
    std::size_t length = 0;
    std::uint64_t lines = 0;
    bool dirty = false;
    dropped_.clear();
    if (!wide_record(*wide_,
                     chunk,
                     input_.fill_count(),
                     views_,
                     view_count_,
                     dropped_,
                     length,
                     lines,
                     dirty)) {
        return false;
    }
    finish_whole_record(length, lines, dirty);
    return true;
#else
    (void)chunk;
    return false;
#endif
}

// Makes the fields that differ from their bytes: doubled quotation marks made single in unescaped_,
// then invalid UTF-8 and NUL made U+FFFD in side_, each reserved beforehand for the longest its
// text can become (a byte may grow to the three of U+FFFD), so that no view into them moves.
void CsvReader::finish_whole_record(std::size_t length, std::uint64_t line_feeds, bool dirty) {
    const std::span<std::string_view> views(views_.data(), view_count_);
    if (const std::size_t drops = dropped_.size(); drops != 0) {
        if (unescaped_room_ < length) {
            unescaped_room_ = std::max(length, 2 * unescaped_room_);
            unescaped_ = std::make_unique_for_overwrite<char[]>(unescaped_room_);
        }
        char* out = unescaped_.get();
        // The fields and the dropped quotation marks both come in the order of the buffer; the walk
        // starts at the field holding the first.
        std::size_t next = 0;
        const auto first =
            std::partition_point(views.begin(), views.end(), [&](std::string_view view) {
                return view.data() + view.size() <= dropped_.front();
            });
        for (std::string_view& view : std::span(first, views.end())) {
            const char* const end = view.data() + view.size();
            if (dropped_[next] >= end) {
                continue;
            }
            char* const text = out;
            const char* kept = view.data();
            for (; next < drops && dropped_[next] < end; ++next) {
                const auto run = static_cast<std::size_t>(dropped_[next] - kept);
                std::memcpy(out, kept, run);
                out += run;
                kept = dropped_[next] + 1;
            }
            const auto run = static_cast<std::size_t>(end - kept);
            std::memcpy(out, kept, run);
            out += run;
            view = std::string_view(text, static_cast<std::size_t>(out - text));
            if (next == drops) {
                break;
            }
        }
    }
    if (dirty) {
        side_.clear();
        side_.reserve(std::max<std::size_t>(64, 3 * length));
        for (std::string_view& view : views) {
            if (!common::is_utf8(view, common::Nul::invalid)) {
                const std::size_t from = side_.size();
                common::append_repaired_utf8(side_, view, common::Nul::invalid);
                view = std::string_view(side_).substr(from);
            }
        }
    }
    line_ += line_feeds + 1;
    input_.consume(length);
}

CsvReader::CsvReader() = default;
CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

tl::expected<CsvReader, CsvError> CsvReader::open(const std::filesystem::path& path) {
    CsvReader reader;
    std::string error;
    if (!detail::BufferedFile::open(path, reader.input_, error)) {
        return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
    }
    const internal::CsvScan forced = forced_scan.load();
    if (forced == internal::CsvScan::rules) {
        reader.scan_ = Scan::rules;
    } else if (forced != internal::CsvScan::scalar && internal::wide_scan_supported()) {
        reader.scan_ = Scan::wide;
        // Its masks are written before they are read.
        reader.wide_ = std::make_unique_for_overwrite<CsvWideIndex>();
    }
    auto first = reader.read_view();
    if (!first) {
        return tl::unexpected(std::move(first).error());
    }
    auto headers = std::make_shared<std::vector<std::string>>();
    if (*first) {
        const auto values = reader.values();
        headers->assign(values.begin(), values.end());
    } else {
        reader.done_ = true;
    }
    // The object's map orders its keys by bytes; with the headers in that order each key is put in
    // at the map's end. Equal headers need the map's replacing, so they keep the plain way.
    std::vector<std::uint32_t> order(headers->size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return (*headers)[a] < (*headers)[b];
    });
    const bool distinct =
        std::adjacent_find(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return (*headers)[a] == (*headers)[b];
        }) == order.end();
    if (distinct) {
        reader.key_order_ = std::move(order);
    }
    reader.columns_ = *headers;
    reader.headers_ = std::move(headers);
    return reader;
}

tl::expected<std::optional<std::span<const std::string_view>>, CsvError> CsvReader::next_view() {
    auto read = read_view();
    if (!read) {
        return tl::unexpected(std::move(read).error());
    }
    if (!*read) {
        return std::nullopt;
    }
    return std::optional<std::span<const std::string_view>>(values());
}

tl::expected<std::optional<CsvRecord>, CsvError> CsvReader::next_record() {
    auto view = next_view();
    if (!view) {
        return tl::unexpected(std::move(view).error());
    }
    if (!*view) {
        return std::nullopt;
    }
    return CsvRecord{.headers = headers_,
                     .values = std::vector<std::string>((*view)->begin(), (*view)->end())};
}

tl::expected<bool, CsvError> CsvReader::read_view() {
    if (done_) {
        return false;
    }
    // What the last record left: a runaway field's text is not kept for the records after it.
    if (side_.capacity() > kept_field_capacity) {
        side_ = std::string();
    }
    rule_values_.clear();
    std::string error;
    std::string_view chunk = input_.unread();
    if (chunk.empty()) {
        chunk = input_.available(error);
    }
    if (!chunk.empty()) {
        if (scan_ == Scan::wide ? read_wide_record(chunk)
                                : scan_ == Scan::scalar && read_simple_record(chunk)) {
            return true;
        }
        if (wide_) {
            // The general rules move the buffer on by their own count; the index starts afresh.
            wide_->valid = false;
        }
    }
    return read_by_rules(chunk, error);
}

// The rules work byte by byte; runs of bytes that no rule looks at are taken whole.
tl::expected<bool, CsvError> CsvReader::read_by_rules(std::string_view chunk, std::string& error) {
    RecordState s(field_, rule_values_, columns_.size());
    const auto finish = [&]() -> tl::expected<bool, CsvError> {
        s.push_field();
        // A runaway field's buffer is not kept for the records after it.
        if (field_.capacity() > kept_field_capacity) {
            field_ = std::vector<char>();
        }
        if (s.oversize) {
            return tl::unexpected(
                CsvError{.kind = CsvError::Kind::too_large, .line = s.record_line});
        }
        if (views_.size() < rule_values_.size()) {
            views_.resize(rule_values_.size());
        }
        std::copy(rule_values_.begin(), rule_values_.end(), views_.begin());
        view_count_ = rule_values_.size();
        return true;
    };
    for (;; chunk = input_.available(error)) {
        if (chunk.empty()) {
            if (!error.empty()) {
                return tl::unexpected(CsvError{.kind = CsvError::Kind::read, .text = error});
            }
            if (s.in_quotes && !s.quote_pending) {
                done_ = true;
                return tl::unexpected(
                    CsvError{.kind = CsvError::Kind::unterminated, .line = s.quote_line});
            }
            if (s.content) {
                return finish();
            }
            done_ = true;
            return false;
        }
        std::size_t i = 0;
        while (i < chunk.size()) {
            if (s.in_quotes && !s.quote_pending) {
                const void* found = std::memchr(chunk.data() + i, '"', chunk.size() - i);
                const std::size_t end =
                    found == nullptr
                        ? chunk.size()
                        : static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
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
    // The buffer is emptied and refilled from elsewhere: the block index starts afresh.
    if (wide_) {
        wide_->valid = false;
    }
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
