/*
 * Drives whole import runs from a museum's PostgreSQL tables into a fresh library database and
 * checks the outcome with SQL. A mapping is read from JSON and `import_start` records a run for
 * it. `run_loop` then carries that run forward, and a later call with the same run id resumes it.
 * The tests judge progress by the run's row in the library, not by what `run_loop` returns beyond
 * success or failure.
 */
#include "common/environment.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/mapping.hpp"
#include "museum_fixture.hpp"
#include "support/schema.hpp"

#include <gtest/gtest.h>

namespace museum_test {
namespace {

using nlohmann::json;

class DriverTest : public MuseumTest {
protected:
    // The schema must be in place before a run starts, since the pool opens on this same library.
    // A failed assertion here keeps the test body from running, so tests may dereference `pool_`
    // and `library_` unchecked.
    void SetUp() override {
        MuseumTest::SetUp();
        auto made = support::FreshDatabase::create_beside();
        ASSERT_TRUE(made) << made.failure_text();
        library_.emplace(std::move(*made));
        auto connection = library_->connect();
        ASSERT_TRUE(connection) << connection.failure_text();
        auto applied = support::apply_schema_scripts(*connection);
        ASSERT_TRUE(applied) << applied.failure_text();
        pool_ = std::make_shared<door::Pool>(library_->params());
    }

    std::string library_scalar(const std::string& sql) { return scalar(library_->name(), sql); }

    // Empty until `SetUp` fills it. Declared before `pool_`, so the fixture lets go of its pool
    // before the database object is destroyed.
    std::optional<support::FreshDatabase> library_;
    std::shared_ptr<door::Pool> pool_;
};

TEST_F(DriverTest, EveryRowOfEveryKeyModeArrivesOnceAcrossPauseAndResume) {
    struct Case {
        std::string table;
        json identifier;
        int rows;
        // Rows in the first batch, and drives until the run is ready (every batch ends a drive, and
        // the last drive finds nothing more).
        int first_batch;
        // With 4500 rows, the drives end at 2000, 4000 and 4500 rows read, and a fourth finds
        // nothing: 4.
        int drives;
    };

    const std::vector<Case> cases = {
        {"objects", {{"from", "id"}}, 4500, 2000, 4},
        {"pairs", {{"template", "{a}:{b}"}}, 4500, 2000, 4},
        {"loose", {{"from", "n"}}, 4500, 2000, 4},
        {"highlights", {{"from", "id"}}, 2250, 2000, 3},
        // Rows of 800 kB of JSON each: batches end at the byte budget, and a short batch that the
        // budget ended does not end the run.
        {"pictures", {{"from", "id"}}, 45, 42, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto read = import::mapping::Mapping::read(
            json({{"format", "trezzolane.mapping/1"},
                  {"id", "museum-" + c.table},
                  {"source", c.table},
                  {"name", "Museum"},
                  {"reader", {{"kind", "postgres"}, {"table", c.table}}},
                  {"identifier", c.identifier},
                  {"fields", {{"title", {{"from", "title"}}}}}})
                .dump());
        ASSERT_TRUE(read) << read.failure_text();
        auto mapping = std::make_shared<const import::mapping::Mapping>(*read);
        auto run_id = import::intake::engine::import_start(
            *pool_, *mapping, museum(), "import:museum-" + c.table);
        ASSERT_TRUE(run_id) << run_id.failure_text();
        const std::string run = "'" + *run_id + "'";

        // A pause asked before the first batch stops the run after it; each resume is a new drive.
        int drives = 0;
        // Starting from "reading" guarantees a first drive. The limit of 10 turns a run that never
        // gets ready into a failed count below instead of an endless loop.
        for (std::string state = "reading"; state != "ready" && drives < 10; ++drives) {
            // Each drive gets its own control with the pause already set, so no drive can go on to
            // a second batch.
            auto control = std::make_shared<import::intake::engine::Control>();
            control->pause_requested.store(true);
            auto driven = import::intake::engine::run_loop(
                pool_, *run_id, mapping, museum(), control, common::Environment({}));
            ASSERT_TRUE(driven) << driven.failure_text();
            state = library_scalar("SELECT state FROM import_runs WHERE id = " + run);
            if (drives == 0) {
                EXPECT_EQ(state, "paused");
                EXPECT_EQ(library_scalar("SELECT rows_read FROM import_runs WHERE id = " + run),
                          std::to_string(c.first_batch));
            }
        }
        EXPECT_EQ(drives, c.drives);
        EXPECT_EQ(library_scalar(
                      "SELECT state || ' ' || rows_read || ' ' || rows_in || ' ' || rows_held FROM "
                      "import_runs WHERE id = " +
                      run),
                  "ready " + std::to_string(c.rows) + " " + std::to_string(c.rows) + " 0");
        // The three counts catch different faults: lost or extra records, a repeated `source_id`,
        // and records without a work, because `count(work_id)` skips nulls. All cases share one
        // library, hence the filter on source.
        EXPECT_EQ(
            library_scalar(
                "SELECT count(*) || ' ' || count(DISTINCT source_id) || ' ' || count(work_id) FROM "
                "source_records WHERE source = '" +
                c.table + "'"),
            std::to_string(c.rows) + " " + std::to_string(c.rows) + " " + std::to_string(c.rows));
        // A batch staged again after a resume would push this count above the table's rows.
        EXPECT_EQ(
            library_scalar(
                "SELECT count(*) FROM trezzolane_workspace.staged_set_rows s JOIN import_runs r ON "
                "r.set_id = s.set_id WHERE s.op = 'add_work' AND r.id = " +
                run),
            std::to_string(c.rows));
    }
}

// Starting the run succeeds even though the table can't be read; the refusal comes only from
// `run_loop`. No pause is wanted here, so the control is null.
TEST_F(DriverTest, ARunOnATableTheReaderCannotReadFailsInItsDriver) {
    auto read = import::mapping::Mapping::read(
        json({{"format", "trezzolane.mapping/1"},
              {"id", "museum-frozen"},
              {"source", "frozen"},
              {"name", "Museum"},
              {"reader", {{"kind", "postgres"}, {"table", "frozen"}}},
              {"identifier", {{"from", "x"}}}})
            .dump());
    ASSERT_TRUE(read) << read.failure_text();
    auto mapping = std::make_shared<const import::mapping::Mapping>(*read);
    auto run_id =
        import::intake::engine::import_start(*pool_, *mapping, museum(), "import:museum-frozen");
    ASSERT_TRUE(run_id) << run_id.failure_text();
    auto driven = import::intake::engine::run_loop(
        pool_, *run_id, mapping, museum(), nullptr, common::Environment({}));
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.failure_text(), "'frozen' is not a table or view");
}

} // namespace
} // namespace museum_test
