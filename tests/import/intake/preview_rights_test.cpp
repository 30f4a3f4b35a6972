// The preview's word on each row's rights: which rule gave them, whether the creator's death year
// let a free right stand, and whether the row could go into a release file as it arrives.
#include "import/intake/preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace mapping = import::mapping;
using import::intake::preview_of;

// Midnight at the start of 1 June 2026, fixed because the expected sentences name 2026 and count
// the 70 years back from it; with the real clock the 1956 case would turn free in a later year.
std::chrono::system_clock::time_point in_2026() {
    using namespace std::chrono;
    return sys_days{year{2026} / June / 1};
}

// Passing nullopt means the mapping names no death-year column at all, which gives a different
// sentence from a row whose death-year cell is empty.
mapping::Mapping museum_mapping(std::optional<std::string> death_year_from, bool licence) {
    mapping::Mapping made{
        .format = std::string(mapping::format_tag), .id = "m", .source = "museum", .name = "n"};
    made.reader.kind = "csv";
    made.identifier.from = "Accession";
    if (licence) {
        // The [] operator creates the field, so with licence false the mapping has no "license"
        // entry and the preview finds no licence value in a row.
        made.fields["license"].from = "Licence";
    }
    // A Status other than these two matches no rule. The mapping sets no default of its own here,
    // and the case with an empty Status expects that to come out as not known.
    made.rights.rules = {
        {mapping::When{mapping::Test{.column = "Status", .equals = "PD"}}, "public_domain"},
        {mapping::When{mapping::Test{.column = "Status", .equals = "Credit"}}, "attribution"},
    };
    made.rights.death_year_from = std::move(death_year_from);
    return made;
}

TEST(PreviewRights, EachRowSaysWhatStandsAndWhyAndWhetherItCanBeSent) {
    // The name is used for tracing a failure; rights, reason and sendable are checked apart,
    // because a row can have a free right and still not be sendable.
    struct Case {
        std::string name;
        mapping::Mapping mapping;
        std::string record;
        mapping::Rights rights;
        std::string reason;
        bool sendable;
    };

    // The limit is "more than 70": 2026 - 1890 = 136 passes, while 2026 - 1956 = 70 does not and
    // gives unknown. A range such as 1820-1890 counts by its last year. The last case is free but
    // not sendable because its identifier is empty, and the reason says nothing of it.
    const std::vector<Case> cases = {
        {"free, died long ago, licensed",
         museum_mapping("Died", true),
         R"({"Accession": "1", "Status": "PD", "Died": "1890", "Licence": "CC0"})",
         mapping::Rights::public_domain,
         "The rule on “Status” says public domain, and the creator died in 1890, more than 70 "
         "years before 2026.",
         true},
        {"free, death year within the term",
         museum_mapping("Died", true),
         R"({"Accession": "2", "Status": "PD", "Died": "1956", "Licence": "CC0"})",
         mapping::Rights::unknown,
         "Not known: the rule on “Status” says public domain, but the creator died in 1956, not "
         "more than 70 years before 2026.",
         false},
        {"free, the row has no death year",
         museum_mapping("Died", true),
         R"({"Accession": "3", "Status": "PD", "Died": "", "Licence": "CC0"})",
         mapping::Rights::unknown,
         "Not known: the rule on “Status” says public domain, but this row has no death year in "
         "“Died”.",
         false},
        {"free, no death-year column chosen",
         museum_mapping(std::nullopt, true),
         R"({"Accession": "4", "Status": "PD", "Licence": "CC0"})",
         mapping::Rights::unknown,
         "Not known: the rule on “Status” says public domain, but no death-year column is chosen, "
         "and a free right stands only when the creator's death year agrees.",
         false},
        {"free and old, but no licence value",
         museum_mapping("Died", false),
         R"({"Accession": "5", "Status": "PD", "Died": "1820-1890"})",
         mapping::Rights::public_domain,
         "The rule on “Status” says public domain, and the creator died in 1890, more than 70 "
         "years before 2026. It has no licence value, so release files hold it back.",
         false},
        {"attribution",
         museum_mapping("Died", true),
         R"({"Accession": "6", "Status": "Credit", "Died": "1700", "Licence": "CC BY"})",
         mapping::Rights::attribution,
         "The rule on “Status” says attribution required.",
         false},
        {"no rule matches",
         museum_mapping("Died", true),
         R"({"Accession": "7", "Status": "", "Died": "1700", "Licence": "CC0"})",
         mapping::Rights::unknown,
         "No rule matches, so the default says not known.",
         false},
        {"free but no identifier",
         museum_mapping("Died", true),
         R"({"Accession": "", "Status": "PD", "Died": "1700", "Licence": "CC0"})",
         mapping::Rights::public_domain,
         "The rule on “Status” says public domain, and the creator died in 1700, more than 70 "
         "years before 2026.",
         false},
    };
    for (const Case& c : cases) {
        // The checks below do not stop the loop, so the case's name must be attached to a failure
        // for it to be traced.
        SCOPED_TRACE(c.name);
        const auto preview = preview_of(c.mapping, nlohmann::json::parse(c.record), in_2026());
        EXPECT_EQ(preview.rights, c.rights);
        EXPECT_EQ(preview.rights_reason, c.reason);
        EXPECT_EQ(preview.sendable, c.sendable);
        // The JSON must give the same reason and flag as the struct, under these two keys.
        const auto shown = import::intake::to_json(preview);
        EXPECT_EQ(shown["rights_reason"], c.reason);
        EXPECT_EQ(shown["sendable"], c.sendable);
    }
}

} // namespace
