/*
 * Stages changes to a small seeded collection, plans them, promotes them and rolls them back,
 * mostly through the command table and partly by direct calls. Control follows one chain: the
 * staged changes yield a plan with a hash, promote takes that hash back as proof of what was
 * reviewed, and the snapshot id it returns is the key for the rollback. The tests compare the
 * whole collection as text before and after, so a rollback or a refused promotion must leave no
 * trace there. The last test needs no database and checks how snapshot rows turn into the changes
 * that reverse them.
 */
#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "common/sha256.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/sets/review_commands.hpp"
#include "rings/workspace/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/commands.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rings::promotion {
namespace {

using nlohmann::json;
namespace ws = rings::workspace;

constexpr const char* work = "11111111-1111-4111-8111-111111111111";
// Seeded with no title and no licence, for the cases where a plan has no name to show or must
// refuse to bring a work online.
constexpr const char* bare = "22222222-2222-4222-8222-222222222222";

// Everything a rollback must give back: the works' rows (but the time of their last write and the
// search columns the catalogue's upkeep derives from them) and every fact row.
constexpr std::string_view collection_state_sql = R"sql(
    SELECT coalesce((SELECT string_agg(row_to_json(w)::jsonb - 'updated_at' - 'cat_search' - 'cat_year'
                                       - 'cat_fields' #>> '{}', E'\n' ORDER BY id)
                     FROM art_works w), '')
           || E'\n--\n' ||
           coalesce((SELECT string_agg(row_to_json(f)::text, E'\n' ORDER BY id) FROM art_facts f), ''))sql";

// Gives each test a seeded database, a workspace on the same pool, and a command table whose
// context shares the fixture's state. Tests can therefore mix commands with direct calls on
// workspace_ and promotion() and see the same staged changes.
class PromotionTest : public rings_test::WriterTest {
protected:
    void SetUp() override {
        rings_test::WriterTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // steps below would run on a half-built fixture.
        if (HasFatalFailure()) {
            return;
        }
        // The commands name the curator of the test's own settings as their writes' actor.
        context_.environment = support_environment();
        workspace_ = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
        state_.adopt(commands::OpenLibrary{.pool = pool(),
                                           .workspace = workspace_,
                                           .target = "local",
                                           .database = "x",
                                           .library = nullptr,
                                           .opened_ms = 1});
        // The rows of three modules are joined because one test crosses them: staging and status
        // come with the workspace, plan and promote with the promotion, and undo_review with the
        // sets.
        auto built = commands::CommandTable::build(
            {ws::command_rows(), command_rows(), rings::sets::review_command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
        // A work the museum brought in: its title and licence are museum facts.
        auto seeded = ring1::apply_ops(
            *pool(),
            std::vector<ws::Change>{
                ws::AddWork{.work_id = work, .source = "museum", .source_id = "M-1", .fields = {}},
                ws::RestoreFact{.work_id = work,
                                .field = "title",
                                .value = "Starry Night",
                                .source_type = "museum",
                                .layer = "museum"},
                ws::RestoreFact{.work_id = work,
                                .field = "license",
                                .value = "cc0",
                                .source_type = "museum",
                                .layer = "museum"},
                ws::RestoreWork{.work_id = work,
                                .title = "Starry Night",
                                .license = "cc0",
                                .rights = "unknown",
                                .is_active = false},
                ws::AddWork{.work_id = bare, .source = "museum", .source_id = "M-2", .fields = {}},
            },
            actor(),
            "setup");
        ASSERT_TRUE(seeded) << seeded.error().display();
    }

    common::Result<json> call(std::string_view name, const json& args) {
        return support::call(*table_, name, args, context_);
    }

    // For steps that must succeed. A failure is recorded without stopping the test, and the caller
    // gets a null json.
    json ok(std::string_view name, const json& args = json::object()) {
        auto reply = call(name, args);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? *reply : json();
    }

    // For calls that must be refused. Should the call succeed, the empty string returned also
    // fails the caller's comparison with the expected text.
    std::string fails(std::string_view name, const json& args) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
        return reply ? std::string() : reply.failure_text();
    }

    // Goes straight to the workspace, past the command table, for changes the tests build as typed
    // values. The error is read only when the expectation fails, so a successful result is not
    // asked for one.
    std::int64_t stage(const ws::Change& change) {
        auto seq = workspace_->stage(change);
        EXPECT_TRUE(seq) << seq.error().display();
        return seq ? *seq : -1;
    }

    // A new object for each call, so a plan and the apply that follows it share nothing but the
    // database and the hash passed between them.
    Promotion promotion() { return Promotion(workspace_, pool()); }

    std::string collection() { return scalar(collection_state_sql); }

    std::shared_ptr<ws::LocalSchemaWorkspace> workspace_;
    support::TempFolder logs_;
    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{logs_.path()};
    // Initialised from state_, history_ and logs_, so it must stay declared after them.
    commands::Context context_{.state = state_, .history = history_, .error_log_dir = logs_.path()};
    std::optional<commands::CommandTable> table_;
};

TEST_F(PromotionTest, ACorrectionIsPromotedAndRolledBackOnce) {
    const std::string before = collection();
    // These two checks show that the state text really holds the seeded row and fact; two empty
    // texts would also compare equal after a rollback. The spacing differs because the work's row
    // is printed as jsonb, with a space after the colon, and the fact through row_to_json, without
    // one.
    ASSERT_NE(before.find(R"("license": "cc0")"), std::string::npos) << before;
    ASSERT_NE(before.find(R"("value":"Starry Night")"), std::string::npos) << before;
    ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Irises"}});

    const json plan = ok("promotion_plan");
    ASSERT_EQ(plan["entries"].size(), 1U);
    const json& line = plan["entries"][0];
    // No curated value yet, but the museum's is in use: shown as overwritten, hashed as added.
    EXPECT_EQ(line["kind"], "Overwritten");
    EXPECT_EQ(line["standing"], "Starry Night");
    EXPECT_EQ(line["subject"], "Irises");
    EXPECT_EQ(line["description"], "Title becomes Irises");
    EXPECT_EQ(plan["summary"], "0 added, 1 overwritten, 0 deleted");
    // The hash covers one line per entry: work, target, kind, value before and value after, joined
    // by bars and closed by a newline. The value before is empty here because no curator fact
    // stood, although the line shown to the user names the museum's title.
    EXPECT_EQ(plan["hash"], common::sha256_hex(fmt::format("{}|title|Added||Irises\n", work)));

    const json outcome = ok("promote", json{{"reviewedHash", plan["hash"]}});
    const std::string id = outcome["snapshot_id"];
    // A position of 0 means that the id begins with the prefix.
    EXPECT_EQ(id.rfind("snap-", 0), 0U);
    EXPECT_EQ(outcome["receipt"]["id"], id);
    EXPECT_EQ(outcome["plan_hash"], plan["hash"]);
    EXPECT_EQ(outcome["summary"], "0 added, 1 overwritten, 0 deleted");

    EXPECT_EQ(
        scalar(fmt::format("SELECT value #>> '{{}}' FROM art_facts WHERE work_id = '{}' AND "
                           "field = 'title' AND source_type = 'curator' AND layer = 'curator'",
                           work)),
        "Irises");
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM archive_events WHERE promotion_id = '{}'", id)),
        "1");
    // The staged change is kept and stamped with the receipt, and it no longer counts as pending.
    EXPECT_EQ(scalar("SELECT receipt FROM trezzolane_workspace.staged_changes"), id);
    EXPECT_EQ(ok("workspace_status")["pending"], 0);
    EXPECT_NE(collection(), before);
    const json snapshots = ok("promotion_snapshots");
    ASSERT_EQ(snapshots.size(), 1U);
    EXPECT_EQ(snapshots[0]["id"], id);
    EXPECT_EQ(snapshots[0]["plan_hash"], plan["hash"]);
    // The curator shape that did not stand, and the work's row.
    EXPECT_EQ(snapshots[0]["row_count"], 2);
    EXPECT_EQ(snapshots[0]["rolled_back_at"], nullptr);
    // Nothing has touched the title since, so the rollback below has no conflict to settle first.
    EXPECT_EQ(ok("undo_review", json{{"receiptId", id}}), json::array());

