/*
 * Makes a uniquely named folder and ties its lifetime to a value. The owned_ flag steers all of
 * it: create() yields an owning value, a move hands the flag on, and the destructor, move
 * assignment and remove() touch the disk only while it is set.
 */
#include "common/temp_dir.hpp"

#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace common {

TempDir::TempDir(std::filesystem::path path)
    : path_(std::move(path)) {}

TempDir::~TempDir() {
    if (!owned_) {
        return;
    }
    if (auto removed = remove(); !removed) {
        std::fprintf(stderr, "temporary folder: %s\n", removed.failure_text().c_str());
    }
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_))
    , owned_(std::exchange(other.owned_, false)) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (owned_) {
            // The folder held so far goes before its path is overwritten, since afterwards nothing
            // would remember where it was.
            static_cast<void>(remove());
        }
        path_ = std::move(other.path_);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

Result<TempDir> TempDir::create(std::string_view prefix,
                                const std::optional<std::filesystem::path>& parent) {
    std::filesystem::path folder;
    if (parent) {
        folder = *parent;
    } else {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error);
        if (error) {
            return fail("creating a temporary folder: {}", error.message());
        }
    }
    std::string pattern = (folder / fmt::format("{}-XXXXXX", prefix)).string();
    // mkdtemp replaces the six X's inside the buffer, so pattern has to be writable and holds the
    // finished path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(errno_failure(fmt::format("creating a temporary folder in {}", folder.string()),
                                  errno));
    }
    return TempDir(std::filesystem::path(pattern));
}

Result<void> TempDir::remove() {
    if (!owned_) {
        return ok();
    }
    std::error_code error;
    // A folder that is already gone counts as removed: remove_all reports no error for a missing
    // path.
    std::filesystem::remove_all(path_, error);
    if (error) {
        return fail("removing {}: {}", path_.string(), error.message());
    }
    owned_ = false;
    return ok();
}

} // namespace common
