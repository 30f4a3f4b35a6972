/*
 * Applies lists of changes to a real database through apply_ops and reads the tables back with
 * SQL. Most tests seed two works with the same function, apply a batch under its own name, and
 * compare the returned receipt with the event, audit, fact and work rows. The batch name ties
 * these together, as the receipt's id and as the promotion_id of the events. The tests hold
 * apply_ops to one transaction per batch, one entry in event_ids for each change in list order,
 * and no mixing of batches that run at once. The last test checks the actor name read from
 * settings.json and uses no database.
 */
#include "common/files.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using rings::RingError;
using namespace rings::ring1;

constexpr std::string_view work_a = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view work_b = "22222222-2222-4222-8222-222222222222";

class ApplyOpsTest : public rings_test::WriterTest {
protected:
    // A refusal is recorded as a non-fatal failure and an empty receipt comes back, so the calling
    // test runs on. Callers therefore assert the size of event_ids before they index it. Tests
    // that expect a refusal call apply_ops directly.
    ApplyReceipt apply(const std::vector<Change>& changes, std::string_view batch) {
        auto receipt = apply_ops(*pool(), changes, actor(), batch);
        if (!receipt) {
            ADD_FAILURE() << receipt.error().display();
            return {};
        }
        return *receipt;
    }

    // Leaves one receipt row, "setup", with two works added and one fact written, because only
    // work_a has a title. Both works start out inactive. Queries on events, audits or receipts
    // after this call have to filter out or allow for these rows.
    void add_works() {
        apply({AddWork{.work_id = std::string(work_a),
                       .source = "museum",
                       .source_id = "M-1",
                       .fields = {{"title", "First title"}},
                       .citation = std::nullopt},
               AddWork{.work_id = std::string(work_b),
                       .source = "museum",
                       .source_id = "M-2",
                       .fields = {},
                       .citation = std::nullopt}},
              "setup");
    }

    // The argument is pasted into the SQL as it stands, so a caller may add a WHERE clause after
    // the table name, as the long batch test does. The result is text and is compared with
    // strings.
    std::string count(std::string_view table) {
        return scalar(fmt::format("SELECT count(*) FROM {}", table));
    }
};

// The first two changes are valid on their own, so anything they leave behind would show that the
// batch was not rolled back as a whole.
TEST_F(ApplyOpsTest, FailingThirdChangeLeavesNothingOfTheFirstTwo) {
    add_works();
    // Taken after the seeding, so that the later comparison covers this batch alone.
    const std::string events = count("archive_events");
    const std::string audits = count("collection_app_audit");
    bool hook_ran = false;
    const std::vector<Change> changes{
        UpsertFact{.work_id = std::string(work_a),
                   .field = "title",
                   .value = "Changed",
                   .citation = "cat. 12"},
        SetActive{.work_id = std::string(work_a), .active = true},
        // No such work: the facts' foreign key refuses it.
        UpsertFact{.work_id = "99999999-9999-4999-8999-999999999999",
                   .field = "title",
                   .value = "x",
                   .citation = std::nullopt},
    };
    // The hook gets the connection that carries the batch's transaction. Its insert under the
    // receipt name 'hook' can then be looked for after the rollback.
    auto receipt =
        apply_ops(*pool(),
                  changes,
                  actor(),
                  "snap-1",
                  [&](door::pg::Connection& connection) -> rings::RingResult<void> {
                      // Set before the insert, so that a failing insert is not mistaken for a hook
                      // that was not called. The batch fails and the hook has still run, so a call
                      // of the hook says nothing about success.
                      hook_ran = true;
                      // The hook's own writes roll back with the rest.
                      auto rows = connection.exec(
                          "INSERT INTO trezzolane_workspace.receipts (receipt, kind, label, actor, "
                          "works_added, works_withdrawn, facts_written, facts_removed) "
                          "VALUES ('hook', 'k', 'l', 'a', 0, 0, 0, 0)");
                      EXPECT_TRUE(rows) << rows.failure_text();
                      return {};
                  });
    ASSERT_FALSE(receipt);
    EXPECT_TRUE(hook_ran);
    // A prefix test: rfind with position 0 can match only at the start and otherwise gives npos.
    // The rest of the text comes from the database and is left open.
    EXPECT_EQ(receipt.error().display().rfind("database error: ", 0), 0U)
        << receipt.error().display();
    EXPECT_EQ(count("archive_events"), events);
    EXPECT_EQ(count("collection_app_audit"), audits);
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE receipt IN "
                     "('snap-1', 'hook')"),
              "0");
    // Casting a boolean to text, as || does here, gives 'true' or 'false', not the 't' or 'f' of a
    // plain boolean column. "First title false" shows that neither the new title nor the
    // activation stayed.
    EXPECT_EQ(scalar(fmt::format("SELECT title || ' ' || is_active FROM art_works WHERE id = '{}'",
                                 work_a)),
              "First title false");
}

