/*
 * Reads and writes the program's own files, keeping a file that does not exist apart from one that
 * cannot be read. read_program_file gives the text, read_document runs a caller's reads over it
 * and checks that nothing follows, and pretty_text and write_json_safely serve the way back to
 * disk. Failures come back as results whose sentences mostly name the path.
 */
#include "common/files.hpp"

#include "common/text.hpp"
#include "library/files_internal.hpp"
#include "library/registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace library::detail {

namespace {

// Uses lstat, which does not follow a final link, so a link whose target is gone still counts as
// something there and its read failure is reported.
bool nothing_at(const std::filesystem::path& path) {
    struct stat status {};

    if (::lstat(path.c_str(), &status) == 0) {
        return false;
    }
    // Only a path that is not there counts as missing: a folder on the way that cannot be searched
    // may hide a file, which must then not be taken for a fresh start and overwritten.
    return errno == ENOENT || errno == ENOTDIR;
}

} // namespace

// Follows links, unlike nothing_at: a link to a missing target gives false, and so does a path
// whose metadata cannot be read.
bool something_at(const std::filesystem::path& path) {
    struct stat status {};

    return ::stat(path.c_str(), &status) == 0;
}

common::Result<std::optional<std::string>> read_program_file(const std::filesystem::path& path) {
    auto text = common::read_file(path, common::record_file_limit);
    if (!text) {
        if (nothing_at(path)) {
            return std::optional<std::string>();
        }
        return common::fail(std::move(text).error());
    }
    if (!common::is_utf8(*text)) {
        return common::fail("reading {}: stream did not contain valid UTF-8", path.string());
    }
    return std::optional<std::string>(std::move(*text));
}

common::Result<void> read_document(const std::filesystem::path& path,
                                   std::string_view text,
                                   const std::function<JsonRead<void>(JsonReader&)>& read) {
    JsonReader reader(text);
    auto result = read(reader);
    // The end is checked only after the reads succeed, so the first fault met is the one told.
    if (result) {
        result = reader.end();
    }
    if (!result) {
        return common::fail(
            "{} is not valid for its format: {}", path.string(), result.error().text());
    }
    return common::ok();
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string pretty_text(const nlohmann::ordered_json& document) {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace library::detail

namespace library::registry {

common::Result<void> write_json_safely(const std::filesystem::path& target,
                                       std::string_view bytes) {
    const std::filesystem::path folder = target.parent_path();
    // A bare file name has an empty parent, so there is no folder to create.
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
