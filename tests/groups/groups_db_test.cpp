/*
 * Runs the groups feature against a real database, from the group_apply function in SQL up to the
 * commands that stage, promote and read groups. An edit made by command waits in the workspace
 * until promote() turns it into events and projection rows, and only then do the group pages show
 * it. Tests that need a promoted group without that path call group_apply directly. The fixture
 * holds the state they share: the command table, the workspace and four seeded works.
 */
#include "catalog/filter.hpp"
#include "catalog/keyset.hpp"
#include "catalog/sql_pieces.hpp"
#include "commands/app_state.hpp"
#include "commands/history_store.hpp"
#include "groups/commands.hpp"
#include "groups/groups.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/workspace/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "rings/writer_fixture.hpp"
#include "schema/schema_scripts.hpp"
#include "support/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace groups {
namespace {

using nlohmann::json;
namespace ws = rings::workspace;

// The group most tests work on: group() and applied_group() write it, and items() reads it.
constexpr const char* group_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Stands for a second group, and also serves as an id that no selection or work has.
constexpr const char* other_group = "8d9e6679-7425-40de-944b-e07fc1f90ae8";
// Four works, in ascending id order.
const std::vector<std::string> works{"11111111-1111-4111-8111-111111111111",
                                     "22222222-2222-4222-8222-222222222222",
                                     "33333333-3333-4333-8333-333333333333",
                                     "44444444-4444-4444-8444-444444444444"};

// Gives each test a workspace on the writer fixture's pool, a command table and four works.
// Helpers come in two layers: call, ok and fails go through the commands, while run and scalar
// send SQL directly. Expected refusals are compared by their whole text, so a changed wording
// shows up here.
class GroupsTest : public rings_test::WriterTest {
protected:
    void SetUp() override {
        rings_test::WriterTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so this one has to stop
        // by itself before it uses a pool that may not be there.
        if (HasFatalFailure()) {
            return;
        }
        // The commands name the curator of the test's own settings as their writes' actor.
        context_.environment = support_environment();
        // The same workspace is kept in the fixture and handed to the state, so a change staged
        // directly on workspace_ is seen by the promotion commands too.
        workspace_ = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
        state_.adopt(commands::OpenLibrary{.pool = pool(),
                                           .workspace = workspace_,
                                           .target = "local",
                                           .database = "library_test",
                                           .library = nullptr,
                                           .opened_ms = 1});
        // Three modules supply the rows, because a test stages, promotes and reads back through
        // one table.
        auto built = commands::CommandTable::build(
            {command_rows(), ws::command_rows(), rings::promotion::command_rows()});
        ASSERT_TRUE(built) << built.failure_text();
        table_.emplace(std::move(*built));
        std::vector<ws::Change> added;
        for (std::size_t i = 0; i < works.size(); ++i) {
            // Gives titles "Work 1" to "Work 4" and source ids M-1 to M-4; the paging test relies
            // on the titles.
            added.emplace_back(ws::AddWork{.work_id = works[i],
                                           .source = "museum",
                                           .source_id = fmt::format("M-{}", i + 1),
                                           .fields = {{"title", fmt::format("Work {}", i + 1)}}});
        }
        // Applied at once instead of staged, so the pending counts in the tests contain nothing
        // from the setup.
        auto seeded = rings::ring1::apply_ops(*pool(), added, actor(), "setup");
        ASSERT_TRUE(seeded) << seeded.error().display();
    }

    support::Reply call(std::string_view name, const json& args) {
        return support::call(*table_, name, args, context_);
    }

    // Reports a refusal as a test failure and then gives a null JSON value, so the calling test
    // runs on instead of stopping here.
    json ok(std::string_view name, const json& args = json::object()) {
        auto reply = call(name, args);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? json(*reply) : json();
    }

    // Gives the text of the refusal. If the command succeeds after all, the failure shows its
    // answer, and the empty string returned also fails the caller's comparison.
    std::string fails(std::string_view name, const json& args) {
        auto reply = call(name, args);
        EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
        return reply ? std::string() : reply.failure_text();
    }

    // Reviews the plan as it stands and promotes it; gives the snapshot id.
    std::string promote() {
        const json plan = ok("promotion_plan");
        return ok("promote", json{{"reviewedHash", plan["hash"]}})["snapshot_id"];
    }

