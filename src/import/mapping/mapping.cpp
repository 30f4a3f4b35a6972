/*
 * Turns mapping text into a Mapping and back, and checks its values. Reading has two stages: the
 * text becomes a tree of nodes that keep their positions, then one function per record type copies
 * the nodes into plain structs, and the first fault ends the read. Validation is a separate pass
 * over the finished struct, so a mapping can be read, and written again, without being acceptable;
 * Mapping::parse joins the two. The writing half mirrors the readers key by key, so a key added to
 * one side must be added to the other.
 */
#include "import/mapping/mapping.hpp"

#include "common/json_tree.hpp"
#include "common/label.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace import::mapping {

namespace detail = common::json_tree;

using detail::Node;

namespace {

using Kind = Node::Kind;
using detail::Members;
using detail::wrong_type;

// The key serves only to name the value in the type error; the node is not looked up here.
common::Result<std::string> string_of(const Node& node, std::string_view key) {
    if (node.kind != Kind::string) {
        return wrong_type(node, key, "a string");
    }
    return node.text;
}

common::Result<std::string> required_string(const Members& members, std::string_view key) {
    TC_ASSIGN_OR_RETURN(const Node* node, members.required(key));
    return string_of(*node, key);
}

// Absence is a success that holds none, while a value of another type is a failure. An empty
// string counts as present.
common::Result<std::optional<std::string>> optional_string(const Members& members,
                                                           std::string_view key) {
    const Node* node = members.optional(key);
    if (node == nullptr) {
        return std::optional<std::string>();
    }
    TC_ASSIGN_OR_RETURN(std::string text, string_of(*node, key));
    return std::optional<std::string>(std::move(text));
}

// Absence gives the caller's default, but a wrong type is refused: the string "true" does not pass
// for a boolean.
common::Result<bool> boolean_or(const Members& members, std::string_view key, bool absent) {
    const Node* node = members.find(key);
    if (node == nullptr) {
        return absent;
    }
    if (node->kind != Kind::boolean) {
        return wrong_type(*node, key, "a boolean");
    }
    return node->boolean;
}

// Works on the number's text as written, so no value is rounded or wrapped on the way to 32 bits.
// Range is the only limit here; tighter bounds, such as those for term_years, belong to validate.
common::Result<std::int32_t>
int32_or(const Members& members, std::string_view key, std::int32_t absent) {
    const Node* node = members.find(key);
    if (node == nullptr) {
        return absent;
    }
    if (node->kind != Kind::number) {
        return wrong_type(*node, key, "a 32-bit integer");
    }
    const std::string& text = node->text;
    // A fraction or exponent is refused even when the value is whole: 70.0 and 7e1 both fail here.
    // Without this check from_chars would stop at the dot or the e, and the fault would be
    // reported as a bad integer.
    if (text.find_first_of(".eE") != std::string::npos) {
        return common::fail(
            "invalid type for `{}`: floating point `{}`, expected a 32-bit integer{}",
            key,
            text,
            detail::at_text(node->at));
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both parts are needed: the error code catches overflow, such as 2147483648, and the end
    // pointer catches text left over after the digits.
    if (error != std::errc() || end != text.data() + text.size()) {
        return common::fail("invalid value for `{}`: integer `{}`, expected a 32-bit integer{}",
                            key,
                            text,
                            detail::at_text(node->at));
    }
    return value;
}

common::Result<WhereEq> where_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(Members members, Members::of(node, "struct WhereEq", {"column", "equals"}));
    WhereEq where;
    TC_ASSIGN_OR_RETURN(where.column, required_string(members, "column"));
    TC_ASSIGN_OR_RETURN(where.equals, required_string(members, "equals"));
    return where;
}

// The kind is taken as any string here; validate compares it with reader_kinds.
common::Result<ReaderCfg> reader_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(
        Members members,
        Members::of(node, "struct ReaderCfg", {"kind", "table", "record_json_column", "where"}));
    ReaderCfg reader;
    TC_ASSIGN_OR_RETURN(reader.kind, required_string(members, "kind"));
    TC_ASSIGN_OR_RETURN(reader.table, optional_string(members, "table"));
    TC_ASSIGN_OR_RETURN(reader.record_json_column, optional_string(members, "record_json_column"));
    if (const Node* where = members.optional("where")) {
        TC_ASSIGN_OR_RETURN(reader.where, where_of(*where));
    }
    return reader;
}

