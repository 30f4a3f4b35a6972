/*
 * Checks how a JSON filter becomes a numbered SQL condition, how misspelt search words are
 * corrected, and how a filter fills a stored selection. A filter is read, then built against the
 * test database, which gives the SQL text, its parameters and the search words; the tests either
 * compare these directly or put the SQL after a WHERE over art_works and bind the parameters. The
 * SQL names its table w, so each query around it must use that alias. Corrections work on the
 * built filter and change its word parameters, while the SQL text stays as it is.
 */
#include "catalog/filter.hpp"
#include "catalog_fixture.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using catalog_test::CatalogTest;
using nlohmann::json;

// A null parameter is written as <null>, so it cannot pass for an empty text in a comparison.
std::vector<std::string> texts(const catalog::Params& params) {
    std::vector<std::string> list;
    for (const auto& param : params) {
        list.push_back(param->value().value_or("<null>"));
    }
    return list;
}

class FilterTest : public CatalogTest {
protected:
    // Reads and builds in one step. Fatal assertions cannot be used in a function that returns a
    // value, so a failure is recorded and an empty filter or result is carried on; the test then
    // fails without dereferencing a missing value. Building takes the database because search
    // words are normalised there by catalog_norm.
    catalog::Built compile(const json& given) {
        auto filter = catalog::read_filter(given);
        EXPECT_TRUE(filter) << filter.failure_text();
        auto built = catalog::build_filter(db(), filter ? *filter : catalog::Filter{});
        EXPECT_TRUE(built) << built.failure_text();
        return built ? *built : catalog::Built{};
    }
};

