/*
 * Reads JSON text by recursive descent into a tree of nodes that remember where they stood, and
 * looks up an object's members by name. read_tree runs a Reader, whose value() recurses through
 * array() and object() over one shared cursor; a false answer carries a fault up to the root. The
 * tree is handed back even then, with what was read before the fault, while parse_tree returns
 * only the fault's text. One grammar serves two ways of telling faults, which differ in wording,
 * position, depth limit and number range. Members works on a finished object node and keeps
 * pointers into it.
 */
#include "common/json_tree.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

namespace common::json_tree {

namespace {

// Where a fault is told for text read as the program's own files: at the next character (counted),
// or after what was read.
enum class Stand {
    at_next,
    after_read,
};

// Reads values into nodes. A read that goes wrong keeps its fault, marks every value it lies in
// `cut` (each holding what was read before the fault) and answers false.
class Reader {
public:
    Reader(std::string_view text, Faults faults)
        : text_(text)
        , faults_(faults) {}

    // Meant for one call per Reader, since the cursor is not reset and the fault is moved out.
    // Trailing characters set a fault but leave the root uncut, because the root value itself was
    // read whole.
    Tree document() {
        Tree tree;
        skip_space();
        if (value(0, tree.root)) {
            skip_space();
            if (pos_ != text_.size()) {
                fault("trailing characters");
            }
        }
        tree.fault = std::move(fault_);
        return tree;
    }

private:
    std::string_view text_;
    Faults faults_;
    std::size_t pos_ = 0;
    // The line and column that belong to pos_. Both must move together, through advance() or by
    // hand as in string(), or the positions stored in nodes drift from the text.
    Position here_;
    std::optional<SyntaxFault> fault_;

    [[nodiscard]] bool as_read() const { return faults_ == Faults::as_read; }

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

    // Does no bounds check, so at_end() must have been ruled out first.
    [[nodiscard]] char peek() const { return text_[pos_]; }

    // Counts a column for each byte and stops at the end of the text, so pos_ never passes
    // text_.size() and substr(pos_) stays valid.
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

    // Returns false so that a caller can record the fault and give up in one statement. The first
    // fault ends the reading, so nothing overwrites it. `stand` matters only when faults are told
    // as_read; otherwise the fault stands at here_.
    bool fault(std::string_view what, Stand stand = Stand::at_next) {
        if (!as_read()) {
            fault_ = SyntaxFault{.description = std::string(what), .at = here_};
            return false;
        }
        return fault_as_read(pos_, what, stand);
    }

    // A fault told as the program's own files tell it, where the reader stood at `offset`.
    bool fault_as_read(std::size_t offset, std::string_view what, Stand stand = Stand::at_next) {
        Position at = position_after(text_, offset);
        // In `[1 2]` the reader stops at offset 3: position_after gives column 3, the last
        // character read, and one more names the 2 itself at column 4. At the end of the text no
        // next character exists, so the count stays.
        if (stand == Stand::at_next && offset < text_.size()) {
            ++at.column;
        }
        fault_ = SyntaxFault{.description = std::string(what), .at = at};
        return false;
    }

    static bool cut(Node& node) {
        node.cut = true;
        return false;
    }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            advance();
        }
    }

    // Callers skip white space first, so `at` and `start` mark the value's first character. When a
    // nested value fails, array() or object() answers false and the value() around it cuts its own
    // node too, so the marks run from the fault up to the root while finished siblings stay uncut.
    bool value(std::size_t depth, Node& node) {
        node.at = here_;
        node.start = pos_;
        if (at_end()) {
            fault("EOF while parsing a value");
            return cut(node);
        }
        bool read = false;
        switch (peek()) {
        case '{':
            node.kind = Node::Kind::object;
            read = object(depth, node);
            break;
        case '[':
            node.kind = Node::Kind::array;
            read = array(depth, node);
            break;
        case '"':
            node.kind = Node::Kind::string;
            read = string(node.text);
            break;
        case 't':
            node.kind = Node::Kind::boolean;
            // Set before the word is checked, so a cut `tru` still holds true.
            node.boolean = true;
            read = word("true");
            break;
        case 'f':
            node.kind = Node::Kind::boolean;
            read = word("false");
            break;
        case 'n':
            // No kind is assigned here or for an unexpected character: the node keeps the one it
            // was created with.
            read = word("null");
            break;
        default:
            if (peek() != '-' && (peek() < '0' || peek() > '9')) {
                read = fault("expected value");
                break;
            }
            node.kind = Node::Kind::number;
            read = number(node.text);
            break;
        }
        node.end = pos_;
        return read || cut(node);
    }

    bool word(std::string_view expected) {
        // Here the whole word is compared before anything is consumed, so a misspelt one is told
        // at its first letter. The letter-by-letter way below tells `trux` at the x, and `tru` as
        // the end of the input.
        if (!as_read()) {
            if (text_.substr(pos_, expected.size()) != expected) {
                return fault("expected value");
            }
            advance(expected.size());
            return true;
        }
        advance();
        for (const char c : expected.substr(1)) {
            if (at_end()) {
                return fault("EOF while parsing a value");
            }
            if (peek() != c) {
                return fault("expected ident");
            }
            advance();
        }
        return true;
    }