    // Saves a selection holding these works and gives its id. The row is inserted before the
    // function that fills it is called, with the number of ids as its count.
    std::string selection_of(const std::vector<std::string>& ids) {
        const std::string id = scalar("SELECT gen_random_uuid()::text");
        run(fmt::format("INSERT INTO trezzolane_workspace.selections (selection_id, filter, n) "
                        "VALUES ('{}', '{{\"picked\": true}}', {})",
                        id,
                        ids.size()));
        // Builds the text form of a PostgreSQL array, such as {a,b}. A comma is added once
        // something follows the opening brace; the closing brace comes from the doubled one in the
        // format string below.
        std::string array = "{";
        for (const std::string& work : ids) {
            array += (array.size() > 1 ? "," : "") + work;
        }
        run(fmt::format(
            "SELECT trezzolane_workspace.catalog_select_fill('{}', '{}}}')", id, array));
        return id;
    }

    // Reads the list through group_detail, so it gives the promoted order and not what is merely
    // staged.
    std::vector<std::string> items() {
        std::vector<std::string> ids;
        const json detail = ok("group_detail", json{{"groupId", group_id}});
        for (const auto& item : detail["items"]) {
            ids.push_back(item["work_id"]);
        }
        return ids;
    }

    // The group as if promoted earlier: the artist "A" with these items.
    void applied_group(const std::vector<std::string>& items) {
        // Two events, the record and then the list, written without the workspace, so nothing is
        // pending afterwards. The place in the list gives the position, starting at 1. Doubled
        // braces are JSON braces escaped for fmt.
        run(fmt::format(R"(SELECT group_apply('{0}', 'group', '{{"kind": "artist", "slug": "a",
                                                                 "title": "A"}}', 'assert', 't');
                           SELECT group_apply('{0}', 'items', '{1}', 'assert', 't'))",
                        group_id,
                        json(items).dump()));
    }

    // Builds the record that stage_group_upsert takes, with group_id as its fixed id. With
    // retracted set, the same command withdraws the group instead of updating it.
    json group(std::string_view slug, std::string_view title, bool retracted = false) {
        return json{{"group_id", group_id},
                    {"kind", "collection"},
                    {"slug", slug},
                    {"title", title},
                    {"retracted", retracted}};
    }

    std::shared_ptr<ws::LocalSchemaWorkspace> workspace_;
    // Must stay declared above history_ and context_, since members are initialized in order of
    // declaration and both take its path.
    support::TempFolder logs_;
    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_{logs_.path()};
    commands::Context context_{.state = state_, .history = history_, .error_log_dir = logs_.path()};
    // Optional because building the table can fail and happens in SetUp, after the fixture has
    // been constructed.
    std::optional<commands::CommandTable> table_;
};

TEST_F(GroupsTest, TheProjectionRefusesDirectWritesAndTheHistoryStaysAppendOnly) {
    EXPECT_EQ(error_of("INSERT INTO collection_groups (group_id, kind, slug, title) "
                       "VALUES (gen_random_uuid(), 'museum', 's', 't')")
                  .text(),
              "collection_group_* tables are projections: only group_apply may write them "
              "(attribute INSERT on collection_groups).");
    // PostgreSQL fires no row triggers for TRUNCATE, so a refusal of INSERT says nothing about it
    // and it needs a check of its own.
    EXPECT_EQ(error_of("TRUNCATE collection_group_items").text(),
              "collection_group_* tables are projections: only group_apply may write them "
              "(attribute TRUNCATE on collection_group_items).");
    // Puts one event into the history, so that the DELETE below has a row to act on.
    run(fmt::format("SELECT group_apply('{}', 'items', '[]', 'assert', 'test')", group_id));
    {
        // Not even the projection's writer token lets the history be changed.
        auto transaction = db().begin();
        ASSERT_TRUE(transaction);
        // The third argument limits the setting to the current transaction, which is why one is
        // opened first. The refused DELETE leaves that transaction aborted, and the end of the
        // block lets go of it before the checks that follow.
        ASSERT_TRUE(db().exec("SELECT set_config('trezzolane.group_apply', 'x', true)"));
        auto deleted = db().exec("DELETE FROM group_events");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().text(),
                  "group_events is append-only: DELETE is not permitted. A change appends a new "
                  "event; a removal appends a retraction.");
    }
    // The script runs again on every open and changes nothing.
    const std::string before = scalar("SELECT count(*) || '/' || max(id) FROM group_events");
    run(std::string(*schema::schema_script("groups")));
    EXPECT_EQ(scalar("SELECT count(*) || '/' || max(id) FROM group_events"), before);
}

