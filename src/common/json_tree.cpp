#include "common/json_tree.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace common::json_tree {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text)
        : text_(text) {}

    common::Result<Node> document() {
        skip_space();
        TC_ASSIGN_OR_RETURN(Node root, value(0));
        skip_space();
        if (pos_ != text_.size()) {
            return fault("trailing characters");
        }
        return root;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    Position here_;

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

    [[nodiscard]] char peek() const { return text_[pos_]; }

    void advance(std::size_t bytes = 1) {
        for (std::size_t k = 0; k < bytes && pos_ < text_.size(); ++k) {
            if (text_[pos_] == '\n') {
                ++here_.line;
                here_.column = 1;
            } else {
                ++here_.column;
            }
            ++pos_;
        }
    }

    [[nodiscard]] tl::unexpected<common::Failure> fault(std::string_view what) const {
        return common::fail("{}{}", what, at_text(here_));
    }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            advance();
        }
    }

    common::Result<Node> value(std::size_t depth) {
        if (at_end()) {
            return fault("EOF while parsing a value");
        }
        Node node;
        node.at = here_;
        switch (peek()) {
        case '{':
            return object(depth, std::move(node));
        case '[':
            return array(depth, std::move(node));
        case '"': {
            node.kind = Node::Kind::string;
            TC_ASSIGN_OR_RETURN(node.text, string());
            return node;
        }
        case 't':
            TC_TRY(word("true"));
            node.kind = Node::Kind::boolean;
            node.boolean = true;
            return node;
        case 'f':
            TC_TRY(word("false"));
            node.kind = Node::Kind::boolean;
            return node;
        case 'n':
            TC_TRY(word("null"));
            return node;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                node.kind = Node::Kind::number;
                TC_ASSIGN_OR_RETURN(node.text, number());
                return node;
            }
            return fault("expected value");
        }
    }

    common::Result<void> word(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) {
            return fault("expected value");
        }
        advance(expected.size());
        return common::ok();
    }

    [[nodiscard]] bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    common::Result<std::string> number() {
        std::size_t start = pos_;
        if (peek() == '-') {
            advance();
        }
        if (!digit()) {
            return fault("invalid number");
        }
        if (peek() == '0') {
            advance();
            if (digit()) {
                return fault("invalid number");
            }
        }
        while (digit()) {
            advance();
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (!digit()) {
                return fault("invalid number");
            }
            while (digit()) {
                advance();
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                advance();
            }
            if (!digit()) {
                return fault("invalid number");
            }
            while (digit()) {
                advance();
            }
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    common::Result<std::uint32_t> hex4() {
        std::uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) {
                return fault("EOF while parsing a string");
            }
            char c = peek();
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fault("invalid escape");
            }
            advance();
        }
        return code;
    }

    common::Result<std::string> string() {
        advance(); // the opening quotation mark
        std::string out;
        while (true) {
            if (at_end()) {
                return fault("EOF while parsing a string");
            }
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return out;
            }
            if (c < 0x20) {
                return fault("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                TC_TRY(escape(out));
                continue;
            }
            std::size_t length = common::utf8_sequence_length(text_.substr(pos_));
            if (length == 0) {
                return fault("invalid UTF-8 in a string");
            }
            out.append(text_.substr(pos_, length));
            // A multi-byte character counts as one column.
            pos_ += length;
            ++here_.column;
        }
    }

    common::Result<void> escape(std::string& out) {
        if (at_end()) {
            return fault("EOF while parsing a string");
        }
        char c = peek();
        advance();
        switch (c) {
        case '"':
            out.push_back('"');
            return common::ok();
        case '\\':
            out.push_back('\\');
            return common::ok();
        case '/':
            out.push_back('/');
            return common::ok();
        case 'b':
            out.push_back('\b');
            return common::ok();
        case 'f':
            out.push_back('\f');
            return common::ok();
        case 'n':
            out.push_back('\n');
            return common::ok();
        case 'r':
            out.push_back('\r');
            return common::ok();
        case 't':
            out.push_back('\t');
            return common::ok();
        case 'u':
            break;
        default:
            return fault("invalid escape");
        }
        TC_ASSIGN_OR_RETURN(std::uint32_t code, hex4());
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fault("lone trailing surrogate in hex escape");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
                return fault("lone leading surrogate in hex escape");
            }
            advance(2);
            TC_ASSIGN_OR_RETURN(std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
                return fault("lone leading surrogate in hex escape");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        common::append_utf8(out, code);
        return common::ok();
    }

    common::Result<Node> array(std::size_t depth, Node node) {
        if (depth >= max_depth) {
            return fault(fmt::format("nesting deeper than {} levels", max_depth));
        }
        node.kind = Node::Kind::array;
        advance();
        skip_space();
        if (!at_end() && peek() == ']') {
            advance();
            return node;
        }
        while (true) {
            skip_space();
            TC_ASSIGN_OR_RETURN(Node item, value(depth + 1));
            node.items.push_back(std::move(item));
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing a list");
            }
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == ']') {
                advance();
                return node;
            }
            return fault("expected `,` or `]`");
        }
    }

    common::Result<Node> object(std::size_t depth, Node node) {
        if (depth >= max_depth) {
            return fault(fmt::format("nesting deeper than {} levels", max_depth));
        }
        node.kind = Node::Kind::object;
        advance();
        skip_space();
        if (!at_end() && peek() == '}') {
            advance();
            return node;
        }
        while (true) {
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing an object");
            }
            if (peek() != '"') {
                return fault("key must be a string");
            }
            TC_ASSIGN_OR_RETURN(std::string key, string());
            skip_space();
            if (at_end() || peek() != ':') {
                return fault("expected `:`");
            }
            advance();
            skip_space();
            TC_ASSIGN_OR_RETURN(Node member, value(depth + 1));
            node.members.push_back(Member{std::move(key), std::move(member)});
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing an object");
            }
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == '}') {
                advance();
                return node;
            }
            return fault("expected `,` or `}`");
        }
    }
};

} // namespace

