#pragma once

// The program's one regular-expression engine: PCRE2 on UTF-8 text, where \w, \d, \s and \b follow
// Unicode, and every match is bounded so that no pattern can hang the program.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace common {

enum class RegexCase {
    sensitive,
    insensitive,
};

struct RegexOptions {
    RegexCase letter_case = RegexCase::sensitive;
    // PCRE2's own bounds on one match attempt: calls of its internal match function, and the
    // depth of backtracking.
    std::uint32_t match_limit = 1'000'000;
    std::uint32_t depth_limit = 10'000;
};

// One match: groups[0] is the whole match, groups[n] the n-th capture group, empty when that group
// took no part in the match. The views point into the subject given to match().
struct RegexMatch {
    std::vector<std::optional<std::string_view>> groups{};
    std::size_t start = 0; // byte offsets of the whole match in the subject
    std::size_t end = 0;
};

// A compiled pattern. Move-only; one value may be used from several threads at once.
class Regex {
public:
    // Fails with "The regular expression is not valid at offset {n}: {PCRE2's reason}." where the
    // offset counts bytes of the pattern.
    static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match at or after byte `start` of `subject`, or none. Bytes that are not valid
    // UTF-8 never match anything. Fails with "The regular expression took too long on this text."
    // when a limit of RegexOptions is reached, so a refusal is never mistaken for "no match".
    Result<std::optional<RegexMatch>> match(std::string_view subject, std::size_t start = 0) const;

    // Whether the pattern matches somewhere in `subject`. A match that reaches a limit counts as no
    // match; use match() where that difference matters (for example where a match forbids).
    [[nodiscard]] bool search(std::string_view subject) const;

    // The number of capture groups, not counting the whole match.
    [[nodiscard]] std::size_t group_count() const;

    // The number of the named group, if the pattern has one of that name.
    [[nodiscard]] std::optional<std::size_t> group_number(std::string_view name) const;

private:
    struct Compiled;
    explicit Regex(std::unique_ptr<Compiled> compiled);
    std::unique_ptr<Compiled> compiled_;
};

} // namespace common
