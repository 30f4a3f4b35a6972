/*
 * Makes JSON values free of NUL characters and reads files through one fixed buffer while keeping
 * exact byte offsets. The buffer's unread bytes lie between start_ and end_: available() refills
 * that window once it is empty, consume() moves its start, and position() subtracts what is left
 * in it from the descriptor's offset. Seeking and counting line feeds both empty the window, so
 * the next bytes come from wherever the descriptor then stands. An end of file and a failed read
 * look alike except for the error text, which a caller has to check.
 */
#include "common/text.hpp"

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "import/text_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace import::detail {

namespace {

bool holds_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

} // namespace

// Walks the value in place, depth first. Strings without a NUL are left as they are.
void replace_nul(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (holds_nul(text)) {
            text = common::repaired_utf8(text, common::Nul::invalid);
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
        // A key cannot be changed inside its object, so one bad key means moving every item into a
        // new object. If two keys become equal, the later one in iteration order stays.
        if (key_has_nul) {
            nlohmann::json renamed = nlohmann::json::object();
            for (auto& [key, item] : value.items()) {
                renamed[common::repaired_utf8(key, common::Nul::invalid)] = std::move(item);
            }
            value = std::move(renamed);
        }
    }
}

// The source gives up its descriptor, so only one object closes it. It has no buffer afterwards
// and is fit only for assignment or destruction.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , buffer_(std::move(other.buffer_))
    , start_(other.start_)
    , end_(other.end_)
    , fills_(other.fills_) {}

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

// Everything is built in a local object: `out` changes only on success, and each early return
// closes the descriptor through the destructor.
bool BufferedFile::open(const std::filesystem::path& path, BufferedFile& out, std::string& error) {
    BufferedFile file;
    // Never waits at the open (a named pipe with no writer), and reads nothing but a regular file.
    file.fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd_ < 0) {
        error = common::errno_text(errno);
        return false;
    }
    if (auto refused = common::not_regular_file(file.fd_, path)) {
        error = std::move(*refused);
        return false;
    }
    file.buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size);
    // fill() also gives false at the end of the file; only an error text means failure, so an
    // empty file opens normally.
    if (!file.fill(error) && !error.empty()) {
        return false;
    }
    // With a mark, reading starts at offset 3 of the bytes already buffered. Otherwise the window
    // is emptied and the file read again from 0.
    if (file.end_ >= 3 && std::memcmp(file.buffer_.get(), "\xEF\xBB\xBF", 3) == 0) {
        file.start_ = 3;
    } else if (!file.seek(0, error)) {
        return false;
    }
    out = std::move(file);
    return true;
}

// The view points into the buffer and goes stale at the next fill. `error` is cleared only when a
// refill happens.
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

// With the descriptor at 1,048,576 and 48,576 bytes unread, the offset is 1,000,000.
bool BufferedFile::position(std::uint64_t& offset) const {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
        return false;
    }
    offset = static_cast<std::uint64_t>(at) - (end_ - start_);
    return true;
}

bool BufferedFile::seek(std::uint64_t offset, std::string& error) {
    // A larger offset would turn negative in the cast to off_t, so it is refused as EINVAL before
    // the call.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error = common::errno_text(offset > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    start_ = 0;
    end_ = 0;
    return true;
}

bool BufferedFile::line_feeds_before(std::uint64_t offset,
                                     std::uint64_t& count,
                                     std::string& error) {
    // The buffer serves as scratch space here, so its unread bytes are lost although pread leaves
    // the descriptor behind them; seek before reading on.
    start_ = 0;
    end_ = 0;
    count = 0;
    for (std::uint64_t at = 0; at < offset;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, offset - at));
        const ssize_t got = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = common::errno_text(errno);
            return false;
        }
        // A file shorter than `offset` is no error: the count covers what is there.
        if (got == 0) {
            break;
        }
        count += static_cast<std::uint64_t>(std::count(buffer_.get(), buffer_.get() + got, '\n'));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace import::detail
