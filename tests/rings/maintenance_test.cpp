#include "rings/maintenance.hpp"
#include "support/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace rings::maintenance;
using namespace std::chrono_literals;

void wait_for_catch_up(const Upkeep& upkeep) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (upkeep.catching_up() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(upkeep.catching_up());
}

// The catalogue's queue and batch function stand in for the catalogue schema's.
class MaintenanceTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        support::LibraryDatabaseTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        run(R"sql(
            CREATE TABLE catalog_queue (work_id int PRIMARY KEY);
            CREATE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
            DECLARE taken int;
            BEGIN
                PERFORM pg_sleep(0.05);
                DELETE FROM catalog_queue WHERE work_id IN (SELECT work_id FROM catalog_queue LIMIT p_limit);
                GET DIAGNOSTICS taken = ROW_COUNT;
                RETURN taken;
            END $$;)sql");
    }

    void TearDown() override {
        upkeep_.stop();
        support::LibraryDatabaseTest::TearDown();
    }

    Upkeep upkeep_;
};

TEST_F(MaintenanceTest, CatchUpWorksOffTheQueueAndMissesNoWakeUp) {
    run("INSERT INTO catalog_queue SELECT generate_series(1, 1200)");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    // While a task runs, a start only hands over the pool.
    EXPECT_FALSE(upkeep_.start_catch_up(pool()));
    wait_for_catch_up(upkeep_);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_queue"), "0");

    // Work queued while passes run, each announced by a start, is always worked off.
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    for (int round = 0; round < 20; ++round) {
        run("INSERT INTO catalog_queue SELECT coalesce(max(work_id), 0) + 1 FROM catalog_queue");
        (void)upkeep_.start_catch_up(pool());
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    }
    wait_for_catch_up(upkeep_);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_queue"), "0");
}

// The program's exit: a running catch-up ends at its next step, its thread is joined, and nothing starts
// afterwards.
TEST_F(MaintenanceTest, StopEndsTheRunningTaskAndStartsNoOther) {
    run("INSERT INTO catalog_queue SELECT generate_series(1, 100000)");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    std::this_thread::sleep_for(100ms);
    upkeep_.stop();
    EXPECT_FALSE(upkeep_.catching_up());
    const std::string left = scalar("SELECT count(*) FROM catalog_queue");
    EXPECT_NE(left, "0");
    EXPECT_FALSE(upkeep_.start_catch_up(pool()));
    EXPECT_FALSE(upkeep_.rebuild_after(pool(), {.works_added = rebuild_threshold}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_queue"), left);
}

TEST_F(MaintenanceTest, AFailingBatchEndsTheTask) {
    run(R"sql(CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
              BEGIN RAISE EXCEPTION 'the queue is unreadable'; END $$)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    wait_for_catch_up(upkeep_);
    auto batch = catch_up_batch(*pool());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.failure_text(), "the queue is unreadable");
}

TEST_F(MaintenanceTest, ALibraryWithoutTheCatalogueHasNothingWaiting) {
    run("DROP FUNCTION catalog_catch_up(int)");
    auto batch = catch_up_batch(*pool());
    ASSERT_TRUE(batch) << batch.failure_text();
    EXPECT_EQ(*batch, 0);
}

TEST_F(MaintenanceTest, RebuildDropsOnlyInvalidLeftovers) {
    EXPECT_FALSE(upkeep_.rebuild_after(
        pool(),
        {.works_added = 49'000, .works_withdrawn = 999, .facts_written = 0, .facts_removed = 0}));
    EXPECT_FALSE(upkeep_.rebuilding());
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title) VALUES (gen_random_uuid(), 'same'), (gen_random_uuid(), 'same');
        COMMIT;
        CREATE INDEX art_works_valid_ccnew ON art_works (source);)sql");
    // A failed concurrent build leaves an invalid index behind, as an interrupted rebuild does.
    auto other = connect_again();
    EXPECT_FALSE(
        other.exec("CREATE UNIQUE INDEX CONCURRENTLY art_works_title_ccnew ON art_works (title)"));
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                     "WHERE c.relname = 'art_works_title_ccnew' AND NOT i.indisvalid"),
              "1");
    auto rebuilt = rebuild_works_indexes(*pool());
    ASSERT_TRUE(rebuilt) << rebuilt.failure_text();
    EXPECT_EQ(scalar("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                     "WHERE relname LIKE 'art_works%ccnew%'"),
              "art_works_valid_ccnew");
}

} // namespace
