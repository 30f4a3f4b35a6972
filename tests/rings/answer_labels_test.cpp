// What the answers show of values near the longest the library takes in: the labels (a work's title
// naming a line, a set's label, the line describing a change) are cut to a readable length, and the
// value is whole where it is itself the answer. A longer value is refused where a curator stages
// it.

#include "commands/app_state.hpp"
#include "common/label.hpp"
#include "common/text.hpp"
#include "rings/commands.hpp"
#include "rings/promotion/commands.hpp"
#include "rings/sets/bulk.hpp"
#include "rings/workspace/commands.hpp"
#include "rings/workspace/workspace.hpp"
#include "sets_fixture.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Adds nothing to the set fixture; it gives these tests a suite name of their own.
class AnswerLabelsTest : public rings_test::SetsTest {};

// `bytes` of text, mostly three-byte characters, so that a cut in a sequence would show.
std::string text_of(std::size_t bytes) {
    std::string text;
    // Adds whole characters while three more bytes fit, then fills up with the letter a to hit the
    // size exactly. For 10 bytes that is three euro signs and one a; for 1,048,576 it is 349,525
    // euro signs and one a.
    while (text.size() + 3 <= bytes) {
        text += "\xE2\x82\xAC"; // €
    }
    text.append(bytes - text.size(), 'a');
    return text;
}

// The label of `text`: 200 characters and "…", whole characters only.
void expect_label_of(const json& label, const std::string& text, const std::string& where) {
    // This ASSERT leaves only the helper, so the caller goes on to its next label.
    ASSERT_TRUE(label.is_string()) << where;
    const auto& shown = label.get_ref<const std::string&>();
    EXPECT_EQ(shown, common::label_text(text)) << where;
    EXPECT_TRUE(shown.ends_with("…")) << where;
    EXPECT_TRUE(common::is_utf8(shown)) << where;
    // 200 characters of three bytes are 600 bytes, and the ellipsis adds 3, so even the widest
    // label here has 603.
    EXPECT_LT(shown.size(), 1000U) << where;
    // Without its ellipsis the label must be the plain start of the text, so nothing may be
    // reworded or dropped in the middle.
    EXPECT_TRUE(text.starts_with(shown.substr(0, shown.size() - std::string_view("…").size())))
        << where;
}

