// Redaction of log messages: keys, passwords, tokens, cookies and addresses never reach the log file.

#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace errlog {

namespace {

// A compiled pattern; the patterns are ours and fixed, so a pattern that does not compile is a fault.
class Pattern {
public:
    explicit Pattern(std::string_view source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR text[256];
            pcre2_get_error_message(error, text, sizeof text);
            std::fprintf(stderr, "error log: redaction pattern does not compile at %zu: %s\n",
                         static_cast<std::size_t>(offset), reinterpret_cast<const char*>(text));
            std::abort();
        }
        context_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context_, 10'000'000);
        pcre2_set_depth_limit(context_, 100'000);
    }
    ~Pattern() {
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    [[nodiscard]] int group(std::string_view name) const {
        return pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
    }

    // Group spans (byte offsets; npos for a group that did not take part) of the first match at or after
    // start; none when there is none. Matching errors (limits) give an empty vector: the caller then
    // removes the rest of the text rather than risk keeping a secret.
    struct Match {
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        bool failed = false;
    };
    [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t start) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                                   PCRE2_NO_UTF_CHECK, data.get(), context_);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return std::nullopt;
        }
        Match match;
        if (rc < 0) {
            match.failed = true;
            return match;
        }
        const PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data.get());
        const std::uint32_t count = pcre2_get_ovector_count(data.get());
        for (std::uint32_t i = 0; i < count; ++i) {
            const PCRE2_SIZE begin = spans[2 * i];
            const PCRE2_SIZE end = spans[2 * i + 1];
            if (begin == PCRE2_UNSET) {
                match.groups.emplace_back(std::string::npos, std::string::npos);
            } else {
                match.groups.emplace_back(begin, end);
            }
        }
        return match;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

std::string_view group_text(std::string_view text, const Pattern::Match& match, std::size_t index) {
    if (index >= match.groups.size() || match.groups[index].first == std::string::npos) {
        return {};
    }
    return text.substr(match.groups[index].first, match.groups[index].second - match.groups[index].first);
}

// Replaces every non-overlapping match, left to right, by what `replace` makes of it.
std::string replace_all(const Pattern& pattern, std::string_view text,
                        const std::function<std::string(const Pattern::Match&)>& replace) {
    std::string out;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto match = pattern.find(text, position);
        if (!match) {
            break;
        }
        if (match->failed) {
            out += "(removed)";
            return out;
        }
        const auto [begin, end] = match->groups[0];
        out.append(text.substr(position, begin - position));
        out += replace(*match);
        if (end == begin) {
            // An empty match never happens with these patterns; step over one character all the same.
            if (begin < text.size()) {
                out += text[begin];
            }
            position = begin + 1;
        } else {
            position = end;
        }
    }
    if (position < text.size()) {
        out.append(text.substr(position));
    }
    return out;
}

