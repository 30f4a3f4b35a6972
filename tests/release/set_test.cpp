// Sendability decided for a whole group at once: the set answers each work as the one-work rule
// does, a send of a mixed group writes and holds exactly what that rule says, the items go in with
// their reasons intact and the statement-level guards refuse what the row guards refused.

#include "commands_fixture.hpp"
#include "common/pg_array.hpp"
#include "release/payloads.hpp"

#include <gtest/gtest.h>

#include <map>

namespace release_test {
namespace {

using nlohmann::json;

// These ids are fixed so that the expected lists can be written out by name. Each id from here to
// no_licence belongs to a work that SetUp adds.
const std::string allowed = "a0000000-0000-4000-8000-000000000001";
const std::string restricted = "a0000000-0000-4000-8000-000000000002";
const std::string from_internet = "a0000000-0000-4000-8000-000000000003";
const std::string no_basis = "a0000000-0000-4000-8000-000000000004";
const std::string hidden = "a0000000-0000-4000-8000-000000000005";
const std::string withdrawn = "a0000000-0000-4000-8000-000000000006";
const std::string cc0 = "a0000000-0000-4000-8000-000000000007";
const std::string no_licence = "a0000000-0000-4000-8000-000000000008";
// No work is ever added under this id, so the set has to answer for something the library lacks
// instead of dropping the row.
const std::string stranger = "a0000000-0000-4000-8000-0000000000ff";
// The group id that expect_items_follow_the_rule asks the preview about, so that helper fits only
// releases sent for this group.
const std::string mixed = "8c9e6679-7425-40de-944b-e07fc1f90ae8";
// The rule's full wording for a restricted work. The last check of the mixed group test compares
// it whole, so a change of wording in the rule has to be repeated here.
const std::string restricted_text =
    "This work is marked restricted and cannot be shown outside the collection.";

class ReleaseSetTest : public ReleaseCommandsTest {
protected:
    // Adds one work for each way the rule can answer, and gives each refused work a single fault,
    // so that its reason can come from that fault alone.
    void SetUp() override {
        ReleaseCommandsTest::SetUp();
        // A fatal failure in the base SetUp returns only from that call, so it is checked here
        // before anything is added to a database that may not be ready.
        if (HasFatalFailure()) {
            return;
        }
        add_work({.id = allowed, .title = "Allowed"});
        add_work({.id = restricted, .title = "Restricted", .rights = "restricted"});
        add_work({.id = from_internet, .title = "Internet", .rights_origin = "internet"});
        add_work({.id = no_basis, .title = "No basis", .basis = false});
        add_work({.id = hidden, .title = "Hidden"});
        add_work({.id = withdrawn, .title = "Withdrawn"});
        add_work({.id = cc0, .title = "Free", .rights = "cc0"});
        add_work({.id = no_licence, .title = "No licence", .license = "<null>"});
        // The comma, double quotes and backslashes in the reason are characters that array,
        // composite and JSON text must quote or escape. A step that passes the reason on
        // carelessly would change it and break the comparison with may_send.
        run(fmt::format("SELECT work_hide('{}', true, 'loan, \"to\" \\\\ Oslo', 'curator:test', "
                        "'r-1');",
                        hidden));
        // The work is withdrawn by a plain update after it was added, so its rights and licence
        // stay good and the withdrawal alone makes it unsendable.
        as_writer(
            fmt::format("UPDATE art_works SET withdrawn_at = now() WHERE id = '{}';", withdrawn));
    }

    // may_send of the one work: allowed ("t" or "f") and the reason, "<null>" for none.
    std::pair<std::string, std::string> one(const std::string& work) {
        // The pair has the same shape as the values of live_items, booleans as "t" or "f" and a
        // missing reason as "<null>", so the two can be compared without conversion.
        return {scalar(fmt::format("SELECT allowed FROM may_send('{}', 'strict')", work)),
                scalar(fmt::format(
                    "SELECT coalesce(reason, '<null>') FROM may_send('{}', 'strict')", work))};
    }