common::Result<Node> parse_tree(std::string_view text) {
    return Reader(text).document();
}

std::string_view kind_name(Node::Kind kind) {
    switch (kind) {
    case Node::Kind::null:
        return "null";
    case Node::Kind::boolean:
        return "a boolean";
    case Node::Kind::number:
        return "a number";
    case Node::Kind::string:
        return "a string";
    case Node::Kind::array:
        return "an array";
    case Node::Kind::object:
        return "an object";
    }
    return "a value";
}

std::string at_text(Position at) {
    return fmt::format(" at line {} column {}", at.line, at.column);
}

common::Result<Members> Members::of(const Node& node,
                                    std::string_view record_type,
                                    std::initializer_list<std::string_view> known) {
    if (node.kind != Node::Kind::object) {
        return common::fail(
            "invalid type: {}, expected {}{}", kind_name(node.kind), record_type, at_text(node.at));
    }
    Members members(node);
    for (const auto& [key, value] : node.members) {
        bool is_known = false;
        for (std::string_view name : known) {
            is_known = is_known || name == key;
        }
        if (!is_known) {
            continue;
        }
        if (members.find(key) != nullptr) {
            return common::fail("duplicate field `{}`{}", key, at_text(value.at));
        }
        members.found_.emplace_back(key, &value);
    }
    return members;
}

const Node* Members::find(std::string_view key) const {
    for (const auto& [name, value] : found_) {
        if (name == key) {
            return value;
        }
    }
    return nullptr;
}

common::Result<const Node*> Members::required(std::string_view key) const {
    const Node* value = find(key);
    if (value == nullptr) {
        return common::fail("missing field `{}`{}", key, at_text(object_->at));
    }
    return value;
}

const Node* Members::optional(std::string_view key) const {
    const Node* value = find(key);
    return value == nullptr || value->kind == Node::Kind::null ? nullptr : value;
}

tl::unexpected<common::Failure>
wrong_type(const Node& node, std::string_view key, std::string_view expected) {
    return common::fail("invalid type for `{}`: {}, expected {}{}",
                        key,
                        kind_name(node.kind),
                        expected,
                        at_text(node.at));
}

} // namespace common::json_tree