// Neither "from" nor "template" is required, and having both is not refused. Both flags default to
// true, matching the initial values in ValueFrom.
common::Result<ValueFrom> value_from_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(
        Members members,
        Members::of(node, "struct ValueFrom", {"from", "template", "trim", "empty_as_missing"}));
    ValueFrom value;
    TC_ASSIGN_OR_RETURN(value.from, optional_string(members, "from"));
    TC_ASSIGN_OR_RETURN(value.template_text, optional_string(members, "template"));
    TC_ASSIGN_OR_RETURN(value.trim, boolean_or(members, "trim", true));
    TC_ASSIGN_OR_RETURN(value.empty_as_missing, boolean_or(members, "empty_as_missing", true));
    return value;
}

// Declared ahead because children_of and when_of call each other, one round for each level of
// nested conditions.
std::optional<When> when_of(const Node& node);

// Gives none for every fault, without the reason, because a node that is no Test may still be an
// All or an Any. So {"column": "a", "equals": 5} is not reported as a wrong type: it fails here,
// fails as the other two forms, and ends as the general message in rule_of.
std::optional<Test> test_of(const Node& node) {
    auto members = Members::of(node, "struct Test", {"column", "equals", "contains", "matches"});
    if (!members) {
        return std::nullopt;
    }
    auto column = required_string(*members, "column");
    auto equals = optional_string(*members, "equals");
    auto contains = optional_string(*members, "contains");
    auto matches = optional_string(*members, "matches");
    if (!column || !equals || !contains || !matches) {
        return std::nullopt;
    }
    Test test{.column = std::move(*column),
              .equals = std::move(*equals),
              .contains = std::move(*contains),
              .matches = std::nullopt};
    // The outer dereference opens the Result and the inner one the optional. Pattern has an
    // explicit constructor, hence emplace, and the expression is compiled at this point.
    if (*matches) {
        test.matches.emplace(std::move(**matches));
    }
    return test;
}

// Reads the list under "all" or "any". A missing key or a value that is no array gives none, so
// when_of can go on to the next form; an empty array is accepted and gives no children.
std::optional<std::vector<When>> children_of(const Node& node, std::string_view key) {
    auto members = Members::of(node, "struct When", {key});
    if (!members) {
        return std::nullopt;
    }
    const Node* list = members->find(key);
    if (list == nullptr || list->kind != Kind::array) {
        return std::nullopt;
    }
    std::vector<When> children;
    children.reserve(list->items.size());
    for (const Node& item : list->items) {
        // One unreadable child voids the whole list, and through when_of each enclosing condition.
        // The fault is therefore reported at the start of the rule's outermost condition, not at
        // the child.
        std::optional<When> child = when_of(item);
        if (!child) {
            return std::nullopt;
        }
        children.push_back(std::move(*child));
    }
    return children;
}

// The three forms carry no tag: the first that fits wins, in the order Test, All, Any.
std::optional<When> when_of(const Node& node) {
    if (std::optional<Test> test = test_of(node)) {
        return When{std::move(*test)};
    }
    if (auto all = children_of(node, "all")) {
        return When{All{std::move(*all)}};
    }
    if (auto any = children_of(node, "any")) {
        return When{Any{std::move(*any)}};
    }
    return std::nullopt;
}

// The rights word is stored as written, known or not; validate looks it up in the vocabulary.
common::Result<Rule> rule_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(Members members, Members::of(node, "struct Rule", {"when", "rights"}));
    TC_ASSIGN_OR_RETURN(const Node* when_node, members.required("when"));
    std::optional<When> when = when_of(*when_node);
    if (!when) {
        return common::fail("data did not match any variant of untagged enum When{}",
                            detail::at_text(when_node->at));
    }
    Rule rule{.when = std::move(*when), .rights = {}};
    TC_ASSIGN_OR_RETURN(rule.rights, required_string(members, "rights"));
    return rule;
}