    // The items of the live release at the place: work id -> (sent, held reason or "<null>").
    std::map<std::string, std::pair<std::string, std::string>> live_items(std::string_view place) {
        // Only the state and the place select the release, not the group, so the tests keep a
        // single live release at each place. Items of a withdrawn release are left out by the
        // state.
        auto rows = db().exec(fmt::format(
            "SELECT i.work_id::text, i.sent, coalesce(i.held_reason, '<null>') FROM release_items "
            "i "
            "JOIN releases r ON r.id = i.release_id WHERE r.state = 'live' AND r.place = '{}'",
            place));
        // ASSERT cannot be used in a function that returns a value, so a failed query is recorded
        // here and the loop condition keeps the missing rows from being read.
        EXPECT_TRUE(rows) << rows.failure_text();
        std::map<std::string, std::pair<std::string, std::string>> items;
        for (int row = 0; rows && row < rows->row_count(); ++row) {
            // emplace keeps the first entry for a work id, so a second item for the same work
            // would not show in the map.
            items.emplace(
                std::string(rows->text(row, 0)),
                std::pair(std::string(rows->text(row, 1)), std::string(rows->text(row, 2))));
        }
        return items;
    }

    // The works the live file at the place lists, in its order.
    std::vector<std::string> live_file_works(std::string_view place) {
        // The table holds only the file's name; the folder comes from the fixture.
        const std::string file = scalar(
            fmt::format("SELECT file FROM releases WHERE state = 'live' AND place = '{}'", place));
        auto parsed = common::read_json_file(releases_folder() / file);
        EXPECT_TRUE(parsed) << parsed.failure_text();
        std::vector<std::string> works;
        // When the file could not be parsed the loop runs over an empty array, so the caller gets
        // no works next to the failure already recorded.
        for (const auto& work : parsed ? (*parsed)["works"] : json::array()) {
            works.push_back(work["work_id"].get<std::string>());
        }
        return works;
    }