TEST_F(GroupsTest, GroupApplyRefusesBadValuesAndKeepsNothingOfThem) {
    struct Case {
        std::string sql;
        std::string refusal;
    };

    // The marker {g} is filled in by the loop and not by fmt, since the braces of the JSON would
    // otherwise all need doubling. The last case does go through fmt, to insert the work id, and
    // so writes its marker with doubled braces.
    const std::vector<Case> cases{
        {"SELECT group_apply('{g}', 'group', NULL, 'upsert', 'test')",
         "action must be assert or retract, got upsert"},
        {"SELECT group_apply('{g}', 'cover', NULL, 'assert', 'test')",
         "attribute must be group, items or publication, got cover"},
        {R"(SELECT group_apply('{g}', 'publication', '{"surface": "web", "state": "draft"}', 'assert', 'test'))",
         "publication surface must be app or guide, got web"},
        {R"(SELECT group_apply('{g}', 'publication', '{"surface": "app", "state": "live"}', 'assert', 'test'))",
         "publication state must be draft or published, got live"},
        {fmt::format(R"(SELECT group_apply('{{g}}', 'items', '["{0}", "{0}"]', 'assert', 'test'))",
                     works[0]),
         "duplicate key value violates unique constraint \"collection_group_items_pkey\""},
    };
    for (const Case& c : cases) {
        std::string sql = c.sql;
        sql.replace(sql.find("{g}"), 3, group_id);
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql).text(), c.refusal);
    }
    // The fifth case is refused by the primary key of the items table, which means the function
    // had already begun to write. A failed statement in PostgreSQL takes all its changes back, so
    // no event is left either.
    EXPECT_EQ(scalar("SELECT count(*) FROM group_events"), "0");
}

TEST_F(GroupsTest, GroupApplyMovesTheProjectionAndChainsEachAttributesEvents) {
    const std::string g = group_id;
    // Seven events, ranked 1 to 7 by id in the chain check below. The second items event (3)
    // supersedes the first (2). The three publication events are 4 for app, 5 for guide and 6 for
    // the retraction of app; 6 names 5 although that belongs to the other surface. Event 7 starts
    // a chain of its own, because it concerns another group.
    run(fmt::format(R"(
        SELECT group_apply('{0}', 'group', '{{"kind": "movement", "slug": "m", "title": "M",
                                              "blurb": "", "seed_mood": ""}}', 'assert', 't', NULL, 'b1');
        SELECT group_apply('{0}', 'items', '["{1}", "{2}"]', 'assert', 't');
        SELECT group_apply('{0}', 'items', '["{2}"]', 'assert', 't');
        SELECT group_apply('{0}', 'publication', '{{"surface": "app", "state": "draft"}}', 'assert', 't');
        SELECT group_apply('{0}', 'publication', '{{"surface": "guide", "state": "published",
                                                    "guide_slug": "", "guide_slots": [1, {{"a": 2}}]}}',
                           'assert', 't');
        SELECT group_apply('{0}', 'publication', '{{"surface": "app"}}', 'retract', 't');
        SELECT group_apply('{3}', 'group', NULL, 'retract', 't');)",
                    g,
                    works[0],
                    works[1],
                    other_group));
    // Empty strings for the blurb and the mood are stored as NULL, while the covers become an
    // empty array. concat_ws leaves NULL arguments out, so covers that were NULL would shorten the
    // result to three parts.
    EXPECT_EQ(scalar("SELECT concat_ws('|', blurb IS NULL, seed_mood IS NULL, cover_work_ids, "
                     "retracted_at IS NULL) FROM collection_groups"),
              "t|t|{}|t");
    // A new items event replaces the whole list: the second work stood at position 2 and moves to
    // 1 once the first is gone.
    EXPECT_EQ(
        scalar("SELECT string_agg(position || ':' || work_id, ',') FROM collection_group_items"),
        "1:" + works[1]);
    // Retracting the app row leaves the guide row alone, and the empty guide slug reads back as
    // NULL. The slots keep their mixed JSON content.
    EXPECT_EQ(scalar("SELECT string_agg(surface || ':' || coalesce(guide_slug, '-') || ':' || "
                     "guide_slots::text, ',') FROM collection_group_publication"),
              R"(guide:-:[1, {"a": 2}])");
    // Each event names the newest earlier one of its group and attribute (both surfaces share
    // one chain); the retraction of a group without a row is kept and changes nothing.
    EXPECT_EQ(scalar("SELECT string_agg(attribute || ':' || coalesce((SELECT e2.attribute || "
                     "rank FROM (SELECT id, rank() OVER (ORDER BY id) AS rank FROM group_events) "
                     "r JOIN group_events e2 ON e2.id = r.id WHERE r.id = e.supersedes), '-'), "
                     "',' ORDER BY id) FROM group_events e"),
              "group:-,items:-,items:items2,publication:-,publication:publication4,"
              "publication:publication5,group:-");
    EXPECT_EQ(scalar("SELECT count(*) FROM collection_groups"), "1");
}

