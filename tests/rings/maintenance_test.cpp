#include "library/layout.hpp"
#include "rings/claim_writer.hpp"
#include "rings/maintenance.hpp"
#include "support/database.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rings::maintenance;
using namespace std::chrono_literals;

void wait_for_rebuild(const Upkeep& upkeep) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (upkeep.rebuilding() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(upkeep.rebuilding());
}

void wait_for_catch_up(const Upkeep& upkeep) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (upkeep.catching_up() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(upkeep.catching_up());
}

void wait_for_vacuum(const Upkeep& upkeep) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (upkeep.vacuuming() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(upkeep.vacuuming());
}

class MaintenanceTest : public support::LibraryDatabaseTest {
protected:
    void TearDown() override {
        upkeep_.stop();
        support::LibraryDatabaseTest::TearDown();
    }

    // How many batches hold their mark, once one does or after 30 s.
    std::string batch_mark_once_held() {
        std::string running = "0";
        for (int i = 0; i < 3000 && running == "0"; ++i) {
            std::this_thread::sleep_for(10ms);
            running =
                scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                       "AND classid = 0 AND objid = 7106061 AND database = (SELECT oid FROM "
                       "pg_database WHERE datname = current_database())");
        }
        return running;
    }

    // Statements run in one transaction as a writer of the collection.
    void as_writer(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); {}; COMMIT;",
                        sql));
    }

    // A queue and a slow batch function of their own in place of the catalogue's, for the tests
    // that need a catch-up still running when they act.
    void stand_in_for_the_catalogue() {
        run(R"sql(
            CREATE TABLE catalog_queue (work_id int PRIMARY KEY);
            CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
            DECLARE taken int;
            BEGIN
                PERFORM pg_sleep(0.05);
                DELETE FROM catalog_queue WHERE work_id IN (SELECT work_id FROM catalog_queue LIMIT p_limit);
                GET DIAGNOSTICS taken = ROW_COUNT;
                RETURN taken;
            END $$;)sql");
    }

    Upkeep upkeep_;
};

// A writer cancels a catch-up batch by the server process that holds the batch's mark, and that
// cancel may arrive after the batch has ended (the writer read the locks before). It reaches no
// command then: the batches run on a connection of their own, which the library's pool never hands
// to a command, so a count or a page read never fails with "canceling statement due to user
// request" beside a change.
TEST_F(MaintenanceTest, AWritersLateCancelOfABatchReachesNoCommand) {
    run(R"sql(
        CREATE TABLE batch_sessions (pid int);
        CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN
            PERFORM pg_advisory_xact_lock(7106060);
            PERFORM pg_advisory_xact_lock(7106061);
            INSERT INTO batch_sessions VALUES (pg_backend_pid());
            RETURN 0;
        END $$;)sql");
    ASSERT_TRUE(upkeep_.start_catch_up(pool()));
    wait_for_catch_up(upkeep_);
    const std::string batch = scalar("SELECT max(pid)::text FROM batch_sessions");
    ASSERT_NE(batch, "");

    // The cancel, late, while the connection the pool hands out next runs a command's statement.
    auto lease = pool()->get();
    ASSERT_TRUE(lease) << lease.failure_text();
    std::thread cancel([&] {
        std::this_thread::sleep_for(200ms);
        door::pg::Connection writer = connect_again();
        EXPECT_TRUE(writer.exec("SELECT pg_cancel_backend($1::int)", {batch}));
    });
    auto counted = (*lease)->exec("SELECT count(*) FROM art_works, pg_sleep(1)");
    cancel.join();
    EXPECT_TRUE(counted) << counted.failure_text();
    // Nor is it the pool's other connection.
    EXPECT_NE(std::to_string((*lease)->backend_pid()), batch);
    auto other = pool()->get();
    ASSERT_TRUE(other) << other.failure_text();
    EXPECT_NE(std::to_string((*other)->backend_pid()), batch);
}

