/*
 * Drives releases from send to end and checks that the database rows, the files in the releases
 * folder and the index agree along the way. A change comes in through a direct apply, a staged
 * promotion or a change set. When it makes a sent work unsendable, the live release is marked
 * replaced, its file moves to the ended folder and a new release without the work takes over.
 * State carries over from one statement to the next inside a test, so their order matters. Other
 * tests cover the release context, what staging refuses and how the preview pages held works.
 */
#include "commands_fixture.hpp"
#include "rings/maintenance.hpp"
#include "rings/promotion/promotion.hpp"
#include "rings/ring1/release_steps.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"

#include <gtest/gtest.h>

namespace release_test {
namespace {

// Follows one group through send, forced rebuild and withdrawal. Each later step works on what the
// one before left live, so the ASSERT on each apply stops the test before stale counts can
// mislead.
TEST_F(WriterReleasesTest, SendThenARightsChangeRebuildsEveryLiveReleaseWithoutTheWork) {
    auto sent =
        apply({ws::SendRelease{.group_id = group_id, .places = {"apple_tv", "website"}}}, "snap-1");
    ASSERT_TRUE(sent) << sent.error().display();
    // A send records no archive event. The rights change below does record one, and its id ends up
    // in the reason of the releases it ends.
    EXPECT_TRUE(sent->event_ids.empty());
    // Kept to tell the rebuild from the first send: the count stays at 2 through the rebuild, so
    // only the changed names show that new files were written.
    const std::set<std::string> first = release_files(releases_folder());
    ASSERT_EQ(first.size(), 2U);
    for (const std::string& name : first) {
        EXPECT_TRUE(name.starts_with("dutch-masters.")) << name;
    }
    EXPECT_EQ(index()["releases"].size(), 2U);
    // One row per place: two places give two live rows, each with both works, the receipt of the
    // apply and the sender.
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live' AND works_sent = 2 AND "
                     "receipt = 'snap-1' AND sent_by = 'curator:curator'"),
              "2");

    // Restricting w1 takes away one of two sent works. Both places carried it, so both releases
    // are replaced: 2 live before, 2 live after, each with 2 - 1 = 1 work.
    auto changed =
        apply({ws::UpsertFact{.work_id = w1, .field = "rights", .value = "restricted"}}, "snap-2");
    ASSERT_TRUE(changed) << changed.error().display();
    const std::set<std::string> second = release_files(releases_folder());
    ASSERT_EQ(second.size(), 2U);
    // An ended file is moved, not deleted: its name leaves the releases folder and turns up under
    // ended.
    for (const std::string& name : first) {
        EXPECT_FALSE(second.contains(name));
        EXPECT_TRUE(fs::exists(releases_folder() / "ended" / name)) << name;
    }
    // The index must follow the rebuild. An entry that still gave a first name would point to a
    // file no longer in this folder.
    const nlohmann::json listed = index()["releases"];
    ASSERT_EQ(listed.size(), 2U);
    for (const auto& entry : listed) {
        EXPECT_EQ(entry["works"], 1);
        EXPECT_TRUE(second.contains(entry["file"].get<std::string>()));
    }
    // The reason text holds the id of the archive event that the rights change recorded, so
    // matching the whole text ties both ended rows to that change.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM releases WHERE state = 'replaced' AND "
                                 "ended_reason = 'rights or licence change ended live releases "
                                 "(archive event {})'",
                                 changed->event_ids.at(0))),
              "2");
    // The cover was held, so the new files name no cover.
    for (const std::string& name : second) {
        // The file is searched as raw text, so the check also depends on its layout: the space
        // after the colon, and the comma that follows the empty list.
        auto bytes = common::read_file(releases_folder() / name);
        ASSERT_TRUE(bytes);
        EXPECT_NE(bytes->find("\"cover_work_ids\": [],"), std::string::npos);
    }

    // A withdrawal works per place: website loses its file and its index entry, while apple_tv
    // keeps both.
    auto withdrawn =
        apply({ws::WithdrawRelease{.group_id = group_id, .place = "website"}}, "snap-3");
    ASSERT_TRUE(withdrawn) << withdrawn.error().display();
    EXPECT_EQ(release_files(releases_folder()).size(), 1U);
    EXPECT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["places"], nlohmann::json::array({"apple_tv"}));
}

