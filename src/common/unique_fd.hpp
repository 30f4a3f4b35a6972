#pragma once

#include <string_view>
#include <utility>

namespace common {

// Owns one file descriptor and closes it when dropped. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;

    explicit UniqueFd(int fd)
        : fd_(fd) {}

    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}

    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const { return fd_; }

    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes now, giving errno of close() or 0; for a written file the first sign of a full disk.
    int close();

    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, again after EINTR and after a short write; 0, or the errno of the
// write that failed (EIO when a write took nothing). Async-signal-safe: it allocates nothing.
int write_all(int fd, std::string_view bytes);

} // namespace common
