#pragma once

#include "common/result.hpp"
#include "library/json_reader_internal.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace library::detail {

// The whole UTF-8 text of one of the program's own files; none when nothing is at the path (its
// metadata cannot be read because it, or a folder on the way, does not exist). Anything else that
// keeps the text from being read, including bytes that are not UTF-8, is "reading {path}: {cause}".
common::Result<std::optional<std::string>> read_program_file(const std::filesystem::path& path);

// Whether something (a file, a folder, anything) is at the path.
[[nodiscard]] bool something_at(const std::filesystem::path& path);

// "{path} is not valid for its format: {fault}".
common::Failure not_valid(const std::filesystem::path& path, const JsonFault& fault);

// The program's files are written with two-space indentation and no line break after the closing brace.
std::string pretty_text(const nlohmann::ordered_json& document);

} // namespace library::detail