// Takes the staged route: stage, plan, apply with the hash of that plan, then roll back by the
// snapshot id the apply returned.
TEST_F(WriterReleasesTest, AStagedSendIsPromotedOncePerPlaceAndRolledBack) {
    auto workspace = std::make_shared<ws::LocalSchemaWorkspace>(pool(), "default");
    // The place website is given twice. The three names must come to two releases; a repeat that
    // was not folded would raise the counts below to 3.
    ASSERT_TRUE(workspace->stage(
        ws::SendRelease{.group_id = group_id, .places = {"website", "apple_tv", "website"}}));
    const rings::promotion::Promotion promotion(workspace, pool(), &*releases_);
    auto plan = promotion.plan();
    ASSERT_TRUE(plan) << plan.error().display();
    auto promoted = promotion.apply(plan->hash, actor());
    ASSERT_TRUE(promoted) << promoted.error().display();
    EXPECT_EQ(release_files(releases_folder()).size(), 2U);
    EXPECT_EQ(index()["releases"].size(), 2U);
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "2");

    // A withdrawal of a live release is planned as a deletion.
    ASSERT_TRUE(workspace->stage(ws::WithdrawRelease{.group_id = group_id, .place = "website"}));
    // This plan is read but not applied, so the website release is still live when the rollback
    // starts and the rollback has two releases to withdraw.
    auto withdrawal = promotion.plan();
    ASSERT_TRUE(withdrawal) << withdrawal.error().display();
    ASSERT_EQ(withdrawal->entries.size(), 1U);
    EXPECT_EQ(withdrawal->entries[0].kind, rings::promotion::DiffKind::Deleted);
    EXPECT_EQ(withdrawal->entries[0].before, "live");

    // The rollback of the send withdraws both releases, which had nothing live before.
    auto rolled_back = promotion.rollback(promoted->snapshot_id, actor());
    ASSERT_TRUE(rolled_back) << rolled_back.error().display();
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "0");
    EXPECT_TRUE(release_files(releases_folder()).empty());
    // Files ended by a rollback go to the same ended folder as files that a rebuild replaced.
    EXPECT_EQ(release_files(releases_folder() / "ended").size(), 2U);
}

// Two refusals with different causes, then one check that neither left a trace. Row, receipt and
// file stand or fall together: a receipt kept after a refusal would make the change look applied.
TEST_F(WriterReleasesTest, ARefusedSendLeavesNoRowAndNoFile) {
    // The apply checks the library's own rule itself, so a send that skipped staging is refused as
    // well.
    write_library_file("never");
    auto refused = apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "database error: no release file is ever written from this library");

    // Now the writer has no folder to write to. The library file still says never, yet the answer
    // is about the folder, so the missing folder is met before that rule.
    folders_.forget(database_name());
    auto closed = apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-2");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(),
              "database error: writing or withdrawing a release file needs an open library "
              "(releases folder)");

    EXPECT_EQ(scalar("SELECT count(*) FROM releases"), "0");
    EXPECT_EQ(
        scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE receipt LIKE 'snap-%'"),
        "0");
    // A refused send does not even create the releases folder.
    EXPECT_FALSE(fs::exists(releases_folder()));
}

// Runs a whole change set through plan and apply, to show that the set route ends and rebuilds
// releases as a direct rights change does.
TEST_F(WriterReleasesTest, ASetApplyRebuildsTheReleasesOfTheWorksItMadeUnsendable) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    const std::string set_id = "5e7e0000-0000-4000-8000-000000000001";
    // The set is written straight into the staging tables as ready, with one row that restricts
    // w1. The value is JSON, hence the double quotes inside the SQL quotes.
    run(fmt::format(
        "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state) "
        "VALUES ('{0}', 'import', 'a test set', 'importer', 'ready');"
        "INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, "
        "source_type, layer) VALUES ('{0}', 1, 'fact', '{1}', 'rights', '\"restricted\"', "
        "'museum', 'museum');",
        set_id,
        w1));
    rings::maintenance::Upkeep upkeep;
    auto plan = rings::sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    auto applied = rings::sets::set_apply(upkeep, pool(), set_id, plan->hash, actor(), &*releases_);
    // Stopped ahead of the ASSERT below, which would leave the test at once if the apply had
    // failed.
    upkeep.stop();
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(scalar("SELECT ended_reason FROM releases WHERE state = 'replaced'"),
              "a change set made a work unsendable");
    // The new release carries the id of the applied set as its receipt, where the first one had
    // snap-1. That links the rebuild to the change that forced it.
    EXPECT_EQ(scalar("SELECT receipt FROM releases WHERE state = 'live'"), applied->id);
    ASSERT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["works"], 1);
}

