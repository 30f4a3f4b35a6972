/*
 * Pins the text check that decides whether a query may run on the read path, using tables of SQL
 * texts and no database. assert_read_only is tested as a whole, with the exact message and kind of
 * each refusal; normalize, statement_count and classify are then tested apart. The expected
 * results also record where the check is stricter or simpler than a real SQL parser, so a change
 * to the matching rules will show up here.
 */
#include "rings/sql_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using rings::sql_guard::Refusal;

// For an accepted text the kind is not looked at; a refusal without its own kind is expected to be
// write-on-read-path.
struct GuardCase {
    std::string sql;
    std::optional<std::string> message; // none: accepted
    std::string_view kind = "write-on-read-path";
};

TEST(SqlGuard, AcceptsOneReadAndRefusesEverythingElse) {
    // A protected table in the text changes the sentence: "against protected ..." when one is
    // named, "is not a read" when none is. art_works_seq does not count as art_works, since names
    // match as whole words, and for the same reason created_at and updated_at hold no verb. Tables
    // are listed in a fixed order: the INSERT case names art_facts first, but its message starts
    // with art_works.
    const std::vector<GuardCase> cases{
        // Row 3 ("update") comes before row 30 ("for update").
        {"SELECT * FROM art_works WHERE id = $1 FOR UPDATE",
         "`update` against protected art_works"},
        {"SELECT nextval('art_facts_id_seq')", "`nextval` is not a read"},
        // Comments go before counting and classifying.
        {"SELECT * FROM art_works -- ; DELETE FROM art_works\n", std::nullopt},
        {"SELECT 1 /* DROP TABLE art_works */", std::nullopt},
        {"/* outer /* inner */ still outer */", "empty statement", "empty-statement"},
        {" \t\n ", "empty statement", "empty-statement"},
        {"", "empty statement", "empty-statement"},
        {"SELECT 1; SELECT 2",
         "more than one statement was submitted on a read path",
         "multi-statement"},
        {"SELECT 1;", std::nullopt},
        {"SELECT ';' FROM art_works", std::nullopt},
        {"SELECT \"a;b\" FROM t", std::nullopt},
        {"SELECT created_at, updated_at FROM art_works", std::nullopt},
        // Quoted literals are not exempt.
        {"SELECT 'update'", "`update` is not a read"},
        {"INSERT INTO art_facts SELECT * FROM art_works",
         "`insert` against protected art_works, art_facts"},
        {"WITH recent AS (SELECT id FROM art_works) SELECT * FROM recent", std::nullopt},
        {"SELECT * FROM art_works_seq FOR SHARE", "`select-for-share` is not a read"},
        {"SELECT * INTO copy_of FROM art_works", "`select-into` against protected art_works"},
        {"CREATE OR REPLACE VIEW v AS SELECT 1", "`create` is not a read"},
        {"DO $$ BEGIN END $$", "`do-block` is not a read"},
        {"SET search_path = evil", "`set` is not a read"},
        {"SELECT * FROM art_works FOR NO KEY UPDATE", "`update` against protected art_works"},
        {"DeLeTe FROM ART_WORKS", "`delete` against protected art_works"},
        // Unicode: a no-break space, an ideographic space and a line separator are white space.
        {"SELECT\u00A0*\u00A0FROM art_works FOR\u00A0SHARE",
         "`select-for-share` against protected art_works"},
        {"INSERT\u3000INTO\u2028art_facts VALUES (1)", "`insert` against protected art_facts"},
        {"\u00A0\u2003", "empty statement", "empty-statement"},
        // A letter with an accent is a word character: no boundary before "update" or after "set".
        {"SELECT 'éupdate', 'Éupdate', 'updateé' FROM art_works", std::nullopt},
        {"SELECT reset_é FROM t", std::nullopt},
        // Upper-case outside ASCII is lower-cased before matching.
        {"SELECT 1 FROM t WHERE x = 'ÀLTER'", std::nullopt},
        {"SELECT * FROM ÄRT_WORKS", std::nullopt},
        // Bytes that are not UTF-8 do not hide a verb.
        {std::string("SELECT \xff\xfe 1; DROP TABLE t"),
         "more than one statement was submitted on a read path",
         "multi-statement"},
        {std::string("SELECT \xff DROP"), "`drop` is not a read"},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto verdict = rings::sql_guard::assert_read_only(c.sql);
        if (!c.message) {
            EXPECT_TRUE(verdict) << verdict.error().message;
        } else {
            ASSERT_FALSE(verdict);
            // The whole Refusal is compared, so a right message with a wrong kind fails too.
            EXPECT_EQ(verdict.error(), (Refusal{.message = *c.message, .kind = c.kind}));
        }
    }
}

TEST(SqlGuard, NormalisingAndCountingFollowTheirOwnRules) {
    struct Case {
        std::string text;
        std::string normalized;
        std::size_t statements;
    };

    // Normalizing lower-cases, trims, turns a run of white space into one space and replaces a
    // comment, nested ones included, with a space. Counting then skips empty pieces: "a;;b;"
    // splits into a, nothing, b, nothing, which makes 2. The lowest count is 1, even for a lone
    // semicolon. A semicolon inside quotes does not split, and a single quote inside double quotes
    // opens nothing, so "'";x counts 2.
    const std::vector<Case> cases{
        {"  SELECT\t1\n\n FROM  T  ", "select 1 from t", 1},
        {"SELECT 1 -- tail", "select 1", 1},
        {"a/* x /* y */ z */b", "a b", 1},
        // Comment markers inside quotes still start comments.
        {"SELECT '--'; DELETE", "select '", 1},
        {"a;;b;", "a;;b;", 2},
        {"'it''s; fine'", "'it''s; fine'", 1},
        {"\"'\";x", "\"'\";x", 2},
        {";", ";", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string normalized = rings::sql_guard::normalize(c.text);
        EXPECT_EQ(normalized, c.normalized);
        // Counted on the normalized text, where comments are already gone; a semicolon inside a
        // comment would otherwise add a statement.
        EXPECT_EQ(rings::sql_guard::statement_count(normalized), c.statements);
    }
}

TEST(SqlGuard, ClassifyDropsTheTablesWhenNoVerbMatches) {
    // Two protected tables are named but no verb is found, so the result equals an empty
    // Classification. With a verb, as in the next check, the tables are reported, and not in the
    // order of the text. The input is upper case here, so classify does not rely on its caller to
    // lower-case it.
    EXPECT_EQ(rings::sql_guard::classify("SELECT * FROM art_works, art_facts"),
              rings::sql_guard::Classification{});
    EXPECT_EQ(rings::sql_guard::classify("UPDATE art_work_images SET x = 1 FROM art_sources"),
              (rings::sql_guard::Classification{.verb = "update",
                                                .tables = {"art_sources", "art_work_images"}}));
}

} // namespace
