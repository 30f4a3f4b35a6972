/*
 * Checks the staging workspace and its snapshots against the fixture's database, and the schema
 * name check without one. The fixture keeps one workspace object per id and gives each the same
 * pool, so tests that pass different ids reach the same tables under different workspace ids. A
 * typical test stages changes, keeps the returned sequence numbers, and compares them with the
 * short texts that open_keys() builds from the listing. Raw SQL serves where a test needs a row
 * the workspace would not write, or a column it does not list.
 */
#include "rings/workspace/workspace.hpp"
#include "support/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <future>

namespace rings::workspace {
namespace {

// Must stay a well-formed UUID: a stored change whose work_id is not one makes the whole listing
// fail.
constexpr const char* work = "2ed6657d-e927-568b-95e1-2665a8aea6a2";

// The work is fixed, so two corrections fall on the same key exactly when their field is the same,
// whatever their values.
Change correction(std::string field, std::string value) {
    return UpsertFact{.work_id = work,
                      .field = std::move(field),
                      .value = std::move(value),
                      .citation = std::nullopt};
}

class WorkspaceTest : public support::LibraryDatabaseTest {
protected:
    // The first call for an id finds a null slot and fills it; later calls return the same object.
    // References stay valid as more ids are added, because the map holds pointers and the objects
    // do not move.
    LocalSchemaWorkspace& workspace(const std::string& id = "default") {
        auto& slot = workspaces_[id];
        if (!slot) {
            slot = std::make_unique<LocalSchemaWorkspace>(pool(), id);
        }
        return *slot;
    }

    // A failed staging is reported but does not end the test. The caller then gets -1 instead of a
    // read from an empty result.
    std::int64_t stage(const Change& change, const std::string& id = "default") {
        auto seq = workspace(id).stage(change);
        EXPECT_TRUE(seq) << seq.error().display();
        return seq ? *seq : -1;
    }