// The list is empty, so the hook is the one thing here meant to fail. Its error must come back
// equal to what it returned, not wrapped as a database error.
TEST_F(ApplyOpsTest, HookFailureReachesTheCallerUnchanged) {
    const RingError mismatch(RingError::PlanMismatch{"aaa", "bbb"});
    auto receipt = apply_ops(
        *pool(), {}, actor(), "snap-2", [&](door::pg::Connection&) -> rings::RingResult<void> {
            return rings::refuse(mismatch);
        });
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), mismatch);
    // This test seeds no works, so the table starts without a "setup" row and zero means that the
    // refused batch left no receipt.
    EXPECT_EQ(count("trezzolane_workspace.receipts"), "0");
}

TEST_F(ApplyOpsTest, EveryKindCountsAuditsAndRecordsItsEvent) {
    add_works();
    // The actor's name is taken from this file, so it is written before the batch is applied. The
    // spaces around the name are there to show that they are kept.
    ASSERT_TRUE(common::write_atomically(support_folder().path() / "settings.json",
                                         R"({"curator": {"name": "  Ada "}})"));
    // Order matters in this list. Each position is also the index into event_ids used below, the
    // removal at 1 comes before the restore of the same fact at 4, and the withdrawal at 3 before
    // the restore of the same work at 5.
    const std::vector<Change> changes{
        UpsertFact{.work_id = std::string(work_a),
                   .field = "title",
                   .value = "Névé",
                   .citation = std::nullopt},
        RemoveFact{.work_id = std::string(work_a), .field = "title"},
        SetActive{.work_id = std::string(work_a), .active = false},
        WithdrawWork{.work_id = std::string(work_b), .reason = "deaccessioned"},
        RestoreFact{.work_id = std::string(work_a),
                    .field = "title",
                    .value = "Old",
                    .source_type = "museum",
                    .layer = "museum",
                    .reference = std::nullopt,
                    .confidence = "high"},
        RestoreWork{.work_id = std::string(work_b),
                    .title = "Back",
                    .artist_display = std::nullopt,
                    .date_text = "1901",
                    .license = std::nullopt,
                    .rights = "public",
                    .withdrawn_at = std::nullopt,
                    .is_active = true},
    };
    const ApplyReceipt receipt = apply(changes, "snap-3");
    EXPECT_EQ(receipt.id, "snap-3");
    // UpsertFact and RestoreFact both count as written, which makes 2.
    EXPECT_EQ(receipt.facts_written, 2U);
    EXPECT_EQ(receipt.facts_removed, 1U);
    // The work was already inactive after the seeding, so this counts SetActive changes and not
    // rows whose value differs afterwards.
    EXPECT_EQ(receipt.works_toggled, 1U);
    ASSERT_EQ(receipt.event_ids.size(), 6U);
    // RestoreWork appends no event. The 0 holds its place, so that position i still belongs to
    // change i.
    EXPECT_EQ(receipt.event_ids[5], 0);
    EXPECT_NE(receipt.applied_at.find("+00:00"), std::string::npos);

    // Values sent as JSON strings, the empty reference for no citation, the retraction without a
    // value.
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT value::text || '|' || reference || '|' || source_type FROM archive_events "
            "WHERE id = {}",
            receipt.event_ids[0])),
        "\"Névé\"||curator");
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT action || coalesce(value::text, '(none)') FROM archive_events WHERE id = {}",
            receipt.event_ids[1])),
        "retract(none)");
    // The state is stored as the JSON string "false" with its quotes, not as a JSON boolean.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT value::text || source_type || layer FROM archive_events WHERE id = {}",
                  receipt.event_ids[2])),
              "\"false\"statepublication");
    // A withdrawal is an event of the attribute "withdrawn", and its reason goes into the
    // reference column.
    EXPECT_EQ(
        scalar(fmt::format("SELECT attribute || ':' || reference FROM archive_events WHERE id = {}",
                           receipt.event_ids[3])),
        "withdrawn:deaccessioned");
    // The restored fact follows the newest event of its attribute, whatever its origin.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT (supersedes = {}) || confidence FROM archive_events WHERE id = {}",
                  receipt.event_ids[1],
                  receipt.event_ids[4])),
              "truehigh");
    // concat_ws leaves out nulls together with their separator, so a null withdrawn_at adds no
    // trailing comma. It prints the boolean as 't', unlike a cast to text.
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT concat_ws(',', title, date_text, rights, is_active, withdrawn_at) "
                  "FROM art_works WHERE id = '{}'",
                  work_b)),
              "Back,1901,public,t");
    // The restore put back the row as it was, withdrawal included.
    EXPECT_EQ(
        scalar(fmt::format("SELECT withdrawn_at IS NULL FROM art_works WHERE id = '{}'", work_b)),
        "t");
    // The count and the name are joined without a separator: one distinct actor for the whole
    // batch, then "curator:" and the name with its spaces.
    EXPECT_EQ(scalar("SELECT count(DISTINCT actor) || min(actor) FROM archive_events WHERE "
                     "promotion_id = 'snap-3'"),
              "1curator:  Ada ");
    // Rows are sorted by action name, not by order of change, and a null field or value shows as
    // '-'. Ordinary changes are audited with the prefix promote_, restores with rollback_. The
    // LIKE pattern drops the two rows of the seeding.
    EXPECT_EQ(
        scalar("SELECT string_agg(action || ':' || coalesce(field, '-') || ':' || "
               "coalesce(new_value, '-'), "
               "' ' ORDER BY action) FROM collection_app_audit WHERE action NOT LIKE '%add_work'"),
        "promote_fact_remove:title:- promote_fact_set:title:Névé promote_publish_toggle:-:offline "
        "promote_withdraw_work:withdrawn:deaccessioned rollback_restore_fact:title:Old "
        "rollback_restore_work:work:row:prior row restored");
    // The four numbers match the list above: no work added, one withdrawn, two facts written, one
    // removed. The restored work does not lower the count of withdrawals.
    EXPECT_EQ(scalar("SELECT concat_ws(',', kind, label, actor, works_added, works_withdrawn, "
                     "facts_written, "
                     "facts_removed) FROM trezzolane_workspace.receipts WHERE receipt = 'snap-3'"),
              "changes,Changes from Review & add,curator:  Ada ,0,1,2,1");
}