TEST_F(GroupsTest, AGroupIsMadeFilledReorderedPublishedAndRetractedThroughPromotion) {
    ASSERT_TRUE(call("stage_group_upsert", json{{"group", group("spring", "Spring")}}));
    const json made = ok("promotion_plan");
    ASSERT_EQ(made["entries"].size(), 1U);
    EXPECT_EQ(made["entries"][0]["kind"], "Added");
    EXPECT_EQ(made["entries"][0]["target"], "group:spring");
    EXPECT_EQ(made["entries"][0]["subject"], "Spring");
    // Kept until the end of the test, where this first promotion is rolled back after all the
    // later ones.
    const std::string creation = promote();

    // Replace from one selection, append another: only the missing works join, at the end.
    ok("stage_group_from_selection",
       json{{"groupId", group_id},
            {"selectionId", selection_of({works[1], works[0]})},
            {"mode", "replace"}});
    EXPECT_TRUE(items().empty()) << "a staged list shows only once promoted";
    promote();
    // The works were passed to selection_of in reverse, so the order they join in is not the order
    // they were picked in.
    EXPECT_EQ(items(), (std::vector<std::string>{works[0], works[1]}));
    ok("stage_group_from_selection",
       json{{"groupId", group_id},
            {"selectionId", selection_of({works[2], works[1]})},
            {"mode", "append"}});
    promote();
    // The appended selection also held the second work, which was in the list already; it keeps
    // its place and only the third is added.
    EXPECT_EQ(items(), (std::vector<std::string>{works[0], works[1], works[2]}));

    ok("stage_group_move", json{{"groupId", group_id}, {"workIds", {works[2]}}, {"toPosition", 1}});
    promote();
    EXPECT_EQ(items(), (std::vector<std::string>{works[2], works[0], works[1]}));

    // Staged on the workspace directly rather than by a command. The empty guide slug given here
    // comes back as null from group_detail below.
    ASSERT_TRUE(workspace_->stage(ws::GroupSetPublication{
        .group_id = group_id, .surface = "app", .guide_slug = "", .state = "published"}));
    const std::string publishing = promote();
    json page = ok("groups_page", json{{"limit", 10}});
    ASSERT_EQ(page["value"]["groups"].size(), 1U);
    EXPECT_EQ(page["value"]["groups"][0],
              (json{{"group_id", group_id},
                    {"kind", "collection"},
                    {"slug", "spring"},
                    {"title", "Spring"},
                    {"items", 3},
                    {"covers", json::array()},
                    {"live_on", json::array()}}))
        << "a publication row is no release file: the badges name live releases only";
    EXPECT_EQ(ok("group_detail", json{{"groupId", group_id}})["publication"][0]["guide_slug"],
              nullptr);

    // Takes back only what that promotion did: the publication row disappears, and the group stays
    // for the steps that follow.
    ok("promotion_rollback", json{{"snapshotId", publishing}});
    EXPECT_EQ(ok("group_detail", json{{"groupId", group_id}})["publication"], json::array());

    ASSERT_TRUE(call("stage_group_upsert", json{{"group", group("spring", "Spring", true)}}));
    promote();
    // The count leaves retracted groups out while the page below still lists them, so the two
    // numbers may differ.
    EXPECT_EQ(ok("groups_count")["value"], (json{{"n", 0}}));
    EXPECT_NE(ok("group_detail", json{{"groupId", group_id}})["retracted_at"], nullptr);
    EXPECT_EQ(ok("groups_page", json{{"limit", 10}})["value"]["groups"].size(), 1U)
        << "a retracted group is still listed";

    // Rolling back the creation takes the group's projection away; its events stay.
    const std::string events = scalar("SELECT count(*) FROM group_events");
    ok("promotion_rollback", json{{"snapshotId", creation}});
    EXPECT_EQ(scalar("SELECT count(*) FROM collection_groups"), "0");
    // A rollback appends events of its own instead of deleting old ones, so the history has to
    // grow.
    EXPECT_GT(std::stoi(scalar("SELECT count(*) FROM group_events")), std::stoi(events));
}

