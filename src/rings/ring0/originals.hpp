#pragma once

// Ring 0: a read-only folder of original picture files the program never writes. A path stored in
// the collection names a file under such a root; resolve() keeps it inside, and open_original()
// opens the file itself, once, beneath the root's folder.

#include "common/unique_fd.hpp"
#include "rings/ring_error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace rings::ring0 {

class Originals {
public:
    // Opens a folder as an originals root, holding the folder open from now on. Refuses
    // "root-missing" when the path cannot be reached, "root-not-a-directory" when it is no folder;
    // a failure to make it canonical is Filesystem.
    [[nodiscard]] static RingResult<Originals> open(const std::filesystem::path& root);

    // The path of a file under the root. Refuses "absolute-path" for an absolute path,
    // "parent-traversal" for any ".." component, and "symlink-escape" when the path, or the deepest
    // existing folder on its way, resolves outside the root. A file that does not exist yet is
    // given as the root joined with the components.
    [[nodiscard]] RingResult<std::filesystem::path>
    resolve(const std::filesystem::path& relative) const;

    // The canonical path of the root folder.
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The root folder as it was opened (a descriptor that only names it).
    [[nodiscard]] int folder() const { return folder_->get(); }

private:
    Originals(std::filesystem::path root, std::shared_ptr<const common::UniqueFd> folder)
        : root_(std::move(root))
        , folder_(std::move(folder)) {}

    std::filesystem::path root_;
    std::shared_ptr<const common::UniqueFd> folder_;
};

// `relative` without its "." parts, empty parts and trailing separator ("a/./b.jpg/" is "a/b.jpg"):
// the path resolve() and open_original() take it for, and the one written where others read it.
[[nodiscard]] std::filesystem::path normal_relative(const std::filesystem::path& relative);

// What a picture is opened for: only to learn that it is there, or to read it.
enum class Use {
    looking,
    reading,
};

struct OpenedOriginal {
    common::UniqueFd file;
    // The root joined with the path, for messages only: never opened again.
    std::filesystem::path shown;
};

// The picture `relative` names, opened once beneath the folder of the first root that holds it as
// a regular file (common::open_regular_file_at: no link is followed, inside the folder or out, no
// ".." is taken and an absolute path names nothing); none when no root does. Its folders may be
// changed by others at any moment, so whatever is learnt of the picture (its size, its pixels) is
// read from this descriptor. What the look at the picture files, the thumbnail maker and the
// release files all take for "the work has a picture".
[[nodiscard]] std::optional<OpenedOriginal>
open_original(std::span<const Originals> roots, const std::filesystem::path& relative, Use use);

// Whether open_original finds the picture (opened only to name it, then closed).
[[nodiscard]] bool holds_original(std::span<const Originals> roots,
                                  const std::filesystem::path& relative);

} // namespace rings::ring0
