/*
 * Runs the release SQL functions through the fixture's connection and checks the values, stored
 * rows and errors that come back. The first test builds one work per outcome and asks may_send
 * about it under both rules. The others build release_apply calls as SQL text: those meant to
 * succeed go through as_release_writer, while those meant to fail go through fails_after, which
 * rolls back so that the next step starts from the same rows. Expected messages are compared
 * whole, so a change of wording in the SQL must be made here too.
 */
#include "release_fixture.hpp"
#include "schema/schema_scripts.hpp"

#include <gtest/gtest.h>

namespace release_test {
namespace {

// One group for the three releases below, so that each later send or restore meets the live row
// left by the one before it.
constexpr const char* group = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* r1 = "a1111111-1111-4111-8111-111111111111";
constexpr const char* r2 = "a2222222-2222-4222-8222-222222222222";
constexpr const char* r3 = "a3333333-3333-4333-8333-333333333333";

// Pads the number to eight digits to keep the UUID shape: work_id(1) gives
// 00000001-0000-4000-8000-000000000000. A negative number or one of more than eight digits would
// break that shape.
std::string work_id(int n) {
    return fmt::format("{:08d}-0000-4000-8000-000000000000", n);
}

// Also the expected answer for an id that matches no work, as the end of the first test shows.
const std::string withdrawn_text =
    "This work is withdrawn from the collection; it cannot go into a release file.";
const std::string rights_text = "Rights are not known for this work; it cannot go into a release "
                                "file until the museum record or a curator sets them.";
const std::string death_year_text = "Only one source says this work is free; the creator's death "
                                    "year must agree before it can go into a release file.";

class MaySendTest : public ReleaseTest {};

TEST_F(MaySendTest, AnswersEachOutcomeTheSameUnderBothRules) {
    struct Case {
        const char* why;
        Work work;
        // An empty string skips the step. Otherwise it is a format string whose {} takes the
        // work's id, so a literal brace would have to be doubled.
        std::string extra_sql; // run as the writer after the work is added
        // No value means the work may be sent, and the reason column must then be SQL NULL.
        std::optional<std::string> reason;
    };

    // Each case changes only the fields it names. The first case shows that a default Work may be
    // sent, so a refusal comes from the change. Where two refusals could apply, the expected text
    // fixes which check runs first. The hidden case sets hide_apply in the same transaction as its
    // UPDATE because the mark cannot otherwise be written directly, and it stores no reason so
    // that the fallback wording is reached.
    std::vector<Case> cases{
        {"museum public domain with the death year agreeing", {}, "", std::nullopt},
        {"museum CC0 with the death year agreeing", {.rights = "cc0"}, "", std::nullopt},
        {"museum public domain without the death year", {.basis = false}, "", death_year_text},
        {"public domain from a curator",
         {.rights_origin = "curator"},
         "",
         "Under the rules in force, public domain or CC0 must come from the museum's own record, "
         "not from curator."},
        {"CC0 from the internet",
         {.rights = "cc0", .rights_origin = "internet"},
         "",
         "Under the rules in force, public domain or CC0 must come from the museum's own record, "
         "not from internet."},
        {"withdrawn, checked before the rights",
         {},
         "UPDATE art_works SET withdrawn_at = now() WHERE id = '{}';",
         withdrawn_text},
        {"hidden with no reason on record",
         {},
         "SELECT set_config('trezzolane.hide_apply', 'r', true); "
         "UPDATE art_works SET hidden_at = now() WHERE id = '{}';",
         "This work is hidden (no reason on record); it stays out of release files until a curator "
         "shows it again."},
        {"no rights fact", {.rights_origin = ""}, "", rights_text},
        {"rights unknown and no licence: rights come first",
         {.rights = "unknown", .license = "<null>"},
         "",
         rights_text},
        {"restricted",
         {.rights = "restricted"},
         "",
         "This work is marked restricted and cannot be shown outside the collection."},
        {"a licence of blanks only",
         {.license = "   "},
         "",
         "This work has no licence value on record; it cannot go into a release file until one is "
         "set."},
        {"attribution",
         {.rights = "attribution"},
         "",
         "This work requires attribution; only public-domain works ever go into a release file."},
        {"any other rights value",
         {.rights = "cc_by_nc"},
         "",
         "This work's rights (cc_by_nc) are not public domain; it cannot go into a release file."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Taken by mutable reference because the id and title are filled in here. Numbering from i
        // + 1 gives each work its own id, as all of them stay in the library while the loop runs.
        Case& c = cases[i];
        SCOPED_TRACE(c.why);
        c.work.id = work_id(static_cast<int>(i) + 1);
        c.work.title = fmt::format("Work {}", i + 1);
        add_work(c.work);
        if (!c.extra_sql.empty()) {
            // The format string is known only at run time, so fmt needs the runtime wrapper to
            // skip its compile-time check.
            as_writer(fmt::format(fmt::runtime(c.extra_sql), c.work.id));
        }
        for (const char* rule : {"strict", "wider"}) {
            SCOPED_TRACE(rule);
            EXPECT_EQ(
                scalar(fmt::format("SELECT allowed FROM may_send('{}', '{}')", c.work.id, rule)),
                c.reason ? "f" : "t");
            // The coalesce makes a NULL reason readable as text and keeps it apart from an empty
            // string, which would fail here.
            EXPECT_EQ(
                scalar(fmt::format("SELECT coalesce(reason, '<null>') FROM may_send('{}', '{}')",
                                   c.work.id,
                                   rule)),
                c.reason.value_or("<null>"));
        }
    }
    SCOPED_TRACE("a work that is not in the library");
    EXPECT_EQ(
        scalar("SELECT reason FROM may_send('99999999-9999-4999-8999-999999999999', 'strict')"),
        withdrawn_text);
}

class ReleaseApplyTest : public ReleaseTest {
protected:
    // The failure of `statement` run after `setup` in one transaction, which is then rolled back.
    door::pg::Error fails_after(std::string_view setup, std::string_view statement) {
        // BEGIN keeps the transaction open after the setup, so settings and locks local to it are
        // still in force when the statement runs.
        run(fmt::format("BEGIN; {}", setup));
        auto error = error_of(statement);
        // A failed statement leaves the transaction aborted, and PostgreSQL refuses further
        // queries until it is rolled back.
        run("ROLLBACK");
        return error;
    }

    // The last argument, true, limits the setting to the current transaction, so it must be set in
    // the same one as the call it is meant for.
    static constexpr std::string_view token =
        "SELECT set_config('trezzolane.release_apply', 't', true);";
    // The advisory lock belongs to the transaction too, so the ROLLBACK in fails_after releases
    // it.
    static constexpr std::string_view writer = "SELECT set_config('trezzolane.writer', 'test', "
                                               "true); SELECT pg_advisory_xact_lock(7106060);";

    // Returns a quoted SQL literal holding JSON. The texts are pasted in as they are, so neither
    // may hold a single quote, and items must already be a JSON array. The sender and receipt
    // differ on purpose from those in apply, which lets a test tell which of the two was stored.
    static std::string value(std::string_view file, std::string_view items) {
        return fmt::format(
            R"('{{"file": "{}", "file_sha256": "ab", "works_sent": 1, "works_held": 1,
                                 "rights_rule": "strict", "sent_by": "curator:Old", "receipt": "snap-old",
                                 "items": {}}}')",
            file,
            items);
    }