    const json receipt = ok("promotion_rollback", json{{"snapshotId", id}});
    // The rollback gets a receipt of its own, with an id derived from the snapshot's, and the
    // first receipt is marked as undone instead of being removed.
    EXPECT_EQ(receipt["id"], "rollback-" + id);
    EXPECT_EQ(collection(), before);
    EXPECT_NE(ok("promotion_snapshots")[0]["rolled_back_at"], nullptr);
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT undone_at IS NOT NULL FROM trezzolane_workspace.receipts WHERE receipt = '{}'",
            id)),
        "t");

    // A second rollback would put the old state back over whatever came since.
    const std::string events = scalar("SELECT max(id) FROM archive_events");
    EXPECT_EQ(fails("promotion_rollback", json{{"snapshotId", id}}),
              fmt::format("database error: receipt {} has already been undone", id));
    // The highest event id is unchanged, so the refused second rollback wrote no archive event.
    EXPECT_EQ(scalar("SELECT max(id) FROM archive_events"), events);

    EXPECT_EQ(fails("promotion_rollback", json{{"snapshotId", "snap-none"}}),
              "database error: no snapshot snap-none");
}

TEST_F(PromotionTest, AStagingChangedAfterReviewIsRefusedAndLeavesNoSnapshot) {
    ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Irises"}});
    const std::string reviewed = ok("promotion_plan")["hash"];
    // Staging the same field again replaces the open value: one change is pending at the end, not
    // two. The hash moves with the value, and so the reviewed plan no longer matches.
    ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "Lilies"}});
    const std::string now = ok("promotion_plan")["hash"];
    const std::string before = collection();
    EXPECT_EQ(fails("promote", json{{"reviewedHash", reviewed}}),
              fmt::format("refusing to promote: the confirmed plan ({}) is not the plan being "
                          "applied ({})",
                          reviewed,
                          now));
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.snapshots"), "0");
    EXPECT_EQ(collection(), before);
    EXPECT_EQ(ok("workspace_status")["pending"], 1);

    // The same check inside the writer's transaction, where a change landing between the review
    // and the lock is caught.
    std::vector<ws::Change> changes{
        ws::UpsertFact{.work_id = work, .field = "title", .value = "x"}};
    // The hook recomputes the plan from what is staged and compares its hash with the reviewed
    // one. The value x in changes plays no part in the refusal: the error carries the hash of the
    // Lilies plan as the current one.
    auto refused = ring1::apply_ops(*pool(),
                                    changes,
                                    actor(),
                                    "snap-late",
                                    promotion().apply_hook(reviewed, "snap-late", changes, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RingError(RingError::PlanMismatch{reviewed, now}));
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.snapshots"), "0");
    EXPECT_EQ(collection(), before);
}