    [[nodiscard]] bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // Where a digit must follow and none does.
    bool no_digit() {
        return fault(as_read() && at_end() ? "EOF while parsing a value" : "invalid number");
    }

    bool number(std::string& out) {
        const std::size_t start = pos_;
        if (peek() == '-') {
            advance();
        }
        if (!digit()) {
            return no_digit();
        }
        // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused at the 1.
        if (peek() == '0') {
            advance();
            if (digit()) {
                return fault("invalid number");
            }
        }
        while (digit()) {
            advance();
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            advance();
            if (!digit()) {
                return no_digit();
            }
            while (digit()) {
                advance();
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                advance();
            }
            if (!digit()) {
                return no_digit();
            }
            while (digit()) {
                advance();
            }
        }
        // The number is kept as written, so no precision is lost here. It is stored only once the
        // grammar has matched: `1.` cut at its missing digit leaves the text empty, while a number
        // out of range keeps its digits.
        out = text_.substr(start, pos_ - start);
        if (as_read() && !within_range(out, integral)) {
            return fault("number out of range", Stand::after_read);
        }
        return true;
    }

    // Whether a number fits a 64-bit integer or a finite double.
    static bool within_range(std::string_view digits, bool integral) {
        const char* first = digits.data();
        const char* last = digits.data() + digits.size();
        // An integer too large for 64 bits is not refused yet: 18446744073709551616 fails as an
        // unsigned integer but passes below as a double. A number with a fraction or an exponent
        // is tried only as a double.
        if (integral) {
            std::int64_t negative = 0;
            std::uint64_t positive = 0;
            if (digits.front() == '-' ? std::from_chars(first, last, negative).ec == std::errc{}
                                      : std::from_chars(first, last, positive).ec == std::errc{}) {
                return true;
            }
        }
        double value = 0;
        const auto parsed = std::from_chars(first, last, value);
        return parsed.ec == std::errc{} && std::isfinite(value);
    }

    // Reads four hex digits, the first being the highest. A wrong character is not consumed, so
    // the fault stands at it.
    bool hex4(std::uint32_t& code) {
        code = 0;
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
        return true;
    }

    // Appends decoded text as it goes, so a string cut by a fault keeps its beginning. Object keys
    // are read through here as well.
    bool string(std::string& out) {
        advance(); // the opening quotation mark
        while (true) {
            if (at_end()) {
                return fault("EOF while parsing a string");
            }
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return true;
            }
            // Raw line breaks are refused here too, which is why the step over a whole character
            // below need only move the column.
            if (c < 0x20) {
                return fault("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (!escape(out)) {
                    return false;
                }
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

    bool escape(std::string& out) {
        if (at_end()) {
            return fault("EOF while parsing a string");
        }
        // The letter is consumed before it is judged, so its offset is kept for telling an invalid
        // escape at the letter itself.
        const std::size_t escape_at = pos_;
        char c = peek();
        advance();
        switch (c) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return as_read() ? fault_as_read(escape_at, "invalid escape") : fault("invalid escape");
        }
        std::uint32_t code = 0;
        if (!hex4(code)) {
            return false;
        }
        if (code >= 0xDC00 && code <= 0xDFFF) {
            return fault("lone trailing surrogate in hex escape", Stand::after_read);
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
                if (as_read() && !at_end() && peek() == '\\') {
                    advance();
                }
                return fault("lone leading surrogate in hex escape", Stand::after_read);
            }
            advance(2);
            std::uint32_t low = 0;
            if (!hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fault("lone leading surrogate in hex escape", Stand::after_read);
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        common::append_utf8(out, code);
        return true;
    }

    // Bounds the recursion, and with it the call stack. The outermost container has depth 0, so
    // were max_depth 4, four nested containers would pass one way and three the other, as_read. It
    // runs before the bracket is consumed, so the fault stands at the bracket.
    bool enter(std::size_t depth) {
        if (!as_read() && depth >= max_depth) {
            return fault(fmt::format("nesting deeper than {} levels", max_depth));
        }
        if (as_read() && depth + 1 >= max_depth) {
            return fault("recursion limit exceeded");
        }
        return true;
    }

    // After a comma, the program's own files name a closing bracket a trailing comma.
    bool no_trailing_comma(char close) {
        if (as_read() && !at_end() && peek() == close) {
            return fault("trailing comma");
        }
        return true;
    }

    bool array(std::size_t depth, Node& node) {
        if (!enter(depth)) {
            return false;
        }
        advance();
        skip_space();
        if (!at_end() && peek() == ']') {
            advance();
            return true;
        }
        while (true) {
            skip_space();
            // The item joins the array before it is read, so a partly read one stays in the tree.
            // The reference holds during the call because deeper reads add only to the item's own
            // lists.
            if (!value(depth + 1, node.items.emplace_back())) {
                return false;
            }
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing a list");
            }
            if (peek() == ',') {
                advance();
                skip_space();
                if (!no_trailing_comma(']')) {
                    return false;
                }
                continue;
            }
            if (peek() == ']') {
                advance();
                return true;
            }
            return fault("expected `,` or `]`");
        }
    }

    bool object(std::size_t depth, Node& node) {
        if (!enter(depth)) {
            return false;
        }
        advance();
        skip_space();
        if (!at_end() && peek() == '}') {
            advance();
            return true;
        }
        while (true) {
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing an object");
            }
            if (peek() != '"') {
                return fault("key must be a string");
            }
            // A key that goes wrong is dropped, leaving no member; only the object around it is
            // cut. Repeated keys are all kept, in the order of the text.
            std::string key;
            if (!string(key)) {
                return false;
            }
            // From here on the member holds its key: what goes wrong later lies in its value,
            // which starts no earlier than just past the key.
            Member& member = node.members.emplace_back(Member{.key = std::move(key), .value = {}});
            member.value.start = pos_;
            skip_space();
            if (as_read() && at_end()) {
                fault("EOF while parsing an object");
                // value() was never called for this member, so its node has to be cut here; the
                // object's own node is cut by the value() that called object().
                return cut(member.value);
            }
            if (at_end() || peek() != ':') {
                fault("expected `:`");
                return cut(member.value);
            }
            advance();
            skip_space();
            if (!value(depth + 1, member.value)) {
                return false;
            }
            skip_space();
            if (at_end()) {
                return fault("EOF while parsing an object");
            }
            if (peek() == ',') {
                advance();
                skip_space();
                if (!no_trailing_comma('}')) {
                    return false;
                }
                continue;
            }
            if (peek() == '}') {
                advance();
                return true;
            }
            return fault("expected `,` or `}`");
        }
    }
};

} // namespace

