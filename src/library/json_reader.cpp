/*
 * Turns parsed JSON text into typed values, reporting the first fault in the order the reads meet
 * it. The constructor parses the whole text into a tree, and next_ then points at the value the
 * next read takes. record and list move next_ to each child and call back into the same reader, so
 * nested reads need no reader of their own. A syntax fault is held in the tree and told only when
 * a read reaches a cut node or end is called, so faults in earlier values come first.
 */
#include "library/json_reader_internal.hpp"
#include "library/text_internal.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace library::detail {

namespace {

namespace jt = common::json_tree;

// A number as the reader hands it on: a whole number as a 64-bit integer where it fits, anything
// else as a double (the tree refused a number beyond a double's range).
nlohmann::json number_value(std::string_view digits) {
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // A fraction or exponent makes a double even when the value is whole: "1e2" becomes 100.0,
    // which optional_i64 then refuses. "5" is stored unsigned and "-5" signed. An integer that
    // overflows its type falls through to the double below, as 18446744073709551616 does, being
    // one above the unsigned maximum.
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        if (digits.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return nlohmann::json(value);
            }
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return nlohmann::json(value);
            }
        }
    }
    double value = 0;
    std::from_chars(first, last, value);
    return nlohmann::json(value);
}

// Copies a node and everything beneath it, recursing once per level of nesting. It does not look
// at the cut mark, so a caller that must refuse incomplete values has to check that first.
nlohmann::json value_of(const jt::Node& node) {
    switch (node.kind) {
    case jt::Node::Kind::null:
        return nlohmann::json(nullptr);
    case jt::Node::Kind::boolean:
        return nlohmann::json(node.boolean);
    case jt::Node::Kind::number:
        return number_value(node.text);
    case jt::Node::Kind::string:
        return nlohmann::json(node.text);
    case jt::Node::Kind::array: {
        nlohmann::json out = nlohmann::json::array();
        for (const jt::Node& item : node.items) {
            out.push_back(value_of(item));
        }
        return out;
    }
    case jt::Node::Kind::object: {
        nlohmann::json out = nlohmann::json::object();
        for (const jt::Member& member : node.members) {
            // A repeated name keeps its last value.
            out[member.key] = value_of(member.value);
        }
        return out;
    }
    }
    return nlohmann::json(nullptr);
}

} // namespace

std::string JsonFault::text() const {
    if (!at) {
        return description;
    }
    return fmt::format("{} at line {} column {}", description, at->line, at->column);
}

std::string describe_found(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
        return "string " + library::detail::quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    return "value";
}

// The reader keeps only a view of the text, so the text must outlive it. next_ points into the
// reader's own tree_, so tree_ must be initialised first, and the reader must stay in place while
// it is used.
JsonReader::JsonReader(std::string_view text, Positions positions)
    : text_(text)
    , positions_(positions)
    , tree_(jt::read_tree(text, jt::Faults::as_read))
    , next_(&tree_.root) {}

// Clearing next_ as it is handed out means each value can be taken once. A second read with no new
// value set gets the end-of-text fault instead of the same value again.
JsonRead<const JsonReader::Node*> JsonReader::take() {
    if (next_ == nullptr) {
        return tl::unexpected(fault_after(text_.size(), "EOF while parsing a value"));
    }
    return std::exchange(next_, nullptr);
}

// Gives the tree's own fault and place. The end-of-text wording and position set first stand only
// when the tree holds no fault.
JsonFault JsonReader::syntax_fault() const {
    JsonFault result{.description = "EOF while parsing a value", .at = std::nullopt};
    jt::Position at = jt::position_after(text_, text_.size());
    if (tree_.fault) {
        result.description = tree_.fault->description;
        at = tree_.fault->at;
    }
    if (positions_ == Positions::reported) {
        result.at = TextPosition{.line = at.line, .column = at.column};
    }
    return result;
}

