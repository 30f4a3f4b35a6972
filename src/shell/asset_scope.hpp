#pragma once

// The folders from which the page may load files through the picture scheme. It starts empty and
// follows the folders the program names (the picture folders of the settings and the thumbnail
// folder); a file is served only when its canonical path, and the file actually opened, lie inside
// an allowed folder (whole path components compared).

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class AssetScope {
public:
    // Allows a folder and everything below it. Fails with "{folder} cannot be read: {cause}" when
    // it cannot be made canonical, and "{folder} is not a folder".
    common::Result<void> allow(const std::filesystem::path& folder);

    // Makes the scope exactly these folders, in one step: a request is judged by the folders before
    // or by these, never by a mix. A folder that cannot be allowed is left out; the sentence of
    // each (as allow gives it) is given back.
    std::vector<std::string> set(const std::vector<std::filesystem::path>& folders);

    // Whether a canonical path lies inside an allowed folder.
    [[nodiscard]] bool contains(const std::filesystem::path& canonical) const;

    // Opens a file for reading when it lies inside the scope. The request path is the part after
    // "asset://localhost/", percent-encoded. Fails with "not found" for anything outside the scope,
    // a path that does not exist, or something that is not a regular file.
    [[nodiscard]] common::Result<common::UniqueFd> open(std::string_view encoded_path) const;

    [[nodiscard]] std::vector<std::filesystem::path> folders() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

// Decodes %XX escapes; fails on a malformed escape or an encoded NUL.
[[nodiscard]] common::Result<std::string> percent_decode(std::string_view text);

// The content type served for a picture file, by its extension.
[[nodiscard]] std::string_view picture_content_type(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, comparing whole components of two canonical paths.
[[nodiscard]] bool is_within(const std::filesystem::path& path,
                             const std::filesystem::path& folder);

} // namespace shell