TEST_F(ApplyOpsTest, AddWorkAndItsPurge) {
    add_works();
    // Only the "setup" receipt exists at this point, so the query needs no WHERE.
    EXPECT_EQ(
        scalar(
            "SELECT concat_ws(',', works_added, facts_written) FROM trezzolane_workspace.receipts"),
        "2,1");
    // Read before the second AddWork, which appends another event for the same work. The citation
    // is not part of the stored value.
    EXPECT_EQ(
        scalar(fmt::format(
            "SELECT value::text FROM archive_events WHERE entity_id = '{}' AND attribute = 'work'",
            work_a)),
        R"({"fields": {"title": "First title"}, "source": "museum", "source_id": "M-1"})");
    // Adding an existing id keeps the row's source and still appends and writes the facts.
    apply({AddWork{.work_id = std::string(work_a),
                   .source = "other",
                   .source_id = "O-1",
                   .fields = {{"title", "Again"}},
                   .citation = "c"}},
          "again");
    EXPECT_EQ(scalar(fmt::format("SELECT source || title FROM art_works WHERE id = '{}'", work_a)),
              "museumAgain");

    // A purge removes the work's row and its facts and, like RestoreWork, reports 0 in place of an
    // event id.
    const ApplyReceipt purged = apply({PurgeWork{.work_id = std::string(work_a)}}, "rollback-x");
    EXPECT_EQ(purged.event_ids, std::vector<std::int64_t>{0});
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM art_works WHERE id = '{}'", work_a)), "0");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM art_facts WHERE work_id = '{}'", work_a)),
              "0");

    // A work that is an item of a collection group is not purged.
    run(fmt::format(R"(SELECT group_apply(gen_random_uuid(), 'items', '["{}"]', 'assert', 'test'))",
                    work_b));
    auto refused = apply_ops(*pool(),
                             std::vector<Change>{PurgeWork{.work_id = std::string(work_b)}},
                             actor(),
                             "rollback-y");
    ASSERT_FALSE(refused);
    // The sentence after the prefix is compared word for word, so a change to its wording has to
    // be made here as well.
    EXPECT_EQ(refused.error().display(),
              "database error: A work this change added is now in a collection; take it out of the "
              "collection "
              "before undoing the change.");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM art_works WHERE id = '{}'", work_b)), "1");
}