// The catalogue's own queue: works whose search data waits are made current by the catch-up.
TEST_F(MaintenanceTest, CatchUpWorksOffTheCatalogueQueueAndMissesNoWakeUp) {
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title) SELECT md5('q' || g)::uuid, 'Queued ' || g FROM generate_series(1, 1200) g;
        COMMIT;
        INSERT INTO catalog_pending (work_id) SELECT id FROM art_works;)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    // While a task runs, a start only hands over the pool.
    EXPECT_FALSE(upkeep_.start_catch_up(pool()));
    wait_for_catch_up(upkeep_);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE cat_search = lower(title)"), "1200");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'queued'"), "1200");

    // Work queued while passes run, each announced by a start, is always worked off.
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        UPDATE art_works SET title = 'Renamed';
        COMMIT;)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    for (int round = 0; round < 20; ++round) {
        run(fmt::format("INSERT INTO catalog_pending (work_id) VALUES (md5('q{}')::uuid)",
                        round + 1));
        (void)upkeep_.start_catch_up(pool());
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    }
    wait_for_catch_up(upkeep_);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_pending"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE cat_search = 'renamed'"), "20");
    // Their postings follow their search text: the old words go, the new ones come.
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'renamed'"), "20");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_words WHERE word = 'queued'"), "1180");
    EXPECT_EQ(scalar("SELECT count(*) FROM cat_lexicon WHERE word = 'renamed'"), "1");
}

// A batch holds the writers' lock while it runs: after one that ran longer than the aim the next
// is smaller, so a change started meanwhile waits less.
TEST_F(MaintenanceTest, ABatchThatRanLongIsFollowedByASmallerOne) {
    run(R"sql(
        CREATE TABLE batch_sizes (n serial, size int);
        CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN
            INSERT INTO batch_sizes (size) VALUES (p_limit);
            IF (SELECT count(*) FROM batch_sizes) > 3 THEN
                RETURN 0;
            END IF;
            -- 500 works a second: the first batch of the most takes a second.
            PERFORM pg_sleep(p_limit / 500.0);
            RETURN p_limit;
        END $$;)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    wait_for_catch_up(upkeep_);
    std::vector<int> sizes;
    std::istringstream listed(
        scalar("SELECT string_agg(size::text, ' ' ORDER BY n) FROM batch_sizes"));
    for (int size = 0; listed >> size;) {
        sizes.push_back(size);
    }
    ASSERT_EQ(sizes.size(), 4U);
    EXPECT_EQ(sizes[0], catch_up_batch_most);
    // At most the works the aim holds at 500 a second; fewer for the time around the sleep, which a
    // loaded machine can make as long as it likes, though never fewer than the least batch.
    const std::int32_t held = static_cast<std::int32_t>(500 * catch_up_batch_aim.count() / 1000);
    EXPECT_LE(sizes[1], held);
    EXPECT_GE(sizes[1], catch_up_batch_least);
    EXPECT_LE(sizes[2], sizes[1]);
}

// Only a catch-up batch gives way: a writer waits for another writer in the lock's queue for as
// long as it holds the lock, and cancels nothing of it.
TEST_F(MaintenanceTest, AWriterWaitsForAnotherWriterWithoutCancellingIt) {
    door::pg::Connection other = connect_again();
    ASSERT_TRUE(other.exec("BEGIN"));
    ASSERT_TRUE(rings::claim_writer(other, "other"));
    ASSERT_TRUE(rings::take_writer_lock(other));
    ASSERT_TRUE(db().exec("BEGIN"));
    ASSERT_TRUE(rings::claim_writer(db(), "test"));
    // The other writer is inside a statement while this one waits: a cancel would fail it.
    bool slept = false;
    std::thread ends_later([&other, &slept] {
        slept = other.exec("SELECT pg_sleep(0.5)").has_value();
        (void)other.exec("COMMIT");
    });
    std::this_thread::sleep_for(50ms);

    const auto started = std::chrono::steady_clock::now();
    auto taken = rings::take_writer_lock(db());
    const auto waited = std::chrono::steady_clock::now() - started;
    ends_later.join();
    ASSERT_TRUE(taken) << taken.failure_text();
    EXPECT_TRUE(slept);
    EXPECT_GE(waited, 300ms);
    // The writer's own statements wait for locks as before.
    EXPECT_EQ(scalar("SHOW lock_timeout"), "0");
    ASSERT_TRUE(db().exec("COMMIT"));
}