common::Result<RightsCfg> rights_cfg_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(
        Members members,
        Members::of(node,
                    "struct RightsCfg",
                    {"rules", "default", "statement_from", "death_year_from", "term_years"}));
    // Starts from the defaults in RightsCfg, so an absent "rules" leaves no rules and an absent
    // "default" leaves "unknown".
    RightsCfg rights;
    if (const Node* rules = members.find("rules")) {
        if (rules->kind != Kind::array) {
            return wrong_type(*rules, "rules", "an array");
        }
        // Rules are kept in the order of the file, and one faulty rule fails the whole read.
        for (const Node& item : rules->items) {
            TC_ASSIGN_OR_RETURN(Rule rule, rule_of(item));
            rights.rules.push_back(std::move(rule));
        }
    }
    if (const Node* word = members.find("default")) {
        TC_ASSIGN_OR_RETURN(rights.default_word, string_of(*word, "default"));
    }
    TC_ASSIGN_OR_RETURN(rights.statement_from, optional_string(members, "statement_from"));
    TC_ASSIGN_OR_RETURN(rights.death_year_from, optional_string(members, "death_year_from"));
    TC_ASSIGN_OR_RETURN(rights.term_years, int32_or(members, "term_years", 70));
    return rights;
}

// The members are read in a fixed order, which decides the fault reported when there are several:
// a missing "format" is named before a missing "id", wherever they stand in the text.
common::Result<Mapping> mapping_of(const Node& node) {
    TC_ASSIGN_OR_RETURN(Members members,
                        Members::of(node,
                                    "struct Mapping",
                                    {"format",
                                     "id",
                                     "source",
                                     "name",
                                     "reader",
                                     "identifier",
                                     "fields",
                                     "picture",
                                     "rights"}));
    Mapping mapping;
    TC_ASSIGN_OR_RETURN(mapping.format, required_string(members, "format"));
    TC_ASSIGN_OR_RETURN(mapping.id, required_string(members, "id"));
    TC_ASSIGN_OR_RETURN(mapping.source, required_string(members, "source"));
    TC_ASSIGN_OR_RETURN(mapping.name, required_string(members, "name"));
    TC_ASSIGN_OR_RETURN(const Node* reader, members.required("reader"));
    TC_ASSIGN_OR_RETURN(mapping.reader, reader_of(*reader));
    TC_ASSIGN_OR_RETURN(const Node* identifier, members.required("identifier"));
    TC_ASSIGN_OR_RETURN(mapping.identifier, value_from_of(*identifier));
    if (const Node* fields = members.find("fields")) {
        if (fields->kind != Kind::object) {
            return wrong_type(*fields, "fields", "a map");
        }
        // Inside `fields` a later key replaces an earlier one.
        for (const auto& [key, value] : fields->members) {
            TC_ASSIGN_OR_RETURN(mapping.fields[key], value_from_of(value));
        }
    }
    if (const Node* picture = members.optional("picture")) {
        TC_ASSIGN_OR_RETURN(mapping.picture, value_from_of(*picture));
    }
    // Without this key the mapping keeps default_rights, its initial value.
    if (const Node* rights = members.find("rights")) {
        TC_ASSIGN_OR_RETURN(mapping.rights, rights_cfg_of(*rights));
    }
    return mapping;
}

// Names the fields a mapping may not fill directly. Letter case is folded for ASCII only, after
// trimming, so " Rights " is caught as "rights".
bool is_reserved_field(std::string_view key) {
    // Trimming here is Unicode-aware, like the trimming of values.
    std::string lower(common::trimmed(key));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower == "rights" || lower == "rights_basis" || lower == "rights_statement";
}

// Matched exactly by validate, so "CSV" is an unknown kind.
constexpr std::array<std::string_view, 6> reader_kinds = {
    "csv", "xml", "xlsx", "jsonl", "sqlite", "postgres"};

// At least one character, all from a-z, 0-9 and underscore. Passing also proves the key is ASCII,
// which validate relies on when it measures its length.
bool is_source_key(std::string_view source) {
    if (source.empty()) {
        return false;
    }
    for (char c : source) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// The flags are written even when they hold their defaults, so {"from": "title"} comes back as
// {"from": "title", "trim": true, "empty_as_missing": true}. Reading that gives an equal value.
nlohmann::ordered_json value_from_json(const ValueFrom& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (value.from) {
        out["from"] = *value.from;
    }
    if (value.template_text) {
        out["template"] = *value.template_text;
    }
    out["trim"] = value.trim;
    out["empty_as_missing"] = value.empty_as_missing;
    return out;
}

nlohmann::ordered_json when_json(const When& when);

nlohmann::ordered_json children_json(const std::vector<When>& children) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const When& child : children) {
        list.push_back(when_json(child));
    }
    return list;
}