    // Every item of the live releases agrees with may_send of its work, one work at a time, and the
    // preview's counts agree with the items.
    void expect_items_follow_the_rule(std::string_view place) {
        // The map is keyed by work id, which lets the preview's entries be looked up below
        // whatever order they come in.
        const auto items = live_items(place);
        std::int64_t sent = 0;
        for (const auto& [work, item] : items) {
            SCOPED_TRACE(work);
            const auto [may, reason] = one(work);
            EXPECT_EQ(item.first, may);
            EXPECT_EQ(item.second, reason);
            // The count is taken from the rule's answer and not from the item, so the preview's
            // totals are held against may_send itself.
            sent += may == "t" ? 1 : 0;
        }
        // The limit is far above the eight works of the group, so one page lists all the refused
        // works and no cursor has to be followed.
        const json preview_now = preview({{"groupId", mixed}, {"places", {place}}, {"limit", 500}});
        EXPECT_EQ(preview_now["may"], sent);
        EXPECT_EQ(preview_now["may_not_total"], static_cast<std::int64_t>(items.size()) - sent);
        // A set makes both faults visible in the size check below: a refused work left out and one
        // listed twice each leave it smaller than the number of refused items.
        std::set<std::string> listed;
        for (const auto& work : preview_now["may_not"]) {
            listed.insert(work["work_id"].get<std::string>());
            // items.at throws if the preview names a work that has no item in the release, which
            // fails the test as well.
            EXPECT_EQ(work["reason"], items.at(work["work_id"].get<std::string>()).second);
        }
        EXPECT_EQ(listed.size(), items.size() - static_cast<std::size_t>(sent));
    }
};

// Asks the set once and then may_send once per row, so the two are compared on the same data and
// under the same rules.
TEST_F(ReleaseSetTest, TheSetAnswersEveryWorkAsTheOneWorkRuleDoesInTheListsOrder) {
    // Allowed and refused works mixed, a work given twice and one the library does not hold.
    const std::vector<std::string> asked{no_basis,
                                         allowed,
                                         hidden,
                                         stranger,
                                         restricted,
                                         cc0,
                                         withdrawn,
                                         allowed,
                                         from_internet,
                                         no_licence};
    // The rows are ordered by n, the place in the asked list, because the loop pairs row 0 with
    // the first asked work, row 1 with the second and so on.
    auto rows = db().exec(fmt::format(
        "SELECT n, work_id::text, allowed, coalesce(reason, '<null>') FROM may_send_set('{}', "
        "'strict') ORDER BY n",
        common::text_array(asked)));
    ASSERT_TRUE(rows) << rows.failure_text();
    // The count must match before the loop, since asked.at would throw on a surplus row. It also
    // shows that the work given twice keeps two rows, the second and the eighth.
    ASSERT_EQ(rows->row_count(), static_cast<int>(asked.size()));
    for (int row = 0; row < rows->row_count(); ++row) {
        const std::string& work = asked.at(static_cast<std::size_t>(row));
        SCOPED_TRACE(work);
        EXPECT_EQ(rows->text(row, 0), std::to_string(row + 1));
        EXPECT_EQ(rows->text(row, 1), work);
        // The decision and the reason are compared as one pair, so a right refusal given for the
        // wrong reason still fails.
        EXPECT_EQ(std::pair(std::string(rows->text(row, 2)), std::string(rows->text(row, 3))),
                  one(work));
    }
    // The cast to text spells the booleans out, unlike the "t" and "f" read above. The three trues
    // are the second, sixth and eighth places: allowed, cc0 and allowed again. The work with
    // rights from the internet, ninth, is refused here too.
    EXPECT_EQ(scalar(fmt::format("SELECT string_agg(allowed::text, ' ' ORDER BY n) FROM "
                                 "may_send_set('{}', 'wider')",
                                 common::text_array(asked))),
              "false true false false false true false true false false");
    // An empty list has to give no rows at all, not one row of nulls.
    EXPECT_EQ(scalar("SELECT count(*) FROM may_send_set('{}', 'strict')"), "0");
}

// Goes through a send, an ending, a change of rights and a second send in that order; each step
// relies on the releases the step before left behind.
TEST_F(ReleaseSetTest, AMixedGroupIsSentAsTheRuleSaysAndFollowsARightsChangeInLiveReleasesOnly) {
    // A restricted work comes first and the two sendable ones stand second and fifth, so the file
    // must close the gaps and still keep the group's order. The cover names one refused and one
    // sendable work.
    add_group({.group_id = mixed,
               .kind = "collection",
               .slug = "mixed",
               .title = "Mixed",
               .cover_work_ids = {restricted, cc0}},
              {restricted, allowed, hidden, from_internet, cc0, no_basis, withdrawn, no_licence});
    // One change names three places and makes three releases, which the loop below checks one by
    // one.
    auto sent =
        apply({ws::SendRelease{.group_id = mixed, .places = {"website", "apple_tv", "guides"}}},
              "snap-1");
    ASSERT_TRUE(sent) << sent.error().display();
    for (const char* place : {"website", "apple_tv", "guides"}) {
        SCOPED_TRACE(place);
        EXPECT_EQ(live_file_works(place), (std::vector<std::string>{allowed, cc0}));
        expect_items_follow_the_rule(place);
    }
    // The files of one send differ only in their release id and place.
    const auto file_of = [&](std::string_view place) {
        // The id is needed twice: to find the file's name and to blank it out of the bytes.
        const std::string id = scalar(
            fmt::format("SELECT id FROM releases WHERE state = 'live' AND place = '{}'", place));
        std::string bytes =
            common::read_file(releases_folder() /
                              scalar(fmt::format("SELECT file FROM releases WHERE id = '{}'", id)))
                .value_or("");
        // The first match of the id is replaced. If the file could not be read the bytes are
        // empty, find returns npos and replace throws, so an unread file cannot pass as equal to
        // another.
        bytes.replace(bytes.find(id), id.size(), "<id>");
        // The place is searched for with its quotes, hence two more characters: for website 7 + 2
        // = 9 are replaced.
        bytes.replace(bytes.find(fmt::format("\"{}\"", place)), place.size() + 2, "<place>");
        return bytes;
    };
    EXPECT_EQ(file_of("website"), file_of("apple_tv"));
    // Of the two cover works only cc0 is left in the file, as the restricted one may not be sent.
    // The match includes line breaks and indentation, so it also fixes how the file is laid out.
    EXPECT_NE(file_of("website").find("\"cover_work_ids\": [\n      \"" + cc0 + "\"\n    ]"),
              std::string::npos);

    // Website ends; then a sent work's rights change: only the live releases are rebuilt.
    ASSERT_TRUE(apply({ws::WithdrawRelease{.group_id = mixed, .place = "website"}}, "snap-2"));
    // The items of the ended release are kept as one text before the rights change, so that the
    // same query afterwards shows whether any of them was touched.
    const std::string ended_items =
        scalar("SELECT string_agg(i.work_id || ':' || i.sent, ' ' ORDER BY i.position) FROM "
               "release_items i JOIN releases r ON r.id = i.release_id WHERE r.state = "
               "'withdrawn'");
    // This work was sent to all three places, so the change reaches the two live releases and
    // would reach the ended one if the state were not looked at.
    auto changed =
        apply({ws::UpsertFact{.work_id = cc0, .field = "rights", .value = "restricted"}}, "snap-3");
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_EQ(scalar("SELECT string_agg(i.work_id || ':' || i.sent, ' ' ORDER BY i.position) FROM "
                     "release_items i JOIN releases r ON r.id = i.release_id WHERE r.state = "
                     "'withdrawn'"),
              ended_items);
    // The rebuild keeps the count at two: apple_tv and guides stay live, and website is not
    // brought back.
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "2");
    for (const char* place : {"apple_tv", "guides"}) {
        SCOPED_TRACE(place);
        EXPECT_EQ(live_file_works(place), std::vector<std::string>{allowed});
        // A work dropped by a rebuild carries left_out_reason, not the rule's own text.
        // expect_items_follow_the_rule would therefore fail at this point, and it is called only
        // after the next send.
        EXPECT_EQ(live_items(place).at(cc0),
                  std::pair(std::string("f"), std::string(release::left_out_reason)));
    }
    // The preview decides by the rights as they are now: of eight works only allowed is left, so
    // one may go and seven may not, and one of the seven is hidden.
    const json after = preview({{"groupId", mixed}, {"places", {"apple_tv"}}, {"limit", 500}});
    EXPECT_EQ(after["may"], 1);
    EXPECT_EQ(after["may_not_total"], 7);
    EXPECT_EQ(after["hidden"], 1);