// Promotion is all or nothing: the date is staged ahead of the failing title, and must vanish with
// it when the writer's transaction fails. Both changes stay pending, so the user can correct one
// and promote again.
TEST_F(PromotionTest, AFailureInsideTheWriterLeavesNoSnapshotAndNoChange) {
    // Fails the second change's event after the first change was written.
    run(R"sql(
        CREATE FUNCTION fail_on_boom() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.value = '"boom"'::jsonb THEN RAISE EXCEPTION 'injected failure'; END IF;
            RETURN NEW;
        END $$;
        CREATE TRIGGER fail_on_boom BEFORE INSERT ON archive_events
            FOR EACH ROW EXECUTE FUNCTION fail_on_boom();)sql");
    ok("stage_correction", json{{"workId", work}, {"field", "date_text"}, {"value", "1889"}});
    ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", "boom"}});
    const std::string before = collection();
    const std::string reviewed = ok("promotion_plan")["hash"];
    EXPECT_EQ(fails("promote", json{{"reviewedHash", reviewed}}),
              "database error: injected failure");
    EXPECT_EQ(collection(), before);
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.snapshots"), "0");
    // Counts only the receipts of promotions, whose ids begin with snap-.
    EXPECT_EQ(
        scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE receipt LIKE 'snap-%'"),
        "0");
    EXPECT_EQ(ok("workspace_status")["pending"], 2);
    EXPECT_EQ(ok("promotion_snapshots"), json::array());
}