struct Patterns {
    Pattern private_key{R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))"};
    Pattern database_address{R"((?i)\b(postgres(?:ql)?|mysql|sqlite)://\S+)"};
    Pattern address_user{R"((?i)\b([a-z][a-z0-9+.-]*://)[^\s/]+@)"};
    Pattern authorization{
        R"re((?i)\b((?:proxy-)?authorization(?:\\?["'])?\s*:\s*(?:\\?["'])?)((?:bearer|basic|token|digest|negotiate|ntlm|apikey|hmac|aws4-hmac-sha256)\s+)?[^\s,;&}"'\\]+)re"};
    Pattern cookie_header{R"re((?i)\b((?:set-)?cookie\s*:\s*)([^\r\n"]*))re"};
    Pattern cookie_value{R"(([A-Za-z0-9_.%-]+=)[^;\s]*)"};
    // Vendor token shapes, in the order they are tried.
    std::array<Pattern, 6> vendor{
        Pattern{R"(\bsk-ant-[A-Za-z0-9_-]{8,})"},
        Pattern{R"(\bsk-[A-Za-z0-9_-]{16,})"},
        Pattern{R"(\bgh[pousr]_[A-Za-z0-9]{10,})"},
        Pattern{R"(\bgithub_pat_[A-Za-z0-9_]{10,})"},
        Pattern{R"(\beyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)"},
        Pattern{R"(\bAKIA[A-Z0-9]{16})"},
    };
    Pattern key_value{
        R"re((?i)(?P<pre>[A-Za-z0-9_.-]*?)(?P<kw>password|passwd|passphrase|pwd|pass|token|secret|api[_-]?key|access[_-]?key|private[_-]?key|credentials?|auth|key|signature|sig)(?P<q>(?:\\*["'])?)(?P<sep>\s*[=:]\s*)(?P<val>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|\\"(?:[^\\]|\\[^"])*\\"|(?:bearer|basic)\s+[^\s,;&}]+|[^\s,;&}]+))re"};
    Pattern bearer{R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)"};

    int pre = key_value.group("pre");
    int kw = key_value.group("kw");
    int q = key_value.group("q");
    int sep = key_value.group("sep");
    int val = key_value.group("val");
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_alphabetic(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
        return true;
    default:
        return false;
    }
}

bool is_upper(char32_t c) { return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)) != 0; }
bool is_lower(char32_t c) { return utf8proc_islower(static_cast<utf8proc_int32_t>(c)) != 0; }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Whether a value judged by its shape alone is a secret: none while undecided.
std::optional<bool> judge_by_shape(std::string_view val) {
    constexpr std::u32string_view specials = U"!@#$%^&*()+=/\\|~`?<>[]{}:";
    const std::u32string chars = detail::decode(val);
    std::size_t z = chars.size();
    std::size_t d = 0;
    std::size_t l = 0;
    std::size_t u = 0;
    std::size_t w = 0;
    bool s = false;
    for (const char32_t c : chars) {
        d += (c >= U'0' && c <= U'9') ? 1 : 0;
        l += is_alphabetic(c) ? 1 : 0;
        u += is_upper(c) ? 1 : 0;
        w += is_lower(c) ? 1 : 0;
        s = s || specials.find(c) != std::u32string_view::npos;
    }
    const bool capitalized = u == 1 && !chars.empty() && is_upper(chars.front());
    if (d > 0) {
        if (!(z <= 3 && l == 0 && !s)) {
            return true;
        }
    } else if (s) {
        return true;
    }
    if (z >= 20 || (z >= 8 && u > 0 && w > 0 && !capitalized)) {
        return true;
    }
    return std::nullopt;
}

// The trailing run of alphabetic characters of the text before the match, lowercased.
std::string word_before(std::string_view before) {
    std::u32string chars = detail::decode(before);
    while (!chars.empty() && detail::is_white_space(chars.back())) {
        chars.pop_back();
    }
    std::size_t begin = chars.size();
    while (begin > 0 && is_alphabetic(chars[begin - 1])) {
        --begin;
    }
    std::string word;
    for (std::size_t i = begin; i < chars.size(); ++i) {
        detail::append_utf8(word, chars[i]);
    }
    return ascii_lower(word);
}

bool is_stop(char c) { return c == '\n' || c == '\r' || c == '"' || c == ',' || c == ';' || c == '}'; }

