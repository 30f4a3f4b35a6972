#pragma once

// The records of the program's own JSON files (libraries.json, library.json, settings.json), read
// over the tree of common::json_tree member by member in document order, so every fault carries the
// place where it was found as the files have always told it: a repeated declared member is refused
// after its second name, a value of the wrong type after the value, and a missing member after the
// object closes. Members a record does not declare are skipped.

#include "common/json_tree.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace library::detail {

struct TextPosition {
    std::size_t line = 0;
    std::size_t column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// What went wrong and, for text read from a file, where: "missing field `x` at line 3 column 1".
struct JsonFault {
    std::string description;
    std::optional<TextPosition> at;

    [[nodiscard]] std::string text() const;
};

// A read value or its fault; cannot be ignored, and passes through TC_TRY and TC_ASSIGN_OR_RETURN.
template <typename T>
class [[nodiscard]] JsonRead : public tl::expected<T, JsonFault> {
public:
    using tl::expected<T, JsonFault>::expected;

    JsonRead(tl::expected<T, JsonFault> base)
        : tl::expected<T, JsonFault>(std::move(base)) {}
};

// Text from a file reports positions; a JSON value handed in by a caller (re-read through its text)
// does not, because the positions would describe text the caller never wrote.
enum class Positions {
    reported,
    omitted,
};

class JsonReader;

// Whether a record must give a member; an optional one keeps its default when missing.
enum class Presence {
    required,
    optional,
};

// One declared member of a record: its name, whether the record must give it, and how its value is
// read.
struct Member {
    std::string_view name;
    Presence presence = Presence::required;
    std::function<JsonRead<void>(JsonReader&)> read;
};

class JsonReader {
public:
    // Reads the whole text as one value; a fault in it is told when the reads reach it, after the
    // faults of the records read before it.
    explicit JsonReader(std::string_view text, Positions positions = Positions::reported);

    // Reads one object whose declared members are `members`; `expected` names the record in a type
    // fault ("struct Settings").
    JsonRead<void> record(std::string_view expected, std::span<const Member> members);

    JsonRead<std::string> string();
    JsonRead<std::optional<std::string>> optional_string();
    JsonRead<bool> boolean();
    JsonRead<std::optional<std::int64_t>> optional_i64();
    JsonRead<std::vector<std::string>> strings();
    // Reads a list, calling `element` once for each element, in place so faults keep their
    // positions.
    JsonRead<void> list(const std::function<JsonRead<void>(JsonReader&)>& element);
    // A list of arbitrary JSON values; objects inside keep the last value of a repeated name.
    JsonRead<std::vector<nlohmann::json>> values();

    // Succeeds when the text was one value with only whitespace around it.
    JsonRead<void> end();

private:
    using Node = common::json_tree::Node;

    // The value the read takes.
    JsonRead<const Node*> take();
    // The fault in the text, told where the reads reach it.
    [[nodiscard]] JsonFault syntax_fault() const;
    // A fault told after the first `offset` bytes of the text were read.
    [[nodiscard]] JsonFault fault_after(std::size_t offset, std::string description) const;
    [[nodiscard]] JsonFault invalid_type(const Node& found, std::string_view expected) const;
    // The value the read takes if it is of `kind` (perhaps cut), else the fault of the text within
    // it or the type fault naming `expected`.
    JsonRead<const Node*> of_kind(Node::Kind kind, std::string_view expected);
    template <typename T, typename Accept>
    JsonRead<T> typed(std::string_view expected, Accept accept);

    std::string_view text_;
    Positions positions_;
    common::json_tree::Tree tree_;
    // The value the next read takes; none once it was taken.
    const Node* next_ = nullptr;
};

// Stores a value read into its member, or passes the fault on.
template <typename T>
JsonRead<void> into(JsonRead<T> value, T& target) {
    TC_ASSIGN_OR_RETURN(target, std::move(value));
    return {};
}

// A member whose value `read` reads into `target`.
template <typename T>
Member
field(std::string_view name, Presence presence, T& target, JsonRead<T> (JsonReader::*read)()) {
    return Member{name, presence, [&target, read](JsonReader& in) {
                      return into((in.*read)(), target);
                  }};
}

// How a found value is named in a type fault: "string \"x\"", "integer `5`", "map", "null".
std::string describe_found(const nlohmann::json& value);

} // namespace library::detail