// Tests the commit step on its own, without a staged set: the test does the writes of a set by
// hand and hands over the open transaction.
TEST_F(WriterReleasesTest, ASetApplyThatMakesASentWorkUnsendableRebuildsItsRelease) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));

    // A set apply's transaction, reduced to a withdrawal of one sent work.
    auto lease = pool()->get();
    ASSERT_TRUE(lease);
    auto transaction = (*lease)->begin();
    ASSERT_TRUE(transaction);
    // The setting (its last argument is true) and the advisory lock both last until the
    // transaction ends, so they must be taken inside the transaction that is passed on below. The
    // raw UPDATE goes around the usual writer, so the archive event is inserted by hand beside it.
    ASSERT_TRUE((*lease)->exec_script("SELECT set_config('trezzolane.writer', 'test', true); "
                                      "SELECT pg_advisory_xact_lock(7106060); "
                                      "UPDATE art_works SET withdrawn_at = now() WHERE id = '" +
                                      w2 +
                                      "'; INSERT INTO archive_events (entity_type, entity_id, "
                                      "attribute, source_type, layer, value, action, actor, "
                                      "promotion_id) VALUES ('work', '" +
                                      w2 +
                                      "', 'withdrawn', 'curator', 'curator', 'true', 'assert', "
                                      "'curator:Ada', 'set-1');"));
    // The transaction is moved in, so the callee decides its end and the test cannot use it
    // afterwards. The connection it runs on is passed beside it, and the lease must outlive the
    // call.
    auto committed = rings::ring1::commit_ending_unsendable(std::move(*transaction),
                                                            **lease,
                                                            *pool(),
                                                            &*releases_,
                                                            "curator:Ada",
                                                            "set-1",
                                                            "a change set made a work unsendable");
    ASSERT_TRUE(committed) << committed.error().display();
    // The result is nested: a good outer result can still hold an error inside, so both layers are
    // checked.
    ASSERT_TRUE(*committed) << committed->error().display();
    EXPECT_EQ(scalar("SELECT ended_reason FROM releases WHERE state = 'replaced'"),
              "a change set made a work unsendable");
    // Receipt, works sent and works held in one string. Withdrawing w2 moves it from sent to held,
    // which leaves 1 and 1.
    EXPECT_EQ(scalar("SELECT receipt || ' ' || works_sent || ' ' || works_held FROM releases "
                     "WHERE state = 'live'"),
              "set-1 1 1");
    // The withdrawn work stays listed in the new release as an unsent item with a reason, instead
    // of dropping out of it.
    EXPECT_EQ(scalar("SELECT held_reason FROM release_items i JOIN releases r ON r.id = "
                     "i.release_id WHERE r.state = 'live' AND NOT i.sent"),
              "removed after a change to what may be sent");
    ASSERT_EQ(index()["releases"].size(), 1U);
    EXPECT_EQ(index()["releases"][0]["works"], 1);
}

} // namespace
} // namespace release_test