TEST_F(ApplyOpsTest, EmptyListAndRepeatedBatch) {
    // An empty list is not refused and still writes its receipt row, with zero counts.
    const ApplyReceipt empty = apply({}, "same");
    EXPECT_TRUE(empty.event_ids.empty());
    EXPECT_EQ(scalar("SELECT concat_ws(',', facts_written, facts_removed) FROM "
                     "trezzolane_workspace.receipts"),
              "0,0");
    add_works();
    // The name "same" is used a second time. That does not make the batch count as done: the
    // change is applied and the returned receipt describes this second call.
    const ApplyReceipt again =
        apply({SetActive{.work_id = std::string(work_a), .active = true}}, "same");
    EXPECT_EQ(again.works_toggled, 1U);
    // The first receipt row stays as it was.
    EXPECT_EQ(
        scalar("SELECT count(*) || ',' || max(works_added) FROM trezzolane_workspace.receipts "
               "WHERE receipt = 'same'"),
        "1,0");
}

// With no changes in the list, writing the receipt is the step that meets the dropped table. The
// message names the table first and then gives the server's own text.
TEST_F(ApplyOpsTest, MissingReceiptsTableIsNamed) {
    run("DROP TABLE trezzolane_workspace.receipts");
    auto receipt = apply_ops(*pool(), std::vector<Change>{}, actor(), "snap-4");
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().display(),
              "database error: trezzolane_workspace.receipts is missing or not writable: relation "
              "\"trezzolane_workspace.receipts\" does not exist");
}

// The two batches touch different works, so locks on the rows of a work would not keep them apart.
// Unbroken runs of event ids show that one batch waited for the other.
TEST_F(ApplyOpsTest, ConcurrentAppliesSerialiseOnTheLock) {
    add_works();
    constexpr int per_batch = 40;
    // Fields f0 to f4 take turns, so 40 changes write each field 8 times.
    auto batch_of = [](std::string_view work) {
        std::vector<Change> changes;
        for (int i = 0; i < per_batch; ++i) {
            changes.emplace_back(UpsertFact{.work_id = std::string(work),
                                            .field = fmt::format("f{}", i % 5),
                                            .value = std::to_string(i),
                                            .citation = std::nullopt});
        }
        return changes;
    };
    const auto changes_a = batch_of(work_a);
    const auto changes_b = batch_of(work_b);
    // Both results start as failures, so a thread that never stored its result would be caught by
    // the assertion below. Each thread writes only its own variable, and both are read after the
    // joins.
    rings::RingResult<ApplyReceipt> first =
        rings::refuse(RingError(RingError::Database{"not run"}));
    rings::RingResult<ApplyReceipt> second = first;
    std::thread one([&] { first = apply_ops(*pool(), changes_a, actor(), "thread-a"); });
    std::thread two([&] { second = apply_ops(*pool(), changes_b, actor(), "thread-b"); });
    // Both joins come before any assertion. A failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the program.
    one.join();
    two.join();
    for (const auto* result : {&first, &second}) {
        ASSERT_TRUE(*result) << result->error().display();
        const auto& ids = (*result)->event_ids;
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(per_batch));
        for (std::size_t i = 1; i < ids.size(); ++i) {
            // A gap of one id is enough to fail, since an event of the other batch would have
            // taken the missing number.
            EXPECT_EQ(ids[i], ids[i - 1] + 1) << "events of one apply interleaved with another's";
        }
    }
}

