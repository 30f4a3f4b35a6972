/*
 * Checks that a PostgreSQL table or view is read in batches without losing or repeating a row, and
 * that reading can go on later from a stored cursor. The first tests need no server: they cover
 * the name check and the parsing of a stored row position. The others open a source on the
 * fixture's database, take batches until one reports that no more follow, and compare the rows
 * with those the owner reads directly. The list of relations drives the general tests, while the
 * single tests pin down exact cursors, batch sizes and refusals.
 */
#include "import/ident.hpp"
#include "import/intake/pg_source.hpp"
#include "museum_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace museum_test {
namespace {

using import::intake::engine::PgSource;
using nlohmann::json;

TEST(PlainNames, OnlyAsciiLettersDigitsAndUnderscorePass) {
    struct Case {
        std::string name;
        bool passes;
    };

    const std::vector<Case> cases = {
        {"Objects_2024", true},
        {"2024", true},
        {"bad-name", false},
        {"café", false},
        {"", false},
        {"a b", false},
        {"a\"b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = import::ident::check_plain_ident(c.name, "table name");
        EXPECT_EQ(static_cast<bool>(checked), c.passes);
        if (!c.passes) {
            // The second argument of check_plain_ident becomes the noun at the end of the refusal.
            EXPECT_EQ(checked.failure_text(), "'" + c.name + "' is not a plain table name");
        }
    }
}

TEST(CtidLiteral, AcceptsOnlyAPairOfBlockAndOffset) {
    struct Case {
        std::string stored;
        std::optional<std::string> literal;
    };

    // A block number has 32 bits and an offset 16, so 4294967295 and 65535 are the largest that
    // pass, and one more of either is refused. Spaces and a plus sign are accepted but do not
    // reach the literal. Text after the closing bracket is refused, since the result is meant to
    // stand in SQL.
    const std::vector<Case> cases = {
        {"(12,7)", "'(12,7)'::tid"},
        {"  ( +4294967295 , 65535 ) ", "'(4294967295,65535)'::tid"},
        {"(4294967296,1)", std::nullopt},
        {"(1,65536)", std::nullopt},
        {"(1,-1)", std::nullopt},
        {"(1)", std::nullopt},
        {"1,2", std::nullopt},
        {"(1,2);DROP TABLE x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto literal = import::intake::engine::ctid_after_literal(c.stored);
        if (c.literal) {
            ASSERT_TRUE(literal) << literal.failure_text();
            EXPECT_EQ(*literal, *c.literal);
        } else {
            ASSERT_FALSE(literal);
            std::string trimmed = c.stored;
            // The refusal is expected to quote the text without its outer spaces; the refused
            // cases here have none, so for them the trimming changes nothing.
            trimmed.erase(0, trimmed.find_first_not_of(' '));
            trimmed.erase(trimmed.find_last_not_of(' ') + 1);
            EXPECT_EQ(literal.failure_text(), "cursor ctid '" + trimmed + "' is not a tid");
        }
    }
}

class PgSourceTest : public MuseumTest {
protected:
    // The source, or none with the failure recorded: each caller stops at ASSERT_TRUE.
    std::optional<PgSource> open(const std::string& table) {
        auto source = PgSource::open(access_.door, museum(), table);
        EXPECT_TRUE(source) << source.failure_text();
        if (!source) {
            return std::nullopt;
        }
        return std::move(*source);
    }

    // Reads to the end; the sizes of the batches read, the empty last one included when there is
    // one.
    static std::vector<json> drain(PgSource& source, std::vector<std::size_t>* sizes = nullptr) {
        std::vector<json> records;
        for (;;) {
            auto batch = source.next_batch();
            EXPECT_TRUE(batch) << batch.failure_text();
            // A failed batch ends the loop with the rows read so far; the failure is already
            // recorded, and without this return the loop would dereference a missing batch.
            if (!batch) {
                return records;
            }
            EXPECT_TRUE(batch->unreadable.empty());
            if (sizes != nullptr) {
                sizes->push_back(batch->records.size());
            }
            records.insert(records.end(), batch->records.begin(), batch->records.end());
            // Checked after the rows are added, because the last batch may still carry some: the
            // third batch of objects has 500.
            if (!batch->more) {
                return records;
            }
        }
    }
};

struct Relation {
    std::string name;
    PgSource::Mode mode;
    std::size_t rows;
    // Statements until the source is exhausted.
    std::size_t batches;
};

// The batch counts follow from the limit of 2000 rows: 4500 is 2000 + 2000 + 500, 2250 is 2000 +
// 250, and 2105 is 2000 + 105. The 2000 rows of exact need a second, empty batch. The 45 rows of
// pictures stay far below the row limit, so only the byte budget can split them.
const std::vector<Relation> relations = {
    {"objects", PgSource::Mode::keyset, 4500, 3},
    {"pairs", PgSource::Mode::keyset, 4500, 3},
    {"loose", PgSource::Mode::ctid, 4500, 3},
    {"highlights", PgSource::Mode::view, 2250, 2},
    {"echoes", PgSource::Mode::view, 2105, 2},
    {"exact", PgSource::Mode::keyset, 2000, 2},
    // 800 kB of JSON text a row: each batch ends once its rows reach the byte budget.
    {"pictures", PgSource::Mode::keyset, 45, 2},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Relation;
// without it a failing case would print the struct's raw bytes.
void PrintTo(const Relation& relation, std::ostream* out) {
    *out << relation.name;
}

// One relation a case, so that the cases, each reading a whole relation through museum reads,
// spread over the machine's cores.
class PgSourceRelationTest : public PgSourceTest, public testing::WithParamInterface<Relation> {};

TEST_P(PgSourceRelationTest, ReadsEveryRowExactlyOnce) {
    const Relation& relation = GetParam();
    auto source = open(relation.name);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->mode(), relation.mode);
    std::vector<std::size_t> sizes;
    const std::vector<json> records = drain(*source, &sizes);
    EXPECT_EQ(records.size(), relation.rows);
    // Both sides are sorted lists that keep duplicates, so a skipped row and a row read twice both
    // show, even among the 2100 equal rows of echoes.
    EXPECT_EQ(texts_of(records), all_rows(relation.name));
    // Fatal on a mismatch, so that sizes is known to be non-empty when back() is called below.
    ASSERT_EQ(sizes.size(), relation.batches);
    EXPECT_LT(sizes.back(), import::intake::engine::pg_batch_rows);
}

// Each drive is a new museum read.
TEST_P(PgSourceRelationTest, ResumesAfterEveryBatchInANewSourceFromTheStoredCursor) {
    const Relation& relation = GetParam();
    std::vector<json> records;
    std::optional<json> stored;
    for (std::size_t drive = 0; drive < relation.batches; ++drive) {
        // Each drive reads one batch and stops, as a paused run does; the cursor goes through its
        // stored text.
        auto source = open(relation.name);
        ASSERT_TRUE(source);
        // On the first drive stored is empty, which means reading from the start.
        ASSERT_TRUE(source->start_after(stored));
        auto batch = source->next_batch();
        ASSERT_TRUE(batch) << batch.failure_text();
        records.insert(records.end(), batch->records.begin(), batch->records.end());
        // Taken after next_batch, when the cursor stands at the end of the rows just added; taken
        // earlier it would make the next drive read them again.
        stored = json::parse(source->cursor().dump());
        // Only the last planned drive may report the end. For exact, the first drive still says
        // more, and the second brings no rows and says no.
        EXPECT_EQ(batch->more, drive + 1 < relation.batches);
        if (!batch->more) {
            break;
        }
    }
    EXPECT_EQ(texts_of(records), all_rows(relation.name));
}

INSTANTIATE_TEST_SUITE_P(EveryKeyMode,
                         PgSourceRelationTest,
                         testing::ValuesIn(relations),
                         [](const testing::TestParamInfo<Relation>& param) {
                             // gtest accepts only letters, digits and underscores in a case name,
                             // so each relation added to the list needs a unique name of that
                             // form.
                             return param.param.name;
                         });

TEST_F(PgSourceTest, KeysetBatchesEndAtTheKeyOfTheirLastRow) {
    auto source = open("objects");
    ASSERT_TRUE(source);
    ASSERT_EQ(source->key_columns(), std::vector<std::string>{"id"});
    // Before the first batch the cursor holds an empty key, which start_after also accepts as a
    // position.
    EXPECT_EQ(source->cursor(), json({{"keyset", ""}}));
    std::vector<std::size_t> sizes;
    for (int n = 1; n <= 3; ++n) {
        auto batch = source->next_batch();
        ASSERT_TRUE(batch) << batch.failure_text();
        sizes.push_back(batch->records.size());
        // Keys compare as text, so "10" comes before "9".
        const std::string last =
            scalar(museum(),
                   "SELECT id::text FROM public.objects ORDER BY id::text OFFSET " +
                       std::to_string(std::min(n * 2000, 4500) - 1) + " LIMIT 1");
        // The offsets looked up are 1999, 3999 and 4499: the last row of each batch counted from
        // zero, with min holding the third at the table's 4500 rows instead of 6000.
        EXPECT_EQ(source->cursor(), json({{"keyset", last}}));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 2000, 500}));
}

TEST_F(PgSourceTest, TheWholeCompositeKeyIsTheCursor) {
    auto source = open("pairs");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->key_columns(), (std::vector<std::string>{"a", "b"}));
    // The batch takes all 1500 rows of k0 and 500 of k1. Since b is ordered as text, the 500th
    // value there is "1447", coming after "0", "1", "10", "100" and "1000"; ordered as numbers it
    // would be 499.
    ASSERT_TRUE(source->next_batch());
    // The first key value "k1" runs across the end of the first batch.
    EXPECT_EQ(source->cursor(), json({{"keyset", json::array({"k1", "1447"})}}));
}