TEST_F(GroupsTest, TheGroupSearchMatchesItsTextLiterally) {
    // Backslash, percent and underscore have a meaning of their own in an SQL LIKE pattern. One
    // title holds a backslash and one a percent sign; none holds an underscore.
    const std::vector<std::pair<std::string, std::string>> titles{
        {"a1000000-0000-4000-8000-000000000001", R"(Back\slash)"},
        {"a1000000-0000-4000-8000-000000000002", "100% Dutch"},
        {"a1000000-0000-4000-8000-000000000003", "Plain views"}};
    // The search looks at slugs too, so these are g0 to g2, which contain none of the texts
    // searched for. The JSON dump doubles the backslash in the title, and reading it as jsonb
    // makes it a single one again.
    for (std::size_t i = 0; i < titles.size(); ++i) {
        run(fmt::format(R"(SELECT group_apply('{}', 'group', '{}', 'assert', 't'))",
                        titles[i].first,
                        json{{"kind", "collection"},
                             {"slug", fmt::format("g{}", i)},
                             {"title", titles[i].second}}
                            .dump()));
    }
    const auto found = [&](std::string_view query) {
        std::vector<std::string> got;
        const json page = ok("groups_page", json{{"query", query}, {"limit", 10}});
        for (const json& card : page["value"]["groups"]) {
            got.push_back(card["title"]);
        }
        return got;
    };
    EXPECT_EQ(found("\\"), std::vector<std::string>{"Back\\slash"});
    // Taken as an escape, the backslash would vanish and the pattern would look for "ks", which
    // the title does not contain.
    EXPECT_EQ(found("k\\s"), std::vector<std::string>{"Back\\slash"});
    // As a wildcard the percent sign would bring back all three titles, and the underscore in the
    // next check would do the same.
    EXPECT_EQ(found("%"), std::vector<std::string>{"100% Dutch"});
    EXPECT_EQ(found("_"), std::vector<std::string>{});
    EXPECT_EQ(found("views"), std::vector<std::string>{"Plain views"});
}

TEST_F(GroupsTest, PromotingALargeGroupRenewsThePlannersPictureOfTheItems) {
    // The items as the autovacuum last saw them, while the library held few; then works enough for
    // a large collection, written as a bring-in writes them.
    run("ANALYZE collection_group_items");
    // One transaction for everything: the settings made with true and the advisory lock last until
    // COMMIT, so both cover the INSERT. Of the 6100 works, 6000 will go into the group and 100
    // stay outside.
    run(R"(BEGIN;
           SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060),
                  set_config('trezzolane.catalog_skip_positions', '1', true);
           INSERT INTO art_works (id, source, source_id, title)
           SELECT md5('large' || g)::uuid, 'museum', 'L-' || g, 'Large ' || g
           FROM generate_series(1, 6100) g;
           COMMIT;)");
    const std::string group_works =
        scalar("SELECT json_agg(id ORDER BY seq)::text FROM (SELECT id, seq FROM art_works "
               "WHERE source_id LIKE 'L-%' ORDER BY seq LIMIT 6000) x");
    ok("stage_group_upsert", json{{"group", group("large", "Large")}});
    ok("stage_group_items",
       json{{"groupId", group_id}, {"workIdsInOrder", json::parse(group_works)}});
    promote();
    ASSERT_EQ(scalar("SELECT count(*) FROM collection_group_items"), "6000");

    // The page of works in no collection probes the items of each work; planned on the stale
    // picture it read every item again for every work.
    catalog::Filter outside;
    outside.not_in_any_collection = true;
    auto built = catalog::build_filter(db(), outside);
    ASSERT_TRUE(built) << built.failure_text();
    // The page query is built by the same functions the catalogue uses, with a page size of 50 and
    // no cursor, so the plan checked is that of a first page.
    auto page = catalog::build_page_sql(
        built->sql, catalog::Order::arrival, std::nullopt, 50, built->params);
    ASSERT_TRUE(page) << page.failure_text();
    // A plain EXPLAIN plans the query without running it, which makes the check depend on the
    // chosen plan and not on timing.
    auto plan = db().exec("EXPLAIN " + page->sql, catalog::as_params(page->params));
    ASSERT_TRUE(plan) << plan.failure_text();
    std::string lines;
    for (int row = 0; row < plan->row_count(); ++row) {
        lines += std::string(plan->text(row, 0)) + "\n";
    }
    // A Materialize step keeps an input in memory to read it over again for each outer row, which
    // is the repeated reading described above.
    EXPECT_EQ(lines.find("Materialize"), std::string::npos) << lines;
    auto rows = db().exec(page->sql, catalog::as_params(page->params));
    ASSERT_TRUE(rows) << rows.failure_text();
    // 104 works are in no collection, so the page is full: 50 rows and one more, which tells that
    // another page follows.
    EXPECT_EQ(rows->row_count(), 51) << "the four first works and the hundred left out";
}

