/*
 * Checks how a mapping turns a record into a rights word and the reason behind it. rights_of picks
 * a word from the matching rules, or the default word when none match; a free word (cc0 or
 * public_domain) stands only if the death year plus the term has passed, and otherwise becomes
 * unknown. rights_basis takes that word and gives the reason for a free one. The mappings are
 * built in code, without parse, and the current time is an argument, so outcomes do not depend on
 * the day of the run.
 */
#include "import/mapping/mapping.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace import::mapping {
namespace {

std::chrono::system_clock::time_point in_year(int year) {
    using namespace std::chrono;
    // Late on the last day of the year: the UTC year is what counts.
    return sys_days{std::chrono::year{year} / December / 31} + hours{23};
}

When column_is(std::string column, std::string value) {
    return When{Test{.column = std::move(column), .equals = std::move(value)}};
}

// Nothing here is validated, so a word that parse refuses, such as free, can reach rights_of. An
// empty death_year_from means no path at all, and term_years keeps its default of 70.
Mapping mapping_with(std::vector<Rule> rules,
                     std::string default_word,
                     std::optional<std::string> death_year_from) {
    Mapping mapping{.format = std::string(format_tag), .id = "m", .source = "s", .name = "n"};
    mapping.reader.kind = "csv";
    mapping.rights.rules = std::move(rules);
    mapping.rights.default_word = std::move(default_word);
    mapping.rights.death_year_from = std::move(death_year_from);
    return mapping;
}

TEST(RightsOf, TheMostRestrictiveMatchingRuleWinsThenTheDeathYearDecidesFreeRights) {
    const Record record = Record::parse(
        R"({"a": "1", "b": "1", "died": "1890-1955", "words": "nineteenth century"})");
    const Rule attribution{column_is("a", "1"), "attribution"};
    const Rule restricted{column_is("b", "1"), "restricted"};
    const Rule cc0{column_is("a", "1"), "cc0"};
    const Rule public_domain{column_is("b", "1"), "public_domain"};
    // Column a holds 1, so this rule does not apply and the default word is used instead.
    const Rule not_matching{column_is("a", "2"), "restricted"};

    struct Case {
        std::string case_name;
        Mapping mapping;
        int year;
        Rights rights;
        std::optional<std::string> basis;
    };

    // The later year of 1890-1955 counts: 1955 + 70 = 2025, and the current year must be greater,
    // so 2026 passes and 2025 does not. Restricted beats attribution in either order, while
    // between cc0 and public_domain the first to match stays. A matching rule with a bad word
    // gives unknown and does not fall back to the default.
    const std::vector<Case> cases = {
        {"attribution then restricted",
         mapping_with({attribution, restricted}, "unknown", {}),
         2026,
         Rights::restricted,
         std::nullopt},
        {"restricted then attribution",
         mapping_with({restricted, attribution}, "unknown", {}),
         2026,
         Rights::restricted,
         std::nullopt},
        {"cc0 before public_domain keeps cc0",
         mapping_with({cc0, public_domain}, "unknown", "died"),
         2026,
         Rights::cc0,
         "death year 1955 + 70 years"},
        {"public_domain first",
         mapping_with({public_domain, cc0}, "unknown", "died"),
         2026,
         Rights::public_domain,
         "death year 1955 + 70 years"},
        {"free right without a death-year path",
         mapping_with({public_domain}, "unknown", {}),
         2026,
         Rights::unknown,
         std::nullopt},
        {"comparison is strict",
         mapping_with({cc0}, "unknown", "died"),
         2025,
         Rights::unknown,
         std::nullopt},
        {"no year in the value",
         mapping_with({cc0}, "unknown", "words"),
         2026,
         Rights::unknown,
         std::nullopt},
        {"missing death-year column",
         mapping_with({cc0}, "unknown", "nobody"),
         2026,
         Rights::unknown,
         std::nullopt},
        {"no rule matches: the default is tested too",
         mapping_with({not_matching}, "public_domain", "died"),
         2026,
         Rights::public_domain,
         "death year 1955 + 70 years"},
        {"default public_domain too recent",
         mapping_with({}, "public_domain", "died"),
         2020,
         Rights::unknown,
         std::nullopt},
        {"unknown default word",
         mapping_with({}, "free", "died"),
         2026,
         Rights::unknown,
         std::nullopt},
        {"unknown rule word counts as unknown",
         mapping_with({{column_is("a", "1"), "free"}}, "restricted", {}),
         2026,
         Rights::unknown,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.case_name);
        Rights rights = c.mapping.rights_of(record, in_year(c.year));
        EXPECT_EQ(rights, c.rights);
        EXPECT_EQ(c.mapping.rights_basis(record, rights, in_year(c.year)), c.basis);
    }
}

TEST(RightsOf, UsesTheTermAndDropsLeadingZerosFromTheBasis) {
    Mapping mapping = mapping_with({}, "cc0", "died");
    mapping.rights.term_years = 100;
    // 0950 is read as 950, and 950 + 100 is 1050, long past; the basis prints the number without
    // its zero.
    const Record old = Record::parse(R"({"died": "d. 0950"})");
    EXPECT_EQ(mapping.rights_of(old, in_year(2026)), Rights::cc0);
    EXPECT_EQ(mapping.rights_basis(old, Rights::cc0, in_year(2026)), "death year 950 + 100 years");
    // A restricted word gets no basis, however old the death year is.
    EXPECT_EQ(mapping.rights_basis(old, Rights::restricted, in_year(2026)), std::nullopt);
    // A JSON number serves as well as text. 1930 + 100 is 2030, so that year still gives unknown
    // and 2031 is the first that passes; attribution needs no death year and comes back unchanged.
    const Record recent = Record::parse(R"({"died": 1930})");
    EXPECT_EQ(mapping.corroborate(recent, Rights::public_domain, in_year(2030)), Rights::unknown);
    EXPECT_EQ(mapping.corroborate(recent, Rights::public_domain, in_year(2031)),
              Rights::public_domain);
    EXPECT_EQ(mapping.corroborate(recent, Rights::attribution, in_year(2000)), Rights::attribution);
}

TEST(StatementOf, GivesTheUntrimmedTextUnlessEmpty) {
    Mapping mapping = mapping_with({}, "unknown", {});
    const Record record = Record::parse(R"({"s": "  ", "e": "", "t": " Rights reserved "})");
    EXPECT_EQ(mapping.statement_of(record), std::nullopt);
    // Two spaces count as a statement, since the text is not trimmed before the test for
    // emptiness; an empty text and a missing column both give nothing.
    for (const auto& [path, statement] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"s", "  "},
             {"e", std::nullopt},
             {"t", " Rights reserved "},
             {"missing", std::nullopt}}) {
        SCOPED_TRACE(path);
        mapping.rights.statement_from = path;
        EXPECT_EQ(mapping.statement_of(record), statement);
    }
}

} // namespace
} // namespace import::mapping
