/*
 * Builds arrival-order search pages from the word postings. One half turns the typed terms into a
 * short list of lexicon words, or gives none when that would not narrow the search enough to use.
 * The other half turns those words into a statement with its parameters and leaves running it to
 * the caller. The postings only propose works by arrival number; the filter's condition, applied
 * after the join, decides which of them appear.
 */
#include "catalog/postings.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace catalog {

namespace {

using common::Result;

// The lexicon query asks for one row more than this, so a list of exactly 64 words is used while
// 65 rows show that there are too many.
constexpr std::int64_t most_words = 64;

// The number of characters of a word, or none when it holds white space.
std::optional<std::size_t> usable_length(std::string_view word) {
    std::size_t characters = 0;
    while (!word.empty()) {
        std::size_t length = common::utf8_sequence_length(word);
        // A length of 0 counts as one character of one byte, so the loop moves forward on any
        // input.
        if (length == 0) {
            length = 1;
        } else if (common::split_on_white_space(word.substr(0, length)).empty()) {
            return std::nullopt;
        }
        word.remove_prefix(length);
        ++characters;
    }
    return characters;
}

} // namespace

Result<std::optional<std::vector<std::string>>>
postings_words(door::pg::Connection& client, const std::vector<std::string>& terms) {
    const std::string* chosen = nullptr;
    std::size_t chosen_length = 0;
    for (const std::string& term : terms) {
        const auto length = usable_length(term);
        // The comparison with >= lets a later word of equal length win: of "oak", "tree" and
        // "barn" the last is chosen.
        if (length && *length >= 3 && *length >= chosen_length) {
            chosen = &term;
            chosen_length = *length;
        }
    }
    if (chosen == nullptr) {
        return std::optional<std::vector<std::string>>();
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows,
                        client.exec("SELECT word FROM cat_lexicon WHERE word LIKE $1 LIMIT $2",
                                    {"%" + like_esc(*chosen) + "%", most_words + 1}));
    if (rows.row_count() == 0 || rows.row_count() > most_words) {
        return std::optional<std::vector<std::string>>();
    }
    return std::optional<std::vector<std::string>>(text_list(rows));
}

// `words` must not be empty, because the branch for queued works is appended with a leading UNION
// ALL. The new parameters go behind the caller's, so the placeholders already in `condition` keep
// their numbers.
Result<PageSql> postings_page_sql(const std::vector<std::string>& words,
                                  std::string_view condition,
                                  const std::optional<std::string>& after,
                                  std::int64_t limit,
                                  Params params) {
    std::string word_condition;
    std::string work_condition;
    std::size_t cursor_param = 0;
    if (after) {
        const auto cursor = decode_cursor(*after);
        if (!cursor) {
            return common::fail("bad cursor");
        }
        if (cursor->order != Order::arrival) {
            return common::fail("cursor belongs to a different order");
        }
        // One parameter serves all the cursor tests: after three caller parameters the cursor is
        // $4 and the words start at $5.
        params.push_back(int_param(cursor->seq));
        cursor_param = params.size();
        word_condition = fmt::format(" AND c.seq > ${}", params.size());
        work_condition = fmt::format(" AND w.seq > ${}", params.size());
    }
    std::string branches;
    for (const std::string& word : words) {
        params.push_back(text_param(word));
        if (!branches.empty()) {
            branches += " UNION ALL ";
        }
        branches +=
            fmt::format("(SELECT c.seq FROM cat_words c WHERE c.word = ${}{} ORDER BY c.seq)",
                        params.size(),
                        word_condition);
    }
    // Works still queued for the catch-up have no postings yet, or stale ones: they are candidates
    // too, and the whole condition decides, as it does for the count.
    branches +=
        fmt::format(" UNION ALL (SELECT q.seq FROM catalog_pending p JOIN art_works q ON q.id = "
                    "p.work_id{})",
                    after ? fmt::format(" WHERE q.seq > ${}", cursor_param) : std::string());
    // DISTINCT is needed because a work holding two of the words, or one also queued, comes from
    // several branches. The limit stands outside the join, since the condition may still drop
    // candidates.
    std::string sql = fmt::format(
        "SELECT {} FROM (SELECT DISTINCT p.seq FROM ({}) p ORDER BY p.seq) d JOIN art_works w ON "
        "w.seq = d.seq WHERE {}{} ORDER BY w.seq, w.id LIMIT {}",
        page_columns,
        branches,
        condition,
        work_condition,
        limit + 1);
    return PageSql{.sql = std::move(sql), .params = std::move(params)};
}

} // namespace catalog
