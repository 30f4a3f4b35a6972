/*
 * Tests hiding and showing a work: which requests are refused, what happens to releases that sent
 * the work, and which ended files still list it. The fixture-based tests go through the commands,
 * then compare the reply with the database rows and the files in the releases folder, since a hide
 * has to change all three together. The last test needs no database: it writes selection files
 * into a temporary folder and calls the lookup directly.
 */
#include "commands_fixture.hpp"
#include "release/hidden.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace release_test {
namespace {

using nlohmann::json;

class HiddenWorksTest : public ReleaseCommandsTest {
protected:
    // A failed call is recorded as a test failure and yields a null JSON value, so the caller
    // carries on instead of stopping here.
    json hidden_state(const std::string& work) {
        auto reply = call("work_hidden", {{"workId", work}});
        EXPECT_TRUE(reply) << reply.failure_text();
        return reply ? json::parse(reply->dump()) : json();
    }

    // Counts hides and shows together, as text, so "0" means that neither kind left a record.
    std::string receipts() {
        return scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE kind IN "
                      "('hide', 'show')");
    }
};

TEST_F(HiddenWorksTest, RefusalsChangeNothing) {
    const std::string stranger = "99999999-9999-4999-8999-999999999999";

    // In order: a malformed id, a reason that is blank once trimmed, no reason at all, which asks
    // to show a work that is not hidden, and a well-formed id that matches no work.
    const struct {
        json args;
        std::string refusal;
    } refused[] = {
        {{{"workId", "w-1"}, {"reason", "loan"}}, "That is not a work."},
        {{{"workId", w1}, {"reason", " \t "}}, "Give the reason before hiding a work."},
        {{{"workId", w1}}, "This work is not hidden."},
        {{{"workId", stranger}, {"reason", "loan"}}, "That work is not in this library."},
    };

    for (const auto& one : refused) {
        EXPECT_EQ(refusal("work_set_hidden", one.args), one.refusal) << one.args.dump();
    }
    EXPECT_EQ(refusal("work_hidden", {{"workId", "w-1"}}), "That is not a work.");
    EXPECT_EQ(refusal("work_hidden", {{"workId", stranger}}), "That work is not in this library.");
    // Checked before the first successful hide, so a receipt left by any refused call above would
    // show here.
    EXPECT_EQ(receipts(), "0");

    // In no live release: the hide commits and no release folder is made.
    ASSERT_TRUE(call("work_set_hidden", {{"workId", w1}, {"reason", "  private loan "}}));
    EXPECT_EQ(refusal("work_set_hidden", {{"workId", w1}, {"reason", "again"}}),
              "This work is already hidden.");
    // The stored reason has lost its outer spaces, and the refused second hide has not replaced it
    // with "again".
    EXPECT_EQ(scalar("SELECT hidden_reason FROM art_works WHERE id = '" + w1 + "'"),
              "private loan");
    EXPECT_EQ(receipts(), "1");
    EXPECT_FALSE(fs::exists(releases_folder()));
}

TEST_F(HiddenWorksTest, HidingRebuildsEveryLiveReleaseOfTheWorkAndShowingKeepsThem) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"apple_tv", "website"}}},
                      "snap-1"));
    const std::set<std::string> sent = release_files(releases_folder());
    ASSERT_EQ(sent.size(), 2U);
    // w2 is in both live files at this point, yet the list is empty: files are reported only for a
    // hidden work.
    EXPECT_EQ(hidden_state(w2),
              json({{"hidden_at", nullptr},
                    {"reason", nullptr},
                    {"by", nullptr},
                    {"files", json::array()}}));

    ASSERT_TRUE(call("work_set_hidden", {{"workId", w2}, {"reason", "rights takedown"}}));
    // The receipt is read back so that the query for the rebuilt releases can tie them to this
    // very hide.
    const std::string receipt =
        scalar("SELECT receipt FROM trezzolane_workspace.receipts WHERE kind = 'hide'");
    EXPECT_TRUE(receipt.starts_with("hide-")) << receipt;
    EXPECT_EQ(scalar("SELECT count(*) FROM releases WHERE state = 'replaced' AND ended_reason = "
                     "'a work was hidden'"),
              "2");
    // The rebuilt releases keep a row for w2 with sent false, so the work is held, not dropped.
    // One such row per place gives 2.
    EXPECT_EQ(scalar("SELECT count(*) FROM releases r JOIN release_items i ON i.release_id = r.id "
                     "WHERE r.state = 'live' AND r.receipt = '" +
                     receipt + "' AND i.work_id = '" + w2 + "' AND NOT i.sent"),
              "2");
    const std::set<std::string> rebuilt = release_files(releases_folder());
    EXPECT_EQ(rebuilt.size(), 2U);
    // A rebuild writes under new names, so no earlier name may remain among the live files.
    for (const std::string& name : sent) {
        EXPECT_FALSE(rebuilt.contains(name)) << name;
    }
    // The replaced files are moved, not deleted, and keep their names.
    EXPECT_EQ(release_files(releases_folder() / "ended"), sent);

    // Both files that sent it, now ended; the rebuilt ones held it.
    const json state = hidden_state(w2);
    EXPECT_EQ(state["reason"], "rights takedown");
    EXPECT_TRUE(state["by"].get<std::string>().starts_with("curator:")) << state.dump();
    ASSERT_EQ(state["files"].size(), 2U) << state.dump();
    std::set<std::string> places;
    for (const json& file : state["files"]) {
        // A set drops repeats, so two files and two distinct places together prove one file per
        // place.
        places.insert(file["place"].get<std::string>());
        EXPECT_EQ(file["collection"], "Dutch Masters");
        EXPECT_EQ(file["at"], "releases/ended/" + file["file"].get<std::string>());
    }
    EXPECT_EQ(places, (std::set<std::string>{"apple_tv", "website"}));

    // Showing records its own receipt and puts nothing back.
    ASSERT_TRUE(call("work_set_hidden", {{"workId", w2}, {"reason", nullptr}}));
    EXPECT_EQ(scalar("SELECT count(*) FROM trezzolane_workspace.receipts WHERE kind = 'show' AND "
                     "receipt LIKE 'show-%'"),
              "1");
    // The same names as after the hide show that showing a work triggers no rebuild.
    EXPECT_EQ(release_files(releases_folder()), rebuilt);
    EXPECT_EQ(hidden_state(w2)["hidden_at"], nullptr);
}

