/*
 * Runs the command that writes the guide reference, a JSON file of works that may not go into a
 * release, and reads the result back from disk. It does so first with nothing to list, then again
 * after adding works that differ in rights, visibility and source. The second run also shows that
 * the file is replaced in place and readable by its owner alone.
 */
#include "commands_fixture.hpp"

#include <gtest/gtest.h>

namespace release_test {
namespace {

using nlohmann::json;

TEST_F(ReleaseCommandsTest, TheGuideReferenceListsTheWorksThatMayNotBeSentAndWhy) {
    const fs::path written = library_.path() / "exports" / "guide-reference.json";
    const auto write = [&] {
        auto reply = call("guide_reference_write", json::object());
        EXPECT_TRUE(reply) << reply.failure_text();
        return reply ? *reply : nlohmann::ordered_json();
    };
    // Reads the file anew on each call, so the second use sees what the second write left there.
    const auto document = [&] {
        auto bytes = common::read_file(written);
        EXPECT_TRUE(bytes) << bytes.failure_text();
        EXPECT_FALSE(bytes->ends_with('\n'));
        return json::parse(*bytes);
    };

    // Every work may be sent.
    const nlohmann::ordered_json none = write();
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(none.dump(),
              nlohmann::ordered_json(
                  {{"path", written.string()}, {"works", 0}, {"rights_rule", "strict"}})
                  .dump());
    const json empty = document();
    EXPECT_EQ(empty["works"], json::array());
    EXPECT_EQ(empty["format"], "trezzolane.guide-reference/1");
    EXPECT_EQ(empty["use"], "reference for guide writers only; never written into a release file");
    EXPECT_TRUE(empty["written_at"].get<std::string>().ends_with("+00:00"));

    const std::string attribution = "33333333-3333-4333-8333-333333333333";
    const std::string withdrawn = "44444444-4444-4444-8444-444444444444";
    const std::string hidden = "55555555-5555-4555-8555-555555555555";
    const std::string sourceless = "66666666-6666-4666-8666-666666666666";
    add_work({.id = attribution, .title = "Three", .rights = "attribution"});
    add_work({.id = withdrawn, .title = "Four", .rights = "restricted"});
    add_work({.id = hidden, .title = "Five", .rights = "restricted"});
    // Plain SQL sets up what add_work is not used for here: a withdrawal date, and a work with no
    // source columns, which must come out as null.
    as_writer(fmt::format("UPDATE art_works SET withdrawn_at = now() WHERE id = '{}';"
                          "INSERT INTO art_works (id, title, license, rights) "
                          "VALUES ('{}', 'Six', 'x', 'restricted');",
                          withdrawn,
                          sourceless));
    run(fmt::format("SELECT work_hide('{}', true, 'loan', 'curator:test', 'r-1');", hidden));

    // Of the four works added, the withdrawn and the hidden one are left out, and the fixture's
    // own two may be sent, which leaves two.
    EXPECT_EQ(write()["works"], 2);
    const json listed = document()["works"];
    ASSERT_EQ(listed.size(), 2U) << listed.dump();
    EXPECT_EQ(listed[0],
              json({{"artist", nullptr},
                    {"date", nullptr},
                    {"rights", "attribution"},
                    {"source", "museum"},
                    {"source_id", "M-Three"},
                    {"title", "Three"},
                    {"why_not_sent",
                     "This work requires attribution; only public-domain works ever go into a "
                     "release file."},
                    {"work_id", attribution}}));
    EXPECT_EQ(listed[1]["work_id"], sourceless);
    EXPECT_EQ(listed[1]["source"], nullptr);
    // Still one entry after two writes: the second replaced the first and left no temporary beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(written.parent_path()), {}), 1);
    // It names what may not be published and why: the curator's alone.
    EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(written.parent_path()).permissions(), fs::perms::owner_all);
}

} // namespace
} // namespace release_test
