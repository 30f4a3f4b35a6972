/*
 * Creates things that are not the ordinary file a reader expects, and words the refusal each
 * should meet. A test can loop over every_planted(), call plant(), and compare the reader's
 * message with refusal_of(), labelling the case by name_of(). A new kind needs an entry in all
 * four functions.
 */
#include "support/planted.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace support {

// Kept by hand: a kind left out here is silently not tested by loops over this list.
std::vector<Planted> every_planted() {
    return {Planted::named_pipe,
            Planted::link_to_dev_zero,
            Planted::folder,
            Planted::sparse_huge,
            Planted::socket};
}

std::string_view name_of(Planted kind) {
    switch (kind) {
    case Planted::named_pipe:
        return "named pipe";
    case Planted::link_to_dev_zero:
        return "link to /dev/zero";
    case Planted::folder:
        return "folder";
    case Planted::sparse_huge:
        return "sparse 300 MiB file";
    case Planted::socket:
        return "socket";
    }
    return "?";
}

// The ASSERT macros return from this function only, so the caller carries on after a failure
// unless it checks for one.
void plant(Planted kind, const std::filesystem::path& at) {
    std::error_code error;
    switch (kind) {
    case Planted::named_pipe:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        return;
    case Planted::link_to_dev_zero:
        std::filesystem::create_symlink("/dev/zero", at, error);
        ASSERT_FALSE(error) << at << ": " << error.message();
        return;
    case Planted::folder:
        std::filesystem::create_directory(at, error);
        ASSERT_FALSE(error) << at << ": " << error.message();
        return;
    case Planted::sparse_huge: {
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << at;
        // Extends the length without writing data: 300 << 20 is 314572800 bytes. The result is
        // kept until the descriptor is closed, since a failing ASSERT returns at once.
        const int resized = ::ftruncate(fd, off_t{300} << 20);
        ::close(fd);
        ASSERT_EQ(resized, 0) << at;
    }
        return;
    case Planted::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, so that a zero byte from the cleared `address` remains after the copied
        // path. On Linux sun_path has 108 bytes, so 107 is the longest path that passes.
        ASSERT_LT(at.native().size(), sizeof address.sun_path) << at;
        std::memcpy(address.sun_path, at.c_str(), at.native().size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // bind creates the socket file, which stays after the descriptor is closed, with nobody
        // listening.
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(fd);
        ASSERT_EQ(bound, 0) << at;
        return;
    }
    }
}

std::string
refusal_of(Planted kind, const std::filesystem::path& shown, std::string_view limit_text) {
    std::string_view what;
    switch (kind) {
    case Planted::named_pipe:
        what = "a named pipe";
        break;
    case Planted::link_to_dev_zero:
        what = "a link";
        break;
    case Planted::folder:
        what = "a folder";
        break;
    case Planted::socket:
        what = "a socket";
        break;
    case Planted::sparse_huge:
        // This one is a regular file, so its size is the reason given: with "4 MiB" the sentence
        // says "is larger than 4 MiB".
        return shown.string() + " is larger than " + std::string(limit_text) +
               ", more than such a file ever holds, so it was not read";
    }
    return shown.string() + " is " + std::string(what) + ", not a regular file, so it was not read";
}

} // namespace support