TEST_F(PromotionTest, ARollbackWaitsForTheLaterPromotionBuiltOnIt) {
    // Stages a title, plans and promotes it in one step and returns the snapshot id. The plan is
    // made anew each time, so its hash fits whatever the earlier calls left behind.
    auto promote_title = [&](const char* value) {
        ok("stage_correction", json{{"workId", work}, {"field", "title"}, {"value", value}});
        return ok("promote", json{{"reviewedHash", ok("promotion_plan")["hash"]}})["snapshot_id"]
            .get<std::string>();
    };
    const std::string before = collection();
    const std::string first = promote_title("Irises");
    const std::string second = promote_title("Lilies");

    // The first promotion wrote Irises and the second replaced it with Lilies. The conflict names
    // the field, the title now shown and the receipt that changed it later.
    const json conflicts = ok("undo_review", json{{"receiptId", first}});
    ASSERT_EQ(conflicts.size(), 1U);
    EXPECT_EQ(conflicts[0],
              (json{{"work_id", work},
                    {"title", "Lilies"},
                    {"field", "title"},
                    {"kind", "changed_later"},
                    {"by", second}}));
    const std::string middle = collection();
    // Putting back the state from before Irises would silently drop Lilies, so the rollback is
    // refused with counts by kind of conflict: 1 field here, and 0 for the other two.
    EXPECT_EQ(fails("promotion_rollback", json{{"snapshotId", first}}),
              fmt::format("database error: undo of {} needs a conflict review: 1 field(s) changed "
                          "later, 0 work(s) written to release files since, 0 work(s) now in a "
                          "collection",
                          first));
    EXPECT_EQ(collection(), middle);

    // Undoing the later one first frees the earlier one.
    ok("promotion_rollback", json{{"snapshotId", second}});
    // Once the second is undone the title is Irises again, just as the first promotion left it, so
    // its rollback meets no conflict.
    ok("promotion_rollback", json{{"snapshotId", first}});
    EXPECT_EQ(collection(), before);
}

// Adding and withdrawing travel in one promotion, and one rollback must reverse both: the added
// work's row goes away and the withdrawn one loses its mark. A withdrawal is planned as Added even
// though its value before is present.
TEST_F(PromotionTest, AddedAndWithdrawnWorksComeBackOut) {
    const std::string before = collection();
    const json added = ok("stage_add_work", json{{"fields", {{"title", "New"}}}});
    ok("stage_withdraw_work", json{{"workId", work}, {"reason", "duplicate"}});
    const json plan = ok("promotion_plan");
    EXPECT_EQ(plan["entries"][0]["kind"], "Added");
    EXPECT_EQ(plan["entries"][0]["subject"], "New");
    EXPECT_EQ(plan["entries"][1]["kind"], "Added");
    EXPECT_EQ(plan["entries"][1]["before"], "present");
    // Subjects name works by their curated title, else by the title the catalogue shows.
    EXPECT_EQ(plan["entries"][1]["subject"], "Starry Night");
    const json outcome = ok("promote", json{{"reviewedHash", plan["hash"]}});
    // The id of the new work is already fixed when it is staged, so the reply of stage_add_work is
    // enough to find the row after promotion.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM art_works WHERE id = '{}'",
                                 added["work_id"].get<std::string>())),
              "1");
    EXPECT_EQ(
        scalar(fmt::format("SELECT withdrawn_at IS NOT NULL FROM art_works WHERE id = '{}'", work)),
        "t");
    ok("promotion_rollback", json{{"snapshotId", outcome["snapshot_id"]}});
    EXPECT_EQ(collection(), before);
}

