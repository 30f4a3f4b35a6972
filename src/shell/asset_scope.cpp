/*
 * Decides which files the page may load, and opens them. Folders are made canonical before they
 * are stored, so a canonical request path can be compared with them part by part. A request runs
 * through open: decode the escapes, resolve links, test the scope, open, test the scope again on
 * the opened file, then check its type. The folder list is shared between calls and guarded by the
 * mutex, which is held while the list is used but not during disk access.
 */
#include "shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

bool is_within(const fs::path& path, const fs::path& folder) {
    auto inside = path.begin();
    // Walks both paths in step. With folder /data/pics, the path /data/pics/a.jpg passes,
    // /data/pics2/a.jpg fails at "pics2", and /data fails because it runs out of parts first.
    for (auto part = folder.begin(); part != folder.end(); ++part, ++inside) {
        if (inside == path.end() || *inside != *part) {
            return false;
        }
    }
    return true;
}

namespace {

common::Result<fs::path> canonical_folder(const fs::path& folder) {
    std::error_code error;
    // Resolves links and dot parts, and fails for a path that does not exist, so a folder has to
    // exist when it is allowed.
    fs::path canonical = fs::canonical(folder, error);
    if (error) {
        return common::fail("{} cannot be read: {}", folder.string(), error.message());
    }
    if (!fs::is_directory(canonical, error)) {
        return common::fail("{} is not a folder", folder.string());
    }
    return canonical;
}

void add_once(std::vector<fs::path>& folders, fs::path folder) {
    // Folders are compared in canonical form, so two spellings or links leading to one folder give
    // one entry.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(std::move(folder));
    }
}

} // namespace

common::Result<void> AssetScope::allow(const fs::path& folder) {
    TC_ASSIGN_OR_RETURN(fs::path canonical, canonical_folder(folder));
    // Locked only after the disk work above, so a slow disk does not hold up requests that test
    // the scope.
    const std::lock_guard hold(mutex_);
    add_once(folders_, std::move(canonical));
    return common::ok();
}

std::vector<std::string> AssetScope::set(const std::vector<fs::path>& folders) {
    std::vector<fs::path> allowed;
    std::vector<std::string> refused;
    for (const fs::path& folder : folders) {
        if (auto canonical = canonical_folder(folder)) {
            add_once(allowed, std::move(*canonical));
        } else {
            refused.push_back(canonical.failure_text());
        }
    }
    // The new list is complete before the lock is taken; replacing it in one assignment is what
    // keeps a reader from seeing half of it.
    const std::lock_guard hold(mutex_);
    folders_ = std::move(allowed);
    return refused;
}

bool AssetScope::contains(const fs::path& canonical) const {
    // The mutex is not recursive, so a caller must not already hold it.
    const std::lock_guard hold(mutex_);
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& folder) {
        return is_within(canonical, folder);
    });
}

std::vector<fs::path> AssetScope::folders() const {
    const std::lock_guard hold(mutex_);
    return folders_;
}

common::Result<std::string> percent_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "a%4" the % is at 1 and 1 + 2 reaches the size 3, so it
        // fails, while "%41" passes.
        if (i + 2 >= text.size()) {
            return common::fail("a malformed escape");
        }
        const int high = digit(text[i + 1]);
        const int low = digit(text[i + 2]);
        if (high < 0 || low < 0) {
            return common::fail("a malformed escape");
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        const char decoded = static_cast<char>(high * 16 + low);
        // A NUL would end the path early in the C calls that later receive it.
        if (decoded == '\0') {
            return common::fail("an encoded NUL");
        }
        out += decoded;
        i += 2;
    }
    return out;
}

common::Result<common::UniqueFd> AssetScope::open(std::string_view encoded_path) const {
    const auto not_found = [] {
        return common::fail("not found");
    };
    auto decoded = percent_decode(encoded_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') {
        return not_found();
    }
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(*decoded), error);
    if (error || !contains(canonical)) {
        return not_found();
    }
    // O_NOFOLLOW fails the open if the last part has become a link since it was resolved.
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    common::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return not_found();
    }
    // A folder on the way may have been swapped for a link since the path was made canonical: judge
    // the file that was actually opened.
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0 ||
        !contains(fs::path(std::string(target.data(), static_cast<std::size_t>(length))))) {
        return not_found();
    }

    struct stat status {};

    // The type is asked of the descriptor, not the path, so it is that of the file just opened;
    // folders, pipes and devices are refused.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return not_found();
    }
    // Reading goes on blocking.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::string_view picture_content_type(const fs::path& path) {
    std::string extension = path.extension().string();
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    if (extension == ".jpg" || extension == ".jpeg") {
        return "image/jpeg";
    }
    if (extension == ".png") {
        return "image/png";
    }
    if (extension == ".webp") {
        return "image/webp";
    }
    if (extension == ".gif") {
        return "image/gif";
    }
    if (extension == ".tif" || extension == ".tiff") {
        return "image/tiff";
    }
    if (extension == ".heic" || extension == ".heif") {
        return "image/heic";
    }
    if (extension == ".avif") {
        return "image/avif";
    }
    return "application/octet-stream";
}

} // namespace shell