    // Sent again, every item follows the rule once more, the changed work held for its new rights.
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = mixed, .places = {"website"}}}, "snap-4"));
    expect_items_follow_the_rule("website");
    // The new send asks the rule again, so the held reason is now the wording for restricted
    // rights where the live releases elsewhere still say left out.
    EXPECT_EQ(live_items("website").at(cc0), std::pair(std::string("f"), restricted_text));
}

// Builds the payload by hand and calls release_apply directly, so what is tested is the
// statement's own storing and refusing, without the rule that normally sets the flags.
TEST_F(ReleaseSetTest, ItemsGoInWholeWithTheirReasonsAndAHiddenSentWorkStopsTheStatement) {
    // The reasons are chosen to break careless quoting: quotes, a comma, braces and a backslash in
    // one, and the word NULL in another, which an unquoted array element would turn into a real
    // null. The fourth item has no reason at all.
    release::SendPlacePayload payload{
        .file = "mixed.a1111111-1111-4111-8111-111111111111.json",
        .bytes = "{}",
        .file_sha256 = "ab",
        .release_id = "a1111111-1111-4111-8111-111111111111",
        .items = {{.work_id = allowed, .position = 1, .sent = true, .held_reason = std::nullopt},
                  {.work_id = hidden,
                   .position = 2,
                   .sent = false,
                   .held_reason = "a \"quoted\", {braced} \\ reason"},
                  {.work_id = restricted, .position = 3, .sent = false, .held_reason = "NULL"},
                  {.work_id = cc0, .position = 4, .sent = false, .held_reason = std::nullopt}},
        .works_sent = 1,
        .works_held = 3};
    // The payload is an argument, so the lambda can be used again after the payload changes. The
    // JSON goes in between $v$ marks, where quotes and backslashes need no escaping for SQL.
    const auto send_sql = [&](const release::SendPlacePayload& sending) {
        return fmt::format(
            "SELECT release_apply('{}', '{}', 'website', 'send', 'curator:Ada', NULL, 'b', "
            "$v${}$v$);",
            sending.release_id,
            mixed,
            release::payload_apply_value(sending, "strict").dump());
    };
    as_release_writer(send_sql(payload));
    // coalesce tells the last two items apart: the third must come back as the text NULL, the
    // fourth as a real null shown as <null>.
    EXPECT_EQ(scalar("SELECT string_agg(position || ' ' || sent || ' ' || coalesce(held_reason, "
                     "'<null>'), ' | ' ORDER BY position) FROM release_items"),
              "1 true <null> | 2 false a \"quoted\", {braced} \\ reason | 3 false NULL | 4 false "
              "<null>");

    // One sent hidden work among many stops the whole statement: nothing of the release is kept.
    payload.release_id = "a2222222-2222-4222-8222-222222222222";
    // The second item is the hidden work, and only its flag is turned. The new release id above
    // keeps the first release out of the way, so the refusal can come only from the hidden work.
    payload.items.at(1).sent = true;
    // The setting is local to its transaction, so the BEGIN has to come first and the refused
    // statement has to run on the same connection before the ROLLBACK.
    run("BEGIN; SELECT set_config('trezzolane.release_apply', 'test', true);");
    const door::pg::Error refused = error_of(send_sql(payload));
    // After the error PostgreSQL refuses further statements in this transaction, so it must be
    // ended before the counts can be read.
    run("ROLLBACK");
    EXPECT_EQ(refused.text(), "A hidden work cannot go into a release file. Nothing was changed.");
    // Four items and one release are what the first send stored; the refused one added to neither.
    EXPECT_EQ(scalar("SELECT count(*) FROM release_items"), "4");
    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "1");
}

} // namespace
} // namespace release_test