namespace release_test {
namespace {

// Needs no database: lib_db serves as the name under which a library folder is noted. Each check
// relies on the folder notes and the settings file as the lines before it left them.
TEST(ReleaseContext, ComesFromTheOpenLibraryFolderAndItsSettings) {
    support::TempFolder settings;
    support::TempFolder library;
    library::engine::OpenFolders folders;
    const release::ReleaseSite site{.open_folders = &folders, .settings_base = settings.path()};
    // No folder is noted under this name yet, so there is nothing to build a context from.
    EXPECT_FALSE(release::ctx_for_apply_with_database(site, "lib_db"));

    folders.note("lib_db", library.path());
    // The settings ask for the wider rule and put spaces around the curator's name. In the context
    // below the rule comes out as strict, and the name keeps its spaces.
    ASSERT_TRUE(common::write_atomically(
        settings.path() / "settings.json",
        R"({"format": "trezzolane.settings/1", "database": {"mode": "beside"}, )"
        R"("signing": {"identity": "x"}, "rights": {"rule": "wider"}, )"
        R"("runners": {"network": "replay"}, "pictures": {"roots": []}, )"
        R"("curator": {"name": "  Ada "}})"));
    const auto context = release::ctx_for_apply_with_database(site, "lib_db");
    ASSERT_TRUE(context);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The folder has no library.json, yet the context still gets an id, a name and a
    // label.
    EXPECT_EQ(
        *context,
        (release::ReleaseBuildContext{.meta = {.id = "library", .name = "Library", .label = "test"},
                                      .releases_folder = library.path() / "releases",
                                      .actor = "curator:  Ada ",
                                      .rights_rule = "strict"}));
    auto rule = release::rights_rule_in_force_at_base(settings.path());
    EXPECT_EQ(rule.value_or(""), "strict");

    // The same folder was enough for a context, but permission to send asks for more: without a
    // library.json the check fails rather than assuming consent.
    auto no_file = release::ensure_may_send_from_library(library.path());
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.failure_text(), "no library.json in " + library.path().string());

    // Settings that do not parse give neither a context nor a rule. Falling back to a default
    // would hide the broken file.
    ASSERT_TRUE(common::write_atomically(settings.path() / "settings.json", "{not json"));
    EXPECT_FALSE(release::ctx_for_apply_with_database(site, "lib_db"));
    EXPECT_FALSE(release::rights_rule_in_force_at_base(settings.path()));
}

TEST_F(WriterReleasesTest, ALicenceSetKeepsTheReleaseAndItsRemovalRebuildsIt) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    const std::string first = scalar("SELECT id FROM releases WHERE state = 'live'");

    auto set =
        apply({ws::UpsertFact{.work_id = w1, .field = "license", .value = "CC0 1.0"}}, "snap-2");
    ASSERT_TRUE(set) << set.error().display();
    // The id is compared, not the count: a rebuild would also leave one live release, so only the
    // same id shows that nothing was replaced.
    EXPECT_EQ(scalar("SELECT id FROM releases WHERE state = 'live'"), first);

    // Taking the licence away does end the release, and the reason names the archive event of the
    // removal, not that of the earlier set.
    auto removed = apply({ws::RemoveFact{.work_id = w1, .field = "license"}}, "snap-3");
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(scalar(fmt::format("SELECT ended_reason FROM releases WHERE id = '{}'", first)),
              fmt::format("rights or licence change ended live releases (archive event {})",
                          removed->event_ids.at(0)));
    EXPECT_EQ(scalar("SELECT works_sent || ' ' || works_held FROM releases WHERE state = 'live'"),
              "1 1");
    EXPECT_EQ(index()["releases"].size(), 1U);
}

TEST_F(ReleaseCommandsTest, StagingRefusesInOrderAndFoldsARepeatedPlace) {
    using nlohmann::json;

    // Each row breaks one argument and keeps the other valid, so the text shows which check
    // answered. In the second row a good place stands ahead of the bad one: a single wrong name
    // refuses the whole request.
    const struct {
        std::string_view command;
        json args;
        std::string refusal;
    } refused[] = {
        {"stage_send",
         json{{"groupId", "abc"}, {"places", {"website"}}},
         "abc is not a valid group id"},
        {"stage_send",
         json{{"groupId", group_id}, {"places", {"website", "tv"}}},
         "place must be one of apple_tv, website, guides, mobile_app, google_play, got 'tv'"},
        {"stage_send",
         json{{"groupId", group_id}, {"places", json::array()}},
         "choose at least one place to write a release file for"},
        {"stage_withdraw_release",
         json{{"groupId", group_id}, {"place", "tv"}},
         "place must be one of apple_tv, website, guides, mobile_app, google_play, got 'tv'"},
    };

    for (const auto& one : refused) {
        EXPECT_EQ(refusal(one.command, one.args), one.refusal) << one.args.dump();
    }

    auto staged = call("stage_send",
                       json{{"groupId", group_id}, {"places", {"website", "guides", "website"}}});
    ASSERT_TRUE(staged) << staged.failure_text();
    // Exactly one staged change also shows that the refused calls above staged nothing.
    auto open = workspace_->staged();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1U);
    // Repeats are folded before staging and the first-seen order is kept: website, guides, website
    // becomes website, guides.
    EXPECT_EQ(std::get<ws::SendRelease>(open->at(0).change.value()).places,
              (std::vector<std::string>{"website", "guides"}));

    // The rule that stops a send does not stop a withdrawal, so a library closed to sending can
    // still take back what is live.
    write_library_file("never");
    EXPECT_EQ(refusal("stage_send", json{{"groupId", group_id}, {"places", {"website"}}}),
              "no release file is ever written from this library");
    EXPECT_TRUE(call("stage_withdraw_release", json{{"groupId", group_id}, {"place", "website"}}));
}

