/*
 * Follows a CSV of licences through its three stages: parsing into rows, validating the rows
 * against the stored works, and applying the valid ones in chunks. Validation returns indices into
 * the parsed rows, and apply takes both the rows and those indices, so the two must belong
 * together. Time passes between the stages, so the last test changes a work after validation and
 * expects its licence to be kept. The parsing tests need no database, while the others work on six
 * seeded works.
 */
#include "common/label.hpp"
#include "rings/batch.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/workspace/workspace.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"
#include "writer_fixture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rings::batch {
namespace {

namespace ws = rings::workspace;
using Fields = std::vector<std::string>;

// Ends with a line break, so text appended to it starts at row 2, the number that the refusals
// report.
constexpr const char* header = "work_id,source_id,license,reference,source\n";

// The number is padded to twelve digits, so 7 gives an id ending in 000000000007, and decimal
// digits are valid hexadecimal ones.
std::string work(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

// An empty line is one empty field, not none. Quotes may open and close in the middle of a field:
// ab"c,d"e becomes abc,de because the comma falls inside them. A doubled quote inside quotes
// stands for one, and a quote left open runs to the end of the line.
TEST(BatchCsvTest, LinesSplitIntoFields) {
    const std::vector<std::pair<std::string, Fields>> cases = {
        {"a,b,c", {"a", "b", "c"}},
        {"", {""}},
        {"a,", {"a", ""}},
        {R"("a,b",c)", {"a,b", "c"}},
        {R"(ab"c,d"e)", {"abc,de"}},
        {R"("",x)", {"", "x"}},
        {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
        {R"("open,end)", {"open,end"}},
    };
    for (const auto& [line, fields] : cases) {
        EXPECT_EQ(split_csv_line(line), fields) << line;
    }
}

TEST(BatchCsvTest, FilesAreReadOrRefusedWithTheirSentence) {
    const std::string id = work(1);
    // Row numbers count every line, blank ones too: with the header as row 1 and two blank lines
    // after it, the short row is row 4. Column names must match exactly, so a capital letter or a
    // leading space makes a column missing. A single line break is a header without columns,
    // unlike an empty text.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "empty csv"},
        {"\n", "csv missing column work_id"},
        {"Work_ID,source_id,license,reference,source\n", "csv missing column work_id"},
        {"work_id, source_id,license,reference,source\n", "csv missing column source_id"},
        {std::string(header) + "\n\n" + id + ",S1,cc0\n", "row 4: missing column"},
        {std::string(header) + "nope,S1,cc0,ref,museum\n",
         "row 2: bad work_id: not a UUID of 32 hexadecimal digits in groups of 8-4-4-4-12"},
        // The work id is read before the other fields are looked for.
        {std::string(header) + "nope\n",
         "row 2: bad work_id: not a UUID of 32 hexadecimal digits in groups of 8-4-4-4-12"},
    };
    for (const auto& [text, sentence] : refused) {
        EXPECT_THAT(parse_csv(text), support::FailsWith(sentence)) << text;
    }

    // Columns in any order with others beside them; CR LF; blank lines; values trimmed; the id in
    // upper case read as the same work.
    auto rows = parse_csv("extra,source,reference,license,source_id,work_id\r\n"
                          "x, museum ,\"card 7\",\" cc0 \",S1," +
                          std::string("00000000-0000-4000-8000-00000000000A") + "\r\n   \r\n");
    ASSERT_THAT(rows, support::Holds());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].work_id, "00000000-0000-4000-8000-00000000000a");
    EXPECT_EQ((*rows)[0].source, "museum");
    EXPECT_EQ((*rows)[0].reference, "card 7");
    // The spaces stood inside the quotes, so trimming comes after the quotes are taken off.
    EXPECT_EQ((*rows)[0].license, "cc0");
    EXPECT_EQ((*rows)[0].source_id, "S1");

    support::TempFolder folder;
    // The byte FF cannot occur in UTF-8. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(folder.path() / "bad.csv") << header << "\xff\n";
    EXPECT_THAT(read_csv_file(folder.path() / "bad.csv"),
                support::FailsWith(fmt::format("reading {}: stream did not contain valid UTF-8",
                                               (folder.path() / "bad.csv").string())));
}

class BatchTest : public rings_test::WriterTest {
protected:
    void SetUp() override {
        rings_test::WriterTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked for here before the pool is used.
        if (HasFatalFailure()) {
            return;
        }
        // Works 1-6 of the museum; work 5 has a licence, work 6 a blank one.
        std::vector<ws::Change> works;
        for (int n = 1; n <= 6; ++n) {
            works.push_back(ws::AddWork{.work_id = work(n),
                                        .source = "museum",
                                        .source_id = fmt::format("S{}", n),
                                        .fields = {}});
        }
        ASSERT_TRUE(ring1::apply_ops(*pool(), works, actor(), "setup"));
        // Both the setting and the advisory lock last only for the current transaction, so they
        // have to share one BEGIN and COMMIT with the updates.
        run("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
            "pg_advisory_xact_lock(7106060); UPDATE art_works SET license = 'in copyright' WHERE "
            "source_id = 'S5'; UPDATE art_works SET license = '  ' WHERE source_id = 'S6'; COMMIT");
    }

    // The body must follow the column order of the shared header. If parsing fails, the failure is
    // recorded and an empty list is returned.
    std::vector<BatchRow> rows_of(const std::string& body) {
        auto rows = parse_csv(header + body);
        EXPECT_THAT(rows, support::Holds());
        return rows ? *rows : std::vector<BatchRow>{};
    }

