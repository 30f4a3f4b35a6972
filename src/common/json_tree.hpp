#pragma once

// A JSON reader that keeps what record readers need and a general-purpose reader throws away:
// every member of an object in document order (duplicates included, so each record type decides
// whether a repeated key is an error), and the line and column where each value starts.

#include "common/result.hpp"

#include <cstddef>
#include <initializer_list>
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

// Reads one JSON value filling the whole text (white space around it allowed). Fails with a
// description that ends with " at line {} column {}".
[[nodiscard]] common::Result<Node> parse_tree(std::string_view text);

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