TEST_F(AnswerLabelsTest, LabelsAreCutAndAValueIsWholeWhereItIsTheAnswer) {
    // One byte below the limit, and the next text exactly on it: both are still accepted, while
    // one byte more is refused at the end of the test.
    const std::string title = text_of(common::longest_value_bytes - 1);
    const std::string blurb = text_of(common::longest_value_bytes);
    const std::string work = common::work_id("museum", "M-1");
    const std::string other = common::work_id("museum", "M-2");
    auto added = rings::ring1::apply_ops(
        *pool(),
        std::vector<rings::ring1::Change>{rings::ring1::AddWork{.work_id = work,
                                                                .source = "museum",
                                                                .source_id = "M-1",
                                                                .fields = {{"title", title}},
                                                                .citation = std::nullopt},
                                          rings::ring1::AddWork{.work_id = other,
                                                                .source = "museum",
                                                                .source_id = "M-2",
                                                                .fields = {{"title", "Harbour"}},
                                                                .citation = std::nullopt}},
        actor(),
        "setup");
    ASSERT_TRUE(added) << added.error().display();

    // A set giving the work seven facts, its title among them, under a label that repeats it.
    const std::string set_id = new_set();
    // WITH ORDINALITY numbers the fields from 1, so the title is row 1 and comes first in the
    // plan's sample. The other six values are short, which leaves the title as the one long value
    // the set writes.
    auto filled = db().exec(
        R"sql(
        INSERT INTO trezzolane_workspace.staged_set_rows
            (set_id, n, op, work_id, field, value, source_type, layer)
        SELECT $1, u.n, 'fact', $2::uuid, u.field,
               to_jsonb(CASE WHEN u.field = 'title' THEN $3 ELSE 'short' END), 'museum', 'museum'
        FROM unnest(ARRAY['title', 'artist_display', 'date_text', 'medium', 'dimensions',
                          'credit_line', 'description']) WITH ORDINALITY u(field, n))sql",
        {set_id, work, title});
    ASSERT_TRUE(filled) << filled.failure_text();
    // The operator #>> with an empty path takes the JSON string out as plain text, without its
    // quotes; fmt needs the braces doubled. The label becomes 14 + 1,048,575 = 1,048,589 bytes,
    // longer than any value may be.
    run(fmt::format("UPDATE trezzolane_workspace.staged_sets SET label = 'bulk: title = ' || "
                    "(SELECT value #>> '{{}}' FROM trezzolane_workspace.staged_set_rows "
                    "WHERE set_id = '{0}' AND field = 'title') WHERE set_id = '{0}'",
                    set_id));

    support::Bench bench({rings::command_rows(),
                          rings::workspace::command_rows(),
                          rings::promotion::command_rows()});
    bench.context.environment = support_environment();
    // The commands get the pool the test itself writes through, so they see the works and the set
    // made above.
    bench.state.adopt(commands::OpenLibrary{
        .pool = pool(),
        .workspace = std::make_shared<rings::workspace::LocalSchemaWorkspace>(pool(), "default"),
        .target = "local",
        .database = "x",
        .library = nullptr,
        .opened_ms = 1});
    // Uses EXPECT because ASSERT cannot stand in a lambda that returns a value. A failed call is
    // reported by name and gives a null reply.
    const auto ok = [&](std::string_view name, const json& args) {
        auto reply = bench.call(name, args);
        EXPECT_TRUE(reply) << name << ": " << reply.failure_text();
        return reply ? json(*reply) : json();
    };
    // Stages the one change that workspace_status and promotion_plan show below, and that must
    // still be the only one at the end.
    ok("stage_correction", json{{"workId", work}, {"field", "description"}, {"value", blurb}});

    auto plan = rings::sets::set_plan(*pool(), set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    auto page = rings::sets::set_proposals(*pool(), set_id, 50, std::nullopt);
    ASSERT_TRUE(page) << page.error().display();
    const std::string label = "bulk: title = " + title;

    // Each answer with the places the value is whole in it (once each) and its labels.
    struct Answer {
        std::string name;
        json reply;
        std::size_t whole_values;
        std::vector<std::pair<json, std::string>> labels;
    };

    std::vector<Answer> answers;
    {
        const json reply = rings::sets::to_json(*plan);
        // Two whole values are allowed for. All seven sample entries belong to the same work, so
        // each must name it by the cut title; seven whole titles would be over 7 million bytes.
        Answer answer{"set_plan", reply, 2, {{reply["label"], label}}};
        ASSERT_EQ(reply["sample"].size(), 7U);
        for (const json& entry : reply["sample"]) {
            answer.labels.emplace_back(entry["work"], title);
        }
        EXPECT_EQ(reply["sample"][0]["after"], title); // the value the set writes
        answers.push_back(std::move(answer));
    }
    {
        const json reply = rings::sets::to_json(*page);
        Answer answer{"proposals_page", reply, 2, {{reply["label"], label}}};
        for (const json& row : reply["rows"]) {
            answer.labels.emplace_back(row["title"], title);
        }
        answers.push_back(std::move(answer));
    }
    {
        // The same title appears in two forms here: cut in the heading of the work, whole among
        // the values of its fields.
        const json reply = ok("work_record", json{{"id", work}});
        for (const json& field : reply["fields"]) {
            if (field["field"] == "title") {
                EXPECT_EQ(field["values"][0]["value"], title);
            }
        }
        answers.push_back({"work_record", reply, 1, {{reply["work"]["title"], title}}});
    }
    {
        const json reply = ok("workspace_status", json::object());
        EXPECT_EQ(reply["changes"][0]["change"]["value"], blurb);
        answers.push_back({"workspace_status", reply, 1, {}});
    }
    {
        // The entry has the new text whole in after and cut inside the sentence that describes the
        // change, while its subject is the cut title of the work.
        const json reply = ok("promotion_plan", json::object());
        const json& entry = reply["entries"][0];
        EXPECT_EQ(entry["after"], blurb);
        EXPECT_EQ(entry["description"], "Description becomes " + common::label_text(blurb));
        answers.push_back({"promotion_plan", reply, 1, {{entry["subject"], title}}});
    }
    for (const Answer& answer : answers) {
        // Whole values, and a few kilobytes for everything else.
        EXPECT_LT(answer.reply.dump().size(),
                  answer.whole_values * common::longest_value_bytes + 64 * 1024)
            << answer.name;
        for (const auto& [shown, of] : answer.labels) {
            expect_label_of(shown, of, answer.name);
        }
    }

    // One byte more is refused wherever a curator stages it, with the bring-in's reason.
    const std::string longer = blurb + "a";
    const std::string refusal =
        "Nothing was changed: a value of description longer than 1,048,576 bytes (1 MiB).";
    EXPECT_THAT(bench.call("stage_correction",
                           json{{"workId", work}, {"field", "description"}, {"value", longer}}),
                support::FailsWith(refusal));
    // Adding a work meets the same limit as correcting one, and the message names the field that
    // is too long, not the first one given.
    EXPECT_THAT(
        bench.call("stage_add_work", json{{"fields", {{"title", "New"}, {"description", longer}}}}),
        support::FailsWith(refusal));
    // The new title is short, so the citation alone causes the refusal: the limit covers the text
    // that goes with a change as well as its value.
    EXPECT_THAT(
        bench.call(
            "stage_correction",
            json{{"workId", work}, {"field", "title"}, {"value", "T"}, {"citation", longer}}),
        support::FailsWith(
            "Nothing was changed: a value of citation longer than 1,048,576 bytes (1 MiB)."));
    // Bulk changes are checked while the request is being read, before any set exists. The reason
    // of a withdrawal falls under the same limit.
    EXPECT_THAT(rings::sets::bulk_change_of(json{{"field", "description"}, {"value", longer}}),
                support::FailsWith(refusal));
    EXPECT_THAT(rings::sets::bulk_change_of(json{{"withdraw", true}, {"reason", longer}}),
                support::FailsWith(
                    "Nothing was changed: a value of reason longer than 1,048,576 bytes (1 MiB)."));
    // Still the one correction staged at the start: the refused calls left nothing behind.
    EXPECT_EQ(ok("workspace_status", json::object())["pending"], 1);
}

} // namespace
