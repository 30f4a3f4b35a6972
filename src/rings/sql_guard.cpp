/*
 * Judges from the text alone, without parsing SQL, whether a statement may go down a read path.
 * assert_read_only drives the work: normalize removes comments and evens out case and white space,
 * statement_count looks for a second statement, and classify searches for a write token and then
 * for protected table names. The patterns are written in lower case, so they rely on normalize
 * having run first. Both pattern lists are compiled on first use and only read afterwards, and a
 * pattern that does not compile ends the process.
 */
#include "rings/sql_guard.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utf8proc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rings::sql_guard {

namespace {

std::u32string strip_comments(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t depth = 0;
    const std::size_t size = text.size();
    std::size_t i = 0;
    auto next_is = [&](char32_t c) {
        return i + 1 < size && text[i + 1] == c;
    };
    while (i < size) {
        const char32_t c = text[i];
        if (depth == 0) {
            if (c == U'-' && next_is(U'-')) {
                // Stops on the line feed without consuming it, so the next round copies it as
                // ordinary text. On the last line the end of the text stops the loop instead.
                while (i < size && text[i] != U'\n') {
                    ++i;
                }
                out.push_back(U' ');
            } else if (c == U'/' && next_is(U'*')) {
                depth = 1;
                i += 2;
            } else {
                out.push_back(c);
                ++i;
            }
        } else if (c == U'/' && next_is(U'*')) {
            ++depth;
            i += 2;
        } else if (c == U'*' && next_is(U'/')) {
            --depth;
            out.push_back(U' ');
            i += 2;
        } else {
            ++i;
        }
    }
    return out;
}

[[noreturn]] void
programming_error(std::string_view what, std::string_view pattern, const common::Failure& failure) {
    // A string_view need not end in a zero byte, so the lengths are passed as precisions, which
    // printf expects as int.
    std::fprintf(stderr,
                 "%.*s %.*s: %s\n",
                 static_cast<int>(what.size()),
                 what.data(),
                 static_cast<int>(pattern.size()),
                 pattern.data(),
                 failure.text().c_str());
    std::abort();
}

// A match that reaches the engine's limits counts as a match: on a deny-list, doubt refuses.
bool found_in(const common::Regex& pattern, std::string_view text) {
    auto found = pattern.match(text);
    // The first test is true when matching itself failed, the second when it worked and found
    // something.
    return !found || found->has_value();
}

struct WriteToken {
    common::Regex pattern;
    // Views a literal, so it stays valid when classify copies it into a result that outlives the
    // call.
    std::string_view verb;
};

struct ProtectedTable {
    common::Regex pattern;
    std::string_view name;
};

const std::vector<WriteToken>& write_tokens() {
    // A function-local static: the first call compiles the list, and callers on other threads wait
    // for it. The word boundaries keep longer names apart: "updated_at" does not match the pattern
    // for "update", because a word character follows the "e".
    static const std::vector<WriteToken> tokens = [] {
        // Searched in order: the first pattern that matches anywhere names the verb, so a general
        // pattern wins over a later, more specific one (FOR UPDATE reports "update").
        static constexpr std::pair<std::string_view, std::string_view> table[] = {
            {R"(\binsert\s+into\b)", "insert"},
            {R"(\binsert\b)", "insert"},
            {R"(\bupdate\b)", "update"},
            {R"(\bdelete\s+from\b)", "delete"},
            {R"(\bdelete\b)", "delete"},
            {R"(\bmerge\b)", "merge"},
            {R"(\bupsert\b)", "upsert"},
            {R"(\btruncate\b)", "truncate"},
            {R"(\bdrop\b)", "drop"},
            {R"(\balter\b)", "alter"},
            {R"(\bcreate\b)", "create"},
            {R"(\bor\s+replace\b)", "create-or-replace"},
            {R"(\bgrant\b)", "grant"},
            {R"(\brevoke\b)", "revoke"},
            {R"(\bcopy\b)", "copy"},
            {R"(\bvacuum\b)", "vacuum"},
            {R"(\breindex\b)", "reindex"},
            {R"(\brefresh\b)", "refresh"},
            {R"(\bcluster\b)", "cluster"},
            {R"(\bcall\b)", "call"},
            {R"(\bdo\s+\$)", "do-block"},
            {R"(\bset\s+\w)", "set"},
            {R"(\breset\b)", "reset"},
            {R"(\block\b)", "lock"},
            {R"(\bcomment\s+on\b)", "comment-on"},
            {R"(\bnextval\b)", "nextval"},
            {R"(\bsetval\b)", "setval"},
            {R"(\bdblink_exec\b)", "dblink_exec"},
            {R"(\bpg_terminate_backend\b)", "pg_terminate_backend"},
            {R"(\bfor\s+update\b)", "select-for-update"},
            {R"(\bfor\s+no\s+key\s+update\b)", "select-for-update"},
            {R"(\bfor\s+share\b)", "select-for-share"},
            {R"(\binto\b)", "select-into"},
        };
        std::vector<WriteToken> compiled;
        compiled.reserve(std::size(table));
        for (const auto& [pattern, verb] : table) {
            auto regex = common::Regex::compile(pattern);
            if (!regex) {
                programming_error("write token regex", pattern, regex.error());
            }
            compiled.push_back(WriteToken{.pattern = std::move(*regex), .verb = verb});
        }
        return compiled;
    }();
    return tokens;
}

const std::vector<ProtectedTable>& protected_tables() {
    static const std::vector<ProtectedTable> tables = [] {
        static constexpr std::string_view names[] = {
            "art_works",
            "art_facts",
            "art_artists",
            "art_sources",
            "art_enrichment_leases",
            "art_work_images",
        };
        std::vector<ProtectedTable> compiled;
        compiled.reserve(std::size(names));
        for (std::string_view name : names) {
            // The underscore counts as a word character, so art_works is found in
            // "public.art_works" but not in "art_works_old".
            const std::string pattern = fmt::format(R"(\b{}\b)", name);
            auto regex = common::Regex::compile(pattern);
            if (!regex) {
                programming_error("table regex", pattern, regex.error());
            }
            compiled.push_back(ProtectedTable{.pattern = std::move(*regex), .name = name});
        }
        return compiled;
    }();
    return tables;
}

} // namespace