std::string SyntaxFault::text() const {
    return fmt::format("{}{}", description, at_text(at));
}

Tree read_tree(std::string_view text, Faults faults) {
    return Reader(text, faults).document();
}

// All or nothing: a fault discards the partly read tree, which read_tree would have handed back.
common::Result<Node> parse_tree(std::string_view text) {
    Tree tree = read_tree(text, Faults::at_character);
    if (tree.fault) {
        return common::fail(tree.fault->text());
    }
    return std::move(tree.root);
}

Position position_after(std::string_view text, std::size_t offset) {
    Position at{.line = 1, .column = 0};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 0;
        } else {
            ++at.column;
        }
    }
    return at;
}

// `text` must be the one the member was read from. In `{"a": 1}` the value starts at 6, and
// stepping back over the space and the colon gives 4, just past the key's closing quote. A member
// cut before its value gives its start unchanged.
std::size_t key_end(std::string_view text, const Member& member) {
    // Between the key and its value stand only white space and the colon.
    std::size_t at = std::min(member.value.start, text.size());
    while (at > 0 && text[at - 1] != '"') {
        --at;
    }
    return at;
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
    // Reached only by a value outside the enumerators.
    return "a value";
}

// Begins with a space, so callers append it straight to their message.
std::string at_text(Position at) {
    return fmt::format(" at line {} column {}", at.line, at.column);
}

// Keeps only the members named in `known`; others are ignored, even when repeated. The result
// points into `node`, which must outlive it and stay unchanged.
common::Result<Members> Members::of(const Node& node,
                                    std::string_view record_type,
                                    std::initializer_list<std::string_view> known) {
    if (node.kind != Node::Kind::object) {
        return common::fail(
            "invalid type: {}, expected {}{}", kind_name(node.kind), record_type, at_text(node.at));
    }
    Members members(node);
    for (const Member& member : node.members) {
        bool is_known = false;
        for (std::string_view name : known) {
            is_known = is_known || name == member.key;
        }
        if (!is_known) {
            continue;
        }
        // Looks among the members kept so far, so the second occurrence is the one reported, at
        // its value.
        if (members.find(member.key) != nullptr) {
            return common::fail("duplicate field `{}`{}", member.key, at_text(member.value.at));
        }
        members.found_.emplace_back(member.key, &member.value);
    }
    return members;
}

// A key left out of `known` is not found even if the object has it, so required() would call it
// missing.
const Node* Members::find(std::string_view key) const {
    for (const auto& [name, value] : found_) {
        if (name == key) {
            return value;
        }
    }
    return nullptr;
}

// A member that is null counts as present here, unlike in optional(). A missing one has no place
// of its own, so the object's start is told.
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

// Returns the bare error, so a caller can return it from a function whose Result holds another
// type.
tl::unexpected<common::Failure>
wrong_type(const Node& node, std::string_view key, std::string_view expected) {
    return common::fail("invalid type for `{}`: {}, expected {}{}",
                        key,
                        kind_name(node.kind),
                        expected,
                        at_text(node.at));
}

} // namespace common::json_tree
