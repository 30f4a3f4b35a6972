// Resuming through the real driver, for every file kind: each drive runs in a process of its own
// and reads one batch from the cursor the run stored, and the set it fills in the end equals the
// set of an uninterrupted bring-in of the same file.

#include "common/child.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "intake_fixture.hpp"
#include "support/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace import::intake {
namespace {

using intake_test::Library;
using nlohmann::json;

// The source also serves as the end of the mapping's id and as the name of the test case. The
// identifier, title and maker are the names the file itself uses, and cursor_key is the one key
// expected in the stored cursor for this kind.
struct KindCase {
    std::string source;
    std::string file;
    json reader;
    std::string identifier;
    std::string title;
    std::string maker;
    std::string cursor_key;
};

// Kept as text because the child process reads the mapping from a file while the test parses the
// same string, so both sides work from identical rules. The rights have no rules, so the default
// "unknown" decides for the rows.
std::string mapping_text(const KindCase& c) {
    return json{{"format", "trezzolane.mapping/1"},
                {"id", "resume-" + c.source},
                {"source", c.source},
                {"name", "Resume " + c.source},
                {"reader", c.reader},
                {"identifier", {{"from", c.identifier}}},
                {"fields", {{"title", {{"from", c.title}}}, {"maker", {{"from", c.maker}}}}},
                {"rights", {{"rules", json::array()}, {"default", "unknown"}}}}
        .dump();
}

// The first row where two listings part, as both give it, or "" when they are equal.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& expected) {
    // Runs to the longer length, so a listing that is merely the beginning of the other still
    // differs: with 3 rows against 4, row 3 is reported as "(none)" beside the extra row.
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        const std::string left = i < got.size() ? got[i] : "(none)";
        const std::string right = i < expected.size() ? expected[i] : "(none)";
        if (left != right) {
            return fmt::format("row {}:\n  {}\nwhere uninterrupted:\n  {}", i, left, right);
        }
    }
    return "";
}

// One drive of the run in a new process, paused after its first batch.
void drive_in_a_child(const Library& library,
                      const std::filesystem::path& file,
                      const std::filesystem::path& mapping_file,
                      const std::string& run_id) {
    auto params = support::beside_params();
    // A failed ASSERT leaves just this function, not the test that called it, so the caller's loop
    // needs a bound of its own.
    ASSERT_TRUE(params) << params.failure_text();
    std::map<std::string, std::string, std::less<>> environment{
        {"TC_CHILD_PG_PASSWORD", params->password}};
    // getenv gives null for a variable that is not set, so the child gets just the sanitizer
    // options this process has, and a sanitized child runs under the same settings.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.emplace(name, value);
        }
    }
    // The child takes its arguments by position. The run id at the end makes it drive an existing
    // run; the call waits for the child to end, so two drives of one run never overlap.
    auto ran = common::run(common::SpawnOptions{.program = TC_INTAKE_CHILD,
                                                .arguments = {params->host,
                                                              std::to_string(params->port),
                                                              params->user,
                                                              library.database->name(),
                                                              file.string(),
                                                              mapping_file.string(),
                                                              run_id},
                                                .environment = std::move(environment)},
                           "",
                           std::chrono::minutes(2));
    ASSERT_TRUE(ran) << ran.failure_text();
    EXPECT_TRUE(ran->exit.success()) << ran->exit.text() << ": " << ran->standard_error;
}

// Every kind is a case of its own, so that the kinds run side by side.
class IntakeResume : public ::testing::TestWithParam<KindCase> {};

// The files must hold 4001 objects apiece, or the batch counts in the test below do not come out.
// The SQLite table is narrowed to rows whose kind is "object", and its records are read from the
// "doc" column.
const KindCase kind_cases[] = {
    {"r_csv", "objects.csv", {{"kind", "csv"}}, "ID", "Title", "Maker", "offset"},
    {"r_jsonl", "objects.jsonl", {{"kind", "jsonl"}}, "id", "title", "maker.name", "offset"},
    {"r_adlib", "adlib.xml", {{"kind", "xml"}}, "priref", "title", "creator", "records"},
    {"r_mplus",
     "museumplus.xml",
     {{"kind", "xml"}},
     "__id",
     "ObjTitleTxt",
     "ObjMakerVoc",
     "records"},
    {"r_xlsx",
     "objects.xlsx",
     {{"kind", "xlsx"}, {"table", "Objects"}},
     "id",
     "title",
     "maker",
     "row"},
    {"r_sqlite",
     "objects.sqlite",
     {{"kind", "sqlite"},
      {"table", "objects"},
      {"where", {{"column", "kind"}, {"equals", "object"}}},
      {"record_json_column", "doc"}},
     "object_id",
     "title",
     "maker",
     "last_rowid"},
};