TEST_F(PromotionTest, PlanLines) {
    const json empty = ok("promotion_plan");
    EXPECT_EQ(empty["entries"], json::array());
    EXPECT_EQ(empty["summary"], "0 added, 0 overwritten, 0 deleted");
    // With no entries there are no lines to hash, so an empty plan still has a fixed and
    // comparable hash.
    EXPECT_EQ(empty["hash"], common::sha256_hex(""));
    EXPECT_EQ(empty["workspace_id"], "default");
    EXPECT_NE(empty["computed_at"].get<std::string>().find("+00:00"), std::string::npos);

    // Three of these change nothing. The title has only a museum fact, so there is no curated one
    // to remove; the seeded work is already offline; and the third id has no row, so there is no
    // state before it and hiding it has no effect. Only the date is new.
    stage(ws::RemoveFact{.work_id = work, .field = "title"});
    stage(ws::SetActive{.work_id = work, .active = false});
    stage(ws::SetActive{.work_id = "33333333-3333-4333-8333-333333333333", .active = false});
    stage(ws::UpsertFact{.work_id = bare, .field = "date_text", .value = "1889"});
    auto plan = promotion().plan();
    ASSERT_TRUE(plan) << plan.error().display();
    std::vector<std::string> lines;
    for (const DiffEntry& line : plan->entries) {
        lines.push_back(fmt::format("{} {} {} {} {}",
                                    line.target,
                                    name_of(line.kind),
                                    line.before.value_or("-"),
                                    line.after.value_or("-"),
                                    line.subject));
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "title Unchanged - - Starry Night",
                  "is_active Unchanged offline offline Starry Night",
                  "is_active Unchanged - offline a work with no title yet",
                  "date_text Added - 1889 a work with no title yet",
              }));
    // Unchanged lines are counted apart and left out of effective(), which keeps just the date.
    EXPECT_EQ(plan->summary(), "1 added, 0 overwritten, 0 deleted, 3 already current");
    ASSERT_EQ(plan->effective().size(), 1U);

    // Only unchanged lines: nothing reaches the collection and the staged changes stay open.
    ASSERT_TRUE(workspace_->discard(plan->entries[3].seq));
    const std::string before = collection();
    auto idle = promotion().apply(promotion().plan()->hash, actor());
    ASSERT_TRUE(idle) << idle.error().display();
    EXPECT_EQ(collection(), before);
    // A snapshot is recorded even though no row was saved in it.
    EXPECT_EQ(ok("promotion_snapshots")[0]["row_count"], 0);
    EXPECT_EQ(ok("workspace_status")["pending"], 3);
}

TEST_F(PromotionTest, ShowingAWorkWithoutALicenceIsRefusedAndRecorded) {
    stage(ws::SetActive{.work_id = bare, .active = true});
    const std::string refusal = fmt::format(
        "Ring 1 (source database) refused [no-license-online]: work {} has no licence value on "
        "record; refusing to bring it online",
        bare);
    EXPECT_EQ(fails("promotion_plan", json::object()), refusal);
    // The hash x matches no plan, yet the answer is the licence refusal and not a mismatch, so the
    // licence is checked before the hashes are compared.
    EXPECT_EQ(fails("promote", json{{"reviewedHash", "x"}}), refusal);
    // The plan and the promote call each leave a refusal receipt, hence the 2. The record outlives
    // the refused call, and min folds the two rows into one line of text.
    EXPECT_EQ(scalar("SELECT count(*) || ' ' || min(label) || ' ' || min(actor) FROM "
                     "trezzolane_workspace.receipts WHERE kind = 'refusal'"),
              fmt::format("2 refused no-license-online: work {} {}", bare, refusal));

    // Hiding needs no licence; showing a licensed work is a line of its own.
    ASSERT_TRUE(workspace_->clear());
    stage(ws::SetActive{.work_id = work, .active = true});
    const json plan = ok("promotion_plan");
    EXPECT_EQ(plan["entries"][0]["kind"], "Overwritten");
    const std::string id = ok("promote", json{{"reviewedHash", plan["hash"]}})["snapshot_id"];
    EXPECT_EQ(scalar(fmt::format("SELECT is_active FROM art_works WHERE id = '{}'", work)), "t");
    ok("promotion_rollback", json{{"snapshotId", id}});
    EXPECT_EQ(scalar(fmt::format("SELECT is_active FROM art_works WHERE id = '{}'", work)), "f");
}