// Exactly one form is held, and the keys written are those test_of and children_of look for, so
// the untagged object is recognised again when read.
nlohmann::ordered_json when_json(const When& when) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const auto* test = std::get_if<Test>(&when.form)) {
        out["column"] = test->column;
        if (test->equals) {
            out["equals"] = *test->equals;
        }
        if (test->contains) {
            out["contains"] = *test->contains;
        }
        if (test->matches) {
            // Writes the pattern's source text, which Pattern keeps whether or not it compiled.
            out["matches"] = test->matches->text();
        }
    } else if (const auto* all = std::get_if<All>(&when.form)) {
        out["all"] = children_json(all->all);
    } else if (const auto* any = std::get_if<Any>(&when.form)) {
        out["any"] = children_json(any->any);
    }
    return out;
}

} // namespace

std::string_view word_of(Rights rights) {
    switch (rights) {
    case Rights::unknown:
        return "unknown";
    case Rights::cc0:
        return "cc0";
    case Rights::public_domain:
        return "public_domain";
    case Rights::attribution:
        return "attribution";
    case Rights::restricted:
        return "restricted";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new enumerator has no case.
    return "unknown";
}

// Searches by way of word_of, so the words are spelled in one place. A new enumerator must also
// join this list, or its word would be written but not recognised.
std::optional<Rights> parse_rights(std::string_view word) {
    for (Rights rights : {Rights::unknown,
                          Rights::cc0,
                          Rights::public_domain,
                          Rights::attribution,
                          Rights::restricted}) {
        if (word_of(rights) == word) {
            return rights;
        }
    }
    return std::nullopt;
}

RightsCfg default_rights() {
    return RightsCfg{};
}

// All and Any are compared here, where When is complete; in the header their vectors hold a type
// that is only declared. The comparison descends through the children in order, so the same
// conditions in another order are not equal.
bool All::operator==(const All& other) const {
    return all == other.all;
}

bool Any::operator==(const Any& other) const {
    return any == other.any;
}

// Variants holding different forms are unequal, so an All and an Any with the same children
// differ.
bool operator==(const When& a, const When& b) {
    return a.form == b.form;
}

bool is_mapping_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    // Compares ASCII ranges directly, so the locale has no say and each byte of a non-ASCII letter
    // is refused. The size limit in bytes is thus also a limit in characters.
    for (char c : id) {
        bool ascii_letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(ascii_letter_or_digit || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

common::Result<Mapping> Mapping::read(std::string_view text) {
    // Gathers syntax faults and shape faults in one result, so that both get the same lead-in
    // below. mapping_argument removes that lead-in by its length.
    auto read_tree = [&]() -> common::Result<Mapping> {
        TC_ASSIGN_OR_RETURN(Node root, detail::parse_tree(text));
        return mapping_of(root);
    };
    common::Result<Mapping> mapping = read_tree();
    if (!mapping) {
        return common::fail("the mapping is not valid: {}", mapping.failure_text());
    }
    return mapping;
}

common::Result<void> Mapping::validate() const {
    if (format != format_tag) {
        return common::fail("unknown mapping format '{}'", format);
    }
    // is_mapping_id would refuse an empty id too; testing it first gives it a sentence of its own.
    if (id.empty()) {
        return common::fail("the mapping id is empty");
    }
    if (!is_mapping_id(id)) {
        return common::fail(
            "the mapping id {} is not a name (letters, digits, - and _ only, at most 64)",
            mapping::quoted(id));
    }
    if (!is_source_key(source)) {
        return common::fail("the source key must be [a-z0-9_]+");
    }
    // Every work the mapping brings in carries its source key.
    if (source.size() > common::longest_name_characters) {
        // The key has passed is_source_key, so its byte count is its character count and can be
        // held against a limit in characters.
        return common::fail(common::long_name_text("the source key", source.size()));
    }
    if (std::find(reader_kinds.begin(), reader_kinds.end(), reader.kind) == reader_kinds.end()) {
        return common::fail("unknown reader kind '{}'", reader.kind);
    }
    // Both ends are allowed: 50 and 150 pass, 49 and 151 do not.
    if (rights.term_years < 50 || rights.term_years > 150) {
        return common::fail(
            "The rights term must be between 50 and 150 years after the creator's death.");
    }
    for (const auto& [key, value] : fields) {
        if (is_reserved_field(key)) {
            return common::fail(
                "The field 'rights' is decided by the rights rules, not mapped directly.");
        }
    }
    for (const Rule& rule : rights.rules) {
        if (!parse_rights(rule.rights)) {
            return common::fail("rule gives unknown rights '{}'", rule.rights);
        }
    }
    // Checked even when the file gave no default, since the word is then "unknown", which is in
    // the vocabulary.
    if (!parse_rights(rights.default_word)) {
        return common::fail("default rights '{}' is unknown", rights.default_word);
    }
    return common::ok();
}

// Failures of validate pass through as they are, without the lead-in that read puts on its own.
common::Result<Mapping> Mapping::parse(std::string_view text) {
    TC_ASSIGN_OR_RETURN(Mapping mapping, read(text));
    TC_TRY(mapping.validate());
    return mapping;
}

// Builds the object in the order of the assignments, since ordered_json keeps insertion order.
// Optional values that are absent leave no key, while rules, default and term_years are written
// even when the text that was read lacked them.
nlohmann::ordered_json to_json(const Mapping& mapping) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["format"] = mapping.format;
    out["id"] = mapping.id;
    out["source"] = mapping.source;
    out["name"] = mapping.name;
    nlohmann::ordered_json reader = nlohmann::ordered_json::object();
    reader["kind"] = mapping.reader.kind;
    if (mapping.reader.table) {
        reader["table"] = *mapping.reader.table;
    }
    if (mapping.reader.record_json_column) {
        reader["record_json_column"] = *mapping.reader.record_json_column;
    }
    if (mapping.reader.where) {
        // A braced list of pairs that each begin with a string becomes a JSON object, not an array
        // of arrays.
        reader["where"] = {{"column", mapping.reader.where->column},
                           {"equals", mapping.reader.where->equals}};
    }
    out["reader"] = std::move(reader);
    out["identifier"] = value_from_json(mapping.identifier);
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // The map iterates in ascending key order, so the fields are written sorted, whatever their
    // order in the text that was read.
    for (const auto& [key, value] : mapping.fields) {
        fields[key] = value_from_json(value);
    }
    out["fields"] = std::move(fields);
    if (mapping.picture) {
        out["picture"] = value_from_json(*mapping.picture);
    }
    nlohmann::ordered_json rights = nlohmann::ordered_json::object();
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const Rule& rule : mapping.rights.rules) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["when"] = when_json(rule.when);
        item["rights"] = rule.rights;
        rules.push_back(std::move(item));
    }
    rights["rules"] = std::move(rules);
    rights["default"] = mapping.rights.default_word;
    if (mapping.rights.statement_from) {
        rights["statement_from"] = *mapping.rights.statement_from;
    }
    if (mapping.rights.death_year_from) {
        rights["death_year_from"] = *mapping.rights.death_year_from;
    }
    rights["term_years"] = mapping.rights.term_years;
    out["rights"] = std::move(rights);
    return out;
}

