#pragma once

// Reads a JSON Lines export, one JSON object per line, through a 1 MiB buffer.

#include "common/result.hpp"
#include "import/text_internal.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace import::jsonl_source {

// Caps on one line: a longer or deeper line, or one with more values, is a parse error of that
// line, and reading goes on with the next one.
inline constexpr std::size_t max_line_bytes = 16'777'216;
inline constexpr std::size_t max_depth = 512;
inline constexpr std::size_t max_values = 1'000'000;

struct JsonlError {
    enum class Kind {
        // The line holds JSON that is not an object.
        not_object,
        // The line is not JSON (or passes a cap); `message` describes the fault.
        parse,
        // The system failed to read the file; `message` is its description.
        read,
    };
    Kind kind;
    std::uint64_t line = 0;
    std::string message{};

    [[nodiscard]] std::string display() const;
    friend bool operator==(const JsonlError&, const JsonlError&) = default;
};

// Parses one JSON text into a value under the caps above, every U+0000 in keys and strings replaced
// by U+FFFD; on failure gives the description of the fault.
[[nodiscard]] common::Result<nlohmann::json> parse_value(std::string_view text);

class JsonlReader {
public:
    [[nodiscard]] static tl::expected<JsonlReader, JsonlError>
    open(const std::filesystem::path& path);

    // The next object, or none at the end. A not_object or parse error consumes its line.
    [[nodiscard]] tl::expected<std::optional<nlohmann::json>, JsonlError> next_record();

    // The byte offset of the next unread byte (just past the line last read); none when the file's
    // position cannot be read.
    [[nodiscard]] std::optional<std::uint64_t> position() const;
    // Sets the file to an absolute offset; the line counter becomes the number of the line last
    // read before it, as if the file had been read up to there.
    [[nodiscard]] tl::expected<void, JsonlError> seek(std::uint64_t offset);

    [[nodiscard]] std::uint64_t line() const { return line_; }

private:
    JsonlReader() = default;

    std::uint64_t line_ = 0;
    detail::BufferedFile input_;
    std::string buffer_;
    bool done_ = false;
};

} // namespace import::jsonl_source
