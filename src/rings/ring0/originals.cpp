/*
 * Turns paths stored in the collection into files beneath a root folder, in two ways.
 * Originals::open fixes the root as a canonical path and an open descriptor. resolve() then works
 * on path text and compares canonical paths, so its answer holds for the moment it was asked;
 * open_original() works from the descriptor and hands back the opened file itself, trying the
 * roots in order. Both pass the path through normal_relative first, so they agree on which file a
 * stored path names.
 */
#include "rings/ring0/originals.hpp"

#include "common/files_at.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace rings::ring0 {

namespace fs = std::filesystem;

namespace {

RingError refusal(std::string message, std::string_view kind) {
    return RingError(
        RingViolation{.message = std::move(message), .kind = kind, .ring = Ring::Ring0});
}

// Component-wise: a sibling folder whose name merely begins with the root's name is outside.
bool lies_under(const fs::path& candidate, const fs::path& root) {
    // Walks both paths in step and stops at the first root component the candidate lacks. With
    // root /srv/pics, /srv/pics/a.jpg passes, /srv/pics2/a.jpg fails at the third component, and
    // the root itself passes.
    auto candidate_part = candidate.begin();
    for (const auto& root_part : root) {
        if (root_part.empty()) {
            continue; // the trailing empty component of "/x/"
        }
        if (candidate_part == candidate.end() || *candidate_part != root_part) {
            return false;
        }
        ++candidate_part;
    }
    return true;
}

} // namespace

RingResult<Originals> Originals::open(const fs::path& root) {
    std::error_code error;
    const fs::file_status status = fs::status(root, error);
    if (error || !fs::exists(status)) {
        return refuse(refusal(fmt::format("originals root does not exist: {}", root.string()),
                              "root-missing"));
    }
    if (!fs::is_directory(status)) {
        return refuse(refusal(fmt::format("originals root is not a directory: {}", root.string()),
                              "root-not-a-directory"));
    }
    // resolve() compares canonical paths with this one component by component; a root kept with a
    // symbolic link in it would make its own files look outside.
    fs::path canonical = fs::canonical(root, error);
    if (error) {
        return refuse(RingError(RingError::Filesystem{error}));
    }
    // Held through a shared_ptr, so copies of an Originals share one descriptor.
    auto folder = std::make_shared<const common::UniqueFd>(
        ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*folder) {
        return refuse(
            RingError(RingError::Filesystem{std::error_code(errno, std::generic_category())}));
    }
    return Originals(std::move(canonical), std::move(folder));
}

RingResult<fs::path> Originals::resolve(const fs::path& relative) const {
    const auto absolute_refusal = [&] {
        return refuse(refusal(
            fmt::format("path must be relative to the originals root: {}", relative.string()),
            "absolute-path"));
    };
    // Joining an absolute path with /= would replace the root instead of extending it, so this
    // test has to come before the join.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        return absolute_refusal();
    }
    fs::path joined = root_;
    for (const auto& part : normal_relative(relative)) {
        if (part == "..") {
            return refuse(refusal(
                fmt::format("`..` is not allowed inside the originals root: {}", relative.string()),
                "parent-traversal"));
        }
        joined /= part;
    }
    std::error_code error;
    // canonical() follows the links, so the real target is compared: with a folder a linked to
    // /tmp, a/b.jpg becomes /tmp/b.jpg and is refused.
    fs::path canonical = fs::canonical(joined, error);
    if (error) {
        // The file does not exist yet. Its deepest existing folder must still lie under the root,
        // or a symbolic-link folder would lead the path outside once the file appears.
        const fs::path existing = fs::weakly_canonical(joined, error);
        if (!error && !lies_under(existing, root_)) {
            return refuse(
                refusal(fmt::format("{} resolves to {}, which is outside the originals root",
                                    relative.string(),
                                    existing.string()),
                        "symlink-escape"));
        }
        return joined;
    }
    if (!lies_under(canonical, root_)) {
        return refuse(refusal(fmt::format("{} resolves to {}, which is outside the originals root",
                                          relative.string(),
                                          canonical.string()),
                              "symlink-escape"));
    }
    return canonical;
}

fs::path normal_relative(const fs::path& relative) {
    fs::path kept;
    for (const auto& part : relative) {
        // A ".." part is kept rather than collapsed, so that resolve() still sees it and can
        // refuse it.
        if (part != "." && !part.empty()) {
            kept /= part;
        }
    }
    return kept;
}

std::optional<OpenedOriginal>
open_original(std::span<const Originals> roots, const fs::path& relative, Use use) {
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
    }
    const fs::path normal = normal_relative(relative);
    // O_PATH asks no read permission on the file itself, so looking can find a picture that
    // reading could not open.
    const int flags = use == Use::reading ? O_RDONLY : O_PATH;
    // The order of the roots decides: when two hold the same relative path, the earlier one wins.
    for (const Originals& root : roots) {
        common::UniqueFd file = common::open_regular_file_at(root.folder(), normal, flags);
        if (file) {
            return OpenedOriginal{.file = std::move(file), .shown = root.root() / normal};
        }
    }
    return std::nullopt;
}

bool holds_original(std::span<const Originals> roots, const fs::path& relative) {
    return open_original(roots, relative, Use::looking).has_value();
}

} // namespace rings::ring0