TEST_F(GroupsTest, StagedEditsOfOneGroupBuildOnEachOther) {
    // With the works numbered 1 to 4, the list starts as 1 2 3. Moving 3 to the front gives 3 1 2,
    // and appending 4 gives 3 1 2 4. The last move takes out 1 and 4, which leaves 3 2, and puts
    // them at the end: 3 2 1 4. Work 1 is named twice in that move but is placed once.
    applied_group({works[0], works[1], works[2]});
    ok("stage_group_move", json{{"groupId", group_id}, {"workIds", {works[2]}}, {"toPosition", 1}});
    ok("stage_group_from_selection",
       json{{"groupId", group_id}, {"selectionId", selection_of({works[3]})}, {"mode", "append"}});
    // Past the works left once the block is out: the block goes to the end.
    ok("stage_group_move",
       json{{"groupId", group_id}, {"workIds", {works[0], works[0], works[3]}}, {"toPosition", 4}});
    // The upper bound is the count of the staged list, which is 4, and not the 3 items promoted so
    // far.
    EXPECT_EQ(fails("stage_group_move",
                    json{{"groupId", group_id}, {"workIds", {works[0]}}, {"toPosition", 5}}),
              "to_position must be between 1 and 4 (the group's item count), got 5");
    const json status = ok("workspace_status");
    // The three edits are folded into a single pending change that holds the full resulting list.
    ASSERT_EQ(status["pending"], 1);
    // Moved first, appended, then two works to the end: nothing staged earlier was lost.
    EXPECT_EQ(status["changes"][0]["change"]["work_ids_in_order"],
              (json{works[2], works[1], works[0], works[3]}));
    // Nothing is known of this group, so its list counts as empty and the range from 1 to 0 admits
    // no position at all.
    EXPECT_EQ(fails("stage_group_move",
                    json{{"groupId", other_group}, {"workIds", {works[0]}}, {"toPosition", 1}}),
              "to_position must be between 1 and 0 (the group's item count), got 1");
    EXPECT_EQ(fails("stage_group_move",
                    json{{"groupId", group_id}, {"workIds", {other_group}}, {"toPosition", 1}}),
              fmt::format("work {} is not an item of group {}", other_group, group_id));
}

TEST_F(GroupsTest, AddsFromTwoPlacesBuildOnTheStagedListAndKeepWorksWithoutACatalogueRow) {
    // The first item has no catalogue row: a list rebuilt from the pages the screens read would
    // lose it.
    const std::string missing = "99999999-9999-4999-8999-999999999999";
    // The unknown id is accepted here because group_apply does not ask for a catalogue row; a
    // later join with the works would drop it without a word.
    applied_group({missing, works[1]});
    ok("stage_group_items",
       json{{"groupId", group_id}, {"workIdsInOrder", {works[2]}}, {"mode", "append"}});
    // The third work is already in the staged list from the call before, so this adds the fourth
    // alone.
    ok("stage_group_items",
       json{{"groupId", group_id}, {"workIdsInOrder", {works[3], works[2]}}, {"mode", "append"}});
    const json status = ok("workspace_status");
    ASSERT_EQ(status["pending"], 1);
    EXPECT_EQ(status["changes"][0]["change"]["work_ids_in_order"],
              (json{missing, works[1], works[2], works[3]}));
    // The mode is matched exactly against two words; another word is refused and not taken for the
    // nearest one.
    EXPECT_EQ(fails("stage_group_items",
                    json{{"groupId", group_id}, {"workIdsInOrder", {works[3]}}, {"mode", "add"}}),
              "mode must be 'replace' or 'append', got 'add'");
}

// `piece` `times` times over.
std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

