#pragma once

// Ring 0: a read-only folder of original picture files the program never writes. A path stored in
// the collection names a file under such a root; resolve() keeps it inside.

#include "rings/ring_error.hpp"

#include <filesystem>
#include <optional>
#include <span>

namespace rings::ring0 {

class Originals {
public:
    // Opens a folder as an originals root. Refuses "root-missing" when the path cannot be reached,
    // "root-not-a-directory" when it is no folder; a failure to make it canonical is Filesystem.
    [[nodiscard]] static RingResult<Originals> open(const std::filesystem::path& root);

    // The path of a file under the root. Refuses "absolute-path" for an absolute path,
    // "parent-traversal" for any ".." component, and "symlink-escape" when the path, or the deepest
    // existing folder on its way, resolves outside the root. A file that does not exist yet is
    // given as the root joined with the components.
    [[nodiscard]] RingResult<std::filesystem::path>
    resolve(const std::filesystem::path& relative) const;

    // The canonical path of the root folder.
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

private:
    explicit Originals(std::filesystem::path root)
        : root_(std::move(root)) {}

    std::filesystem::path root_;
};

// `relative` without its "." parts, empty parts and trailing separator ("a/./b.jpg/" is "a/b.jpg"):
// the path resolve() and find_original() take it for, and the one written where others read it.
[[nodiscard]] std::filesystem::path normal_relative(const std::filesystem::path& relative);

// The picture `relative` names, from the first root under which it resolves to a regular file (a
// link is followed only while it stays inside its root); none when no root holds one. What the
// thumbnail maker and the release files both take for "the work has a picture".
[[nodiscard]] std::optional<std::filesystem::path>
find_original(std::span<const Originals> roots, const std::filesystem::path& relative);

} // namespace rings::ring0