TEST_F(ApplyOpsTest, LongBatchKeepsChangeOrderValuesAndHistory) {
    add_works();
    // More fact changes than one statement carries, split by a work change, with values that an
    // array literal must carry exactly.
    constexpr int total = 2101;
    // Splits the 2100 fact changes into 1500 before the withdrawal and 600 after it.
    constexpr int withdraw_at = 1500;
    std::vector<Change> changes;
    std::string expected_values;
    for (int i = 0; i < total; ++i) {
        if (i == withdraw_at) {
            changes.emplace_back(WithdrawWork{.work_id = std::string(work_b), .reason = "gone"});
            continue;
        }
        std::string value = i == 7 ? "NULL" : i == 8 ? "" : fmt::format("v{} \"q\" \\ {{a,b}} ", i);
        // Has to come before the value is moved into the change below.
        expected_values += value + "|";
        changes.emplace_back(
            UpsertFact{.work_id = std::string(work_a),
                       .field = fmt::format("f{}", i % 5),
                       .value = std::move(value),
                       .citation = i % 2 == 0 ? std::optional<std::string>("NULL") : std::nullopt});
    }
    const ApplyReceipt receipt = apply(changes, "long");
    ASSERT_EQ(receipt.event_ids.size(), static_cast<std::size_t>(total));
    for (std::size_t i = 1; i < receipt.event_ids.size(); ++i) {
        // Ids rise by one across the whole list, the withdrawal included, so order holds where one
        // statement ends and the next begins.
        ASSERT_EQ(receipt.event_ids[i], receipt.event_ids[0] + static_cast<std::int64_t>(i)) << i;
    }
    EXPECT_EQ(receipt.facts_written, static_cast<std::uint64_t>(total - 1));
    EXPECT_EQ(scalar(fmt::format("SELECT attribute FROM archive_events WHERE id = {}",
                                 receipt.event_ids[withdraw_at])),
              "withdrawn");
    // The operator #>> with an empty path yields the JSON string's text without quotes or escapes.
    // This query does not pass through fmt::format, so its braces stay single, while the art_facts
    // query below has to double them.
    EXPECT_EQ(
        scalar("SELECT string_agg(value #>> '{}', '|' ORDER BY id) || '|' FROM archive_events "
               "WHERE promotion_id = 'long' AND attribute <> 'withdrawn'"),
        expected_values);
    // A change without a citation stores an empty reference, and the word NULL stays a word. Had
    // it been read as an SQL null, string_agg would have skipped it.
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT reference, ',') FROM archive_events "
                     "WHERE promotion_id = 'long' AND attribute <> 'withdrawn'"),
              ",NULL");
    // Each event follows the one before it of the same field, across statements.
    EXPECT_EQ(scalar(R"sql(SELECT count(*) FROM archive_events e
                           WHERE e.promotion_id = 'long' AND e.attribute <> 'withdrawn'
                             AND e.supersedes IS DISTINCT FROM (
                                 SELECT max(p.id) FROM archive_events p
                                 WHERE p.entity_id = e.entity_id AND p.attribute = e.attribute
                                   AND p.source_type = e.source_type AND p.layer = e.layer
                                   AND p.id < e.id))sql"),
              "0");
    // The fact row keeps the last value written to its field. For f0 that is index 2100, the
    // highest index divisible by 5.
    EXPECT_EQ(scalar(fmt::format("SELECT value #>> '{{}}' FROM art_facts WHERE work_id = '{}' "
                                 "AND field = 'f0'",
                                 work_a)),
              fmt::format("v{} \"q\" \\ {{a,b}} ", total - 1));
    // The title given to AddWork in the seeding is not audited under this action, so the count is
    // exactly that of the fact changes, 2100.
    EXPECT_EQ(count("collection_app_audit WHERE action = 'promote_fact_set'"),
              std::to_string(total - 1));
    EXPECT_EQ(scalar("SELECT count(*) FROM collection_app_audit WHERE action = 'promote_fact_set' "
                     "AND new_value = 'NULL'"),
              "1");
}

// A name is used as written, outer spaces included. A blank name, a number, a missing name or text
// that is not JSON falls back to "curator".
TEST(CuratorActor, NameFromSettings) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"curator": {"name": "Grace"}})", "curator:Grace"},
        {R"({"curator": {"name": " Grace "}})", "curator: Grace "},
        {R"({"curator": {"name": "   "}})", "curator:curator"},
        {R"({"curator": {"name": 7}})", "curator:curator"},
        {R"({"curator": {}})", "curator:curator"},
        {"not json", "curator:curator"},
    };
    for (const auto& [settings, actor] : cases) {
        SCOPED_TRACE(settings);
        // A new folder for each case, so that no settings file carries over to the next.
        support::TempFolder folder;
        ASSERT_TRUE(common::write_atomically(folder.path() / "settings.json", settings));
        EXPECT_EQ(curator_actor(library::registry::read_settings_snapshot(folder.path())), actor);
    }
    // A folder without a settings file gives the same fallback as an unreadable one.
    support::TempFolder empty;
    EXPECT_EQ(curator_actor(library::registry::read_settings_snapshot(empty.path())),
              "curator:curator");
}

} // namespace