TEST_F(PgSourceTest, ATableOfExactlyOneBatchEndsWithAnEmptyBatch) {
    auto source = open("exact");
    ASSERT_TRUE(source);
    std::vector<std::size_t> sizes;
    (void)drain(*source, &sizes);
    // A full batch does not show whether rows follow, so the end is found only by a further read
    // that returns none.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2000, 0}));
}

TEST_F(PgSourceTest, RefusesWhatIsNoPlainTableOrViewOfThePublicSchema) {
    struct Case {
        std::string table;
        std::string refusal;
    };

    // The first name fails the spelling check, and the others fail the lookup. The materialized
    // view frozen exists in public but is refused like a missing name, and zz is only a column of
    // other.loose.
    const std::vector<Case> cases = {
        {"bad-name", "'bad-name' is not a plain table name"},
        {"frozen", "'frozen' is not a table or view"},
        {"missing", "'missing' is not a table or view"},
        {"zz", "'zz' is not a table or view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto source = PgSource::open(access_.door, museum(), c.table);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.failure_text(), c.refusal);
    }
}

TEST_F(PgSourceTest, AStoredPositionMustFitTheRelationsKey) {
    auto objects = open("objects");
    ASSERT_TRUE(objects);
    EXPECT_TRUE(objects->start_after(json({{"keyset", ""}})));
    EXPECT_TRUE(objects->start_after(json({{"other", 1}})));
    // A two-part key cannot fit objects, whose key is the single column id.
    auto wrong = objects->start_after(json({{"keyset", json::array({"1", "2"})}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.failure_text(),
              "the stored position [\"1\",\"2\"] does not fit the key of 'objects'");

    auto loose = open("loose");
    ASSERT_TRUE(loose);
    // A ctid position is stored under "keyset" too. Here start_after accepts it, and the block
    // number, larger than 4294967295, is refused only when next_batch runs.
    ASSERT_TRUE(loose->start_after(json({{"keyset", "(99999999999,1)"}})));
    auto batch = loose->next_batch();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.failure_text(), "cursor ctid '(99999999999,1)' is not a tid");
}

TEST_F(PgSourceTest, TheDatabasesOwnSearchPathChoosesNothing) {
    // The museum's search_path puts a schema with its own "objects" first.
    auto source = open("objects");
    ASSERT_TRUE(source);
    auto batch = source->next_batch();
    ASSERT_TRUE(batch) << batch.failure_text();
    for (const json& record : batch->records) {
        // The shadow table's only row has id -1, so a positive id shows that the row came from
        // public.
        ASSERT_GT(record.at("id").get<int>(), 0);
    }
}

} // namespace
} // namespace museum_test