    // A null licence comes back as '<null>', which keeps it apart from a blank one.
    std::string license_of(int n) {
        return scalar(fmt::format(
            "SELECT coalesce(license, '<null>') FROM art_works WHERE id = '{}'", work(n)));
    }
};

// Each skipped row counts under one reason only: the fourth row lacks both licence and reference
// and counts as without a licence. A skipped row does not claim its work, so work 3 is refused for
// its source and then accepted two lines of checks later as index 7.
TEST_F(BatchTest, RowsAreJudgedByTheFirstReasonThatApplies) {
    const auto rows = rows_of(fmt::format("{0},S1,cc0,card,museum\n"  // valid
                                          "{0},S1,by,card,museum\n"   // the same work again
                                          "{1},S2,,card,museum\n"     // no licence
                                          "{1},S2,   ,,museum\n"      // blank licence, no ref
                                          "{1},S2,cc0,,museum\n"      // no reference
                                          "{2},S9,cc0,card,museum\n"  // not found
                                          "{3},S3,cc0,card,archive\n" // other source
                                          "{3},S3 ,cc0,card,museum\n" // trimmed: valid
                                          "{4},S-4,cc0,card,museum\n" // other source id
                                          "{5},S5,cc0,card,museum\n"  // has a licence
                                          "{6},S6,cc0,card,museum\n"  // blank licence: valid
                                          "{1},S2,{7},card,museum\n"  // licence past the bound
                                          "{1},S2,cc0,{7},museum\n",  // reference past it
                                          work(1),
                                          work(2),
                                          work(99),
                                          work(3),
                                          work(4),
                                          work(5),
                                          work(6),
                                          std::string(common::longest_value_bytes + 1, 'c')));
    auto report = validate(*pool(), rows);
    ASSERT_TRUE(report) << report.error().display();
    // Indices count from zero over the data rows, header excluded.
    EXPECT_EQ(report->valid, (std::vector<std::size_t>{0, 7, 10}));
    // The counts add up to 10, which with the 3 valid rows covers all 13.
    const std::map<std::string, std::uint64_t, std::less<>> skipped = {
        {std::string(skip_empty_license), 2},
        {std::string(skip_empty_reference), 1},
        {std::string(skip_not_found), 1},
        {std::string(skip_source), 1},
        {std::string(skip_source_id), 1},
        {std::string(skip_has_license), 1},
        {std::string(skip_repeated), 1},
        {"a value of license longer than 1,048,576 bytes (1 MiB)", 1},
        {"a value of reference longer than 1,048,576 bytes (1 MiB)", 1},
    };
    EXPECT_EQ(report->skipped, skipped);
}

TEST_F(BatchTest, ApplyPromotesInChunksAndNeverReplacesALicence) {
    const auto rows = rows_of(fmt::format("{},S1,cc0,card 1,museum\n"
                                          "{},S2,by,card 2,museum\n"
                                          "{},S3,by-sa,card 3,museum\n",
                                          work(1),
                                          work(2),
                                          work(3)));
    // Runs before work 2 gets its licence, so that row is still listed as valid when apply starts.
    auto report = validate(*pool(), rows);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->valid.size(), 3u);

    // An earlier failed run left an unchecked change in the first chunk's workspace, and the
    // desktop program gave work 2 a licence after the check.
    ws::LocalSchemaWorkspace leftover(pool(), "b1-chunk-0");
    // Staged but not promoted. The name is the one that the first chunk of batch "b1" uses, so the
    // stale change would go out with it unless it were cleared or passed over.
    ASSERT_TRUE(leftover.stage(ws::UpsertFact{
        .work_id = work(4), .field = "license", .value = "stale", .citation = "old run"}));
    ASSERT_TRUE(ring1::apply_ops(
        *pool(),
        std::vector<ws::Change>{ws::UpsertFact{
            .work_id = work(2), .field = "license", .value = "curated", .citation = "desk"}},
        actor(),
        "desk"));

    // The final argument is the chunk size: three rows at two per chunk make two chunks, numbered
    // from 0.
    auto applied = apply(pool(), rows, report->valid, actor(), "b1", 2);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(applied->chunks, 2u);
    // Work 2 is left out of the count, because its licence was already there when the chunk was
    // applied.
    EXPECT_EQ(applied->written, 2u);
    EXPECT_EQ(license_of(1), "cc0");
    EXPECT_EQ(license_of(2), "curated");
    EXPECT_EQ(license_of(3), "by-sa");
    // The stale change from the earlier run did not reach the work.
    EXPECT_EQ(license_of(4), "<null>");
    EXPECT_EQ(scalar("SELECT string_agg(DISTINCT workspace_id, ',' ORDER BY workspace_id) FROM "
                     "trezzolane_workspace.staged_changes WHERE promoted_at IS NOT NULL"),
              "b1-chunk-0,b1-chunk-1");
    // Work 2 is excluded because the separate "desk" batch audits its licence under the same
    // action.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM collection_app_audit WHERE action = "
                                 "'promote_fact_set' AND field = 'license' AND work_id <> '{}'",
                                 work(2))),
              "2");

    // A second run finds every licence in place and writes nothing.
    auto again = validate(*pool(), rows);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->valid.empty());
}

} // namespace
} // namespace rings::batch