JsonFault JsonReader::fault_after(std::size_t offset, std::string description) const {
    JsonFault result{.description = std::move(description), .at = std::nullopt};
    if (positions_ == Positions::reported) {
        const jt::Position at = jt::position_after(text_, offset);
        result.at = TextPosition{.line = at.line, .column = at.column};
    }
    return result;
}

JsonFault JsonReader::invalid_type(const Node& found, std::string_view expected) const {
    std::string described;
    // Containers are named by kind alone, which avoids copying their whole contents through
    // value_of just to describe them.
    if (found.kind == Node::Kind::array) {
        described = "sequence";
    } else if (found.kind == Node::Kind::object) {
        described = "map";
    } else {
        described = describe_found(value_of(found));
    }
    return fault_after(found.end,
                       fmt::format("invalid type: {}, expected {}", described, expected));
}

JsonRead<const JsonReader::Node*> JsonReader::of_kind(Node::Kind kind, std::string_view expected) {
    TC_ASSIGN_OR_RETURN(const Node* node, take());
    if (node->kind != kind) {
        // A cut value of the wrong kind gives the syntax fault, not a type fault. One of the right
        // kind is returned even when cut, so callers must check the cut mark themselves.
        return tl::unexpected(node->cut ? syntax_fault() : invalid_type(*node, expected));
    }
    return node;
}

// Takes the value and gives what `accept` makes of it, or the type fault naming `expected`.
template <typename T, typename Accept>
JsonRead<T> JsonReader::typed(std::string_view expected, Accept accept) {
    TC_ASSIGN_OR_RETURN(const Node* node, take());
    if (node->cut) {
        return tl::unexpected(syntax_fault());
    }
    // The outer optional says whether the kind was accepted. For optional_string T is itself
    // optional, so an accepted null is a filled outer optional holding an empty inner one.
    std::optional<T> accepted = accept(*node);
    if (!accepted) {
        return tl::unexpected(invalid_type(*node, expected));
    }
    return std::move(*accepted);
}

JsonRead<std::string> JsonReader::string() {
    return typed<std::string>("a string", [](const Node& node) -> std::optional<std::string> {
        if (node.kind != Node::Kind::string) {
            return std::nullopt;
        }
        return node.text;
    });
}

JsonRead<std::optional<std::string>> JsonReader::optional_string() {
    using Text = std::optional<std::string>;
    return typed<Text>("a string", [](const Node& node) -> std::optional<Text> {
        if (node.kind == Node::Kind::null) {
            return Text();
        }
        if (node.kind != Node::Kind::string) {
            return std::nullopt;
        }
        return Text(node.text);
    });
}

JsonRead<bool> JsonReader::boolean() {
    return typed<bool>("a boolean", [](const Node& node) -> std::optional<bool> {
        if (node.kind != Node::Kind::boolean) {
            return std::nullopt;
        }
        return node.boolean;
    });
}

// Does not go through typed because a number can fail in two ways: by its kind, or by its size
// with a message of its own.
JsonRead<std::optional<std::int64_t>> JsonReader::optional_i64() {
    using Number = std::optional<std::int64_t>;
    TC_ASSIGN_OR_RETURN(const Node* node, take());
    if (node->cut) {
        return tl::unexpected(syntax_fault());
    }
    if (node->kind == Node::Kind::null) {
        return Number();
    }
    if (node->kind == Node::Kind::number) {
        const nlohmann::json value = number_value(node->text);
        if (value.is_number_unsigned()) {
            constexpr auto largest =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            const auto number = value.get<std::uint64_t>();
            // Non-negative integers arrive unsigned, so the upper limit is checked before the
            // cast. 9223372036854775807 passes, while 9223372036854775808 gives "invalid value".
            // Integers too large even for 64 unsigned bits arrive as doubles and get the type
            // fault below.
            if (number > largest) {
                return tl::unexpected(fault_after(
                    node->end, fmt::format("invalid value: integer `{}`, expected i64", number)));
            }
            return Number(static_cast<std::int64_t>(number));
        }
        if (value.is_number_integer()) {
            return Number(value.get<std::int64_t>());
        }
    }
    return tl::unexpected(invalid_type(*node, "i64"));
}

