#include "import/text_internal.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace import::detail {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid; on 0, `skip` is the
// length of its maximal invalid subpart (at least 1), so each such subpart becomes one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t& skip) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    skip = 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) {
            skip = i;
            return 0;
        }
        const unsigned char low = i == 1 ? lo : 0x80;
        const unsigned char high = i == 1 ? hi : 0xBF;
        if (b(i) < low || b(i) > high) {
            skip = i;
            return 0;
        }
    }
    return need + 1;
}

// The length of the longest prefix of `bytes` that is valid UTF-8 without NUL: the text that can
// be copied as it stands. Plain ASCII, most of any export, is checked many bytes at a time.
std::size_t clean_prefix(std::string_view bytes) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the processor has it: a set high bit or a zero byte ends the run.
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= size) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            if ((_mm_movemask_epi8(block) | _mm_movemask_epi8(_mm_cmpeq_epi8(block, zero))) != 0) {
                break;
            }
            i += 16;
        }
#endif
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, 8);
            // A byte with its high bit set, or a zero byte, ends the plain run.
            if (((word & high_bits) | ((word - low_bits) & ~word & high_bits)) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == 0) {
            return i;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t skip = 1;
        const std::size_t length = sequence_length(bytes.substr(i), skip);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return size;
}

} // namespace

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t clean = clean_prefix(bytes);
        out.append(bytes.substr(0, clean));
        bytes.remove_prefix(clean);
        if (bytes.empty()) {
            break;
        }
        // A NUL byte, or the maximal invalid subpart of a sequence, becomes one U+FFFD.
        std::size_t skip = 1;
        if (bytes[0] != '\0') {
            (void)sequence_length(bytes, skip);
        }
        out.append(replacement);
        bytes.remove_prefix(skip);
    }
}

bool is_clean_utf8(std::string_view bytes) { return clean_prefix(bytes) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
    if (is_clean_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

} // namespace

void replace_nul(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (holds_nul(text)) {
            text = lossy_utf8(text);
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            replace_nul(item);
        }
    } else if (value.is_object()) {
        bool key_has_nul = false;
        for (auto& [key, item] : value.items()) {
            key_has_nul = key_has_nul || holds_nul(key);
            replace_nul(item);
        }
        if (key_has_nul) {
            nlohmann::json renamed = nlohmann::json::object();
            for (auto& [key, item] : value.items()) {
                renamed[lossy_utf8(key)] = std::move(item);
            }
            value = std::move(renamed);
        }
    }
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), start_(other.start_),
      end_(other.end_), fills_(other.fills_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        start_ = other.start_;
        end_ = other.end_;
        fills_ = other.fills_;
    }
    return *this;
}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool BufferedFile::open(const std::filesystem::path& path, BufferedFile& out, std::string& error) {
    BufferedFile file;
    file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd_ < 0) {
        error = common::errno_text(errno);
        return false;
    }
    file.buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size);
    if (!file.fill(error) && !error.empty()) {
        return false;
    }
    if (file.end_ >= 3 && std::memcmp(file.buffer_.get(), "\xEF\xBB\xBF", 3) == 0) {
        file.start_ = 3;
    } else if (!file.seek(0, error)) {
        return false;
    }
    out = std::move(file);
    return true;
}

std::string_view BufferedFile::available(std::string& error) {
    if (start_ == end_ && !fill(error)) {
        return {};
    }
    return {buffer_.get() + start_, end_ - start_};
}

bool BufferedFile::fill(std::string& error) {
    error.clear();
    start_ = 0;
    end_ = 0;
    ++fills_;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.get(), buffer_size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = common::errno_text(errno);
            return false;
        }
        end_ = static_cast<std::size_t>(got);
        return got > 0;
    }
}

bool BufferedFile::position(std::uint64_t& offset) const {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
        return false;
    }
    offset = static_cast<std::uint64_t>(at) - (end_ - start_);
    return true;
}

bool BufferedFile::seek(std::uint64_t offset, std::string& error) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = common::errno_text(offset > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    start_ = 0;
    end_ = 0;
    return true;
}

bool BufferedFile::line_feeds_before(std::uint64_t offset, std::uint64_t& count, std::string& error) {
    start_ = 0;
    end_ = 0;
    count = 0;
    for (std::uint64_t at = 0; at < offset;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, offset - at));
        const ssize_t got = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = common::errno_text(errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        count += static_cast<std::uint64_t>(std::count(buffer_.get(), buffer_.get() + got, '\n'));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace import::detail
