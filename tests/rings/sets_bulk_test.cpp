#include "rings/maintenance.hpp"
#include "rings/sets/undo.hpp"
#include "sets_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    const std::string set_id = staged_new_works(100000);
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

    auto undone = rings::sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(undone->facts_removed, 100000);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works") + scalar("SELECT count(*) FROM art_facts"),
              "00");

    // The upkeep vacuums what the undo emptied, so the planner no longer counts the rows it took.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (upkeep_.vacuuming() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(upkeep_.vacuuming());
    EXPECT_EQ(scalar("SELECT string_agg(c.relname || ' ' || c.reltuples::bigint || ' ' || "
                     "(s.vacuum_count > 0), ', ' ORDER BY c.relname) FROM pg_class c JOIN "
                     "pg_stat_user_tables s ON s.relid = c.oid WHERE c.relname IN ('art_facts', "
                     "'art_works')"),
              "art_facts 0 true, art_works 0 true");
}

// The upkeep rebuilds the works' indexes concurrently after a large change. A bring-in big enough
// to rebuild the indexes itself that arrives meanwhile must not drop them under the rebuild: the
// rebuild waits for the apply and the apply would wait for the rebuild, and the server would end
// one of them as a deadlock. Here an older reader holds the rebuild in its wait while the set is
// applied.
TEST_F(SetsTest, ABulkBringInDuringTheIndexRebuildEndsAndSoDoesTheRebuild) {
    // The bulk path at a thousand works, so the case stays small.
    run("CREATE OR REPLACE FUNCTION trezzolane_workspace.large_set_at() RETURNS bigint "
        "LANGUAGE sql IMMUTABLE AS $fn$ SELECT 1000::bigint $fn$");
    const std::string set_id = staged_new_works(1000);
    const std::string indexes = scalar(indexes_sql);

    door::pg::Connection reader = connect_again();
    ASSERT_TRUE(reader.exec("BEGIN ISOLATION LEVEL REPEATABLE READ"));
    ASSERT_TRUE(reader.exec("SELECT count(*) FROM art_works"));

    door::pg::Result<void> rebuilt = tl::unexpected(door::pg::Error("the rebuild did not run"));
    std::thread rebuild([&] { rebuilt = rings::maintenance::rebuild_works_indexes(*pool()); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scalar("SELECT count(*) FROM pg_stat_progress_create_index "
                  "WHERE relid = 'art_works'::regclass") == "0" &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The reader lets the rebuild go on while the apply runs, so a rebuild that waits for the
    // apply meets an apply that waits for it.
    std::thread reader_ends([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(reader.exec("COMMIT"));
    });

    auto receipt = plan_and_apply(set_id);
    reader_ends.join();
    rebuild.join();
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_TRUE(rebuilt) << rebuilt.failure_text();
    EXPECT_EQ(receipt->works_added, 1000);
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE title LIKE 'Work %'"), "1000");
    EXPECT_EQ(scalar(indexes_sql), indexes);
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_index WHERE indrelid = 'art_works'::regclass "
                     "AND NOT indisvalid"),
              "0");
}

// An apply or undo of thousands of works analyses the works inside its transaction, and the row
// count an ANALYZE records outlives a rollback. When such a change fails at its commit, the upkeep
// counts the works again afterwards; without it the planner took the works of a failed undo for
// none, and the next undo ran for minutes.
TEST_F(SetsTest, AFailedLargeChangeLeavesThePlannerCountingTheWorksThatAreThere) {
    const std::string set_id = staged_new_works(5000);
    const auto counted = [&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (upkeep_.vacuuming() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(upkeep_.vacuuming());
        return scalar("SELECT (SELECT count(*) FROM art_works) || ' ' || reltuples::bigint "
                      "FROM pg_class WHERE oid = 'art_works'::regclass");
    };
    // Refuses, at commit, the next statement of the given kind on the works.
    const auto refuse_at_commit = [&](std::string_view event) {
        run(fmt::format(R"sql(
            CREATE OR REPLACE FUNCTION refuse_at_commit_test() RETURNS trigger LANGUAGE plpgsql AS
            $fn$ BEGIN RAISE EXCEPTION 'refused at commit'; END $fn$;
            DROP TRIGGER IF EXISTS refuse_at_commit ON art_works;
            CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER {} ON art_works
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit_test())sql",
                        event));
    };

    refuse_at_commit("INSERT");
    auto failed_apply = plan_and_apply(set_id);
    ASSERT_FALSE(failed_apply);
    EXPECT_EQ(counted(), "0 0");

    run("DROP TRIGGER refuse_at_commit ON art_works");
    auto receipt = plan_and_apply(set_id);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(counted(), "5000 5000");

    refuse_at_commit("DELETE");
    auto failed_undo = rings::sets::undo(upkeep_, pool(), receipt->id, actor());
    ASSERT_FALSE(failed_undo);
    EXPECT_EQ(counted(), "5000 5000");
}

} // namespace