std::string normalize(std::string_view text) {
    const std::u32string stripped = strip_comments(common::decode_utf8(text));
    std::string out;
    out.reserve(stripped.size());
    bool pending_blank = false;
    for (const char32_t c : stripped) {
        if (common::is_white_space(c)) {
            // A blank is only noted here and written before the next visible character. Leading
            // white space is not noted while out is empty, and trailing white space is never
            // written.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
        }
        common::append_utf8(
            out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

// Toggles one flag for each kind of quote, and a quote of the other kind inside is ignored. A
// doubled quote, as in 'it''s; ok', toggles twice and leaves the scan inside the string, so that
// semicolon does not count.
std::size_t statement_count(std::string_view normalized) {
    const std::u32string text = common::decode_utf8(normalized);
    bool in_single = false;
    bool in_double = false;
    bool has_content = false;
    bool any_content = false;
    std::size_t count = 0;
    for (const char32_t c : text) {
        if (c == U'\'' && !in_double) {
            in_single = !in_single;
        } else if (c == U'"' && !in_single) {
            in_double = !in_double;
        } else if (c == U';' && !in_single && !in_double) {
            // Empty stretches are not counted: "select 1;; select 2;" gives 2.
            if (has_content) {
                ++count;
            }
            has_content = false;
        } else if (!common::is_white_space(c)) {
            has_content = true;
        }
        if (!common::is_white_space(c)) {
            any_content = true;
        }
    }
    // The last statement may lack its semicolon.
    if (has_content) {
        ++count;
    }
    // Covers text without countable content, such as ";" or a lone pair of quotes, which is still
    // reported as one statement.
    if (any_content && count == 0) {
        count = 1;
    }
    return count;
}

Classification classify(std::string_view text) {
    const std::string normalized = normalize(text);
    Classification result;
    // The order of the list decides the verb: "insert into t" stops at the first entry and never
    // reaches "into".
    for (const auto& token : write_tokens()) {
        if (found_in(token.pattern, normalized)) {
            result.verb = token.verb;
            break;
        }
    }
    if (!result.verb) {
        return result;
    }
    // Unlike the verb search this one does not stop at a hit, so a statement that names two
    // protected tables reports both.
    for (const auto& table : protected_tables()) {
        if (found_in(table.pattern, normalized)) {
            result.tables.push_back(table.name);
        }
    }
    return result;
}

tl::expected<void, Refusal> assert_read_only(std::string_view text) {
    const std::string normalized = normalize(text);
    // Must come first: blank text counts as 0 statements and has no verb, so the later tests would
    // accept it. Text made up only of comments ends here too.
    if (normalized.empty()) {
        return tl::unexpected(Refusal{.message = "empty statement", .kind = "empty-statement"});
    }
    // A trailing semicolon is accepted, since "select 1;" counts as 1. This test precedes the verb
    // search, so "select 1; drop table t" is refused as multi-statement.
    if (statement_count(normalized) >= 2) {
        return tl::unexpected(
            Refusal{.message = "more than one statement was submitted on a read path",
                    .kind = "multi-statement"});
    }
    const Classification classification = classify(normalized);
    if (!classification.verb) {
        return {};
    }
    // Both refusals carry the same kind; a protected table only changes the message.
    if (!classification.tables.empty()) {
        return tl::unexpected(
            Refusal{.message = fmt::format("`{}` against protected {}",
                                           *classification.verb,
                                           fmt::join(classification.tables, ", ")),
                    .kind = "write-on-read-path"});
    }
    return tl::unexpected(
        Refusal{.message = fmt::format("`{}` is not a read", *classification.verb),
                .kind = "write-on-read-path"});
}

} // namespace rings::sql_guard
