/*
 * Checks the history of a single field and the export of all changes to a file with one JSON
 * object a line. SetUp adds one work through apply_ops, and the event this writes is the first
 * line of an export, so the expected counts and line positions include it. The tests add further
 * events through apply_ops or by plain SQL and read them back through archive::history or from the
 * exported file.
 */
#include "common/files.hpp"
#include "common/json.hpp"
#include "rings/archive.hpp"
#include "rings/origin.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using namespace rings;

constexpr std::string_view work = "11111111-1111-4111-8111-111111111111";

class HistoryExportTest : public rings_test::WriterTest {
protected:
    // An ASSERT that fails in the base SetUp returns from that function alone. Without the check
    // this one would go on to use a pool that may not be there.
    void SetUp() override {
        rings_test::WriterTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        auto added =
            ring1::apply_ops(*pool(),
                             std::vector<ring1::Change>{ring1::AddWork{.work_id = std::string(work),
                                                                       .source = "museum",
                                                                       .source_id = "M-1",
                                                                       .fields = {},
                                                                       .citation = std::nullopt}},
                             actor(),
                             "setup");
        ASSERT_TRUE(added) << added.error().display();
    }

    // A file that cannot be read fails the test and gives no lines. The newline at the end of a
    // file adds no empty last line, so the size is the number of records.
    std::vector<std::string> lines_of(const std::string& path) {
        auto text = common::read_file(path);
        EXPECT_TRUE(text) << text.failure_text();
        std::vector<std::string> lines;
        std::istringstream in(text ? *text : std::string());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(HistoryExportTest, HistoryListsEveryOriginInAppendOrder) {
    auto applied =
        ring1::apply_ops(*pool(),
                         std::vector<ring1::Change>{
                             ring1::UpsertFact{.work_id = std::string(work),
                                               .field = "title",
                                               .value = "One",
                                               .citation = std::nullopt},
                             ring1::RemoveFact{.work_id = std::string(work), .field = "title"},
                         },
                         actor(),
                         "snap-h");
    ASSERT_TRUE(applied) << applied.error().display();
    auto events = archive::history(*pool(), common::WorkId::parse(work).value(), "title");
    ASSERT_TRUE(events) << events.error().display();
    // Two and not three: the event of the added work belongs to another attribute than "title".
    ASSERT_EQ(events->size(), 2U);
    EXPECT_EQ((*events)[0].value, "One");
    EXPECT_EQ((*events)[1].value, std::nullopt);
    // A removal is an event of its own, without a value, that points to the one it replaces; the
    // earlier event stays in the history.
    EXPECT_EQ((*events)[1].supersedes, (*events)[0].id);
    EXPECT_EQ((*events)[1].promotion_id, "snap-h");
    const auto json = archive::to_json((*events)[1]);
    // With position 0, rfind tries the very start alone, so this asks whether the text begins with
    // the id.
    EXPECT_EQ(json.dump().rfind(R"({"id":)", 0), 0U);
    EXPECT_TRUE(json["value"].is_null());
    auto none = archive::history(
        *pool(), common::WorkId::parse("99999999-9999-4999-8999-999999999999").value(), "title");
    // A work that does not exist has an empty history, which is no error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(HistoryExportTest, ExportOfMoreThanOnePageParsesLineByLine) {
    // Plain SQL writes the events in bulk, under the same writer's name and lock as other changes.
    // The retraction goes in last and without a value, to be the last line of the export.
    run(fmt::format(R"sql(
        BEGIN;
        SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060);
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, value, action, actor)
        SELECT 'work', '{0}', 'title', 'museum', 'museum', to_jsonb('Név ' || n), 'assert', 'importer'
        FROM generate_series(1, 5001) AS n;
        INSERT INTO archive_events (entity_type, entity_id, attribute, source_type, layer, action, actor)
        VALUES ('work', '{0}', 'title', 'museum', 'museum', 'retract', 'importer');
        COMMIT;)sql",
                    work));
    support::TempFolder folder;
    auto exported = origin::changes_export(*pool(), std::nullopt, folder.path());
    ASSERT_TRUE(exported) << exported.failure_text();
    EXPECT_EQ(exported->changes,
              5003U); // the added work's own event, 5,001 values and the retraction
    const auto lines = lines_of(exported->path);
    ASSERT_EQ(lines.size(), 5003U);
    for (const auto& line : lines) {
        auto parsed = common::parse_json_strict(line);
        ASSERT_TRUE(parsed) << line;
        // The retraction has its nine keys too: what is missing is written as null and not left
        // out.
        ASSERT_EQ(parsed->size(), 9U);
    }
    EXPECT_EQ(lines[1].rfind(R"({"action":"assert","actor":"importer","changed_at":")", 0), 0U)
        << lines[1];
    EXPECT_NE(
        lines[1].find(
            R"("origin":"museum","reference":null,"source":"museum","source_id":"M-1","value":"Név 1"})"),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines.back().find(R"("value":null)"), std::string::npos);
    // The catalogue's history is the curator's alone.
    EXPECT_EQ(std::filesystem::status(exported->path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Nothing is left besides the files themselves.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1U);
}

TEST_F(HistoryExportTest, ExportsOfOneSecondKeepTheirOwnFiles) {
    support::TempFolder folder;
    // The slots exist before the threads start, so each thread writes to its own and no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    std::vector<std::string> paths(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            auto exported = origin::changes_export(*pool(), std::nullopt, folder.path());
            // A failure's text takes the place of the path, so it comes to light below, where it
            // cannot be read as a file.
            paths[i] = exported ? exported->path : exported.failure_text();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(paths.begin(), paths.end());
    // std::unique finds equal neighbours only, hence the sort before it. An unchanged end means
    // four different paths.
    EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto& path : paths) {
        // One line, the added work's event, in each file: no export wrote into that of another.
        EXPECT_EQ(lines_of(path).size(), 1U) << path;
    }
}

TEST_F(HistoryExportTest, FailedExportLeavesNoFile) {
    support::TempFolder folder;
    // The since value is no timestamp, and the refusal is the server's own message, so the export
    // fails at its query. An export without a bound passes std::nullopt instead.
    auto failed = origin::changes_export(*pool(), std::string(""), folder.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.failure_text(),
              "invalid input syntax for type timestamp with time zone: \"\"");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

} // namespace