    // Gives one text per open change, in the order the listing returned them, so comparisons also
    // check that order. A change with seq 2 that sets date_text to 1889 reads "2 Date text becomes
    // 1889".
    std::vector<std::string> open_keys(const std::string& id = "default") {
        auto staged = workspace(id).staged();
        EXPECT_TRUE(staged) << staged.error().display();
        std::vector<std::string> keys;
        // The conditional yields a temporary vector that lives for the whole loop. After a failed
        // listing it is empty, so the failure is reported once and no keys come back.
        for (const StagedChange& change : staged ? *staged : std::vector<StagedChange>{}) {
            keys.push_back(fmt::format("{} {}", change.seq, change.change.describe()));
        }
        return keys;
    }

private:
    std::map<std::string, std::unique_ptr<LocalSchemaWorkspace>> workspaces_;
};

TEST_F(WorkspaceTest, StagingTheSameKeyTwiceLeavesOneOpenChangeTheLatest) {
    EXPECT_EQ(open_keys(), std::vector<std::string>{});
    const auto first = stage(correction("title", "Irises"));
    const auto between = stage(correction("date_text", "1889"));
    // A removal falls on the same key as the earlier correction of the title, so it replaces it
    // although the kind of change differs. It takes a new number: with 1, 2 and 3 handed out, the
    // listing holds 2 and then 3.
    const auto second = stage(RemoveFact{.work_id = work, .field = "title"});
    EXPECT_LT(first, between);
    EXPECT_LT(between, second);
    EXPECT_EQ(open_keys(),
              (std::vector<std::string>{fmt::format("{} Date text becomes 1889", between),
                                        fmt::format("{} Title is removed", second)}));

    auto staged = workspace().staged();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->back().change, Change(RemoveFact{.work_id = work, .field = "title"}));
    EXPECT_FALSE(staged->back().staged_at.empty());
    EXPECT_EQ(staged->back().to_json()["seq"], second);
}

TEST_F(WorkspaceTest, ConcurrentStagingsOfOneKeyLeaveOneOpenChange) {
    // A double click: two stagings of one key at once, for many keys, each from nothing.
    constexpr int keys = 25;
    // Both threads must arrive before either goes on, so round i of one meets round i of the other
    // on the same key. Each thread therefore has to complete its 25 rounds, or the other would
    // wait forever.
    std::barrier together(2);
    // Made here: the two threads share it, and the lazy map behind workspace() is not for threads.
    const LocalSchemaWorkspace& shared = workspace();
    auto stage_all = [&](const std::string& value) {
        std::string failure;
        for (int i = 0; i < keys; ++i) {
            together.arrive_and_wait();
            auto seq = shared.stage(correction(fmt::format("field_{}", i), value));
            // Only the first failure is kept, and the loop goes on, because leaving early would
            // strand the other thread at the barrier.
            if (!seq && failure.empty()) {
                failure = seq.error().display();
            }
        }
        return failure;
    };
    // The async policy is required: a deferred task would start only inside a.get() and block at
    // the barrier with no partner running.
    auto a = std::async(std::launch::async, stage_all, "a");
    auto b = std::async(std::launch::async, stage_all, "b");
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
    // Fifty stagings on 25 keys must leave 25 rows, one per key.
    EXPECT_EQ(open_keys().size(), static_cast<std::size_t>(keys));
}

TEST_F(WorkspaceTest, PromotedRowsStayOutOfReplaceClearAndListing) {
    const auto promoted = stage(correction("title", "Irises"));
    const std::vector<std::int64_t> seqs{promoted};
    // The title has to be promoted before it is staged again below; while still open, it would
    // simply be replaced.
    ASSERT_TRUE(workspace().mark_promoted(seqs, "snap-1"));
    ASSERT_TRUE(workspace().mark_promoted({}, "snap-2")); // nothing to do
    EXPECT_EQ(open_keys(), std::vector<std::string>{});

    // The promoted row no longer counts as open, so this makes a second row for the same key.
    // clear() then removes this one and leaves both the promoted row and the row of batch-1.
    const auto reopened = stage(correction("title", "Lilies"));
    const auto other = stage(correction("title", "Roses"), "batch-1");
    ASSERT_TRUE(workspace().clear());
    EXPECT_EQ(open_keys(), std::vector<std::string>{});
    EXPECT_EQ(open_keys("batch-1"),
              std::vector<std::string>{fmt::format("{} Title becomes Roses", other)});
    // The single receipt is still snap-1, which shows that the empty promotion under snap-2
    // touched no row.
    EXPECT_EQ(scalar("SELECT count(*) || ' ' || string_agg(receipt, ',') FROM "
                     "trezzolane_workspace.staged_changes "
                     "WHERE promoted_at IS NOT NULL"),
              "1 snap-1");

    // discard: another workspace's seq and a seq nobody has change nothing; a promoted row goes.
    ASSERT_TRUE(workspace().discard(other));
    ASSERT_TRUE(workspace().discard(reopened + 1000));
    EXPECT_EQ(open_keys("batch-1").size(), 1U);
    ASSERT_TRUE(workspace().discard(promoted));
    // Three rows were staged, one was cleared and one discarded, so the open row of batch-1 is
    // what remains.
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.staged_changes"), "1");
}

TEST_F(WorkspaceTest, OneUnreadableStoredChangeFailsTheWholeListing) {
    stage(correction("title", "Irises"));
    // Inserted directly to get a malformed work_id into the table. The sound row staged before it
    // must not come back as a partial listing.
    run(R"sql(INSERT INTO trezzolane_workspace.staged_changes (workspace_id, target_key, change)
              VALUES ('default', 'x', '{"op":"UpsertFact","work_id":"nope","field":"f","value":"v"}'))sql");
    auto staged = workspace().staged();
    ASSERT_FALSE(staged);
    EXPECT_EQ(
        staged.error().display(),
        "database error: corrupt staged change: the member \"work_id\" is not a UUID: \"nope\"");
}

TEST_F(WorkspaceTest, SnapshotsAreStoredOnceListedNewestFirstAndMarkedRolledBack) {
    namespace row = snapshot_row;
    const Snapshot first{.id = "snap-1",
                         .created_at = "ignored",
                         .plan_hash = "h1",
                         .rows = {row::Active{.work_id = work, .active = true},
                                  row::Work{.work_id = work, .existed = false}}};
    ASSERT_TRUE(workspace().store_snapshot(first));
    // A second store under the same id keeps the first.
    ASSERT_TRUE(workspace().store_snapshot(Snapshot{.id = "snap-1", .plan_hash = "other"}));
    // Moves snap-1, the only snapshot so far, a minute back, so that snap-2 is clearly newer and
    // the listing order does not hang on two close timestamps.
    run("UPDATE trezzolane_workspace.snapshots SET created_at = now() - interval '1 minute'");
    // Stored through another workspace id, yet expected in the default workspace's listing:
    // snapshots are not divided by workspace.
    ASSERT_TRUE(workspace("other").store_snapshot(Snapshot{.id = "snap-2", .plan_hash = "h2"}));

    auto loaded = workspace().load_snapshot("snap-1");
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->plan_hash, "h1");
    EXPECT_EQ((*loaded)->rows, first.rows);
    EXPECT_NE((*loaded)->created_at, "ignored");
    // An unknown id is a success holding nothing, not an error, so the outer and inner results are
    // checked separately.
    auto none = workspace().load_snapshot("snap-9");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(workspace().mark_rolled_back("snap-1"));
    // Marking an unknown id succeeds too; the listing below still has two entries, with only
    // snap-1 rolled back.
    ASSERT_TRUE(workspace().mark_rolled_back("snap-9"));
    auto listed = workspace().list_snapshots();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].id, "snap-2");
    EXPECT_EQ((*listed)[0].row_count, 0);
    EXPECT_FALSE((*listed)[0].rolled_back_at);
    EXPECT_EQ((*listed)[1].id, "snap-1");
    EXPECT_EQ((*listed)[1].row_count, 2);
    EXPECT_TRUE((*listed)[1].rolled_back_at);

    // Replaces the stored rows with one of an unknown kind. The error counts rows from 1, so the
    // first array element is reported as row 1.
    run(R"sql(UPDATE trezzolane_workspace.snapshots SET rows = '[{"kind":"Facts"}]' WHERE id = 'snap-2')sql");
    auto corrupt = workspace().load_snapshot("snap-2");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().display(),
              "database error: corrupt snapshot: row 1: \"Facts\" is not a kind of snapshot row");
}

TEST(SafeIdent, AcceptsOnlyLowerCaseLettersDigitsAndUnderscores) {
    EXPECT_EQ(safe_ident("trezzolane_workspace").value(), "trezzolane_workspace");
    // Covers the empty name, an upper-case letter, a hyphen, a dot, a space and bytes outside
    // ASCII. The error repeats the refused name as given, so for the empty one it ends right after
    // the colon and space.
    for (const char* name : {"", "Workspace", "work-space", "a.b", "a b", "\xC3\xA9t\xC3\xA9"}) {
        SCOPED_TRACE(name);
        auto checked = safe_ident(name);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(),
                  fmt::format("database error: unsafe schema identifier: {}", name));
    }
}

} // namespace
} // namespace rings::workspace