// A batch that runs past the grace is cancelled: its work is rolled back, and the catch-up goes on
// after the writer with a smaller batch.
TEST_F(MaintenanceTest, AWriterCancelsTheRunningBatchAndTheCatchUpGoesOnAfterIt) {
    run(R"sql(
        CREATE TABLE batch_sizes (size int);
        CREATE SEQUENCE batch_calls;
        CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
        DECLARE
            call bigint := nextval('batch_calls');
        BEGIN
            PERFORM pg_advisory_xact_lock(7106060);
            INSERT INTO batch_sizes VALUES (p_limit);
            PERFORM pg_advisory_xact_lock(7106061);
            IF call = 1 THEN
                PERFORM pg_sleep(20);
            END IF;
            RETURN 0;
        END $$;)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    ASSERT_EQ(batch_mark_once_held(), "1");

    ASSERT_TRUE(db().exec("BEGIN"));
    ASSERT_TRUE(rings::claim_writer(db(), "test"));
    auto taken = rings::take_writer_lock(db());
    ASSERT_TRUE(taken) << taken.failure_text();
    // The cancelled batch left nothing; the next waits behind the writer.
    EXPECT_EQ(scalar("SELECT count(*) FROM batch_sizes"), "0");
    ASSERT_TRUE(db().exec("COMMIT"));

    wait_for_catch_up(upkeep_);
    EXPECT_EQ(scalar("SELECT string_agg(size::text, ' ') FROM batch_sizes"),
              std::to_string(catch_up_batch_most / 2));
    EXPECT_EQ(scalar("SELECT last_value FROM batch_calls"), "2");
}

TEST(CatchUpBatchSize, FollowsThePaceOfTheLastBatchWithinItsBounds) {
    struct Case {
        std::int32_t size;
        std::int32_t taken;
        std::chrono::milliseconds took;
        std::int32_t next;
    };

    const auto aim = catch_up_batch_aim;
    const Case cases[] = {
        {400, 400, aim * 2, 200},     // twice the aim: half the works
        {500, 500, aim * 200, 10},    // never below the least
        {500, 40, aim * 2, 20},       // the pace of the works it took, not of the size asked
        {100, 100, aim / 5, 200},     // under half the aim: twice the size
        {400, 400, aim / 3, 500},     // never above the most
        {300, 300, aim * 4 / 5, 300}, // near the aim: the same
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", one.size, one.taken, one.took.count()));
        EXPECT_EQ(next_catch_up_batch(one.size, one.taken, one.took), one.next);
    }
}