// The key-value loop: each keyword with a separator and a value keeps or loses its value.
std::string redact_key_values(std::string_view text) {
    const Patterns& p = patterns();
    std::string out;
    std::size_t position = 0;
    while (true) {
        const auto match = p.key_value.find(text, position);
        if (!match) {
            out.append(text.substr(position));
            return out;
        }
        if (match->failed) {
            out += "(removed)";
            return out;
        }
        const std::string_view pre = group_text(text, *match, static_cast<std::size_t>(p.pre));
        const std::string_view kw = group_text(text, *match, static_cast<std::size_t>(p.kw));
        const std::string_view q = group_text(text, *match, static_cast<std::size_t>(p.q));
        const std::string_view sep = group_text(text, *match, static_cast<std::size_t>(p.sep));
        const std::string_view val = group_text(text, *match, static_cast<std::size_t>(p.val));
        const std::size_t match_start = match->groups[0].first;
        const std::size_t val_start = match->groups[static_cast<std::size_t>(p.val)].first;
        std::size_t val_end = match->groups[static_cast<std::size_t>(p.val)].second;

        const std::string lower_val = ascii_lower(val);
        const char first = val.empty() ? '\0' : val.front();
        const char last_of_pre = pre.empty() ? '\0' : pre.back();
        const bool kw_upper = !kw.empty() && kw.front() >= 'A' && kw.front() <= 'Z';
        std::optional<bool> secret;
        if (starts_with(lower_val, "bearer") || starts_with(lower_val, "basic") || first == '"' ||
            first == '\'' || first == '\\' || !q.empty() || sep.find('=') != std::string_view::npos ||
            (!pre.empty() && (last_of_pre == '-' || last_of_pre == '.' || last_of_pre == '_' || kw_upper))) {
            secret = true;
        }
        if (!secret) {
            secret = judge_by_shape(val);
        }
        if (!secret) {
            const std::string lower_kw = ascii_lower(kw);
            if (lower_kw != "password" && lower_kw != "passwd" && lower_kw != "passphrase") {
                secret = false;
            } else {
                static constexpr std::array<std::string_view, 12> excuses{
                    "incorrect", "invalid", "missing", "wrong",    "bad",   "empty",
                    "expired",   "rejected", "unknown", "weak",    "short", "mismatched"};
                const std::string word = word_before(text.substr(0, match_start));
                for (const auto excuse : excuses) {
                    if (word == excuse) {
                        secret = false;
                    }
                }
            }
        }
        if (!secret) {
            std::size_t after = val_end;
            while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
                ++after;
            }
            if (after == val_end || after == text.size() || is_stop(text[after])) {
                secret = false;
            } else {
                // A password of several words: everything up to the next stop goes.
                while (after < text.size() && !is_stop(text[after])) {
                    ++after;
                }
                val_end = after;
                secret = true;
            }
        }
        out.append(text.substr(position, val_start - position));
        out += *secret ? std::string("(removed)") : std::string(val);
        position = val_end;
    }
}

std::string group_or_empty(std::string_view text, const Pattern::Match& match, std::size_t index) {
    return std::string(group_text(text, match, index));
}

} // namespace

std::string clean(std::string_view message) {
    const Patterns& p = patterns();
    std::string text = detail::valid_utf8(message);
    text = replace_all(p.private_key, text, [](const Pattern::Match&) { return std::string("(removed)"); });
    text = replace_all(p.database_address, text, [&text](const Pattern::Match& m) {
        return group_or_empty(text, m, 1) + "://(address removed)";
    });
    text = replace_all(p.address_user, text,
                       [&text](const Pattern::Match& m) { return group_or_empty(text, m, 1) + "(removed)@"; });
    text = replace_all(p.authorization, text, [&text](const Pattern::Match& m) {
        return group_or_empty(text, m, 1) + group_or_empty(text, m, 2) + "(removed)";
    });
    text = replace_all(p.cookie_header, text, [&text, &p](const Pattern::Match& m) {
        const std::string cookies = group_or_empty(text, m, 2);
        return group_or_empty(text, m, 1) +
               replace_all(p.cookie_value, cookies, [&cookies](const Pattern::Match& c) {
                   return group_or_empty(cookies, c, 1) + "(removed)";
               });
    });
    for (const Pattern& vendor : p.vendor) {
        text = replace_all(vendor, text, [](const Pattern::Match&) { return std::string("(removed)"); });
    }
    text = redact_key_values(text);
    text = replace_all(p.bearer, text,
                       [&text](const Pattern::Match& m) { return group_or_empty(text, m, 1) + " (removed)"; });
    return cut(detail::trim_white_space(text), 2000);
}

} // namespace errlog