TEST_F(GroupsTest, StagingChecksTheRecordAndMakesTheSlugUnique) {
    // Takes the slug "spring" for a group of another kind, which the last check of this test
    // depends on.
    run(fmt::format(
        R"(SELECT group_apply('{}', 'group', '{{"kind": "artist", "slug": "spring", "title": "A"}}', 'assert', 't'))",
        other_group));

    struct Case {
        json record;
        std::string refusal;
    };

    // Blanks around a slug are refused, not trimmed. The title limit counts characters and not
    // bytes: 501 times a two-byte letter is 1002 bytes but is reported as 501. Kinds must match in
    // case as well, so "Museum" is unknown.
    const std::vector<Case> cases{
        {group(" spring", "S"), "a group slug may hold only letters, digits, - and _"},
        {group("   ", "S"), "a group needs a slug"},
        {group("s", "  "), "a group needs a title"},
        {group("s", std::string(100063, 'T')),
         "a group title may hold at most 500 characters; this one holds 100063"},
        {group("s", repeated("\xC3\xA9", 501)),
         "a group title may hold at most 500 characters; this one holds 501"},
        {json{{"group_id", group_id}, {"kind", "Museum"}, {"slug", "s"}, {"title", "S"}},
         "unknown group kind 'Museum'; the kinds are one constant (assumption A1): museum, "
         "artist, collection, movement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(fails("stage_group_upsert", json{{"group", c.record}}), c.refusal);
    }
    // None of the refused records above was staged, so the group does not exist yet. That is
    // checked before the selection, which does not exist either.
    EXPECT_EQ(
        fails("stage_group_from_selection",
              json{{"groupId", group_id}, {"selectionId", other_group}, {"mode", "append"}}),
        fmt::format("no group {}: stage its record first, or choose one that exists", group_id));
    // The longest title, in characters of four bytes, is staged and ordered along the groups' list.
    const std::string longest = repeated("\xF0\x9F\x8C\xB8", 500);
    ok("stage_group_upsert", json{{"group", group("Spring", longest)}});
    // The same title, 2000 bytes long, also goes into the table itself, because the staged record
    // has not reached the database yet.
    run(fmt::format("SELECT group_apply(gen_random_uuid(), 'group', '{}', 'assert', 't')",
                    json{{"kind", "artist"}, {"slug", "long"}, {"title", longest}}.dump()));
    // The selection id is wrong in this call too, but the mode is checked first; the next call has
    // a valid mode and gets the answer about the selection. The group now counts as existing
    // although it is merely staged.
    EXPECT_EQ(fails("stage_group_from_selection",
                    json{{"groupId", group_id}, {"selectionId", other_group}, {"mode", "Replace"}}),
              "mode must be 'replace' or 'append', got 'Replace'");
    EXPECT_EQ(fails("stage_group_from_selection",
                    json{{"groupId", group_id}, {"selectionId", other_group}, {"mode", "replace"}}),
              fmt::format("no saved selection {}", other_group));
    // A repeated work is refused at staging (in any spelling of its id), not at promotion.
    std::string shouted = works[1];
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
    EXPECT_EQ(
        fails("stage_group_items",
              json{{"groupId", group_id}, {"workIdsInOrder", {works[1], works[0], shouted}}}),
        fmt::format("work {} is in the list twice; a collection holds each work once", works[1]));
    // The refused calls have staged nothing, so the record is the only pending change.
    const json status = ok("workspace_status");
    ASSERT_EQ(status["pending"], 1);
    // The slug taken earlier differs in case and belongs to another kind, yet it still collides:
    // uniqueness ignores both and adds a number.
    EXPECT_EQ(status["changes"][0]["change"]["group"]["slug"], "Spring-2");
}

TEST_F(GroupsTest, PagingVisitsEveryGroupOnceAcrossTiedTitles) {
    // Titles repeat, so the group id decides the order within a title.
    run(R"(SELECT group_apply(gen_random_uuid(), 'group',
                              jsonb_build_object('kind', 'museum', 'slug', 's' || i,
                                                 'title', 'T' || (i % 37)),
                              'assert', 'test')
           FROM generate_series(1, 1201) AS i)");
    // Collects the group ids over all pages. An insert that reports no new element means a page
    // repeated a group; the size at the end shows whether one was skipped.
    std::set<std::string> seen;
    std::vector<std::size_t> sizes;
    // A null cursor asks for the first page, and a null next cursor marks the last one.
    json after = nullptr;
    do {
        const json page = ok("groups_page", json{{"limit", 500}, {"after", after}});
        for (const auto& card : page["value"]["groups"]) {
            EXPECT_TRUE(seen.insert(card["group_id"]).second) << card.dump();
        }
        // Also bounds the loop: with 10 sizes it stops, so a cursor that never ends cannot hang
        // the test.
        sizes.push_back(page["value"]["groups"].size());
        after = page["value"]["next"];
    } while (!after.is_null() && sizes.size() < 10);
    EXPECT_EQ(seen.size(), 1201U);
    // 1201 groups share 37 titles, about 32 to each, so the page ends at 500 and 1000 are very
    // likely to fall inside a run of equal titles.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 201}));
    // The limit is brought into the range 1 to 500 instead of being refused.
    EXPECT_EQ(ok("groups_page", json{{"limit", 10000}})["value"]["groups"].size(), 500U);
    EXPECT_EQ(ok("groups_page", json{{"limit", 0}})["value"]["groups"].size(), 1U);
    // 13 slugs contain this text (s12, s120 to s129, s1200 and s1201) and no title does, so the
    // limit of 5 is reached through the slugs alone.
    EXPECT_EQ(ok("groups_page",
                 json{{"limit", 5}, {"query", "s12"}, {"kind", "museum"}})["value"]["groups"]
                  .size(),
              5U);
    // A bare number is the form of cursor that the item pages use, and the group pages do not
    // accept it.
    EXPECT_EQ(fails("groups_page", json{{"limit", 5}, {"after", "3"}}),
              "the page cursor is not one this tool handed out");
    EXPECT_EQ(ok("groups_count")["value"]["n"], 1201);
}

