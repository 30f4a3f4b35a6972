#pragma once

#include "common/result.hpp"
#include "library/json_reader_internal.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace library::detail {

// The whole UTF-8 text of one of the program's own files, read by common::read_file within
// common::record_file_limit; none when nothing is at the path (its metadata cannot be read because
// it, or a folder on the way, does not exist). Anything else that keeps the text from being read
// gives read_file's sentence (a named pipe, a link, a file too large), bytes that are not UTF-8
// "reading {path}: {cause}".
common::Result<std::optional<std::string>> read_program_file(const std::filesystem::path& path);

// Whether something (a file, a folder, anything) is at the path.
[[nodiscard]] bool something_at(const std::filesystem::path& path);

// Reads the text of the file at `path` with `read`; only whitespace may follow. A fault gives
// "{path} is not valid for its format: {fault}".
common::Result<void> read_document(const std::filesystem::path& path,
                                   std::string_view text,
                                   const std::function<JsonRead<void>(JsonReader&)>& read);

// The program's files are written with two-space indentation and no line break after the closing
// brace.
std::string pretty_text(const nlohmann::ordered_json& document);

} // namespace library::detail
