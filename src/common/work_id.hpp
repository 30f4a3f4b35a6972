#pragma once

// The id of one work as it travels from a command's argument to the database: parsed once, where
// the command reads it, by the one UUID parser (common::parse_uuid), and held as its lower-case
// hyphenated text. A WorkId can only be made by that parse, so code that takes one never checks
// or normalises it again.

#include "common/result.hpp"
#include "common/uuid.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class WorkId {
public:
    // The work id in any form parse_uuid accepts (hyphenated, 32 digits, braced, "urn:uuid:";
    // digits in either case); none for any other text.
    [[nodiscard]] static std::optional<WorkId> parse(std::string_view text) {
        auto canonical = parse_uuid(text);
        if (!canonical) {
            return std::nullopt;
        }
        return WorkId(std::move(*canonical));
    }

    // The lower-case hyphenated text, as the database and the page hold it.
    [[nodiscard]] const std::string& text() const { return text_; }

    friend bool operator==(const WorkId&, const WorkId&) = default;

private:
    explicit WorkId(std::string text)
        : text_(std::move(text)) {}

    std::string text_;
};

// A command's work id argument: the parsed id, or `"{text}" is not a valid work ID` with the text
// as it was given.
[[nodiscard]] inline Result<WorkId> work_id_argument(std::string_view text) {
    if (auto id = WorkId::parse(text)) {
        return *std::move(id);
    }
    return fail("\"{}\" is not a valid work ID", text);
}

} // namespace common