TEST_F(GroupsTest, ItemPagesSkipMissingWorksButCountThem) {
    const std::string missing = "99999999-9999-4999-8999-999999999999";
    // The work without a catalogue row sits in the middle, at position 2, so paging has to step
    // over it.
    applied_group({works[0], missing, works[1]});
    const json first = ok("group_items_page", json{{"groupId", group_id}, {"limit", 1}});
    EXPECT_EQ(first["value"]["total"], 3);
    ASSERT_EQ(first["value"]["works"].size(), 1U);
    EXPECT_EQ(first["value"]["works"][0]["title"], "Work 1");
    // The cursor is the position of the last work given. Continuing after 1 skips the unknown work
    // at 2 and gives the one at 3, whose position is not renumbered.
    EXPECT_EQ(first["value"]["next"], "1");
    const json rest =
        ok("group_items_page",
           json{{"groupId", group_id}, {"after", first["value"]["next"]}, {"limit", 5}});
    ASSERT_EQ(rest["value"]["works"].size(), 1U);
    EXPECT_EQ(rest["value"]["works"][0]["position"], 3);
    EXPECT_EQ(rest["value"]["next"], nullptr);
    // The opposite mix-up to the one in the paging test: a cursor in list form is refused where a
    // position is expected.
    EXPECT_EQ(fails("group_items_page",
                    json{{"groupId", group_id}, {"after", R"(["A","x"])"}, {"limit", 5}}),
              "the page cursor is not one this tool handed out");
    // Unlike the pages, the detail keeps an entry for the unknown work, with its id and position
    // and nulls for the rest, so a caller can still see that it is in the list.
    const json detail = ok("group_detail", json{{"groupId", group_id}});
    EXPECT_EQ(detail["items"][1],
              (json{{"work_id", missing},
                    {"position", 2},
                    {"source", nullptr},
                    {"source_id", nullptr},
                    {"title", nullptr},
                    {"artist_display", nullptr}}));
    EXPECT_EQ(fails("group_detail", json{{"groupId", other_group}}),
              fmt::format("no group {}", other_group));
}

TEST_F(GroupsTest, AKindAndSlugReadBackAreCheckedBeforeTheyNameAFile) {
    // A record that came in past the staging checks (an older program, a restored backup).
    run(fmt::format(
        R"(SELECT group_apply('{}', 'group', '{{"kind": "../..", "slug": "../../x", "title": "A"}}', 'assert', 't'))",
        group_id));
    auto core = read_group_core(rings::ring1::SourceDb(pool()), group_id);
    // Two separate questions: whether the read succeeded, and whether it found a group.
    ASSERT_TRUE(core && *core);
    auto checked = check_file_name_parts((*core)->kind, (*core)->slug);
    ASSERT_FALSE(checked);
    // Both parts would lead out of a folder, but the kind is looked at first and is the one named
    // in the refusal.
    EXPECT_EQ(checked.failure_text(), "the group's kind '../..' cannot name a file");
}

} // namespace
} // namespace groups