// Texts of a mapping that was read are valid UTF-8; one built in code might not be, and is written
// with the replacement character rather than failing.
std::string to_pretty_text(const Mapping& mapping) {
    return to_json(mapping).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_compact_text(const Mapping& mapping) {
    return to_json(mapping).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Walks the text one UTF-8 sequence at a time, so a multi-byte character is either copied whole or
// escaped as one code point.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = common::utf8_sequence_length(text.substr(i));
        // A length of zero means no valid sequence starts here. Only this byte is escaped, as in
        // \xff, and reading resumes at the next one, so a broken byte does not swallow the good
        // text after it.
        if (length == 0) {
            out += fmt::format("\\x{:02x}", lead);
            ++i;
            continue;
        }
        const auto code =
            static_cast<std::uint32_t>(common::utf8_code_point(text.substr(i), length));
        // Covers control characters, the soft hyphen, zero-width and direction marks, line and
        // paragraph separators, the byte order mark and the private use area. Code points above
        // 0xFFFF are copied unchanged.
        bool unprintable = code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD ||
                           (code >= 0x200B && code <= 0x200F) ||
                           (code >= 0x2028 && code <= 0x202E) ||
                           (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
                           (code >= 0xE000 && code <= 0xF8FF) || (code >= 0xFFF0 && code <= 0xFFFF);
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (unprintable) {
            out += fmt::format("\\u{{{:x}}}", code);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

} // namespace import::mapping
