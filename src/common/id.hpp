#pragma once

// The ids that travel from a command's argument to the database: a work, a collection group, a
// runner's run, an import run, a change set. Each kind is its own type, so one cannot be handed
// where another is wanted, and each is made only by the one UUID parser (common::parse_uuid) or
// as a fresh random id, and held as its lower-case hyphenated text. Code that takes one never
// checks or normalises it again.
//
// A command parses its argument once, where it reads it, with the kind's `..._argument`, which
// refuses other text with that kind's sentence naming the text as it was given.

#include "common/result.hpp"
#include "common/uuid.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

template <typename Kind>
class Id {
public:
    // The id in any form parse_uuid accepts (hyphenated, 32 digits, braced, "urn:uuid:"; digits
    // in either case); none for any other text.
    [[nodiscard]] static std::optional<Id> parse(std::string_view text) {
        auto canonical = parse_uuid(text);
        if (!canonical) {
            return std::nullopt;
        }
        return Id(std::move(*canonical));
    }

    // A new random id, for a record this program is about to write.
    [[nodiscard]] static Id fresh() { return Id(uuid_v4()); }

    // The lower-case hyphenated text, as the database and the page hold it.
    [[nodiscard]] const std::string& text() const { return text_; }

    friend bool operator==(const Id&, const Id&) = default;
    friend auto operator<=>(const Id&, const Id&) = default;

private:
    explicit Id(std::string text)
        : text_(std::move(text)) {}

    std::string text_;
};

namespace id_kind {
struct Work;
struct Group;
struct Run;
struct ImportRun;
struct Set;
} // namespace id_kind

using WorkId = Id<id_kind::Work>;           // a work of the collection
using GroupId = Id<id_kind::Group>;         // a collection group
using RunId = Id<id_kind::Run>;             // a run of a runner program
using ImportRunId = Id<id_kind::ImportRun>; // an import run (a bring-in)
using SetId = Id<id_kind::Set>;             // a staged change set

namespace detail {
template <typename Kind, typename... Args>
Result<Id<Kind>>
id_argument(std::string_view text, fmt::format_string<Args...> refusal, Args&&... args) {
    if (auto id = Id<Kind>::parse(text)) {
        return *std::move(id);
    }
    return fail(refusal, std::forward<Args>(args)...);
}
} // namespace detail

// A command's work id argument: the parsed id, or `"{text}" is not a valid work ID`.
[[nodiscard]] inline Result<WorkId> work_id_argument(std::string_view text) {
    return detail::id_argument<id_kind::Work>(text, "\"{}\" is not a valid work ID", text);
}

// A command's run id argument: the parsed id, or `"{text}" is not a valid work ID`, the command
// layer's sentence for a malformed work id and run id alike.
[[nodiscard]] inline Result<RunId> run_id_argument(std::string_view text) {
    return detail::id_argument<id_kind::Run>(text, "\"{}\" is not a valid work ID", text);
}

// A command's collection group id argument: the parsed id, or `{text} is not a valid group id`.
[[nodiscard]] inline Result<GroupId> group_id_argument(std::string_view text) {
    return detail::id_argument<id_kind::Group>(text, "{} is not a valid group id", text);
}

// A command's change set id argument: the parsed id, or `{text} is not a valid ID`.
[[nodiscard]] inline Result<SetId> set_id_argument(std::string_view text) {
    return detail::id_argument<id_kind::Set>(text, "{} is not a valid ID", text);
}

} // namespace common

// An id formats as its text.
template <typename Kind>
struct fmt::formatter<common::Id<Kind>> : fmt::formatter<std::string_view> {
    auto format(const common::Id<Kind>& id, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(id.text(), context);
    }
};
