#pragma once

// A JSON reader that keeps what the mapping reader needs and a general-purpose reader throws away:
// every member of an object in document order (duplicates included, so each record type decides
// whether a repeated key is an error), and the line and column where each value starts.

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace import::mapping::detail {

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct Member;

struct Node {
    enum class Kind { null, boolean, number, string, array, object };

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

// Nesting beyond this is refused, so a hostile file cannot exhaust the stack of the reader or of the
// condition walkers that recurse over the tree.
inline constexpr std::size_t max_depth = 128;

// Reads one JSON value filling the whole text (white space around it allowed). Fails with a
// description that ends with " at line {} column {}".
[[nodiscard]] common::Result<Node> parse_tree(std::string_view text);

// "a string", "an array", ... for type errors.
[[nodiscard]] std::string_view kind_name(Node::Kind kind);

// The text's line and column suffix used by every reading fault.
[[nodiscard]] std::string at_text(Position at);

} // namespace import::mapping::detail
