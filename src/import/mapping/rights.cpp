/*
 * Settles which rights a record carries and what can be cited for them. The mapping's rules
 * propose a value, with the strictest match winning and the configured default standing in when no
 * rule matches. A proposal of cc0 or public domain then has to be backed by an old enough death
 * year in the record, or it falls to unknown. The basis text repeats that death-year test instead
 * of storing its outcome, so it agrees with the decision only when given the same record and
 * `now`.
 */
#include "import/mapping/mapping.hpp"

#include <fmt/format.h>

namespace import::mapping {

namespace {

// Higher means stricter. Unknown ranks lowest, so a matching rule whose word cannot be parsed
// never displaces a known value.
int level_of(Rights rights) {
    switch (rights) {
    case Rights::unknown:
        return 0;
    case Rights::cc0:
    case Rights::public_domain:
        return 1;
    case Rights::attribution:
        return 2;
    case Rights::restricted:
        return 3;
    }
    return 0;
}

bool is_free(Rights rights) {
    return rights == Rights::cc0 || rights == Rights::public_domain;
}

int utc_year(std::chrono::system_clock::time_point now) {
    std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
    return static_cast<int>(day.year());
}

// The largest four-digit year in the value at the death-year path, or none.
std::optional<int> death_year(const RightsCfg& rights, const Record& record) {
    if (!rights.death_year_from) {
        return std::nullopt;
    }
    std::optional<std::string> value = lookup(record, *rights.death_year_from);
    if (!value) {
        return std::nullopt;
    }
    std::optional<int> largest;
    // Adding to `position` instead of subtracting from the size avoids unsigned wrap on text under
    // four characters. For "1880-1943" the hits are 1880 and 1943, and 1943 is kept.
    for (std::size_t position = 0; position + 4 <= value->size(); ++position) {
        if (std::optional<int> year = year_in(*value, position)) {
            if (!largest || *year > *largest) {
                largest = year;
            }
        }
    }
    return largest;
}

// Whether the creator died long enough before the current year; the comparison is strict.
std::optional<int> expired_death_year(const RightsCfg& rights,
                                      const Record& record,
                                      std::chrono::system_clock::time_point now) {
    std::optional<int> year = death_year(rights, record);
    // With a term of 70, a death in 1950 gives 2020, so the test fails during 2020 and passes from
    // 2021.
    if (year && static_cast<long long>(*year) + rights.term_years < utc_year(now)) {
        return year;
    }
    return std::nullopt;
}

} // namespace

Rights Mapping::rights_of(const Record& record, std::chrono::system_clock::time_point now) const {
    std::optional<Rights> candidate;
    for (const Rule& rule : rights.rules) {
        if (!rule.when.matches(record)) {
            continue;
        }
        Rights given = parse_rights(rule.rights).value_or(Rights::unknown);
        // Equal levels keep the earlier rule: if cc0 and public domain both match, the first
        // listed wins.
        if (!candidate || level_of(given) > level_of(*candidate)) {
            candidate = given;
        }
    }
    // A rule that matched with an unparsable word has already set unknown, so the default is not
    // used then.
    if (!candidate) {
        candidate = parse_rights(rights.default_word).value_or(Rights::unknown);
    }
    return corroborate(record, *candidate, now);
}

// Values that are not free pass through unchanged, since they need no proof.
Rights Mapping::corroborate(const Record& record,
                            Rights proposed,
                            std::chrono::system_clock::time_point now) const {
    if (!is_free(proposed)) {
        return proposed;
    }
    return expired_death_year(rights, record, now) ? proposed : Rights::unknown;
}

std::optional<std::string> Mapping::rights_basis(const Record& record,
                                                 Rights value,
                                                 std::chrono::system_clock::time_point now) const {
    if (!is_free(value)) {
        return std::nullopt;
    }
    std::optional<int> year = expired_death_year(rights, record, now);
    if (!year) {
        return std::nullopt;
    }
    return fmt::format("death year {} + {} years", *year, rights.term_years);
}

std::optional<std::string> Mapping::statement_of(const Record& record) const {
    if (!rights.statement_from) {
        return std::nullopt;
    }
    std::optional<std::string> statement = lookup(record, *rights.statement_from);
    if (!statement || statement->empty()) {
        return std::nullopt;
    }
    return statement;
}

} // namespace import::mapping