    // value_sql goes in without quotes, so a caller can pass NULL or the ready-made literal from
    // value.
    std::string
    apply(std::string_view release, std::string_view action, std::string_view value_sql) {
        return fmt::format("SELECT release_apply('{}', '{}', 'website', '{}', 'curator:Ada', NULL, "
                           "'snap-1', {});",
                           release,
                           group,
                           action,
                           value_sql);
    }
};

// The steps build on each other: r1 is sent, r2 replaces it, r3 restores over r2, and a withdrawal
// ends r3.
TEST_F(ReleaseApplyTest, SendReplaceWithdrawAndRestoreKeepOneLiveRow) {
    const std::string items = fmt::format(
        R"([{{"work_id": "{}", "position": 1, "sent": true, "held_reason": null}},
            {{"work_id": "{}", "position": 2, "sent": false, "held_reason": ""}}])",
        work_id(1),
        work_id(2));
    add_work({.id = work_id(1), .title = "One"});
    as_release_writer(apply(r1, "send", value("a.json", items)));
    // A send stores the sender and receipt given in the call, not the ones inside the JSON value.
    EXPECT_EQ(scalar("SELECT state || ' ' || sent_by || ' ' || receipt FROM releases"),
              "live curator:Ada snap-1");
    // The second item came with an empty held_reason. Counting both rows shows that empty text is
    // stored as NULL.
    EXPECT_EQ(scalar("SELECT count(*) FROM release_items WHERE held_reason IS NULL"), "2");

    // Same group and place as r1, so r1 stops being live and its ended_reason names the action
    // that ended it.
    as_release_writer(apply(r2, "send", value("b.json", items)));
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT state || ' ' || ended_reason FROM releases WHERE id = '{}'", r1)),
              "replaced send");

    as_release_writer(apply(r3, "restore", value("a.json", items)));
    EXPECT_EQ(scalar(fmt::format("SELECT ended_reason FROM releases WHERE id = '{}'", r2)),
              "restored prior live release");
    // A restore keeps the sender and receipt from the JSON value, unlike a send, though the row
    // gets the new id r3.
    EXPECT_EQ(
        scalar("SELECT id || ' ' || sent_by || ' ' || receipt FROM releases WHERE state = 'live'"),
        fmt::format("{} curator:Old snap-old", r3));

    // A restore under an id that is stored already fails on the key and changes nothing.
    const auto stored = fails_after(token, apply(r1, "restore", value("a.json", items)));
    // 23505 is PostgreSQL's code for a unique violation.
    EXPECT_EQ(stored.sqlstate, "23505");
    EXPECT_EQ(scalar("SELECT id FROM releases WHERE state = 'live'"), r3);

    // The id passed is not that of the live release, yet r3 is ended: a withdrawal finds its row
    // by group and place.
    as_release_writer(apply("00000000-0000-0000-0000-000000000000", "withdraw", "NULL"));
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'live'"), "0");
    EXPECT_EQ(scalar(fmt::format("SELECT ended_reason FROM releases WHERE id = '{}'", r3)),
              "withdrawn by curator");
    // Nothing live: a withdrawal changes nothing and raises nothing.
    as_release_writer(apply("00000000-0000-0000-0000-000000000000", "withdraw", "NULL"));
}

