// Redaction of log messages: keys, passwords, tokens, cookies and addresses never reach the log
// file.

#include "common/regex.hpp"
#include "common/text.hpp"
#include "errlog/errlog.hpp"
#include "errlog/errlog_internal.hpp"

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

// The patterns are ours and fixed, so one that does not compile is a fault of the build.
common::Regex must_compile(std::string_view source) {
    auto compiled = common::Regex::compile(source, common::RegexOptions{.match_limit = 10'000'000});
    if (!compiled) {
        std::fprintf(stderr, "error log: redaction pattern: %s\n", compiled.failure_text().c_str());
        std::abort();
    }
    return std::move(*compiled);
}

using Match = common::RegexMatch;

std::string_view group_text(const Match& match, std::size_t index) {
    if (index >= match.groups.size() || !match.groups[index]) {
        return {};
    }
    return *match.groups[index];
}

// Byte offset of a matched group within the text it was found in.
std::size_t offset_in(std::string_view text, std::string_view part) {
    return static_cast<std::size_t>(part.data() - text.data());
}

// Replaces every non-overlapping match, left to right, by what `replace` makes of it. A match that
// exceeds the engine's limits removes the rest of the text rather than risk keeping a secret.
std::string replace_all(const common::Regex& pattern,
                        std::string_view text,
                        const std::function<std::string(const Match&)>& replace) {
    std::string out;
    std::size_t position = 0;
    while (position <= text.size()) {
        const auto found = pattern.match(text, position);
        if (!found) {
            out += "(removed)";
            return out;
        }
        if (!*found) {
            break;
        }
        const Match& match = **found;
        out.append(text.substr(position, match.start - position));
        out += replace(match);
        if (match.end == match.start) {
            // An empty match never happens with these patterns; step over one byte all the same.
            if (match.start < text.size()) {
                out += text[match.start];
            }
            position = match.start + 1;
        } else {
            position = match.end;
        }
    }
    if (position < text.size()) {
        out.append(text.substr(position));
    }
    return out;
}