TEST_F(FilterTest, CompilesToFixedFragmentsInAFixedOrder) {
    // The flag plain is expected to be true where the filter amounts to the default catalogue:
    // nothing set, a flag that is false or null, or a blank query. SQL text alone does not decide
    // it: an empty sources list compiles to the same SQL as no filter, but plain is false.
    struct Case {
        const char* reason;
        json filter;
        std::string sql;
        std::vector<std::string> params;
        bool plain;
    };

    // The leading TRUE lets each condition be appended with AND, whether or not another stands
    // before it; with withdrawn works included and nothing else set, TRUE is the whole condition.
    const std::string live = "TRUE AND (w.withdrawn_at IS NULL)";
    // Parameters are numbered as their conditions are added, so in the case with every condition
    // the source is $1, the years $2 and $3, the field lists $4 and $5, the rights $6 and the word
    // $7, although the JSON names only_hidden first. The field operators differ on purpose: @>
    // asks for all the listed fields, while the negated && asks that none of them is there. A
    // lacking date_text leaves the list and becomes a test on cat_year.
    const std::vector<Case> cases = {
        {"the empty filter is the live catalogue", json::object(), live, {}, true},
        {"withdrawn works included", {{"include_withdrawn", true}}, "TRUE", {}, false},
        {"false is the same as unset",
         {{"include_withdrawn", false}, {"only_hidden", nullptr}},
         live,
         {},
         true},
        {"a present empty list adds nothing but is set",
         {{"sources", json::array()}},
         live,
         {},
         false},
        {"a blank query has no words", {{"query", " \t\u3000 "}}, live, {}, true},
        {"words split on any white space, lower case, accents gone",
         {{"query", "Nuit  ÉTOILÉE"}},
         live + " AND (w.cat_search LIKE $1) AND (w.cat_search LIKE $2)",
         {"%nuit%", "%etoilee%"},
         false},
        {"every condition, numbered in the fixed order whatever the key order",
         {{"only_hidden", true},
          {"has_picture", false},
          {"query", "100%_\\"},
          {"lacks_source_ref", true},
          {"rights", {"cc0", "public_domain"}},
          {"lacks_field", {"medium"}},
          {"has_field", {"title", "date_text"}},
          {"date_to", 1900},
          {"date_from", 1800},
          {"sources", {"museum"}}},
         live + " AND (w.hidden_at IS NOT NULL) AND (w.source = $1) AND (w.cat_year >= $2) AND "
                "(w.cat_year <= $3)"
                " AND (w.cat_fields @> $4) AND NOT (w.cat_fields && $5) AND (w.rights = ANY($6))"
                " AND EXISTS (SELECT 1 FROM art_facts sf WHERE sf.work_id = w.id AND "
                "COALESCE(btrim(sf.reference), '') = '')"
                " AND (w.has_picture = FALSE) AND (w.cat_search LIKE $7)",
         {"museum",
          "1800",
          "1900",
          R"({"title","date_text"})",
          R"({"medium"})",
          R"({"cc0","public_domain"})",
          R"(%100\%\_\\%)"},
         false},
        {"lacking a date is having no year to read",
         {{"lacks_field", {"date_text"}}},
         live + " AND (w.cat_year IS NULL)",
         {},
         false},
        {"a date among other lacking fields",
         {{"lacks_field", {"medium", "date_text"}}},
         live + " AND NOT (w.cat_fields && $1) AND (w.cat_year IS NULL)",
         {R"({"medium"})"},
         false},
        {"places ask the group and release tables",
         {{"in_collection", "0F6C7E6A-1111-4111-8111-111111111111"},
          {"not_in_any_collection", true},
          {"sent_to", {"website"}},
          {"has_picture", true}},
         live + " AND EXISTS (SELECT 1 FROM collection_group_items gi JOIN collection_groups g ON "
                "g.group_id = gi.group_id WHERE gi.work_id = w.id AND gi.group_id = $1 AND "
                "g.retracted_at IS NULL) AND NOT EXISTS (SELECT 1 FROM collection_group_items gi "
                "JOIN collection_groups g ON g.group_id = gi.group_id WHERE gi.work_id = w.id AND "
                "g.retracted_at IS NULL) AND EXISTS (SELECT 1 FROM release_items ri JOIN releases "
                "r ON r.id = ri.release_id WHERE ri.work_id = w.id AND r.state = 'live' AND "
                "r.place = ANY($2)) AND (w.has_picture = TRUE)",
         {"0f6c7e6a-1111-4111-8111-111111111111", "{\"website\"}"},
         false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.reason);
        const catalog::Built built = compile(one.filter);
        EXPECT_EQ(built.sql, one.sql);
        EXPECT_EQ(texts(built.params), one.params);
        EXPECT_EQ(built.plain, one.plain);
        EXPECT_EQ(built.term_params.size(), built.terms.size());
        // The word parameters come last, one for each word, after the base_params parameters of
        // the other conditions.
        EXPECT_EQ(built.base_params + built.terms.size(), built.params.size());
        // The SQL without the words is a prefix of the whole, so it can run on its own with the
        // first base_params parameters.
        EXPECT_EQ(built.sql.substr(0, built.base_sql.size()), built.base_sql);
    }
    const catalog::Built words = compile({{"query", "b a b"}, {"sources", {"x"}}});
    // A repeated word is kept, so words and parameters stay matched one to one.
    EXPECT_EQ(words.terms, (std::vector<std::string>{"b", "a", "b"}));
    // Indexes into params count from 0, while the SQL numbers count from 1: the source is
    // params[0] and $1, and the first "b" is params[1] and $2.
    EXPECT_EQ(words.term_params, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(words.base_sql, live + " AND (w.source = $1)");
}

TEST_F(FilterTest, GroupsAndReleasesAreAsked) {
    // Group a is open and group b retracted; release c1 is live on website and c2 withdrawn from
    // guides. The third argument of set_config makes the setting last for the current transaction
    // only, so the setting and the release inserts have to share one BEGIN and COMMIT.
    run(R"sql(
        SELECT group_apply('00000000-0000-0000-0000-00000000000a', 'group',
                           '{"kind": "museum", "slug": "a", "title": "A"}', 'assert', 'test');
        SELECT group_apply('00000000-0000-0000-0000-00000000000b', 'group',
                           '{"kind": "museum", "slug": "b", "title": "B", "retracted": true}',
                           'assert', 'test');
        BEGIN;
        SELECT set_config('trezzolane.release_apply', 'test', true);
        INSERT INTO releases (id, group_id, place, state, sent_by, file, file_sha256, works_sent,
                              works_held, rights_rule, receipt)
        VALUES ('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-00000000000a',
                'website', 'live', 'test', 'c1.json', 'x', 1, 0, 'strict', ''),
               ('00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-00000000000a',
                'guides', 'withdrawn', 'test', 'c2.json', 'x', 1, 0, 'strict', '');
        COMMIT;)sql");
    // Each key names the one place its work is put in below; "loose" is put in none.
    for (const char* key : {"in_group", "in_retracted", "loose", "sent", "ended"}) {
        add_bare_work(key);
    }
    // The group items and release items name works by md5 of their key, the id add_bare_work gave
    // them, so the two must use the same keys.
    run(R"sql(
        SELECT group_apply('00000000-0000-0000-0000-00000000000a', 'items',
                           jsonb_build_array(md5('in_group')::uuid), 'assert', 'test');
        SELECT group_apply('00000000-0000-0000-0000-00000000000b', 'items',
                           jsonb_build_array(md5('in_retracted')::uuid), 'assert', 'test');
        BEGIN;
        SELECT set_config('trezzolane.release_apply', 'test', true);
        INSERT INTO release_items (release_id, position, work_id, sent)
        VALUES ('00000000-0000-0000-0000-0000000000c1', 1, md5('sent')::uuid, true),
               ('00000000-0000-0000-0000-0000000000c2', 1, md5('ended')::uuid, true);
        COMMIT;)sql");
    // Runs the built condition and gives the keys found, in order, as one text. With no row to
    // join, string_agg yields null, which the expected values below read as an empty text.
    const auto matching = [this](const json& given) {
        const catalog::Built built = compile(given);
        auto rows = db().exec(
            "SELECT string_agg(w.source_id, ' ' ORDER BY w.source_id) FROM art_works w WHERE " +
                built.sql,
            catalog::as_params(built.params));
        EXPECT_TRUE(rows) << rows.failure_text();
        return rows ? std::string(rows->text(0, 0)) : std::string();
    };
    // The id is given with a capital A, while the group was made with a small one; both name the
    // same group.
    EXPECT_EQ(matching({{"in_collection", "00000000-0000-0000-0000-00000000000A"}}), "in_group");
    // The group does hold in_retracted, but a retracted group answers as if it were empty.
    EXPECT_EQ(matching({{"in_collection", "00000000-0000-0000-0000-00000000000b"}}), "");
    // By the same rule, in_retracted counts as being in no collection, and in_group is the one
    // work left out.
    EXPECT_EQ(matching({{"not_in_any_collection", true}}), "ended in_retracted loose sent");
    // The work "ended" went to guides, which is asked for here, but its release is withdrawn and
    // so does not count.
    EXPECT_EQ(matching({{"sent_to", {"website", "guides"}}}), "sent");
    EXPECT_EQ(matching({{"sent_to", {"mobile_app"}}}), "");
}

TEST_F(FilterTest, PercentAndUnderscoreInASearchAreLiteral) {
    // Each title has a partner that would match if the sign kept its meaning in LIKE: "100%" would
    // also find "1000 sheep", and "a_b" would also find "axb".
    for (const auto& [key, title] :
         std::vector<std::pair<std::string, std::string>>{{"pct", "100% wool"},
                                                          {"digits", "1000 sheep"},
                                                          {"under", "a_b"},
                                                          {"other", "axb"},
                                                          {"slash", "c\\d"}}) {
        add_bare_work(key);
        put_fact(key, "title", title);
    }
    const auto matching = [this](const std::string& query) {
        const catalog::Built built = compile({{"query", query}});
        auto rows = db().exec(
            "SELECT string_agg(w.source_id, ' ' ORDER BY w.source_id) FROM art_works w WHERE " +
                built.sql,
            catalog::as_params(built.params));
        EXPECT_TRUE(rows) << rows.failure_text();
        return rows ? std::string(rows->text(0, 0)) : std::string();
    };
    EXPECT_EQ(matching("100%"), "pct");
    // Unescaped, this would match every title, and so would the underscore below.
    EXPECT_EQ(matching("%"), "pct");
    EXPECT_EQ(matching("a_b"), "under");
    EXPECT_EQ(matching("_"), "under");
    // An unescaped backslash would be taken as LIKE's escape sign, and the pattern would look for
    // "cd" instead.
    EXPECT_EQ(matching("c\\d"), "slash");
}

TEST_F(FilterTest, AWorkWhoseDateNamesNoYearLacksADate) {
    // All three works have a date_text fact, but only "c. 1890" gives a year; the work added after
    // them has no date fact at all. Lacking a date asks about the year, so the two unreadable
    // dates are found beside the missing one.
    for (const auto& [key, date] : std::vector<std::pair<std::string, std::string>>{
             {"known", "c. 1890"}, {"unknown", "date not known"}, {"undated", "n.d."}}) {
        add_bare_work(key);
        put_fact(key, "date_text", date);
    }
    add_bare_work("none");
    const catalog::Built built = compile({{"lacks_field", {"date_text"}}});
    auto rows = db().exec(
        "SELECT string_agg(w.source_id, ' ' ORDER BY w.source_id) FROM art_works w WHERE " +
            built.sql,
        catalog::as_params(built.params));
    ASSERT_TRUE(rows) << rows.failure_text();
    EXPECT_EQ(rows->text(0, 0), "none undated unknown");
}

// Harbour is in the catalogue; "lighthouse" only in the lexicon, its work renamed since.
class CorrectionTest : public FilterTest {
protected:
    void SetUp() override {
        FilterTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Both works keep the default source, museum, which the tests with a sources condition
        // rely on.
        add_bare_work("harbour");
        put_fact("harbour", "title", "Harbour at dusk");
        add_bare_work("renamed");
        put_fact("renamed", "title", "Lighthouse");
        // The second title goes in as a batch of its own, so the upkeep for the first has already
        // put "lighthouse" in the lexicon before the work loses it.
        put_fact("renamed", "title", "Beacon", "batch-2");
    }

    // Gives the whole parameter list after correction, the base conditions' values first and then
    // one pattern for each word.
    std::vector<std::string> corrected(const json& given) {
        const catalog::Built built = compile(given);
        auto params = catalog::corrected_params(db(), built);
        EXPECT_TRUE(params) << params.failure_text();
        return params ? texts(*params) : std::vector<std::string>{};
    }
};

// A word that is not replaced comes back as typed and in its place, so the list keeps its length
// and order and can be bound to the SQL that was built before the correction.
TEST_F(CorrectionTest, OnlyAWordUnknownAndNotFoundAsTypedIsReplaced) {
    // Misspelt: replaced by the nearest word that works still hold; the base conditions stay.
    EXPECT_EQ(corrected({{"query", "harbor dusk"}, {"sources", {"museum"}}}),
              (std::vector<std::string>{"museum", "%harbour%", "%dusk%"}));
    // Found as typed (inside "harbour"), though the lexicon holds a closer whole word.
    EXPECT_EQ(corrected({{"query", "harbou"}}), (std::vector<std::string>{"%harbou%"}));
    // A word of the lexicon is never replaced, even when it finds nothing any more.
    EXPECT_EQ(corrected({{"query", "lighthouse"}}), (std::vector<std::string>{"%lighthouse%"}));
    // Never corrected to a word no work holds any more.
    EXPECT_EQ(corrected({{"query", "lighthuose"}}), (std::vector<std::string>{"%lighthuose%"}));
    // Nothing near at all.
    EXPECT_EQ(corrected({{"query", "zzzqqq"}}), (std::vector<std::string>{"%zzzqqq%"}));
}

TEST_F(CorrectionTest, TheCorrectionNamesTheWordsItSearches) {
    const catalog::Built built = compile({{"query", "harbor dusk"}});
    auto corrected = catalog::correct_search(db(), built);
    ASSERT_TRUE(corrected) << corrected.failure_text();
    EXPECT_TRUE(corrected->replaced);
    // The list holds every word searched, in the order typed, and not just the replaced one:
    // "dusk" was found as it stands.
    EXPECT_EQ(corrected->words, (std::vector<std::string>{"harbour", "dusk"}));
    auto typed = catalog::correct_search(db(), compile({{"query", "harbour"}}));
    ASSERT_TRUE(typed) << typed.failure_text();
    // A word found as typed leaves the flag false, which tells a caller that there is no other
    // word to name.
    EXPECT_FALSE(typed->replaced);
}

TEST_F(CorrectionTest, ACorrectionAddsNoPunctuation) {
    // The lexicon holds the word only with punctuation around it, never bare; the correction
    // searches the bare word, which finds both works. Punctuation inside a word stays.
    add_bare_work("comma");
    // The comma and the brackets make two different lexicon entries of one word. Were the comma
    // kept, the pattern would be %constable,% and would miss the work with the brackets; the bare
    // %constable% is inside both texts.
    put_fact("comma", "title", "After Constable, a study");
    add_bare_work("brackets");
    put_fact("brackets", "title", "Mill (constable)");
    add_bare_work("inside");
    // The full stop at the end has to go, while the hyphen inside has to stay.
    put_fact("inside", "title", "View of Saint-Remy.");

    const struct {
        const char* typed;
        const char* searched;
    } cases[] = {{"constabel", "constable"}, {"saint-remi", "saint-remy"}};

    for (const auto& c : cases) {
        auto corrected = catalog::correct_search(db(), compile({{"query", c.typed}}));
        ASSERT_TRUE(corrected) << corrected.failure_text();
        EXPECT_EQ(corrected->words, (std::vector<std::string>{c.searched})) << c.typed;
        // The pattern that is bound must carry the same word as the list of words, or the search
        // would show one word and look for another.
        EXPECT_EQ(texts(corrected->params),
                  (std::vector<std::string>{std::string("%") + c.searched + "%"}))
            << c.typed;
    }
}

// Whether a word is found as typed is asked under the filter's other conditions, but the
// replacement may come from works outside them: no work here has the source "other", and "harbour"
// is still offered. Without the sources condition the same word is left alone.
TEST_F(CorrectionTest, AWordFoundOnlyOutsideTheFilterIsStillCorrected) {
    // "harbou" is found as typed inside "harbour", but not among the works of this source.
    EXPECT_EQ(corrected({{"query", "harbou"}, {"sources", {"other"}}}),
              (std::vector<std::string>{"other", "%harbour%"}));
}

TEST_F(FilterTest, AFilterFillsASelection) {
    for (const char* key : {"a", "b", "c"}) {
        // Two works match the filter below and the third has another source, so a fill that
        // ignored the condition would store 3.
        add_bare_work(key, std::string_view(key) == "c" ? "other" : "museum");
    }
    const std::string selection = "00000000-0000-0000-0000-0000000000e1";
    const catalog::Built built = compile({{"sources", {"museum"}}});
    // The parameters are passed beside the built filter, so a corrected list can be given with the
    // same SQL. The result is the number of works stored.
    auto filled = catalog::fill_selection_works(db(), selection, built, built.params);
    ASSERT_TRUE(filled) << filled.failure_text();
    EXPECT_EQ(*filled, 2);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM trezzolane_workspace.selection_works WHERE selection_id = "
               "'00000000-0000-0000-0000-0000000000e1' AND work_id IN (md5('a')::uuid, "
               "md5('b')::uuid)"),
        "2");
    const catalog::Built none = compile({{"sources", {"nowhere"}}});
    auto empty = catalog::fill_selection_works(db(), selection, none, none.params);
    ASSERT_TRUE(empty) << empty.failure_text();
    // A filter that matches nothing is a successful fill of 0 works, and it leaves the two already
    // stored under this selection in place.
    EXPECT_EQ(*empty, 0);
    // Filling does not replace or skip works already stored: the same works under the same
    // selection id break the primary key and the whole call fails. A selection id is therefore
    // good for one fill of a given work.
    auto again = catalog::fill_selection_works(db(), selection, built, built.params);
    ASSERT_FALSE(again);
    // Compares the beginning of the message only, since the detail goes on to name the particular
    // key that clashed.
    EXPECT_EQ(again.failure_text().rfind(
                  "selection fill failed: duplicate key value violates unique constraint "
                  "\"selection_works_pkey\" (SQLSTATE 23505); detail: Key ",
                  0),
              0u)
        << again.failure_text();
}

// The filter needs a search word, because normalising it is what calls catalog_norm. The function
// is dropped with CASCADE so that whatever depends on it does not block the drop. The filter is
// built directly, since the fixture's compile would record the expected failure as a test failure.
TEST_F(FilterTest, ASearchWordFailsClearlyWithoutTheCatalogueSchema) {
    run("DROP FUNCTION catalog_norm(text) CASCADE");
    auto built = catalog::build_filter(db(), catalog::Filter{.query = "harbour"});
    EXPECT_THAT(built,
                support::FailsWith("catalog_norm is missing — has sql/catalog been applied? "
                                   "function catalog_norm(unknown) does not exist"));
}

} // namespace
