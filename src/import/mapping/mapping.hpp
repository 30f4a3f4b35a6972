#pragma once

// A mapping file in memory: how the records of one source become works. Every type is a plain
// value; reading validates, writing gives the pretty (file) or compact (command result, run
// checksum) text.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common {
class Regex;
}

namespace import::mapping {

// The rights vocabulary, in this declaration order.
enum class Rights {
    unknown,
    cc0,
    public_domain,
    attribution,
    restricted
};

// The word that names a rights value ("public_domain").
[[nodiscard]] std::string_view word_of(Rights rights);

// The value whose word is exactly `word` (case-sensitive, untrimmed), or none.
[[nodiscard]] std::optional<Rights> parse_rights(std::string_view word);

// A source record: column name to JSON value, keys in ascending byte order.
using Record = nlohmann::json;

struct WhereEq {
    std::string column;
    std::string equals;

    friend bool operator==(const WhereEq&, const WhereEq&) = default;
};

struct ReaderCfg {
    std::string kind;
    std::optional<std::string> table;
    std::optional<std::string> record_json_column;
    std::optional<WhereEq> where;

    friend bool operator==(const ReaderCfg&, const ReaderCfg&) = default;
};

// Where one value of a record comes from.
struct ValueFrom {
    std::optional<std::string> from;
    // The file's key "template".
    std::optional<std::string> template_text;
    bool trim = true;
    bool empty_as_missing = true;

    // The value this source gives for the record, or none.
    [[nodiscard]] std::optional<std::string> value(const Record& record) const;

    // Trims Unicode white space from both ends when `trim`; an empty result is none when
    // `empty_as_missing`.
    [[nodiscard]] static std::optional<std::string>
    finish(std::string text, bool trim, bool empty_as_missing);

    friend bool operator==(const ValueFrom&, const ValueFrom&) = default;
};

// A regular expression of a condition, compiled once when the mapping is read. A pattern that does
// not compile is kept as text and never matches. Two patterns are equal when their texts are.
class Pattern {
public:
    explicit Pattern(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }

    // Searches the whole value, unanchored; false when the pattern did not compile or the search
    // hit its limits.
    [[nodiscard]] bool search(std::string_view value) const;

    friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

private:
    std::string text_;
    std::shared_ptr<const common::Regex> compiled_;
};

struct When;

// A condition on one column: every condition given must hold.
struct Test {
    std::string column;
    std::optional<std::string> equals;
    std::optional<std::string> contains;
    std::optional<Pattern> matches;

    friend bool operator==(const Test&, const Test&) = default;
};

struct All {
    std::vector<When> all;
    bool operator==(const All&) const;
};

struct Any {
    std::vector<When> any;
    bool operator==(const Any&) const;
};

// A rule condition: a column test, or all / any of further conditions.
struct When {
    std::variant<Test, All, Any> form;

    // Whether the record meets the condition.
    [[nodiscard]] bool matches(const Record& record) const;

    // Defined out of line: a defaulted comparison through the recursive variant trips up clang 14.
    friend bool operator==(const When&, const When&);
};

struct Rule {
    When when;
    // A rights word; validation refuses words outside the vocabulary.
    std::string rights;

    friend bool operator==(const Rule&, const Rule&) = default;
};

struct RightsCfg {
    std::vector<Rule> rules;
    // The file's key "default".
    std::string default_word = "unknown";
    std::optional<std::string> statement_from;
    std::optional<std::string> death_year_from;
    std::int32_t term_years = 70;

    friend bool operator==(const RightsCfg&, const RightsCfg&) = default;
};

// No rules, default "unknown", no statement or death-year path, 70 years.
[[nodiscard]] RightsCfg default_rights();

inline constexpr std::string_view format_tag = "trezzolane.mapping/1";

struct Mapping {
    std::string format;
    std::string id;
    std::string source;
    std::string name;
    ReaderCfg reader;
    ValueFrom identifier;
    std::map<std::string, ValueFrom> fields;
    std::optional<ValueFrom> picture;
    RightsCfg rights = default_rights();

    // Reads and validates a mapping file's text. Fails with the first refusal sentence ("the
    // mapping is not valid: ...", "unknown mapping format '...'", ...); never gives a partial
    // mapping.
    [[nodiscard]] static common::Result<Mapping> parse(std::string_view text);

    // Reads the text by the file format's rules without the validation checks that follow
    // ("the mapping is not valid: ..." is the only failure).
    [[nodiscard]] static common::Result<Mapping> read(std::string_view text);

    // Runs the validation checks on a mapping already read, in their fixed order.
    [[nodiscard]] common::Result<void> validate() const;

    // The record's rights: the most restrictive matching rule (earliest among equals), else the
    // default, then checked by `corroborate`. `now` fixes the current UTC year.
    [[nodiscard]] Rights rights_of(const Record& record,
                                   std::chrono::system_clock::time_point now) const;

    // A free right (cc0, public_domain) stands only when the record's death year plus the term lies
    // before the current UTC year; otherwise unknown. Other values pass unchanged.
    [[nodiscard]] Rights corroborate(const Record& record,
                                     Rights proposed,
                                     std::chrono::system_clock::time_point now) const;

    // "death year {} + {} years" when that check lets a free right stand, else none.
    [[nodiscard]] std::optional<std::string> rights_basis(
        const Record& record, Rights rights, std::chrono::system_clock::time_point now) const;

    // The record's non-empty rights statement, untrimmed, or none.
    [[nodiscard]] std::optional<std::string> statement_of(const Record& record) const;

    friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The written forms. Keys in the file's order, absent optional values left out.
[[nodiscard]] nlohmann::ordered_json to_json(const Mapping& mapping);
// Two-space indentation, no newline at the end.
[[nodiscard]] std::string to_pretty_text(const Mapping& mapping);
// No white space at all.
[[nodiscard]] std::string to_compact_text(const Mapping& mapping);

// Whether `id` is 1 to 64 ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_mapping_id(std::string_view id);

// The text in double quotation marks, with quotation marks and backslashes escaped, tab, line feed
// and carriage return as \t, \n, \r, and other non-printable characters as \u{hex}.
[[nodiscard]] std::string quoted(std::string_view text);

// The value at a dotted column path as text (non-text values as compact JSON), or none.
[[nodiscard]] std::optional<std::string> lookup(const Record& record, std::string_view path);

// The value reached from an object by path parts; the longest dotted prefix naming a column wins.
[[nodiscard]] const nlohmann::json* walk_object(const nlohmann::json& object,
                                                const std::vector<std::string_view>& parts);

// The four-digit year standing at byte `position` of `text` (not part of a longer digit run), or
// none.
[[nodiscard]] std::optional<int> year_in(std::string_view text, std::size_t position);

} // namespace import::mapping
