/*
 * Turns the JSON form of a filter into a condition with numbered parameters, and uses that
 * compiled form to correct search words and to fill a selection. Reading walks one table of member
 * names and sends each non-null value to the reader for its type. Compiling appends conditions and
 * values in step, so that $n is the nth parameter, and notes where the search words begin.
 * Correction and filling build on those positions: they may change or append values but must not
 * reorder them. Compilation and correction must run on the same connection, because compilation
 * sets the trigram threshold that correction uses.
 */
#include "catalog/filter.hpp"

#include "commands/command.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

namespace catalog {

namespace {

using common::Result;

std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format(
        "invalid type: {}, expected {}", commands::detail::unexpected(value), expected);
}

// Each reader leaves `out` unset for null and gives the reason for a value of another type.
std::optional<std::string> read_member(const nlohmann::json& value,
                                       std::optional<std::string>& out) {
    if (!value.is_string()) {
        return wrong_type(value, "a string");
    }
    out = value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_member(const nlohmann::json& value,
                                       std::optional<std::vector<std::string>>& out) {
    if (!value.is_array()) {
        return wrong_type(value, "a sequence");
    }
    // Collected aside and moved only once all items have passed, so a bad item leaves `out` unset.
    // An empty array gives a list that is set but empty, which adds no condition yet keeps the
    // filter from being plain.
    std::vector<std::string> list;
    for (const auto& item : value) {
        if (!item.is_string()) {
            return wrong_type(item, "a string");
        }
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return std::nullopt;
}

std::optional<std::string> read_member(const nlohmann::json& value,
                                       std::optional<std::int32_t>& out) {
    // True for signed and unsigned integers alike, but not for floating-point numbers, so 1900.0
    // is refused.
    if (!value.is_number_integer()) {
        return wrong_type(value, "i32");
    }
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    // The library keeps signed and unsigned integers apart, and each is compared in its own type.
    // Read as signed, 18446744073709551615 would wrap to -1 and pass; compared as unsigned it
    // exceeds 2147483647 and is refused. A negative number such as -44 takes the second branch.
    if (value.is_number_unsigned()
            ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)
            : value.get<std::int64_t>() < low || value.get<std::int64_t>() > high) {
        return fmt::format("invalid value: integer `{}`, expected i32", value.dump());
    }
    out = static_cast<std::int32_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> read_member(const nlohmann::json& value, std::optional<bool>& out) {
    if (!value.is_boolean()) {
        return wrong_type(value, "a boolean");
    }
    out = value.get<bool>();
    return std::nullopt;
}

// in_collection: UUID text in either case, kept lower-case.
struct Uuid {
    // Refers to the filter's own member, so assigning here fills the filter. The wrapper type is
    // what selects the UUID reader; a bare optional string would select the plain text reader and
    // skip the check.
    std::optional<std::string>& text;
};

std::optional<std::string> read_member(const nlohmann::json& value, Uuid out) {
    if (!value.is_string()) {
        return wrong_type(value, "a UUID");
    }
    std::optional<std::string> text = common::canonical_uuid(value.get<std::string>());
    if (!text) {
        return fmt::format("invalid value: string {}, expected a UUID", value.dump());
    }
    out.text = std::move(text);
    return std::nullopt;
}

// The order is part of the format: it gives the positions in the array form and the case numbers
// in read_member_at. A change here must be matched there and in to_json, whose keys have to be the
// same names for a stored filter to read back.
constexpr std::array<std::string_view, 14> member_names = {"query",
                                                           "sources",
                                                           "date_from",
                                                           "date_to",
                                                           "has_field",
                                                           "lacks_field",
                                                           "rights",
                                                           "in_collection",
                                                           "not_in_any_collection",
                                                           "sent_to",
                                                           "has_picture",
                                                           "include_withdrawn",
                                                           "lacks_source_ref",
                                                           "only_hidden"};

// Reads member `index` of the filter from `value` (never null here).
std::optional<std::string>
read_member_at(Filter& filter, std::size_t index, const nlohmann::json& value) {
    // The cases are positions in member_names, and the overload is picked by the type of the
    // filter member. The default stands for the last position, 13, so a further name needs a case
    // of its own.
    switch (index) {
    case 0:
        return read_member(value, filter.query);
    case 1:
        return read_member(value, filter.sources);
    case 2:
        return read_member(value, filter.date_from);
    case 3:
        return read_member(value, filter.date_to);
    case 4:
        return read_member(value, filter.has_field);
    case 5:
        return read_member(value, filter.lacks_field);
    case 6:
        return read_member(value, filter.rights);
    case 7:
        return read_member(value, Uuid{filter.in_collection});
    case 8:
        return read_member(value, filter.not_in_any_collection);
    case 9:
        return read_member(value, filter.sent_to);
    case 10:
        return read_member(value, filter.has_picture);
    case 11:
        return read_member(value, filter.include_withdrawn);
    case 12:
        return read_member(value, filter.lacks_source_ref);
    default:
        return read_member(value, filter.only_hidden);
    }
}

// Keeps unset apart from empty: an unset list becomes null, an empty one becomes [].
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Unset and false count alike here, which suits the flags that act only when true; has_picture
// must not go through this.
bool is_true(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

// An empty list means no restriction, not "match nothing".
bool has_values(const std::optional<std::vector<std::string>>& list) {
    return list && !list->empty();
}

// Empty parts are left out; with all present the form is "text (SQLSTATE code); detail: ...; hint:
// ...".
std::string detailed(const door::pg::Error& error) {
    std::string text = error.text();
    if (!error.sqlstate.empty()) {
        text += fmt::format(" (SQLSTATE {})", error.sqlstate);
    }
    if (!error.detail.empty()) {
        text += fmt::format("; detail: {}", error.detail);
    }
    if (!error.hint.empty()) {
        text += fmt::format("; hint: {}", error.hint);
    }
    return text;
}

} // namespace

Result<Filter> read_filter(const nlohmann::json& value) {
    Filter filter;
    if (value.is_object()) {
        for (std::size_t index = 0; index < member_names.size(); ++index) {
            const auto found = value.find(member_names[index]);
            // Missing and null both leave the member unset. Because the loop follows member_names,
            // the first bad member in that order gives the reason, whatever the order in the JSON.
            if (found == value.end() || found->is_null()) {
                continue;
            }
            if (auto reason = read_member_at(filter, index, *found)) {
                return common::fail(std::move(*reason));
            }
        }
        return filter;
    }
    if (value.is_array()) {
        // Values in the array form are known only by position, so trailing ones cannot be left out
        // as in the object form; an unset one has to be sent as null.
        if (value.size() != member_names.size()) {
            return common::fail("invalid length {}, expected struct Filter with {} elements",
                                value.size(),
                                member_names.size());
        }
        for (std::size_t index = 0; index < member_names.size(); ++index) {
            if (value[index].is_null()) {
                continue;
            }
            if (auto reason = read_member_at(filter, index, value[index])) {
                return common::fail(std::move(*reason));
            }
        }
        return filter;
    }
    return common::fail(wrong_type(value, "struct Filter"));
}

// ordered_json keeps the order of insertion, where the plain json type would sort the keys. The
// nulls written for unset members are skipped by read_filter, so the result reads back as an equal
// filter.
nlohmann::ordered_json to_json(const Filter& filter) {
    return nlohmann::ordered_json{
        {"query", or_null(filter.query)},
        {"sources", or_null(filter.sources)},
        {"date_from", or_null(filter.date_from)},
        {"date_to", or_null(filter.date_to)},
        {"has_field", or_null(filter.has_field)},
        {"lacks_field", or_null(filter.lacks_field)},
        {"rights", or_null(filter.rights)},
        {"in_collection", or_null(filter.in_collection)},
        {"not_in_any_collection", or_null(filter.not_in_any_collection)},
        {"sent_to", or_null(filter.sent_to)},
        {"has_picture", or_null(filter.has_picture)},
        {"include_withdrawn", or_null(filter.include_withdrawn)},
        {"lacks_source_ref", or_null(filter.lacks_source_ref)},
        {"only_hidden", or_null(filter.only_hidden)},
    };
}

// Values reach the SQL only as parameters; the text itself is built from fixed pieces and
// placeholder numbers. Conditions without a value add no parameter, so a condition's place in the
// text says nothing about its number.
Result<Built> build_filter(door::pg::Connection& client, const Filter& filter) {
    // Sets the least similarity at which the trigram operator % matches, which correct_search uses
    // to find near words. SET lasts for the session, so a different connection would correct with
    // its own threshold.
    TC_TRY(client.exec("SET pg_trgm.similarity_threshold = 0.45"));
    // Has statements planned for their actual values; a generic plan could not take account of the
    // pattern or the years given.
    TC_TRY(client.exec("SET plan_cache_mode = force_custom_plan"));

    Built built;
    // Lets each condition start with " AND ", and leaves a valid WHERE clause when there is none.
    built.sql = "TRUE";
    std::string& sql = built.sql;
    Params& params = built.params;
    // Gives the number of the value pushed last, so push first and call afterwards: with two
    // values present, the next push becomes $3.
    const auto placeholder = [&params] {
        return params.size();
    };

    if (!is_true(filter.include_withdrawn)) {
        sql += " AND (w.withdrawn_at IS NULL)";
    }
    // Without this flag hidden_at is not looked at, so hidden works are selected along with the
    // others.
    if (is_true(filter.only_hidden)) {
        sql += " AND (w.hidden_at IS NOT NULL)";
    }
    if (has_values(filter.sources)) {
        push_one_of(sql, params, "w.source", *filter.sources);
    }
    // Both bounds are inclusive. A work whose cat_year is null passes neither comparison, so
    // setting either bound leaves out undated works.
    if (filter.date_from) {
        params.push_back(int_param(*filter.date_from));
        sql += fmt::format(" AND (w.cat_year >= ${})", placeholder());
    }
    if (filter.date_to) {
        params.push_back(int_param(*filter.date_to));
        sql += fmt::format(" AND (w.cat_year <= ${})", placeholder());
    }
    // @> asks that cat_fields contain the whole list, so a work needs every named field.
    if (has_values(filter.has_field)) {
        params.push_back(text_array_param(*filter.has_field));
        sql += fmt::format(" AND (w.cat_fields @> ${})", placeholder());
    }
    if (has_values(filter.lacks_field)) {
        // A work lacks a date when no year can be read from its date ("date not known", "n.d."),
        // not only when it has no date at all.
        std::vector<std::string> others;
        bool date = false;
        for (const std::string& field : *filter.lacks_field) {
            if (field == "date_text") {
                date = true;
            } else {
                others.push_back(field);
            }
        }
        // && is true when the lists share any element, so its negation keeps works that have none
        // of the fields. For ["date_text", "title"] the array holds only title and the date
        // becomes a test of cat_year; for ["date_text"] alone no parameter is pushed.
        if (!others.empty()) {
            params.push_back(text_array_param(others));
            sql += fmt::format(" AND NOT (w.cat_fields && ${})", placeholder());
        }
        if (date) {
            sql += " AND (w.cat_year IS NULL)";
        }
    }
    if (has_values(filter.rights)) {
        push_one_of(sql, params, "w.rights", *filter.rights);
    }

    // EXISTS selects a work once however many rows match, where a join could repeat it and inflate
    // the counts. Membership in a retracted group does not count, here or in the next condition.
    if (filter.in_collection) {
        params.push_back(text_param(*filter.in_collection));
        sql += fmt::format(
            " AND EXISTS (SELECT 1 FROM collection_group_items gi JOIN collection_groups g ON "
            "g.group_id = gi.group_id WHERE gi.work_id = w.id AND gi.group_id = ${} AND "
            "g.retracted_at IS NULL)",
            placeholder());
    }
    if (is_true(filter.not_in_any_collection)) {
        sql +=
            " AND NOT EXISTS (SELECT 1 FROM collection_group_items gi JOIN collection_groups g ON "
            "g.group_id = gi.group_id WHERE gi.work_id = w.id AND g.retracted_at IS NULL)";
    }
    // Selects works with at least one fact whose reference is null, empty or only spaces. One such
    // fact is enough even if others have references, and a work without facts is not selected.
    if (is_true(filter.lacks_source_ref)) {
        sql += " AND EXISTS (SELECT 1 FROM art_facts sf WHERE sf.work_id = w.id AND "
               "COALESCE(btrim(sf.reference), '') = '')";
    }
    // One live release to any of the listed places is enough; releases in other states are
    // ignored.
    if (has_values(filter.sent_to)) {
        params.push_back(text_array_param(*filter.sent_to));
        sql += fmt::format(" AND EXISTS (SELECT 1 FROM release_items ri JOIN releases r ON r.id = "
                           "ri.release_id "
                           "WHERE ri.work_id = w.id AND r.state = 'live' AND r.place = ANY(${}))",
                           placeholder());
    }
    // Tests whether the member is set, not whether it is true, because false asks for works
    // without a picture.
    if (filter.has_picture) {
        sql += *filter.has_picture ? " AND (w.has_picture = TRUE)" : " AND (w.has_picture = FALSE)";
    }

    // Marks the boundary correct_search depends on: everything before it applies without the
    // search words. A new condition that is not a search word belongs above this point, or the
    // probe for single words would ignore it.
    built.base_sql = sql;
    built.base_params = params.size();

    if (filter.query) {
        // The database normalises each word. A word that comes back null or empty, as may happen
        // when nothing searchable is left, is dropped and adds no condition.
        for (const std::string_view word : common::split_on_white_space(*filter.query)) {
            auto normalised = client.exec("SELECT catalog_norm($1)", {word});
            if (!normalised) {
                return common::fail("catalog_norm is missing — has sql/catalog been applied? {}",
                                    normalised.failure_text());
            }
            if (normalised->row_count() == 1 && !normalised->is_null(0, 0) &&
                !normalised->text(0, 0).empty()) {
                built.terms.emplace_back(normalised->text(0, 0));
            }
        }
    }
    // Each word adds its own condition, so a work must match them all. The index kept is
    // zero-based while placeholders start at 1: after three base values the first word has index 3
    // and is $4.
    for (const std::string& term : built.terms) {
        params.push_back(like_pattern(term));
        built.term_params.push_back(params.size() - 1);
        sql += fmt::format(" AND (w.cat_search LIKE ${})", placeholder());
    }

    // Errs towards not plain, since plain lets the stored count stand in for a query. Lists and
    // texts must be unset, so even an empty list rules it out, while the four flags may be false
    // because false adds no condition. A query of blanks counts as none.
    const bool blank_query = !filter.query || common::trimmed(*filter.query).empty();
    built.plain = blank_query && !filter.sources && !filter.date_from && !filter.date_to &&
                  !filter.has_field && !filter.lacks_field && !filter.rights &&
                  !filter.in_collection && !filter.sent_to && !filter.has_picture &&
                  !is_true(filter.not_in_any_collection) && !is_true(filter.lacks_source_ref) &&
                  !is_true(filter.only_hidden) && !is_true(filter.include_withdrawn);
    return built;
}

// The explicit move is needed because returning a member of a local object would otherwise copy
// it.
Result<Params> corrected_params(door::pg::Connection& client, const Built& built) {
    TC_ASSIGN_OR_RETURN(Correction correction, correct_search(client, built));
    return std::move(correction.params);
}

// Judges each word by itself in three steps, going on only when the last one fails: is it in the
// lexicon, does it find a work under the other conditions, is there a near word. Replacing one
// word does not affect how the next is judged.
Result<Correction> correct_search(door::pg::Connection& client, const Built& built) {
    Correction out{.params = built.params, .words = built.terms, .replaced = false};
    Params& params = out.params;
    // MATERIALIZED makes the planner treat the inner query apart from the LIMIT, so it does not
    // choose a scan in the hope of an early match, which is costly when a misspelt word matches
    // nothing. Execution still stops at the first row.
    const std::string found_as_typed = fmt::format(
        "WITH m AS MATERIALIZED (SELECT 1 FROM art_works w WHERE {} AND w.cat_search LIKE ${}) "
        "SELECT 1 FROM m LIMIT 1",
        built.base_sql,
        built.base_params + 1);
    for (std::size_t i = 0; i < built.terms.size(); ++i) {
        const std::string& term = built.terms[i];
        // A known word stays even if it finds nothing here: the other conditions may be the cause,
        // not its spelling.
        TC_ASSIGN_OR_RETURN(const door::pg::Rows known,
                            client.exec("SELECT 1 FROM cat_lexicon WHERE word = $1", {term}));
        if (known.row_count() > 0) {
            continue;
        }
        // Takes the base values and then this word's pattern, so the one SQL text fits every word.
        // With two base values, the second word is $4 in the full filter but is bound as $3 here.
        // Corrections change only later positions, so the base values copied are the original
        // ones.
        Params probe(params.begin(),
                     params.begin() + static_cast<std::ptrdiff_t>(built.base_params));
        probe.push_back(like_pattern(term));
        const std::vector<door::pg::Param> values = as_params(probe);
        TC_ASSIGN_OR_RETURN(const door::pg::Rows typed, client.exec(found_as_typed, values));
        if (typed.row_count() > 0) {
            continue;
        }
        // Only a word some work still holds is offered: the lexicon keeps words of changed or
        // removed works until its next rebuild, and such a word would find nothing. A work still
        // waiting for the search catch-up has no postings yet but its search text already, which
        // the search reads.
        // Lexicon words are cut at blanks only, so many carry the punctuation around them
        // ("constable,"), which trigram distance does not see. The word offered is bare: its
        // leading and trailing punctuation goes, so it finds every work the bare word finds, and
        // among equally near words the bare one is taken.
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows nearest,
            client.exec(
                "SELECT n.bare FROM (SELECT l.word, regexp_replace(l.word, "
                "'^[[:punct:]‘’“”«»‹›„‚–—…]+|[[:punct:]‘’“”«»‹›„‚–—…]+$', '', 'g') AS bare "
                "FROM cat_lexicon l WHERE l.word % $1 "
                "AND (EXISTS (SELECT 1 FROM cat_words c WHERE c.word = l.word) "
                "OR EXISTS (SELECT 1 FROM catalog_pending p JOIN art_works w ON w.id = "
                "p.work_id WHERE strpos(w.cat_search, l.word) > 0))) n "
                "WHERE n.bare <> '' ORDER BY n.word <-> $1, n.word <> n.bare, n.word LIMIT 1",
                {term}));
        // With no near word the typed one stays. Otherwise the word and its pattern are replaced
        // together at matching positions: with two base values, the second word's pattern is at
        // index 3, which the unchanged SQL reads as $4.
        if (nearest.row_count() > 0) {
            out.words[i] = std::string(nearest.text(0, 0));
            params[built.term_params[i]] = like_pattern(out.words[i]);
            out.replaced = true;
        }
    }
    return out;
}

// Selecting and adding happen in one statement, so the ids of the works never pass through this
// program. `params` must have the same length and order as those of `built`, as corrected ones do.
Result<std::int64_t> fill_selection_works(door::pg::Connection& client,
                                          std::string_view selection_id,
                                          const Built& built,
                                          const Params& params) {
    std::vector<door::pg::Param> values = as_params(params);
    // Appended last so that the numbers already in built.sql stay valid: with four filter values
    // the id becomes $5, which is values.size() below.
    values.emplace_back(selection_id);
    const std::string sql = fmt::format(
        "SELECT trezzolane_workspace.catalog_select_fill(${}, COALESCE(ARRAY(SELECT w.id FROM "
        "art_works w WHERE {}), ARRAY[]::uuid[]))",
        values.size(),
        built.sql);
    auto filled = client.exec(sql, values);
    if (!filled) {
        return common::fail("selection fill failed: {}", detailed(filled.error()));
    }
    // Anything but one row holding an integer is reported as a failure instead of 0, so the caller
    // cannot mistake a missing answer for a selection that gained no works.
    const auto added =
        filled->row_count() == 1 ? common::parse_int64(filled->text(0, 0)) : std::nullopt;
    if (!added) {
        return common::fail("selection fill failed: no count came back");
    }
    return *added;
}

} // namespace catalog
