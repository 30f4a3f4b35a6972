#include "rings/sets/undo.hpp"
#include "sets_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using rings_test::SetsTest;

constexpr std::string_view indexes_sql =
    "SELECT string_agg(tablename || ' ' || indexname || ' ' || indexdef, E'\\n' ORDER BY "
    "tablename, indexname) "
    "FROM pg_indexes WHERE tablename IN ('art_works', 'art_facts', 'archive_events')";

constexpr std::string_view index_oids_sql =
    "SELECT string_agg(c.oid::text, ',' ORDER BY c.relname) FROM pg_class c "
    "JOIN pg_index i ON i.indexrelid = c.oid WHERE i.indrelid IN ('art_works'::regclass, "
    "'art_facts'::regclass, "
    "'archive_events'::regclass) AND NOT i.indisunique";

TEST_F(SetsTest, AHundredThousandNewWorksTakeTheBulkPathAndEveryIndexComesBack) {
    const std::string set_id = new_set();
    run(fmt::format(R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id)
        SELECT '{0}', g * 2, 'add_work', md5('w' || g)::uuid, 'museum', g::text FROM generate_series(1, 100000) g;
        INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer)
        SELECT '{0}', g * 2 + 1, 'fact', md5('w' || g)::uuid, 'title', to_jsonb('Work ' || g), 'museum', 'museum'
        FROM generate_series(1, 100000) g)sql",
                    set_id));
    const std::string indexes = scalar(indexes_sql);
    const std::string oids = scalar(index_oids_sql);

    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->works_added, 100000);
    EXPECT_EQ(receipt->facts_written, 100000);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE title LIKE 'Work %'"), "100000");
    EXPECT_EQ(scalar(indexes_sql), indexes);
    // Built again, so the bulk path was taken.
    EXPECT_NE(scalar(index_oids_sql), oids);

    auto undone = rings::sets::undo(upkeep_, pool(), receipt->id);
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(undone->facts_removed, 100000);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works") + scalar("SELECT count(*) FROM art_facts"),
              "00");
}

} // namespace
