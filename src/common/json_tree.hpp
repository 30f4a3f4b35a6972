#pragma once

// The JSON reader of every record read from a file: it keeps what record readers need and a
// general-purpose reader throws away: every member of an object in document order (duplicates
// included, so each record type decides whether a repeated key is an error), the line and column
// where each value starts, and where each value and key ends.

#include "common/result.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::json_tree {

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct Member;

struct Node {
    enum class Kind {
        null,
        boolean,
        number,
        string,
        array,
        object
    };

    Kind kind = Kind::null;
    Position at;
    // Where the value starts and the offset just past it, in bytes of the text it was read from.
    std::size_t start = 0;
    std::size_t end = 0;
    // The text went wrong inside this value: it holds what was read before the fault.
    bool cut = false;
    bool boolean = false;
    // A number's text as written; a string's decoded text.
    std::string text;
    std::vector<Node> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Node value;
};

// Nesting beyond this is refused, so a hostile file cannot exhaust the stack of the reader or of
// the condition walkers that recurse over the tree.
inline constexpr std::size_t max_depth = 128;

// How faults in the text are worded and placed.
enum class Faults {
    // At the character at fault, its column counted in characters from 1; nesting deeper than
    // `max_depth` is refused.
    at_character,
    // As the program's own files (settings, libraries) have always been told: by the bytes read so
    // far on the line (the character at fault counted when the fault is in it), with the wording of
    // their first reader ("expected ident", "trailing comma", "recursion limit exceeded" beyond one
    // level less than `max_depth`), and a number beyond the range of a double refused.
    as_read,
};

// A fault in the text: what and where.
struct SyntaxFault {
    std::string description;
    Position at;

    // "{description} at line {} column {}"
    [[nodiscard]] std::string text() const;
};

// One JSON value filling the whole text (white space around it allowed), or the fault in the text
// and the values read before it: every value the fault lies in is `cut` and holds what was read
// before the fault, so a record reader can tell the faults that come earlier in the text first.
struct Tree {
    Node root;
    std::optional<SyntaxFault> fault;
};

[[nodiscard]] Tree read_tree(std::string_view text, Faults faults);

// read_tree placing faults at the character. Fails with a description that ends with
// " at line {} column {}".
[[nodiscard]] common::Result<Node> parse_tree(std::string_view text);

// Where a reader stands after the first `offset` bytes of `text`: the line from 1 and the bytes
// read on it.
[[nodiscard]] Position position_after(std::string_view text, std::size_t offset);

// The offset just past the closing quotation mark of the key of a member whose value the tree
// read from `text`.
[[nodiscard]] std::size_t key_end(std::string_view text, const Member& member);

// "a string", "an array", ... for type errors.
[[nodiscard]] std::string_view kind_name(Node::Kind kind);

// The text's line and column suffix used by every reading fault.
[[nodiscard]] std::string at_text(Position at);

// The members of one record-type object, by the keys that record type knows. A known key given
// twice is refused; unknown keys are ignored, repeated or not. Holds pointers into the node it was
// made from.
class Members {
public:
    // Fails with "invalid type: {kind}, expected {record_type}" when `node` is not an object, or
    // with "duplicate field `{key}`" at the second value of a known key; both end with the place.
    static common::Result<Members> of(const Node& node,
                                      std::string_view record_type,
                                      std::initializer_list<std::string_view> known);

    // The value of a known key, or null when the object does not give it.
    [[nodiscard]] const Node* find(std::string_view key) const;

    // A key whose absence is a fault: "missing field `{key}`" with the object's place.
    common::Result<const Node*> required(std::string_view key) const;

    // A key whose absence gives none; null counts as absent.
    [[nodiscard]] const Node* optional(std::string_view key) const;

private:
    explicit Members(const Node& object)
        : object_(&object) {}

    const Node* object_;
    std::vector<std::pair<std::string_view, const Node*>> found_;
};

// "invalid type for `{key}`: {kind}, expected {expected}" with the value's place.
[[nodiscard]] tl::unexpected<common::Failure>
wrong_type(const Node& node, std::string_view key, std::string_view expected);

} // namespace common::json_tree