TEST_F(ReleaseCommandsTest, ThePreviewCountsAndPagesTheWorksThatMayNotBeSent) {
    using nlohmann::json;
    const std::string w3 = "33333333-3333-4333-8333-333333333333";
    const std::string held = "44444444-4444-4444-8444-444444444444";
    add_work({.id = w3, .title = "Three", .rights = "restricted"});
    add_work({.id = held, .title = "Four", .rights = "restricted"});
    const std::string other = "8c9e6679-7425-40de-944b-e07fc1f90ae8";
    // None of the three works in this second group may be sent: w1 is hidden below, and the other
    // two are restricted.
    add_group({.group_id = other,
               .kind = "collection",
               .slug = "mixed",
               .title = "Mixed",
               .cover_work_ids = {}},
              {w1, w3, held});
    run(fmt::format("SELECT work_hide('{}', true, 'private loan', 'curator:test', 'r-1');", w1));
    ASSERT_EQ(scalar("SELECT count(*) FROM art_works WHERE hidden_at IS NOT NULL"), "1");
    as_writer(fmt::format("UPDATE art_works SET artist_display = 'Judith Leyster' WHERE id = '{}';",
                          held));

    // A limit of 0 still gives one row, while the counts cover the whole group: 0 may be sent, 3
    // may not, and 1 of those is hidden.
    const json first = preview({{"groupId", other}, {"places", {"website"}}, {"limit", 0}});
    EXPECT_EQ(first["may"], 0);
    EXPECT_EQ(first["may_not_total"], 3);
    EXPECT_EQ(first["hidden"], 1);
    EXPECT_EQ(first["rule"], "strict");
    ASSERT_EQ(first["may_not"].size(), 1U);
    EXPECT_EQ(first["may_not"][0]["work_id"], w1);
    // The cursor is a number, a bar and the id of the last work shown. For w1, first in the group,
    // the number is 1.
    EXPECT_EQ(first["next"], "1|" + w1);

    // Handing the cursor back skips w1, so this page holds w3 and then the last work. An empty
    // list of places is fine for a preview, though stage_send refuses it.
    const json rest = preview(
        {{"groupId", other}, {"places", json::array()}, {"after", first["next"]}, {"limit", 2}});
    ASSERT_EQ(rest["may_not"].size(), 2U);
    EXPECT_EQ(rest["may_not"][1]["title"], "Four");
    // Each held work names its artist beside its title: none for a work without one.
    EXPECT_EQ(rest["may_not"][1]["artist"], "Judith Leyster");
    EXPECT_EQ(rest["may_not"][0]["artist"], nullptr);
    EXPECT_EQ(rest["may_not"][1]["reason"].get<std::string>().empty(), false);
    // Following the cursor of the second page gives an empty page with a null next, which ends the
    // paging.
    const json after_last = preview(
        {{"groupId", other}, {"places", json::array()}, {"after", rest["next"]}, {"limit", 2}});
    EXPECT_EQ(after_last["may_not"], json::array());
    EXPECT_EQ(after_last["next"], nullptr);

    // The hiding of w1 counts in this group too, so one of its works may be sent. The limit of 9
    // is more than the held works, so no cursor is given.
    const json sendable = preview({{"groupId", group_id}, {"places", json::array()}, {"limit", 9}});
    EXPECT_EQ(sendable["may"], 1);
    EXPECT_EQ(sendable["next"], nullptr);

    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Broken cursors: a part too many, a number that is none, no id, two signs, and 99999999999,
    // which is above 2,147,483,647, the largest signed 32-bit value. The loop deduces one element
    // type from the braces, so the entries without a plus are spelled out as std::string.
    for (const std::string& cursor : {"5|" + id + "|x",
                                      "a|" + id,
                                      std::string("5"),
                                      std::string(),
                                      "+-5|" + id,
                                      "99999999999|" + id}) {
        EXPECT_EQ(refusal("send_preview",
                          {{"groupId", group_id},
                           {"places", json::array()},
                           {"after", cursor},
                           {"limit", 1}}),
                  cursor + " is not a valid preview cursor");
    }
    // The parser is lenient on form: one leading plus and an id without dashes are accepted.
    EXPECT_TRUE(release::commands::parse_send_preview_after("+5|7c9e6679742540de944be07fc1f90ae7"));
}

} // namespace
} // namespace release_test