JsonRead<void> JsonReader::list(const std::function<JsonRead<void>(JsonReader&)>& element) {
    TC_ASSIGN_OR_RETURN(const Node* node, of_kind(Node::Kind::array, "a sequence"));
    for (const Node& item : node->items) {
        // Set afresh for each element, so a callback that takes nothing does not shift the
        // elements after it.
        next_ = &item;
        TC_TRY(element(*this));
    }
    next_ = nullptr;
    // Checked after the elements, so a type fault in an earlier element is told before the syntax
    // fault that cut the list.
    if (node->cut) {
        return tl::unexpected(syntax_fault());
    }
    return {};
}

JsonRead<std::vector<std::string>> JsonReader::strings() {
    std::vector<std::string> out;
    // The callback receives this same reader, already pointed at the element. The first fault ends
    // the list and the strings gathered so far are dropped.
    TC_TRY(list([&out](JsonReader& in) -> JsonRead<void> {
        TC_ASSIGN_OR_RETURN(std::string element, in.string());
        out.push_back(std::move(element));
        return {};
    }));
    return out;
}

JsonRead<std::vector<nlohmann::json>> JsonReader::values() {
    TC_ASSIGN_OR_RETURN(const Node* node, of_kind(Node::Kind::array, "a sequence"));
    // Checked before converting, unlike in list: arbitrary values have no type faults that could
    // come first, and value_of would copy an incomplete element without complaint.
    if (node->cut) {
        return tl::unexpected(syntax_fault());
    }
    std::vector<nlohmann::json> out;
    out.reserve(node->items.size());
    for (const Node& item : node->items) {
        out.push_back(value_of(item));
    }
    return out;
}

// Walks the object in document order, not declaration order, so the earliest fault in the text
// wins. Targets of members read before a fault have already been changed when it is returned.
JsonRead<void> JsonReader::record(std::string_view expected, std::span<const Member> members) {
    TC_ASSIGN_OR_RETURN(const Node* node, of_kind(Node::Kind::object, expected));
    std::vector<bool> seen(members.size(), false);
    for (const jt::Member& member : node->members) {
        std::optional<std::size_t> declared;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name == member.key) {
                declared = i;
            }
        }
        if (!declared) {
            // An undeclared member is skipped whatever its type and however often it is repeated,
            // but a syntax fault inside it still ends the read here.
            if (member.value.cut) {
                return tl::unexpected(syntax_fault());
            }
            continue;
        }
        // Checked before the second value is read, so the first value stays in its target and a
        // fault in the second value is not what gets told.
        if (seen[*declared]) {
            return tl::unexpected(fault_after(jt::key_end(text_, member),
                                              fmt::format("duplicate field `{}`", member.key)));
        }
        seen[*declared] = true;
        next_ = &member.value;
        TC_TRY(members[*declared].read(*this));
    }
    next_ = nullptr;
    // Must come before the check for missing members: in a text that breaks off early, a required
    // member may be absent only because of the break.
    if (node->cut) {
        return tl::unexpected(syntax_fault());
    }
    // Missing members are looked for in declaration order and only the first is told. If two
    // required members are absent, the one declared earlier is named.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].presence == Presence::required && !seen[i]) {
            return tl::unexpected(
                fault_after(node->end, fmt::format("missing field `{}`", members[i].name)));
        }
    }
    return {};
}

// Looks at the tree's fault, not at next_, so it also refuses text after a complete value, which
// no earlier read would notice. It does not check that the value was taken.
JsonRead<void> JsonReader::end() {
    if (tree_.fault) {
        return tl::unexpected(syntax_fault());
    }
    return {};
}

} // namespace library::detail
