// Wraps PCRE2 so that callers get results and views instead of its handles and error codes.
// compile builds the pattern and a match context carrying the limits, both owned by Compiled.
// match creates its own match data on each call and only reads what Compiled holds, which lets
// threads share one object; search goes through match. The width must be defined before pcre2.h is
// included, because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <array>
#include <string>

namespace common {

// Owns both handles. Either may still be null when compile returns early, which the PCRE2 free
// functions accept.
struct Regex::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;

    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

Regex::Regex(std::unique_ptr<Compiled> compiled)
    : compiled_(std::move(compiled)) {}

// The destructor and moves are defaulted here because unique_ptr needs the complete Compiled to
// destroy it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

std::string pcre2_text(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    // A negative return means PCRE2 has no text for the code or the text did not fit, so the bare
    // number is given instead.
    if (pcre2_get_error_message(code, buffer.data(), buffer.size()) < 0) {
        return fmt::format("error {}", code);
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Frees the match data on each way out of match, including the failures.
struct MatchData {
    pcre2_match_data* data;

    ~MatchData() { pcre2_match_data_free(data); }
};

} // namespace

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken bytes be searched; without it,
    // pcre2_match would answer such text with an error.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    switch (options.letter_case) {
    case RegexCase::sensitive:
        break;
    case RegexCase::insensitive:
        flags |= PCRE2_CASELESS;
        break;
    }
    auto compiled = std::make_unique<Compiled>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    // An empty view may carry no pointer at all, which PCRE2 refuses.
    const char* text = pattern.empty() ? "" : pattern.data();
    compiled->code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(text), pattern.size(), flags, &error, &offset, nullptr);
    if (compiled->code == nullptr) {
        return fail(
            "The regular expression is not valid at offset {}: {}.", offset, pcre2_text(error));
    }
    // Machine code where the platform allows it: long unbroken words (hashes, encoded blobs)
    // otherwise cost the interpreter quadratic time in patterns with a lazy prefix. The interpreter
    // serves when compiling fails; the limits hold for both.
    (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    compiled->context = pcre2_match_context_create(nullptr);
    if (compiled->context == nullptr) {
        return fail("compiling a regular expression: out of memory");
    }
    pcre2_set_match_limit(compiled->context, options.match_limit);
    pcre2_set_depth_limit(compiled->context, options.depth_limit);
    // 64 * 1024 KiB is 64 MiB for one match.
    pcre2_set_heap_limit(compiled->context, 64 * 1024); // KiB
    return Regex(std::move(compiled));
}

Result<std::optional<RegexMatch>> Regex::match(std::string_view subject, std::size_t start) const {
    // A start past the end is answered as no match, where PCRE2 would report a bad offset. A start
    // equal to the size goes on, since an empty match can still be found there.
    if (start > subject.size()) {
        return std::optional<RegexMatch>();
    }
    MatchData match_data{pcre2_match_data_create_from_pattern(compiled_->code, nullptr)};
    if (match_data.data == nullptr) {
        return fail("matching a regular expression: out of memory");
    }
    const int found =
        pcre2_match(compiled_->code,
                    reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data()),
                    subject.size(),
                    start,
                    0,
                    match_data.data,
                    compiled_->context);
    if (found == PCRE2_ERROR_NOMATCH) {
        return std::optional<RegexMatch>();
    }
    if (found == PCRE2_ERROR_MATCHLIMIT || found == PCRE2_ERROR_DEPTHLIMIT ||
        found == PCRE2_ERROR_HEAPLIMIT) {
        return fail("The regular expression took too long on this text.");
    }
    if (found < 0) {
        return fail("matching a regular expression: {}", pcre2_text(found));
    }
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match_data.data);
    RegexMatch result;
    // Sized by the pattern, not by the match, so a caller can index any group the pattern has. For
    // (a)|(b) on "a", found is 2 but three entries are made, and the last is empty.
    const std::size_t groups = group_count() + 1;
    result.groups.reserve(groups);
    for (std::size_t group = 0; group < groups; ++group) {
        const PCRE2_SIZE from = offsets[2 * group];
        const PCRE2_SIZE to = offsets[2 * group + 1];
        // Groups past the highest one that matched are unset, as is any group that took no part.
        if (group >= static_cast<std::size_t>(found) || from == PCRE2_UNSET || to < from) {
            result.groups.emplace_back(std::nullopt);
        } else {
            result.groups.emplace_back(subject.substr(from, to - from));
        }
    }
    result.start = offsets[0];
    result.end = offsets[1];
    return std::optional<RegexMatch>(std::move(result));
}

bool Regex::search(std::string_view subject) const {
    auto found = match(subject);
    return found && found->has_value();
}

std::size_t Regex::group_count() const {
    std::uint32_t count = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a name ending in a zero byte, which a view does not promise.
    const std::string terminated(name);
    const int number = pcre2_substring_number_from_name(
        compiled_->code, reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    if (number < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(number);
}

} // namespace common
