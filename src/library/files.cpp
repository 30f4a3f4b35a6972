#include "common/files.hpp"

#include "common/text.hpp"
#include "library/files_internal.hpp"
#include "library/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace library::detail {

namespace {

std::string cause_of(int error_number) {
    return std::generic_category().message(error_number);
}

// Closes the descriptor when the scope ends, whatever path leaves it.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd) {}

    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

bool nothing_at(const std::filesystem::path& path) {
    struct stat status {};

    if (::stat(path.c_str(), &status) == 0) {
        return false;
    }
    // Only a path that is not there counts as missing: a folder on the way that cannot be searched
    // may hide a file, which must then not be taken for a fresh start and overwritten.
    return errno == ENOENT || errno == ENOTDIR;
}

} // namespace

bool something_at(const std::filesystem::path& path) {
    struct stat status {};

    return ::stat(path.c_str(), &status) == 0;
}

common::Result<std::optional<std::string>> read_program_file(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        const int open_error = errno;
        if (nothing_at(path)) {
            return std::optional<std::string>();
        }
        return common::fail("reading {}: {}", path.string(), cause_of(open_error));
    }
    std::string text;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return common::fail("reading {}: {}", path.string(), cause_of(errno));
        }
        if (got == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!common::is_utf8(text)) {
        return common::fail("reading {}: stream did not contain valid UTF-8", path.string());
    }
    return std::optional<std::string>(std::move(text));
}

common::Result<void> read_document(const std::filesystem::path& path,
                                   std::string_view text,
                                   const std::function<JsonRead<void>(JsonReader&)>& read) {
    JsonReader reader(text);
    auto result = read(reader);
    if (result) {
        result = reader.end();
    }
    if (!result) {
        return common::fail(
            "{} is not valid for its format: {}", path.string(), result.error().text());
    }
    return common::ok();
}

std::string pretty_text(const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace library::detail

namespace library::registry {

common::Result<void> write_json_safely(const std::filesystem::path& target,
                                       std::string_view bytes) {
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            return common::fail("creating {}: {}", folder.string(), error.message());
        }
    }
    return common::write_atomically(target, bytes);
}

} // namespace library::registry