TEST_F(ReleaseApplyTest, RefusalsNameWhatWasRefused) {
    struct Case {
        const char* why;
        // Runs in the same transaction as sql; left empty, the token stays unset.
        std::string_view setup;
        std::string sql;
        std::string message;
        std::string sqlstate;
    };

    // Each case appends the operation and table, for example "INSERT on releases).".
    const std::string projections = "releases and release_items are projections: only "
                                    "release_apply may write them (";
    // The last two cases set the token so that they get past that check and reach the one on the
    // argument. 'Website' is refused for its capital letter alone, since places are compared
    // exactly.
    const std::vector<Case> cases{
        {"release_apply without the token",
         "",
         apply(r1, "withdraw", "NULL"),
         "release_apply requires the writer token set by the single writer in ring1",
         "23001"},
        {"an insert without the token",
         "",
         "INSERT INTO releases (id, group_id, place, state, sent_by, file, file_sha256, "
         "works_sent, "
         "works_held, rights_rule, receipt) VALUES (gen_random_uuid(), gen_random_uuid(), "
         "'website', "
         "'live', 'x', 'f', 'h', 0, 0, 'strict', '')",
         projections + "INSERT on releases).",
         "23001"},
        {"a truncation without the token",
         "",
         "TRUNCATE release_items",
         projections + "TRUNCATE on release_items).",
         "23001"},
        {"a place that is not one of the five",
         token,
         "SELECT release_apply(gen_random_uuid(), gen_random_uuid(), 'Website', 'send', 'x')",
         "place must be one of the five release surfaces, got Website",
         "P0001"},
        {"an unknown action",
         token,
         "SELECT release_apply(gen_random_uuid(), gen_random_uuid(), 'website', 'resend', 'x')",
         "action must be send, withdraw, replace, restore or revive, got resend",
         "P0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto error = fails_after(c.setup, c.sql);
        EXPECT_EQ(error.text(), c.message);
        EXPECT_EQ(error.sqlstate, c.sqlstate);
    }
}

TEST_F(ReleaseApplyTest, HiddenWorksStayOutOfReleasesAndKeepTheirMark) {
    add_work({.id = work_id(1), .title = "One"});
    add_work({.id = work_id(2), .title = "Two"});
    // Three spaces count as no reason.
    EXPECT_EQ(
        fails_after("",
                    "SELECT work_hide('" + work_id(1) + "', true, '   ', 'curator:Ada', 'hide-1')")
            .text(),
        "Give the reason before hiding a work.");
    // Committed, because the checks below run in later transactions and need the mark to be there.
    run("BEGIN; SELECT work_hide('" + work_id(1) +
        "', true, ' takedown ', 'curator:Ada', 'hide-1'); COMMIT;");
    // The reason went in as ' takedown ' and comes back without its outer spaces.
    EXPECT_EQ(scalar("SELECT reason FROM may_send('" + work_id(1) + "', 'strict')"),
              "This work is hidden (takedown); it stays out of release files until a curator shows "
              "it again.");
    EXPECT_EQ(scalar("SELECT label FROM trezzolane_workspace.receipts WHERE receipt = 'hide-1'"),
              "One: takedown");
    // A new receipt does not make a second hide acceptable, so the first reason stands.
    EXPECT_EQ(fails_after("",
                          "SELECT work_hide('" + work_id(1) +
                              "', true, 'again', 'curator:Ada', 'hide-2')")
                  .text(),
              "This work is already hidden.");

    const std::string sent_hidden = fmt::format(
        R"([{{"work_id": "{}", "position": 1, "sent": true, "held_reason": null}}])", work_id(1));
    // The token is set, so the refusal comes from the hidden mark. One hidden work listed as sent
    // stops the whole release.
    const auto item = fails_after(token, apply(r1, "send", value("a.json", sent_hidden)));
    EXPECT_EQ(item.text(), "A hidden work cannot go into a release file. Nothing was changed.");

    // The mark changes only through work_hide, even for the writer.
    const auto marked = fails_after(
        writer, "UPDATE art_works SET hidden_at = now() WHERE id = '" + work_id(2) + "'");
    EXPECT_EQ(marked.text(),
              "A work is hidden or shown again only from its own screen (hidden mark kept).");
    // The work's facts are deleted in the setup so that the last DELETE concerns the work alone.
    // The rollback brings them back, and the work is still there for the update below.
    const auto removed = fails_after(
        std::string(writer) + "DELETE FROM art_facts WHERE work_id = '" + work_id(1) + "';",
        "DELETE FROM art_works WHERE id = '" + work_id(1) + "'");
    EXPECT_EQ(removed.text(), "A work this would remove is hidden. Nothing was changed.");
    // An update that leaves the mark as it was goes through.
    as_writer("UPDATE art_works SET title = 'Renamed', hidden_at = hidden_at WHERE id = '" +
              work_id(1) + "';");
}

TEST_F(ReleaseApplyTest, RunsAgainOnAnOpenedLibraryAndTakesEveryPlace) {
    // Narrows the check to four places, leaving out google_play, to stand for a library whose
    // tables exist with a shorter list.
    run("ALTER TABLE releases DROP CONSTRAINT releases_place_check; "
        "ALTER TABLE releases ADD CONSTRAINT releases_place_check "
        "CHECK (place IN ('apple_tv', 'website', 'guides', 'mobile_app'));");
    // The script must run over tables that already exist and put the full list of places back.
    run(std::string(*schema::schema_script("release")));
    // Written out in full because apply always uses 'website'. The row can be stored only if the
    // script replaced the narrowed check; the empty array makes it a release without items.
    as_release_writer(fmt::format("SELECT release_apply('{}', '{}', 'google_play', 'send', 'x', "
                                  "NULL, 'b', {});",
                                  r1,
                                  group,
                                  value("g.json", "[]")));
    EXPECT_EQ(scalar("SELECT place FROM releases"), "google_play");
}

} // namespace
} // namespace release_test