TEST_F(HiddenWorksTest, WithoutTheLibraryFolderOpenHidingASentWorkIsRefusedWhole) {
    ASSERT_TRUE(apply({ws::SendRelease{.group_id = group_id, .places = {"website"}}}, "snap-1"));
    // The release was sent while the folder was open; forgetting it now leaves a live file that
    // the hide cannot rebuild.
    folders_.forget(database_name());
    EXPECT_EQ(refusal("work_set_hidden", {{"workId", w2}, {"reason", "loan"}}),
              release::folder_not_open_text);
    // The refusal must cover the database too: neither the hidden mark nor a receipt may stay
    // behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM art_works WHERE hidden_at IS NOT NULL"), "0");
    EXPECT_EQ(receipts(), "0");
}

TEST(HiddenGuidePicks, EndedSelectionFilesListTheWorkBySourceAndSourceId) {
    support::TempFolder releases;
    const fs::path guides = releases.path() / "ended" / "guides";
    fs::create_directories(guides);
    // Every file gets the same slug, so only the works list can decide which one is picked.
    const auto write = [&](const std::string& name, const json& works) {
        std::ofstream(guides / name) << json({{"slug", "harbour"}, {"works", works}}).dump();
    };
    write("museum.json", json::array({{{"source", "museum"}, {"source_id", "M-1"}}}));
    write("other-source.json", json::array({{{"source", "archive"}, {"source_id", "M-1"}}}));
    write("no-source.json", json::array({{{"source", nullptr}, {"source_id", "M-1"}}}));
    write("no-ids.json", json::array({json::object()}));
    write("empty.json", json::array());
    // Unparseable JSON lies beside the others in every case and must be passed over without
    // spoiling the result.
    std::ofstream(guides / "broken.json") << "{not json";

    // Both values must match, and an absent one matches only a null or missing key: no source with
    // "M-1" picks no-source.json, not museum.json, while two absent values pick the work with no
    // keys at all.
    const struct {
        std::optional<std::string> source;
        std::optional<std::string> source_id;
        std::string file; // the one file that lists the work; empty for none
    } cases[] = {
        {"museum", "M-1", "museum.json"},
        {"archive", "M-1", "other-source.json"},
        {std::nullopt, "M-1", "no-source.json"},
        {std::nullopt, std::nullopt, "no-ids.json"},
        {"museum", "M-2", ""},
    };

    for (const auto& one : cases) {
        SCOPED_TRACE(one.source.value_or("(none)") + " " + one.source_id.value_or("(none)"));
        const auto picks =
            release::hidden::ended_guide_picks(releases.path(), one.source, one.source_id);
        if (one.file.empty()) {
            EXPECT_TRUE(picks.empty());
            continue;
        }
        ASSERT_EQ(picks.size(), 1U);
        // The collection is the slug inside the file, and the path is given from the releases
        // folder's name, not from the temporary folder.
        EXPECT_EQ(picks[0],
                  (release::hidden::CarryingFile{.file = one.file,
                                                 .collection = "harbour",
                                                 .place = "guides",
                                                 .at = "releases/ended/guides/" + one.file}));
    }
}

} // namespace
} // namespace release_test
