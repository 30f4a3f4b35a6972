#pragma once

// The reader of the program's own JSON files (libraries.json, library.json, settings.json). It
// reads records member by member from the text, so every fault carries the place where it was
// found, a repeated declared member is refused at its second occurrence, and a missing one is named
// after the object closes. Members a record does not declare are skipped.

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
    // Any one JSON value.
    JsonRead<nlohmann::json> any();

    // Succeeds when only whitespace follows.
    JsonRead<void> end();

private:
    [[nodiscard]] int peek() const;
    void advance();
    void skip_whitespace();
    [[nodiscard]] JsonFault fault(std::string description) const;
    [[nodiscard]] JsonFault fault_at_next(std::string description) const;
    JsonRead<void> enter();

    void leave() { ++remaining_depth_; }

    JsonRead<void> literal(std::string_view rest);
    JsonRead<std::string> string_body();
    JsonRead<unsigned> hex4();
    JsonRead<nlohmann::json> number();
    JsonRead<nlohmann::json> array_value();
    JsonRead<nlohmann::json> object_value();
    JsonRead<bool> open_container(char open, char close, std::string_view expected);
    JsonRead<bool> another(char close, std::string_view container);
    // An array, calling `element` to read each element; anything else is a type fault naming
    // `expected`.
    JsonRead<void> sequence(std::string_view expected,
                            const std::function<JsonRead<void>()>& element);
    // An object: `check_key` sees each name before its colon, `read_value` reads its value.
    JsonRead<void> object(std::string_view expected,
                          const std::function<JsonRead<void>(const std::string&)>& check_key,
                          const std::function<JsonRead<void>(const std::string&)>& read_value);
    template <typename Container, typename Element>
    JsonRead<Container> collect(Container out, JsonRead<Element> (JsonReader::*read_one)());
    template <typename T, typename Accept>
    JsonRead<T> typed(std::string_view expected, Accept accept);
    JsonFault invalid_type(const nlohmann::json& found, std::string_view expected) const;

    std::string_view text_;
    Positions positions_;
    std::size_t offset_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    int remaining_depth_ = 128;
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