// Release changes can be staged and reviewed like others, but promote turns them away here even
// with the right hash. A release line concerns a group and not a work, so its work_id is the
// all-zero id and its target carries the group.
TEST_F(PromotionTest, ReleaseChangesArePlannedButNotAppliedWithoutTheReleaseSteps) {
    const std::string group = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    stage(ws::SendRelease{.group_id = group, .places = {"website", "apple_tv"}});
    stage(ws::WithdrawRelease{.group_id = group, .place = "guides"});
    const json plan = ok("promotion_plan");
    ASSERT_EQ(plan["entries"].size(), 2U);
    const json& send = plan["entries"][0];
    EXPECT_EQ(send["target"], "send-release:" + group);
    EXPECT_EQ(send["kind"], "Added");
    EXPECT_EQ(send["after"], "website,apple_tv");
    EXPECT_EQ(send["before"], nullptr);
    EXPECT_EQ(send["work_id"], "00000000-0000-0000-0000-000000000000");
    // The group is not live in guides, so withdrawing it there changes nothing and the line is
    // Unchanged, while the send is Added with its places joined by a comma.
    const json& withdraw = plan["entries"][1];
    EXPECT_EQ(withdraw["target"], "withdraw-release:" + group + ":guides");
    EXPECT_EQ(withdraw["kind"], "Unchanged");
    EXPECT_EQ(withdraw["before"], "not live");
    EXPECT_EQ(fails("promote", json{{"reviewedHash", plan["hash"]}}),
              std::string(ring1::release_kinds_not_applied));
}

// Each saved row becomes one change that reverses the promotion, and the order is not simply that
// of the rows. A FactShape without a value is one that did not stand before, so it becomes a
// removal; with a value, it is restored. A Work that did not exist is taken out again.
TEST(InverseOps, RemovalsAndPurgesComeFirstInRowOrder) {
    namespace row = ws::snapshot_row;
    const std::vector<ws::SnapshotRow> rows{
        row::Work{.work_id = work, .existed = true, .title = "T", .is_active = true},
        row::FactShape{
            .work_id = work, .field = "title", .source_type = "curator", .layer = "curator"},
        row::FactShape{.work_id = work,
                       .field = "title",
                       .source_type = "derived",
                       .layer = "curator-override",
                       .confidence = "high",
                       .value = "Old"},
        row::Work{.work_id = bare, .existed = false},
        row::Fact{.work_id = work, .field = "date_text", .value = "1889"},
        row::Active{.work_id = work, .active = false},
        row::Group{.group_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
    };
    std::vector<std::string> ops;
    for (const ws::Change& change : inverse_ops(rows)) {
        ops.push_back(change.describe());
    }
    // The removal comes from the second row and the purge from the fourth, and both move ahead of
    // the restore made from the first. The other five keep their row order.
    EXPECT_EQ(ops,
              (std::vector<std::string>{
                  "Title is removed",
                  "The work this change added is taken out again",
                  "Goes back to what it was",
                  "Title goes back to what it was",
                  "Date text becomes 1889",
                  "Marked as hidden",
                  "The collection is taken down (nothing is deleted)",
              }));
    // The description does not show this flag, so it is checked on the change itself.
    const auto last = inverse_ops(rows).back();
    EXPECT_EQ(std::get<ws::GroupDelete>(last.value()).purge_projection, true);
}

} // namespace
} // namespace rings::promotion