namespace release_test {
namespace {

TEST_F(WriterReleasesTest, EndingRebuildsOnlyWhatMayNoLongerBeSentLeavingEachWorkOutOnce) {
    const std::string w3 = "33333333-3333-4333-8333-333333333333";
    add_work({.id = w3, .title = "Three", .rights = "attribution"});
    // Saves the group again under its own id with w3 at the end. w3 requires attribution, so the
    // send already holds it, and the later rebuild meets a work with a reason of its own.
    add_group({.group_id = group_id,
               .kind = "collection",
               .slug = "dutch masters",
               .title = "Dutch Masters",
               .cover_work_ids = {w1}},
              {w1, w2, w3});
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    const std::string first = scalar("SELECT id FROM releases WHERE state = 'live'");
    const release::ReleaseSite site{.open_folders = &folders_,
                                    .settings_base = support_folder().path()};
    // Runs the body in one transaction and then commits. The lease is declared first, so it is
    // destroyed after the transaction that uses its connection. An ASSERT that fails in the body
    // leaves only the body, and the commit still follows.
    const auto in_transaction = [&](const std::function<void(door::pg::Connection&)>& body) {
        auto lease = pool()->get();
        ASSERT_TRUE(lease);
        auto transaction = (*lease)->begin();
        ASSERT_TRUE(transaction);
        body(**lease);
        ASSERT_TRUE(transaction->commit());
    };

    // Nothing sent has become unsendable: the commit goes through and the folder is left alone.
    fs::remove(releases_folder() / "index.json");
    in_transaction([&](door::pg::Connection& connection) {
        auto ended = release::end_unsendable_in_live_releases(
            connection, site, "curator:Ada", "set-1", "nothing");
        ASSERT_TRUE(ended) << ended.failure_text();
        EXPECT_TRUE(ended->empty());
    });
    EXPECT_EQ(scalar("SELECT id FROM releases WHERE state = 'live'"), first);
    EXPECT_FALSE(fs::exists(releases_folder() / "index.json"));

    // A work given twice, beside a work the release held: each left out once, the held one with the
    // reason it was held for.
    const auto context = release::ctx_for_apply_with_database(site, database_name());
    ASSERT_TRUE(context);
    in_transaction([&](door::pg::Connection& connection) {
        const std::vector<std::string> works{w1, w1, w3};
        auto jobs = release::rebuild_live_releases_without_works(
            connection, *context, works, "curator:Ada", "hide-1", "a work was hidden");
        ASSERT_TRUE(jobs) << jobs.failure_text();
        // Three ids are given, but they touch one live release, so there is one job.
        EXPECT_EQ(jobs->size(), 1U);
    });
    // Position order gives One, Two, Three. One was sent and gets the general removal reason, Two
    // is still sent, and Three keeps its attribution reason, which a blanket overwrite would have
    // lost.
    EXPECT_EQ(scalar("SELECT string_agg(w.title || ':' || i.sent || ':' || "
                     "coalesce(i.held_reason, '-'), ', ' ORDER BY i.position) "
                     "FROM releases r JOIN release_items i ON i.release_id = r.id "
                     "JOIN art_works w ON w.id = i.work_id WHERE r.state = 'live'"),
              "One:false:removed after a change to what may be sent, Two:true:-, "
              "Three:false:This work requires attribution; only public-domain works ever go into "
              "a release file.");
    EXPECT_EQ(scalar(fmt::format("SELECT ended_reason FROM releases WHERE id = '{}'", first)),
              "a work was hidden");
}

} // namespace
} // namespace release_test
