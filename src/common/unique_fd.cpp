/*
 * Closes an owned descriptor at most once, with -1 in fd_ standing for none, and repeats write()
 * until a buffer is used up.
 */
#include "common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace common {

int UniqueFd::close() {
    // The field is emptied before the system call, so the destructor finds nothing left to close
    // even when this close fails.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) {
        return 0;
    }
    // Linux frees the descriptor even when close fails, so it is never retried.
    return ::close(fd) == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace common
