/*
 * Writes facts of differing origin and age for one work into a test database, reads the work back
 * through work_record, and checks which value of each field is in use and which sentence explains
 * the choice. The facts go in as SQL in a committed transaction, so the read through the pool sees
 * them. A second test asks for an ID that has no row and checks the error text.
 */
#include "rings/origin.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace rings::origin;

constexpr std::string_view work = "11111111-1111-4111-8111-111111111111";

class WorkRecordTest : public rings_test::WriterTest {
protected:
    // Facts given as (field, value, source_type, layer, added_at), written as the writer would.
    void facts(std::string_view values) {
        // The third argument of set_config and the advisory lock both last only until the
        // transaction ends, so they must share the BEGIN and COMMIT with the inserts. The text in
        // values is pasted in as SQL, so the caller does the quoting.
        run(fmt::format(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title, artist_display, license, source, source_id)
            VALUES ('{0}', 'Card title', 'Card artist', '', 'museum', 'M-1') ON CONFLICT DO NOTHING;
            INSERT INTO art_facts (work_id, field, value, source_type, layer, added_at)
            SELECT '{0}', f, to_jsonb(v), s, l, t::timestamptz FROM (VALUES {1}) AS x(f, v, s, l, t);
            COMMIT;)sql",
                        work,
                        values));
    }

    WorkRecord record() {
        auto got = work_record(rings::ring1::SourceDb(pool()), common::WorkId::parse(work).value());
        if (!got) {
            // Not a fatal assertion, since those cannot be used in a function that returns a
            // value.
            ADD_FAILURE() << got.error().display();
            return {};
        }
        return *got;
    }

    static std::string in_use(const FieldView& view) {
        for (const auto& value : view.values) {
            if (value.in_use) {
                return value.value + "/" + value.origin;
            }
        }
        return "(none)";
    }
};

TEST_F(WorkRecordTest, OriginOrderThenNewestThenHighestId) {
    facts(R"sql(
        ('a', 'measured', 'derived', 'tool', '2024-05-01'),
        ('a', 'internet', 'internet', 'web', '2024-04-01'),
        ('a', 'museum', 'museum', 'museum', '2024-03-01'),
        ('a', 'curator', 'curator', 'curator', '2024-01-01'),
        ('b', 'measured', 'derived', 'tool', '2024-05-01'),
        ('b', 'internet', 'internet', 'web', '2024-04-01'),
        ('b', 'museum', 'museum', 'museum', '2024-03-01'),
        ('c', 'measured', 'derived', 'tool', '2024-05-01'),
        ('c', 'internet', 'internet', 'web', '2024-04-01'),
        ('d', 'older museum', 'museum', 'one', '2024-01-01'),
        ('d', 'newer museum', 'museum', 'two', '2024-02-01'),
        ('e', 'first id', 'museum', 'one', '2024-01-01'),
        ('e', 'higher id', 'museum', 'two', '2024-01-01'),
        ('f', 'override', 'derived', 'curator-override', '2024-01-01'),
        ('f', 'museum', 'museum', 'museum', '2024-06-01'),
        ('g', 'measured', 'derived', 'other', '2024-01-01'))sql");
    const WorkRecord got = record();
    // In f the layer decides the origin: derived with layer curator-override counts as the curator
    // and beats a museum fact five months newer. In g derived with another layer counts as
    // measured. title and artist_display have no facts, so their values come from the art_works
    // row and follow the fact fields.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a", "curator/curator"},
        {"b", "museum/museum"},
        {"c", "internet/internet"},
        {"d", "newer museum/museum"},
        {"e", "higher id/museum"},
        {"f", "override/curator"},
        {"g", "measured/measured"},
        {"title", "Card title/previous catalogue"},
        {"artist_display", "Card artist/previous catalogue"},
    };
    // Fatal, because the loop and the fixed indexes below would otherwise read past the end.
    ASSERT_EQ(got.fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(got.fields[i].field, expected[i].first);
        EXPECT_EQ(in_use(got.fields[i]), expected[i].second);
    }
    EXPECT_EQ(got.fields[0].why,
              "The curator's value is in use: a curator's value outranks the museum's.");
    EXPECT_EQ(got.fields[1].why,
              "The museum's value is in use: no curator or internet value stands beside it.");
    EXPECT_EQ(got.fields[2].why,
              "The internet value is in use: no curator or museum value stands beside it.");
    EXPECT_EQ(got.fields[6].why,
              "The value measured by the tool is in use: no other origin has one.");
    // Listed oldest first.
    EXPECT_EQ(got.fields[0].values.front().value, "curator");
    // The list goes by age and not by rank: the newest value of a is not the one in use.
    EXPECT_EQ(got.fields[0].values.back().value, "measured");
    EXPECT_EQ(got.work.license, "");
    EXPECT_EQ(got.work.rights, "unknown");
    EXPECT_FALSE(got.museum_record);
    EXPECT_TRUE(got.collections.empty());
    EXPECT_TRUE(got.live_on.empty());
    const auto json = to_json(got);
    // Index 7 is title, which no fact backs, so its date is an empty string and not null.
    EXPECT_EQ(json["fields"][7]["values"][0]["added_at"], "");
    EXPECT_TRUE(json["work"]["thumb"].is_null());
}

TEST_F(WorkRecordTest, MissingWork) {
    auto missing =
        work_record(rings::ring1::SourceDb(pool()),
                    common::WorkId::parse("99999999-9999-4999-8999-999999999999").value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "No work found with ID \"99999999-9999-4999-8999-999999999999\"");
}

} // namespace