TEST_F(MaintenanceTest, StopEndsTheRunningTaskAndStartsNoOther) {
    stand_in_for_the_catalogue();
    run("INSERT INTO catalog_queue SELECT generate_series(1, 100000)");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    std::this_thread::sleep_for(100ms);
    upkeep_.stop();
    EXPECT_FALSE(upkeep_.catching_up());
    const std::string left = scalar("SELECT count(*) FROM catalog_queue");
    EXPECT_NE(left, "0");
    EXPECT_FALSE(upkeep_.start_catch_up(pool()));
    EXPECT_FALSE(upkeep_.rebuild_after(pool(), {.works_added = rebuild_threshold}));
    EXPECT_FALSE(upkeep_.vacuum_after(pool(), {.facts_removed = vacuum_threshold}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM catalog_queue"), left);
}

// A task inside a statement that outlasts the exit step's bound: the statement is cancelled and the
// thread joined.
TEST_F(MaintenanceTest, StopCancelsATaskStuckInAStatement) {
    run(R"sql(CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
              BEGIN PERFORM pg_sleep(600); RETURN 0; END $$)sql");
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    std::string sleeping = "0";
    for (int i = 0; i < 500 && sleeping == "0"; ++i) {
        std::this_thread::sleep_for(10ms);
        sleeping =
            scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND query LIKE 'SELECT catalog_catch_up%' AND state = 'active'");
    }
    ASSERT_EQ(sleeping, "1");
    upkeep_.stop(200ms);
    EXPECT_FALSE(upkeep_.catching_up());
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND query LIKE 'SELECT catalog_catch_up%' AND state = 'active'"),
              "0");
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

// How many times the report of a failed catch-up batch was printed.
int catch_up_reports(const std::string& printed) {
    int reports = 0;
    for (std::size_t at = printed.find("search catch-up: "); at != std::string::npos;
         at = printed.find("search catch-up: ", at + 1)) {
        ++reports;
    }
    return reports;
}

// The server ends the first batches with the given SQLSTATE. A batch ended on a conflict with
// another session is tried again after a pause, without a report, unless every try ends so; any
// other failure is reported at once.
TEST_F(MaintenanceTest, ACatchUpBatchEndedOnAConflictIsTriedAgainAndOnlyAPersistentOneReported) {
    run(R"sql(
        CREATE SEQUENCE batches;
        CREATE TABLE failing (sqlstate text, first int);
        CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
        DECLARE f failing;
        BEGIN
            SELECT * INTO f FROM failing;
            IF nextval('batches') <= f.first THEN
                RAISE EXCEPTION 'ended on purpose' USING ERRCODE = f.sqlstate;
            END IF;
            RETURN 0;
        END $$;)sql");

    struct Case {
        const char* sqlstate;
        int failing;
        int batches;
        int reports;
    };

    const Case cases[] = {
        {"40P01", upkeep_tries - 1, upkeep_tries, 0}, // deadlocks, then a batch that passes
        {"40001", upkeep_tries - 1, upkeep_tries, 0}, // serialization failures
        {"55P03", 1, 2, 0},                           // a lock it could not have
        {"40P01", upkeep_tries, upkeep_tries, 1},     // a deadlock every time
        {"XX000", 1, 1, 1},                           // anything else
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(fmt::format("{} {}", one.sqlstate, one.failing));
        run(fmt::format("DELETE FROM failing; INSERT INTO failing VALUES ('{}', {}); "
                        "ALTER SEQUENCE batches RESTART",
                        one.sqlstate,
                        one.failing));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(upkeep_.start_catch_up(pool()));
        wait_for_catch_up(upkeep_);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(catch_up_reports(printed), one.reports) << printed;
        EXPECT_EQ(scalar("SELECT last_value FROM batches"), std::to_string(one.batches));
    }
}

// A catch-up batch takes the writers' lock, reads the facts and then the works; the schema scripts
// of an opening drop and create the triggers of the works and then those of the facts. With the
// batch held between its facts and its works, a script that took the works' table would wait for
// the facts while the batch waits for the works, and the server would end one of them as a
// deadlock. The scripts wait for the batch instead, holding no table, and both end.
TEST_F(MaintenanceTest, TheSchemaScriptsOfAnOpeningWaitForACatchUpBatchCaughtMidWay) {
    run(R"sql(
        CREATE OR REPLACE FUNCTION catalog_catch_up(p_limit int) RETURNS int LANGUAGE plpgsql AS $$
        BEGIN
            PERFORM set_config('trezzolane.writer', 'catalog_catch_up', true);
            PERFORM pg_advisory_xact_lock(7106060);
            PERFORM count(*) FROM art_facts;
            PERFORM pg_advisory_xact_lock_shared(424242);
            PERFORM count(*) FROM art_works;
            RETURN 0;
        END $$;)sql");
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND wait_event_type = 'Lock'";
    const auto waits = [&](std::string_view count) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (scalar(waiting) != count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        return scalar(waiting) == count;
    };
    auto holder = connect_again();
    ASSERT_TRUE(holder.exec("SELECT pg_advisory_lock(424242)"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(upkeep_.start_catch_up(pool()));
    const bool batch_waits = waits("1");

    std::atomic<bool> opened{false};
    std::optional<std::string> open_failure;
    std::thread opening([&] {
        if (auto upgraded = library::layout::upgrade(*pool(), "0.1.0"); !upgraded) {
            open_failure = upgraded.failure_text();
        }
        opened = true;
    });
    const bool scripts_wait = waits("2");
    const bool opened_beside_the_batch = opened.load();
    ASSERT_TRUE(holder.exec("SELECT pg_advisory_unlock(424242)"));
    opening.join();
    wait_for_catch_up(upkeep_);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(batch_waits);
    EXPECT_TRUE(scripts_wait);
    EXPECT_FALSE(opened_beside_the_batch);
    EXPECT_FALSE(open_failure) << open_failure.value_or("");
    EXPECT_EQ(catch_up_reports(printed), 0) << printed;
}

// Every build of the works' indexes computes this index's expression once for the one work, so the
// sequence counts the rebuilds.
class RebuildTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        run(R"sql(
            BEGIN;
            SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
            INSERT INTO art_works (id, title) VALUES (gen_random_uuid(), 'counted');
            COMMIT;
            CREATE SEQUENCE works_index_builds;
            CREATE FUNCTION count_build(p uuid) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$
            BEGIN PERFORM nextval('works_index_builds'); RETURN 0; END $$;
            CREATE INDEX art_works_build_counter ON art_works ((count_build(id)));)sql");
    }

    std::int64_t builds() {
        return std::stoll(scalar("SELECT last_value FROM works_index_builds")) - 1;
    }
};

TEST_F(RebuildTest, TheThresholdCountsAllFourKindsOfChange) {
    const std::int64_t before = builds();

    struct Case {
        ChangeCounts counts;
        bool starts;
    };

    const Case cases[] = {
        {{.works_added = 0, .works_withdrawn = 0, .facts_written = 0, .facts_removed = 0}, false},
        {{.works_added = 1, .works_withdrawn = 2, .facts_written = 49'990, .facts_removed = 6},
         false},
        {{.works_added = 1, .works_withdrawn = 2, .facts_written = 49'990, .facts_removed = 7},
         true},
        {{.works_added = 0, .works_withdrawn = 0, .facts_written = 0, .facts_removed = 80'000},
         true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.counts.facts_written + one.counts.facts_removed);
        EXPECT_EQ(upkeep_.rebuild_after(pool(), one.counts), one.starts);
        EXPECT_EQ(upkeep_.rebuilding(), one.starts);
        wait_for_rebuild(upkeep_);
    }
    EXPECT_EQ(builds() - before, 2);
}

TEST_F(RebuildTest, WaitsForChangesToEndAndForTheQuietPeriodAfterThem) {
    const std::int64_t before = builds();
    std::optional<ChangeGuard> change(std::in_place, upkeep_);
    EXPECT_TRUE(upkeep_.rebuild_after(pool(), {.works_added = 50'000}));
    // Below the threshold a request asks for nothing, not even a second pass.
    EXPECT_FALSE(upkeep_.rebuild_after(pool(), {.facts_written = 49'999}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(upkeep_.rebuilding());
    EXPECT_EQ(builds(), before) << "rebuilt while a change was in flight";

    const auto ended = std::chrono::system_clock::now();
    change.reset();
    std::this_thread::sleep_for(1500ms);
    const std::int64_t soon = builds();
    // Only a reading taken inside the quiet period can show that the rebuild waited for it.
    if (std::chrono::system_clock::now() - ended < 9s) {
        EXPECT_EQ(soon, before) << "rebuilt inside the quiet period";
    }
    wait_for_rebuild(upkeep_);
    EXPECT_GE(std::chrono::system_clock::now() - ended, 10s);
    EXPECT_EQ(builds() - before, 1);
}

TEST_F(RebuildTest, ARequestWhileARebuildRunsMakesItRunOnceMore) {
    const std::int64_t before = builds();
    // The rebuild waits for this lock, so the second request surely comes while it runs.
    auto holder = connect_again();
    ASSERT_TRUE(holder.exec_script("BEGIN; LOCK TABLE art_works IN SHARE UPDATE EXCLUSIVE MODE;"));
    EXPECT_TRUE(upkeep_.rebuild_after(pool(), {.facts_written = 50'000}));
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'REINDEX%' AND "
                  "wait_event_type = 'Lock'") != "1" &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(upkeep_.rebuild_after(pool(), {.works_withdrawn = 50'000}));
    EXPECT_FALSE(upkeep_.rebuild_after(pool(), {.works_withdrawn = 50'000}));
    EXPECT_EQ(builds(), before);
    ASSERT_TRUE(holder.exec_script("ROLLBACK"));
    wait_for_rebuild(upkeep_);
    // Two requests while it ran ask for one more pass, not two.
    EXPECT_EQ(builds() - before, 2);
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

// The server ends the next build of an index with the given SQLSTATE. A rebuild ended on a lock
// conflict is tried again, from the drop of its leftovers, without a report; any other failure is
// reported once and not tried again.
TEST_F(MaintenanceTest, ARebuildEndedOnALockConflictIsTriedAgainAndAnyOtherFailureIsReportedOnce) {
    as_writer("INSERT INTO art_works (id, title) VALUES (gen_random_uuid(), 'built')");
    run(R"sql(
        CREATE SEQUENCE index_builds;
        CREATE TABLE failure_next (sqlstate text);
        CREATE FUNCTION fails_next(p uuid) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$
        DECLARE state text := (SELECT sqlstate FROM failure_next);
        BEGIN
            IF nextval('index_builds') = 1000000 THEN
                RAISE EXCEPTION 'ended on purpose' USING ERRCODE = state;
            END IF;
            RETURN 0;
        END $$;
        CREATE INDEX art_works_fails_next ON art_works ((fails_next(id)));)sql");

    struct Case {
        const char* sqlstate;
        int reports;
        const char* invalid;
    };

    const Case cases[] = {
        {"40P01", 0, "0"}, // a deadlock
        {"55P03", 0, "0"}, // a lock it could not have
        {"XX000", 1, "1"}, // anything else: its copy waits for the next rebuild
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.sqlstate);
        run(fmt::format("DELETE FROM failure_next; INSERT INTO failure_next VALUES ('{}'); "
                        "SELECT setval('index_builds', 999999)",
                        one.sqlstate));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(upkeep_.rebuild_after(pool(), {.works_added = rebuild_threshold}));
        wait_for_rebuild(upkeep_);
        const std::string printed = testing::internal::GetCapturedStderr();
        int reports = 0;
        for (std::size_t at = printed.find("works index rebuild: ended on purpose");
             at != std::string::npos;
             at = printed.find("works index rebuild: ", at + 1)) {
            ++reports;
        }
        EXPECT_EQ(reports, one.reports) << printed;
        EXPECT_EQ(scalar("SELECT count(*) FROM pg_index WHERE NOT indisvalid"), one.invalid);
        EXPECT_NE(scalar("SELECT last_value FROM index_builds"), "999999");
    }
}

// The works of a library the size of a small museum's, half of them removed again: the vacuum has
// dead rows to clear and the rebuild indexes to copy. A session of the test holds the works' table
// in the mode a step of the upkeep waits for, so the steps are caught mid-way at will.
class WorksUpkeepTest : public MaintenanceTest {
protected:
    void SetUp() override {
        MaintenanceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        as_writer(R"sql(
            INSERT INTO art_works (id, source, source_id, title)
            SELECT md5('u' || g)::uuid, 'museum', g::text, 'Print of the harbour, state ' || g
            FROM generate_series(1, 20000) g;
            DELETE FROM art_works WHERE source_id::int % 2 = 0)sql");
    }

    // Whether the statement gives "1" within 30 s.
    bool once(std::string_view sql) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (scalar(sql) == "1") {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Whether a statement starting with `start` waits for a lock, within `bound`.
    bool waits_for_a_lock(std::string_view start, std::chrono::milliseconds bound) {
        const std::string sql = fmt::format(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query "
            "LIKE '{}%' AND wait_event_type = 'Lock'",
            start);
        const auto give_up = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < give_up) {
            if (scalar(sql) != "0") {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The invalid indexes of the database, by name.
    std::string invalid_indexes() {
        return scalar("SELECT coalesce(string_agg(i.indexrelid::regclass::text, ', ' ORDER BY 1), "
                      "'none') FROM pg_index i WHERE NOT i.indisvalid");
    }

    // Runs the step on a thread of its own; the text of its failure, none when it passed.
    template <typename Step>
    static std::thread in_background(std::optional<std::string>& failure, Step step) {
        return std::thread([&failure, step = std::move(step)] {
            auto done = step();
            if (!done) {
                failure = done.failure_text();
            }
        });
    }
};

// The rebuild asked for while the vacuum of the works runs waits for its end: queued behind the
// vacuum for the table, it would hold the table while the vacuum's analyse waited for it, and wait
// for the analyse's transaction itself.
TEST_F(WorksUpkeepTest, ARebuildAndAVacuumOfTheWorksTakeTurns) {
    auto holder = connect_again();
    ASSERT_TRUE(holder.exec_script("BEGIN; LOCK TABLE art_works IN SHARE UPDATE EXCLUSIVE MODE;"));
    std::optional<std::string> vacuum_failure;
    std::optional<std::string> rebuild_failure;
    std::thread vacuum =
        in_background(vacuum_failure, [this] { return vacuum_table(*pool(), "art_works"); });
    const bool vacuum_waits = waits_for_a_lock("VACUUM", 30s);
    std::thread rebuild =
        in_background(rebuild_failure, [this] { return rebuild_works_indexes(*pool()); });
    // A rebuild that did not wait for its turn queues for the table behind the vacuum.
    (void)waits_for_a_lock("REINDEX", 1s);
    ASSERT_TRUE(holder.exec_script("COMMIT"));
    vacuum.join();
    rebuild.join();
    ASSERT_TRUE(vacuum_waits);
    EXPECT_FALSE(vacuum_failure) << vacuum_failure.value_or("");
    EXPECT_FALSE(rebuild_failure) << rebuild_failure.value_or("");
    EXPECT_EQ(invalid_indexes(), "none");
}

// Opening a library runs the schema scripts, which take the works' table for its index and
// triggers. The library's own upkeep never keeps it waiting: a rebuild of the works' indexes or a
// vacuum caught mid-way (an index expression that waits, in those statements alone, for a lock the
// test holds) gives the works' upkeep lock back at once, the library opens within a bound far
// shorter than the step would take, and the step goes again after the opening, with no report and
// nothing left behind.
TEST_F(WorksUpkeepTest, AnOpeningNeverWaitsForTheLibrarysOwnUpkeep) {
    run(R"sql(
        CREATE FUNCTION upkeep_waits(p uuid) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$
        BEGIN
            IF current_query() ~ '^(REINDEX|VACUUM)' THEN
                PERFORM pg_advisory_xact_lock_shared(424242);
            END IF;
            RETURN 0;
        END $$;
        CREATE INDEX art_works_upkeep_waits ON art_works ((upkeep_waits(id)));)sql");
    const std::string index_sql = "SELECT 'art_works_upkeep_waits'::regclass::oid";
    const std::string analysed_sql =
        "SELECT analyze_count FROM pg_stat_user_tables WHERE relname = 'art_works'";

    struct Case {
        const char* step;
        std::function<bool()> start;
        // What shows that the step went again after the opening.
        const std::string& again_sql;
    };

    const Case cases[] = {
        {"REINDEX",
         [this] { return upkeep_.rebuild_after(pool(), {.works_added = rebuild_threshold}); },
         index_sql},
        {"VACUUM",
         [this] { return upkeep_.vacuum_after(pool(), {.facts_removed = vacuum_threshold}); },
         analysed_sql},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.step);
        auto holder = connect_again();
        ASSERT_TRUE(holder.exec("SELECT pg_advisory_lock(424242)"));
        const std::string before = scalar(one.again_sql);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(one.start());
        const bool caught = waits_for_a_lock(one.step, 30s);

        auto opened = library::layout::upgrade(
            *pool(), "0.1.0", library::layout::OpeningWait{.limit = 5s, .give_up = std::nullopt});
        ASSERT_TRUE(holder.exec("SELECT pg_advisory_unlock(424242)"));
        wait_for_rebuild(upkeep_);
        wait_for_vacuum(upkeep_);
        const std::string printed = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(caught);
        EXPECT_TRUE(opened) << opened.failure_text();
        EXPECT_NE(scalar(one.again_sql), before);
        EXPECT_EQ(printed.find("works index rebuild: "), std::string::npos) << printed;
        EXPECT_EQ(printed.find("vacuum after a large removal: "), std::string::npos) << printed;
        EXPECT_EQ(invalid_indexes(), "none");
    }
}

// An index of the works whose build fails while the flag table holds a row stands for a rebuild
// interrupted half way (by a cancel at quit, or a lost connection).
class InterruptedRebuildTest : public WorksUpkeepTest {
protected:
    void SetUp() override {
        WorksUpkeepTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        run(R"sql(
            CREATE TABLE fail_builds (on_purpose boolean);
            CREATE FUNCTION built(p uuid) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$
            BEGIN
                IF EXISTS (SELECT 1 FROM fail_builds) THEN
                    RAISE EXCEPTION 'the build was interrupted';
                END IF;
                RETURN 0;
            END $$;
            CREATE INDEX art_works_built ON art_works ((built(id)));)sql");
    }

    void interrupt_builds(bool on) {
        run(on ? "INSERT INTO fail_builds VALUES (true)" : "DELETE FROM fail_builds");
    }
};

// The copies an interrupted rebuild leaves are dropped at the next opening and before the next
// rebuild; none is ever made of the TOAST table's index, which this login could not drop.
TEST_F(InterruptedRebuildTest, NothingItLeavesOutlivesTheNextOpeningOrRebuild) {
    interrupt_builds(true);
    auto failed = rebuild_works_indexes(*pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure_text(), "the build was interrupted");
    EXPECT_EQ(invalid_indexes(), "art_works_built_ccnew");

    interrupt_builds(false);
    auto opened = library::layout::upgrade(*pool(), "0.1.0");
    ASSERT_TRUE(opened) << opened.failure_text();
    EXPECT_EQ(invalid_indexes(), "none");

    interrupt_builds(true);
    ASSERT_FALSE(rebuild_works_indexes(*pool()));
    EXPECT_NE(invalid_indexes(), "none");
    interrupt_builds(false);
    auto rebuilt = rebuild_works_indexes(*pool());
    ASSERT_TRUE(rebuilt) << rebuilt.failure_text();
    EXPECT_EQ(invalid_indexes(), "none");
}

// A rebuild of the whole table interrupted the same way (as earlier versions ran it) also leaves a
// copy of the TOAST table's index. Its own copies go at the next opening; the TOAST copy, which
// only the server's administrator may drop, stays, and the next rebuild names it.
TEST_F(InterruptedRebuildTest, ACopyOfTheToastIndexIsNamedForTheAdministrator) {
    // The login may not reach the TOAST schema: no other test lends it the rights to meanwhile.
    auto relied_on = support::hold_login_rights(support::LoginRights::relied_on);
    ASSERT_TRUE(relied_on) << relied_on.failure_text();
    auto other = connect_again();
    interrupt_builds(true);
    ASSERT_FALSE(other.exec("REINDEX TABLE CONCURRENTLY art_works"));
    interrupt_builds(false);
    const std::string toast_copy =
        scalar("SELECT i.indexrelid::regclass::text FROM pg_index i JOIN pg_class t ON t.oid = "
               "i.indrelid WHERE t.relnamespace = 'pg_toast'::regnamespace AND NOT i.indisvalid");
    ASSERT_NE(toast_copy.find("_ccnew"), std::string::npos) << toast_copy;
    ASSERT_EQ(scalar("SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"), "false");

    auto opened = library::layout::upgrade(*pool(), "0.1.0");
    ASSERT_TRUE(opened) << opened.failure_text();
    EXPECT_EQ(invalid_indexes(), toast_copy);

    auto rebuilt = rebuild_works_indexes(*pool());
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.failure_text(),
              "an invalid copy of the works' TOAST index left by an interrupted rebuild stays "
              "until the database server's administrator drops it: DROP INDEX " +
                  toast_copy);
    EXPECT_EQ(invalid_indexes(), toast_copy);
}

// After a large removal every table of the list is vacuumed and analysed by the upkeep, once the
// change has ended: the dead rows are gone and the planner's row counts are current.
TEST_F(MaintenanceTest, ALargeRemovalIsVacuumedOnceTheChangeEnds) {
    run(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO art_works (id, title) SELECT md5('v' || g)::uuid, 'Gone ' || g FROM generate_series(1, 2000) g;
        INSERT INTO art_facts (work_id, field, value, source_type, layer)
        SELECT id, 'title', to_jsonb(title), 'museum', 'museum' FROM art_works;
        COMMIT;
        ANALYZE art_works, art_facts;
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        DELETE FROM art_facts;
        DELETE FROM art_works;
        COMMIT;
        SELECT pg_stat_force_next_flush();)sql");
    std::vector<std::string> names(vacuumed_tables.begin(), vacuumed_tables.end());
    std::sort(names.begin(), names.end());
    std::string tables;
    for (const std::string& name : names) {
        tables += fmt::format("{}'{}'", tables.empty() ? "" : ", ", name);
    }
    // Every table of the list with the same count of vacuums and of analyses.
    const auto each = [&](int count) {
        std::string lines;
        for (const std::string& name : names) {
            lines += fmt::format("{}{} {} {}", lines.empty() ? "" : ", ", name, count, count);
        }
        return lines;
    };
    run(fmt::format("CREATE TABLE counts_before AS SELECT relname, vacuum_count, analyze_count "
                    "FROM pg_stat_user_tables WHERE relname IN ({})",
                    tables));
    // Each table of the list with how often it was vacuumed and analysed since the fixture.
    const std::string since_sql =
        "SELECT string_agg(s.relname || ' ' || (s.vacuum_count - b.vacuum_count) || ' ' || "
        "(s.analyze_count - b.analyze_count), ', ' ORDER BY s.relname) FROM pg_stat_user_tables s "
        "JOIN counts_before b USING (relname)";
    // The dead rows of the works and their facts, as "some" (the removed rows at least) or none.
    const std::string dead_sql =
        "SELECT string_agg(relname || ' ' || CASE WHEN n_dead_tup >= 2000 "
        "THEN 'some' WHEN n_dead_tup = 0 THEN 'none' ELSE n_dead_tup::text "
        "END, ', ' ORDER BY relname) FROM pg_stat_user_tables WHERE "
        "relname IN ('art_facts', 'art_works')";
    const std::string counted_sql = "SELECT reltuples::bigint FROM pg_class WHERE oid = "
                                    "'art_facts'::regclass";
    ASSERT_EQ(scalar(dead_sql), "art_facts some, art_works some");
    ASSERT_EQ(scalar(counted_sql), "2000");
    ASSERT_EQ(scalar(since_sql), each(0));

    EXPECT_FALSE(upkeep_.vacuum_after(pool(), {.facts_removed = vacuum_threshold - 1}));
    EXPECT_FALSE(upkeep_.vacuuming());

    std::optional<ChangeGuard> change(std::in_place, upkeep_);
    EXPECT_TRUE(upkeep_.vacuum_after(pool(), {.facts_removed = vacuum_threshold}));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(upkeep_.vacuuming());
    EXPECT_EQ(scalar(since_sql), each(0)) << "vacuumed while a change was in flight";
    change.reset();
    wait_for_vacuum(upkeep_);

    EXPECT_EQ(scalar(since_sql), each(1));
    EXPECT_EQ(scalar(dead_sql), "art_facts none, art_works none");
    EXPECT_EQ(scalar(counted_sql), "0");
}

} // namespace