// One library takes the file in a single go, the other takes it one batch per process. The two are
// then compared at three levels: the run's row, the source records and the staged rows.
TEST_P(IntakeResume, TheFileKindResumedBatchByBatchGivesTheUninterruptedSet) {
    const std::filesystem::path sources = TC_INTAKE_SOURCES;
    const KindCase& c = GetParam();
    support::TempFolder temp;
    auto resumed = Library::create();
    auto whole = Library::create();
    ASSERT_TRUE(resumed && whole);
    // Leaves out the run's id, set id and times, which differ between any two runs and would make
    // the comparison fail.
    const std::string run_row = "SELECT state, rows_read, rows_in, rows_held, cursor::text, error "
                                "FROM import_runs WHERE id = $1";
    // The order by source_id and version lines the two listings up row by row; the run's id is
    // left out because it differs between the libraries.
    const std::string records_of =
        "SELECT source_id, version, raw::text, raw_sha256, row_no, work_id, held_reason "
        "FROM source_records WHERE source = $1 ORDER BY source_id, version";
    const std::string text = mapping_text(c);
    auto mapping = mapping::Mapping::parse(text);
    ASSERT_TRUE(mapping) << mapping.failure_text();
    const std::filesystem::path file = sources / c.file;
    const std::filesystem::path mapping_file = temp.path() / (c.source + ".json");
    intake_test::write_file(mapping_file, text);

    const std::string whole_run = intake_test::import_now(*whole, *mapping, file);
    // This records the run but reads no rows: the first drive below is the one that brings the
    // count to 2000.
    auto run_id =
        engine::import_start(*resumed->pool, *mapping, file.string(), "import:" + mapping->id);
    ASSERT_TRUE(run_id) << run_id.failure_text();

    // Each drive stops after one batch; the last batch leaves the run paused, and the drive
    // after it finds nothing more and makes the run ready.
    std::vector<std::string> drives;
    // Four drives are expected. The limit of six ends the loop with a readable list of states if a
    // run never becomes ready.
    while (drives.size() < 6 && (drives.empty() || !drives.back().starts_with("ready"))) {
        drive_in_a_child(*resumed, file, mapping_file, *run_id);
        drives.push_back(resumed->scalar(
            "SELECT state || ' ' || rows_read FROM import_runs WHERE id = $1", {*run_id}));
        if (drives.size() == 1) {
            const json cursor = json::parse(
                resumed->scalar("SELECT cursor::text FROM import_runs WHERE id = $1", {*run_id}));
            // One key and no other: a second key would mean that the reader keeps a position this
            // test does not know of.
            ASSERT_TRUE(cursor.is_object() && cursor.size() == 1 && cursor.contains(c.cursor_key))
                << cursor.dump();
            EXPECT_TRUE(cursor.at(c.cursor_key).is_number_unsigned()) << cursor.dump();
        }
    }
    // 4001 rows are 2000 + 2000 + 1. The third drive reads the single row left and still pauses,
    // and the fourth reads nothing, so the count stays at 4001 while the state turns to ready.
    EXPECT_EQ(
        drives,
        (std::vector<std::string>{"paused 2000", "paused 4000", "paused 4001", "ready 4001"}));
    // In PostgreSQL xmin is the transaction that wrote the row version, so three distinct values
    // for three batches show that a batch is written in one transaction and that no later drive
    // rewrote its rows.
    EXPECT_EQ(resumed->scalar(
                  "SELECT count(DISTINCT xmin::text) FROM source_records WHERE import_run_id = $1",
                  {*run_id}),
              "3");

    EXPECT_EQ(resumed->rows(run_row, {*run_id}), whole->rows(run_row, {whole_run}));
    const std::vector<std::string> records = resumed->rows(records_of, {c.source});
    // The count is checked apart from the comparison, because two listings that are equally short
    // would compare as equal.
    EXPECT_EQ(records.size(), 4001U);
    EXPECT_EQ(first_difference(records, whole->rows(records_of, {c.source})), "")
        << "the source records differ from an uninterrupted bring-in";
    const std::string set_of = "SELECT set_id FROM import_runs WHERE id = $1";
    const std::vector<std::string> staged =
        resumed->staged_rows(resumed->scalar(set_of, {*run_id}));
    // More than 12,000 staged rows for 4001 objects, which rules out two empty or half-filled sets
    // passing as equal.
    EXPECT_GT(staged.size(), 3U * 4000U);
    EXPECT_EQ(first_difference(staged, whole->staged_rows(whole->scalar(set_of, {whole_run}))), "")
        << "the staged rows differ from an uninterrupted bring-in";
}

INSTANTIATE_TEST_SUITE_P(EveryFileKind,
                         IntakeResume,
                         ::testing::ValuesIn(kind_cases),
                         [](const ::testing::TestParamInfo<KindCase>& kind) {
                             // GoogleTest takes the returned text into the test's name, so sources
                             // must be unique and made of letters, digits and underscores.
                             return kind.param.source;
                         });

} // namespace
} // namespace import::intake