struct Patterns {
    common::Regex private_key = must_compile(
        R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))");
    common::Regex database_address = must_compile(R"((?i)\b(postgres(?:ql)?|mysql|sqlite)://\S+)");
    common::Regex address_user = must_compile(R"((?i)\b([a-z][a-z0-9+.-]*://)[^\s/]+@)");
    common::Regex authorization = must_compile(
        R"re((?i)\b((?:proxy-)?authorization(?:\\?["'])?\s*:\s*(?:\\?["'])?)((?:bearer|basic|token|digest|negotiate|ntlm|apikey|hmac|aws4-hmac-sha256)\s+)?[^\s,;&}"'\\]+)re");
    common::Regex cookie_header = must_compile(R"re((?i)\b((?:set-)?cookie\s*:\s*)([^\r\n"]*))re");
    common::Regex cookie_value = must_compile(R"(([A-Za-z0-9_.%-]+=)[^;\s]*)");
    // Vendor token shapes, in the order they are tried.
    std::array<common::Regex, 6> vendor{
        must_compile(R"(\bsk-ant-[A-Za-z0-9_-]{8,})"),
        must_compile(R"(\bsk-[A-Za-z0-9_-]{16,})"),
        must_compile(R"(\bgh[pousr]_[A-Za-z0-9]{10,})"),
        must_compile(R"(\bgithub_pat_[A-Za-z0-9_]{10,})"),
        must_compile(R"(\beyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)"),
        must_compile(R"(\bAKIA[A-Z0-9]{16})"),
    };
    common::Regex key_value = must_compile(
        R"re((?i)(?P<pre>[A-Za-z0-9_.-]*?)(?P<kw>password|passwd|passphrase|pwd|pass|token|secret|api[_-]?key|access[_-]?key|private[_-]?key|credentials?|auth|key|signature|sig)(?P<q>(?:\\*["'])?)(?P<sep>\s*[=:]\s*)(?P<val>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|\\"(?:[^\\]|\\[^"])*\\"|(?:bearer|basic)\s+[^\s,;&}]+|[^\s,;&}]+))re");
    common::Regex bearer = must_compile(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)");

    std::size_t pre = key_value.group_number("pre").value_or(0);
    std::size_t kw = key_value.group_number("kw").value_or(0);
    std::size_t q = key_value.group_number("q").value_or(0);
    std::size_t sep = key_value.group_number("sep").value_or(0);
    std::size_t val = key_value.group_number("val").value_or(0);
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

bool is_upper(char32_t c) {
    return utf8proc_isupper(static_cast<utf8proc_int32_t>(c)) != 0;
}

bool is_lower(char32_t c) {
    return utf8proc_islower(static_cast<utf8proc_int32_t>(c)) != 0;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Whether a value judged by its shape alone is a secret: none while undecided.
std::optional<bool> judge_by_shape(std::string_view val) {
    constexpr std::u32string_view specials = U"!@#$%^&*()+=/\\|~`?<>[]{}:";
    const std::u32string chars = common::decode_utf8(val);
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
    std::u32string chars = common::decode_utf8(before);
    while (!chars.empty() && common::is_white_space(chars.back())) {
        chars.pop_back();
    }
    std::size_t begin = chars.size();
    while (begin > 0 && is_alphabetic(chars[begin - 1])) {
        --begin;
    }
    std::string word;
    for (std::size_t i = begin; i < chars.size(); ++i) {
        common::append_utf8(word, chars[i]);
    }
    return ascii_lower(word);
}

bool is_stop(char c) {
    return c == '\n' || c == '\r' || c == '"' || c == ',' || c == ';' || c == '}';
}

// The key-value loop: each keyword with a separator and a value keeps or loses its value.
std::string redact_key_values(std::string_view text) {
    const Patterns& p = patterns();
    std::string out;
    std::size_t position = 0;
    while (true) {
        const auto found = p.key_value.match(text, position);
        if (!found) {
            out += "(removed)";
            return out;
        }
        if (!*found) {
            out.append(text.substr(position));
            return out;
        }
        const Match& match = **found;
        const std::string_view pre = group_text(match, p.pre);
        const std::string_view kw = group_text(match, p.kw);
        const std::string_view q = group_text(match, p.q);
        const std::string_view sep = group_text(match, p.sep);
        const std::string_view val = group_text(match, p.val);
        const std::size_t match_start = match.start;
        const std::size_t val_start = offset_in(text, val);
        std::size_t val_end = val_start + val.size();

        const std::string lower_val = ascii_lower(val);
        const char first = val.empty() ? '\0' : val.front();
        const char last_of_pre = pre.empty() ? '\0' : pre.back();
        const bool kw_upper = !kw.empty() && kw.front() >= 'A' && kw.front() <= 'Z';
        std::optional<bool> secret;
        if (starts_with(lower_val, "bearer") || starts_with(lower_val, "basic") || first == '"' ||
            first == '\'' || first == '\\' || !q.empty() ||
            sep.find('=') != std::string_view::npos ||
            (!pre.empty() &&
             (last_of_pre == '-' || last_of_pre == '.' || last_of_pre == '_' || kw_upper))) {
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
                static constexpr std::array<std::string_view, 12> excuses{"incorrect",
                                                                          "invalid",
                                                                          "missing",
                                                                          "wrong",
                                                                          "bad",
                                                                          "empty",
                                                                          "expired",
                                                                          "rejected",
                                                                          "unknown",
                                                                          "weak",
                                                                          "short",
                                                                          "mismatched"};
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

std::string group_or_empty(const Match& match, std::size_t index) {
    return std::string(group_text(match, index));
}

} // namespace

std::string clean(std::string_view message) {
    const Patterns& p = patterns();
    std::string text = common::repaired_utf8(message);
    text = replace_all(p.private_key, text, [](const Match&) { return std::string("(removed)"); });
    text = replace_all(p.database_address, text, [](const Match& m) {
        return group_or_empty(m, 1) + "://(address removed)";
    });
    text = replace_all(
        p.address_user, text, [](const Match& m) { return group_or_empty(m, 1) + "(removed)@"; });
    text = replace_all(p.authorization, text, [](const Match& m) {
        return group_or_empty(m, 1) + group_or_empty(m, 2) + "(removed)";
    });
    text = replace_all(p.cookie_header, text, [&p](const Match& m) {
        const std::string cookies = group_or_empty(m, 2);
        return group_or_empty(m, 1) + replace_all(p.cookie_value, cookies, [](const Match& c) {
                   return group_or_empty(c, 1) + "(removed)";
               });
    });
    for (const common::Regex& vendor : p.vendor) {
        text = replace_all(vendor, text, [](const Match&) { return std::string("(removed)"); });
    }
    text = redact_key_values(text);
    text = replace_all(
        p.bearer, text, [](const Match& m) { return group_or_empty(m, 1) + " (removed)"; });
    return cut(common::trimmed(text), 2000);
}

} // namespace errlog
