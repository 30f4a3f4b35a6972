#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace common {

// A fresh folder (mode 0700) that is removed with everything in it when its owner drops it, unless
// keep() was called. Move-only.
class TempDir {
public:
    // Makes "{prefix}-XXXXXX" in `parent`, by default the system's temporary folder. Fails with
    // "creating a temporary folder in {parent}: {cause}".
    static Result<TempDir>
    create(std::string_view prefix = "tc",
           const std::optional<std::filesystem::path>& parent = std::nullopt);

    // Removes the folder unless it was kept or removed already; a failure is written to standard
    // error, since a destructor has no one to tell.
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Leaves the folder in place when this value goes.
    void keep() { owned_ = false; }

    // Removes the folder and everything in it now. Fails with "removing {path}: {cause}"; the value
    // then still owns what is left and tries again when dropped.
    Result<void> remove();

private:
    explicit TempDir(std::filesystem::path path);

    std::filesystem::path path_;
    bool owned_ = true;
};

} // namespace common
