// Runs as the commands drive them: start, pause, resume, end, the listing and its sweep, and a
// bring-in whose process is killed in the middle.

#include "commands/history_store.hpp"
#include "common/child.hpp"
#include "common/environment.hpp"
#include "common/id.hpp"
#include "common/label.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "errlog/errlog.hpp"
#include "import/intake/preview.hpp"
#include "import/intake/runs.hpp"
#include "import/mapping/storage.hpp"
#include "intake_fixture.hpp"
#include "library/picked.hpp"
#include "rings/maintenance.hpp"
#include "rings/sets/apply.hpp"
#include "rings/sets/review.hpp"
#include "rings/sets/undo.hpp"
#include "support/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace import::intake {
namespace {

using intake_test::Library;
using nlohmann::json;

// A run id as the run commands receive it, parsed.
common::ImportRunId import_run_id(const std::string& text) {
    // The parse result is used without a check, so the text must already be a well-formed id, such
    // as one from a start or from uuid_v4.
    return *common::ImportRunId::parse(text);
}

// Gives a test its own temporary folder, library database, log of history and registry of drivers,
// with the CSV mapping saved under the id "objects" that start() and the tests refer to.
class IntakeRuns : public ::testing::Test {
protected:
    void SetUp() override {
        library = Library::create();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // library without a check of their own.
        ASSERT_TRUE(library);
        ASSERT_TRUE(mapping_save(mappings, intake_test::csv_mapping()));
    }

    // Recording the path is what lets import_start read it; a file that was written but not
    // recorded is refused. The record is for the path, so a test may rewrite the file later and
    // start again without picking it anew.
    std::filesystem::path picked_csv(const std::string& name, int rows) {
        const auto file = temp.path() / name;
        intake_test::write_file(file, intake_test::csv_of(rows));
        auto recorded = picked_paths.record_file(file);
        EXPECT_TRUE(recorded) << recorded.failure_text();
        return file;
    }

    // Starts through the command with all its refusals. Tests that need a run without a driver
    // call engine::import_start instead.
    common::Result<std::string> start(const std::filesystem::path& file) {
        return import_start(drivers,
                            &picked_paths,
                            history,
                            library->pool,
                            mappings,
                            StartArgs{.mapping_id = "objects", .location = file.string()});
    }

    // Goes through the listing command and not straight to the table, and that has an effect: the
    // first listing of a Runs object sets runs left reading without a driver to paused.
    ImportRun listed(const std::string& run_id) {
        auto runs = import_runs(drivers, *library->pool);
        EXPECT_TRUE(runs) << runs.failure_text();
        for (const ImportRun& run : *runs) {
            if (run.id == run_id) {
                return run;
            }
        }
        // Not fatal, so the caller goes on with an empty run and its own checks fail after this
        // message.
        ADD_FAILURE() << "no run " << run_id;
        return {};
    }

    // Blocks the bring-in's batch that holds this source id: an uncommitted row with its key makes
    // the batch's COPY wait until this transaction ends.
    door::pg::Connection hold_source_id(const std::string& source_id) {
        // A connection of its own, outside the pool, so that its transaction can stay open while
        // the drivers work. The caller must keep the returned connection for as long as the row is
        // to be held.
        door::pg::Connection connection = library->connect();
        EXPECT_TRUE(connection.exec("BEGIN"));
        // The source must be "tms", as in the mappings these tests use: with another source the
        // keys would not collide and no batch would wait. The other values are just filler.
        EXPECT_TRUE(connection.exec(
            "INSERT INTO source_records (source, source_id, raw, raw_sha256, import_run_id) "
            "VALUES ('tms', $1, '{}', 'held by the test', gen_random_uuid())",
            {source_id}));
        return connection;
    }

    // Asks the run to pause while its batch waits on the held source id, then lets that batch go;
    // the run pauses after it.
    ImportRun pause_the_held_batch(const std::string& run_id, door::pg::Connection& holder) {
        // import_pause hands back the run as paused, which cannot come about before the held batch
        // ends. It therefore runs on a second thread, while this one lets the batch go; called
        // here directly, it would wait for a release that never comes.
        auto paused = std::async(std::launch::async, [&] {
            return import_pause(drivers, library->pool, import_run_id(run_id));
        });
        // Gives the request time to arrive before the batch is let go. If the rollback came first,
        // the driver could go on into another batch and the row counts the callers expect would be
        // too high.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // It has to be a rollback: a commit would leave the row in the table, and the waiting
        // batch would then collide with its key instead of going on.
        EXPECT_TRUE(holder.exec("ROLLBACK"));
        auto record = paused.get();
        EXPECT_TRUE(record) << record.failure_text();
        return record ? *record : ImportRun{};
    }

    // Resumes the run and waits until its driver has stopped; gives the run as listed then.
    ImportRun resume_until_stopped(const std::string& run_id) {
        // The resume returns while the driver is still at work, so the wait is needed before the
        // run is listed.
        auto resumed =
            import_resume(drivers, history, library->pool, mappings, import_run_id(run_id));
        EXPECT_TRUE(resumed) << resumed.failure_text();
        intake_test::wait_until_stopped(drivers, *library, run_id);
        return listed(run_id);
    }

    // Resumes the run with the drivers of the program's next run; it ends as an uninterrupted one
    // would.
    void resume_in_a_next_run(const std::string& run_id, const std::filesystem::path& file) {
        import::intake::Runs next{common::Environment({})};
        // A new Runs object knows nothing of the one that was stopped, in which a run would go on
        // waiting paused. It lives until this function ends, which is after its driver has
        // stopped.
        auto resumed = import_resume(next, history, library->pool, mappings, import_run_id(run_id));
        ASSERT_TRUE(resumed) << resumed.failure_text();
        intake_test::wait_until_stopped(next, *library, run_id);
        expect_same_as_uninterrupted(run_id, file);
    }

    // Tests call this after start, so that they act at a known point: the batches before the held
    // one are committed and the held one is open.
    void wait_for_blocked_batch() {
        // The steady clock keeps the one-minute limit true even when the system's time is changed
        // during the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            // A session that meets an uncommitted row with its own key waits for the other
            // transaction to end, which PostgreSQL shows as the wait event "transactionid". The
            // filter on the database keeps tests running beside this one from being counted.
            if (library->scalar(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event = 'transactionid'") != "0") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The failure does not stop the caller, which then fails on its own expectations as well.
        ADD_FAILURE() << "no batch waited for the held source id";
    }

    // An uninterrupted bring-in of the same file into a library of its own.
    struct Uninterrupted {
        std::vector<std::string> staged;
        std::vector<std::string> records;
    };

    // The listings are returned as plain strings, so nothing refers to the second library once it
    // goes at the end of this function. It always uses the CSV mapping, so a run made with another
    // mapping cannot be compared through it.
    Uninterrupted uninterrupted(const std::filesystem::path& file) {
        auto other = Library::create();
        EXPECT_TRUE(other);
        const std::string run_id =
            intake_test::import_now(*other, intake_test::csv_mapping(), file);
        return Uninterrupted{.staged = other->staged_rows(other->scalar(
                                 "SELECT set_id FROM import_runs WHERE id = $1", {run_id})),
                             .records = other->source_records()};
    }

    // The file must still have the content the run read, because it is read a second time here for
    // the comparison.
    void expect_same_as_uninterrupted(const std::string& run_id,
                                      const std::filesystem::path& file) {
        const ImportRun run = listed(run_id);
        EXPECT_EQ(run.state, RunState::ready);
        const Uninterrupted expected = uninterrupted(file);
        const std::vector<std::string> staged = library->staged_rows(*run.set_id);
        // The sizes are compared first to give readable numbers. The lists themselves are compared
        // inside EXPECT_TRUE, since EXPECT_EQ would print thousands of rows on a difference.
        EXPECT_EQ(staged.size(), expected.staged.size());
        EXPECT_TRUE(staged == expected.staged)
            << "the staged rows differ from an uninterrupted bring-in";
        const std::vector<std::string> records = library->source_records();
        EXPECT_EQ(records.size(), expected.records.size());
        EXPECT_TRUE(records == expected.records)
            << "the source records differ from an uninterrupted bring-in";
    }

    // Must stay the first member: the mappings folder and the history store below are initialised
    // from its path, and members are initialised in the order they are declared.
    support::TempFolder temp;
    std::filesystem::path mappings = temp.path() / "mappings";
    commands::history_store::Store history{temp.path() / "log"};
    std::unique_ptr<Library> library;
    library::picked::Picked picked_paths;
    // Stopped and joined before the library's database goes.
    import::intake::Runs drivers{common::Environment({})};
};

// Follows a bring-in from start to applied works, and checks what the run, its staged set and the
// source's entry record on the way.
TEST_F(IntakeRuns, StartLeavesAReadyRunWithItsStagedSet) {
    EXPECT_TRUE(import_runs(drivers, *library->pool)->empty());
    // 4001 rows make two full batches of 2000 and a third with a single row, so the last batch is
    // a partial one.
    const auto file = picked_csv("objects.csv", 4001);
    auto run_id = start(file);
    ASSERT_TRUE(run_id) << run_id.failure_text();
    EXPECT_TRUE(common::is_uuid(*run_id));
    intake_test::wait_until_stopped(drivers, *library, *run_id);

    const ImportRun run = listed(*run_id);
    EXPECT_EQ(run.state, RunState::ready);
    EXPECT_EQ(run.rows_read, 4001);
    // At the end the offset equals the file's size, which shows that the reading went to the last
    // byte.
    EXPECT_EQ(run.cursor, (json{{"offset", std::filesystem::file_size(file)}}));
    // The file's size beside the offset tells how far the reading has come.
    EXPECT_EQ(run.source_bytes, static_cast<std::int64_t>(std::filesystem::file_size(file)));
    // ordered_json keeps the keys in the order they were written, so the list below checks their
    // order as well as their names.
    const nlohmann::ordered_json written = to_json(run);
    std::vector<std::string> keys;
    for (const auto& item : written.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id",
                                        "source",
                                        "mapping_id",
                                        "location",
                                        "state",
                                        "started_at",
                                        "finished_at",
                                        "rows_read",
                                        "rows_in",
                                        "rows_held",
                                        "rows_unchanged",
                                        "cursor",
                                        "set_id",
                                        "error",
                                        "source_bytes",
                                        "set_state"}));
    EXPECT_EQ(run.set_state, "ready");
    // rows() joins the columns of a row with "|". The label is made of the mapping's name and the
    // file's path, and the actor of "import:" and the mapping's id.
    EXPECT_EQ(library->rows(
                  "SELECT kind, label, run_id, actor, state FROM trezzolane_workspace.staged_sets"),
              std::vector<std::string>{"import|Test Museum, from " + file.string() + "|" + *run_id +
                                       "|import:objects|ready"});
    EXPECT_EQ(library->rows(
                  "SELECT source, name, mapping_id, reader_kind, location FROM library_sources"),
              std::vector<std::string>{"tms|Test Museum|objects|csv|" + file.string()});
    // Both are null because start() names neither a reader kind nor a table; the mapping's own
    // reader was used.
    EXPECT_EQ(library->rows("SELECT reader_kind_override, table_override FROM import_runs"),
              std::vector<std::string>{"NULL|NULL"});

    // Nothing is in the collection until the set is reviewed and applied.
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "0");
    // The set is planned before it is applied because the apply has to be given the plan's hash.
    auto plan = rings::sets::set_plan(*library->pool, *run.set_id);
    ASSERT_TRUE(plan) << plan.error().display();
    rings::maintenance::Upkeep upkeep;
    auto receipt =
        rings::sets::set_apply(upkeep, library->pool, *run.set_id, plan->hash, "curator:curator");
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "4001");
    // The work's id follows from the source and the record's identifier, so the test can work it
    // out without asking the library. A fact's reference names source, record and column, as in
    // record:tms/10#Title.
    EXPECT_EQ(
        library->rows("SELECT field, value::text, source_type, layer, reference FROM art_facts "
                      "WHERE work_id = $1 ORDER BY field",
                      {common::work_id("tms", "10")}),
        (std::vector<std::string>{"artist_display|\"Artist 3\"|museum|museum|record:tms/10#Artist",
                                  "rights|\"restricted\"|museum|museum|record:tms/10#Rights",
                                  "title|\"Work 10\"|museum|museum|record:tms/10#Title"}));
    EXPECT_EQ(library->scalar("SELECT state FROM trezzolane_workspace.staged_sets"), "applied");
    // The apply started the search catch-up; it must be done before the database is dropped.
    upkeep.stop();
}

// A bring-in that was undone, or ended without an apply, does not keep the same file out: bringing
// it in again gives the same works, facts and catalogue as the first apply gave.
TEST_F(IntakeRuns, AFileWhoseBringInWasUndoneComesInAgainWhole) {
    const auto file = picked_csv("objects.csv", 120);
    rings::maintenance::Upkeep upkeep;
    // Reads the file and then either discards the set or applies it. It gives the receipt's id,
    // which the undo needs, or an empty string when the set was discarded or the apply failed.
    auto bring_in = [&](bool apply) -> std::string {
        const std::string run_id =
            intake_test::import_now(*library, intake_test::csv_mapping(), file);
        const std::string set_id =
            library->scalar("SELECT set_id FROM import_runs WHERE id = $1", {run_id});
        // All 120 rows must count as coming in on each call, including those after a discard and
        // after an undo. If the kept source records alone were the basis, the later readings would
        // find nothing new.
        EXPECT_EQ(library->scalar("SELECT rows_in FROM import_runs WHERE id = $1", {run_id}),
                  "120");
        if (!apply) {
            EXPECT_TRUE(rings::sets::set_discard(*library->pool, set_id));
            return {};
        }
        auto plan = rings::sets::set_plan(*library->pool, set_id);
        EXPECT_TRUE(plan) << plan.error().display();
        // With no plan an empty hash is passed, so a failed plan ends as a failed apply with its
        // message and not as a read of a value that is not there.
        auto receipt = rings::sets::set_apply(
            upkeep, library->pool, set_id, plan ? plan->hash : "", "curator:curator");
        EXPECT_TRUE(receipt) << receipt.error().display();
        return receipt ? receipt->id : std::string();
    };
    // Works without their arrival number and times, facts without their ids, times and runs,
    // the catalogue's values and counts.
    auto collection = [&] {
        // Taking the unwanted keys out of the whole row as JSON means that columns added to
        // art_works later are compared without a change here. UNION ALL keeps duplicates, so a
        // fact written twice would show, and the order by the text makes two listings comparable.
        return library->rows(
            "SELECT (to_jsonb(w) - 'seq' - 'created_at' - 'updated_at')::text FROM art_works w "
            "UNION ALL SELECT concat_ws('|', f.work_id, f.field, f.value::text, f.source_type, "
            "f.layer, f.reference, f.confidence) FROM art_facts f "
            "UNION ALL SELECT concat_ws('|', c.work_id, c.field, c.value) "
            "FROM art_work_catalogue_values c "
            "UNION ALL SELECT concat_ws('|', k.key, k.n) FROM library_counts k ORDER BY 1");
    };

    // The sequence is discard, apply, undo, apply. That is three readings of the same file, which
    // is why the record with id 7 ends at version 3.
    bring_in(false);
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "0");
    const std::string first = bring_in(true);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "120");
    const std::vector<std::string> applied = collection();

    // The undo is addressed by the apply's receipt, not by the set or the run.
    auto undone = rings::sets::undo(upkeep, library->pool, first, "curator:curator");
    ASSERT_TRUE(undone) << undone.error().display();
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "0");

    // The second apply has to give the same collection as the first, so the undo may leave nothing
    // that changes a later bring-in.
    ASSERT_FALSE(bring_in(true).empty());
    EXPECT_EQ(collection(), applied);
    // Kept versions are never rewritten: each bring-in kept its own.
    EXPECT_EQ(library->scalar("SELECT max(version) FROM source_records WHERE source_id = '7'"),
              "3");
    upkeep.stop();
}

// A read waiting for review is no basis for the next one: the same changed file read twice counts
// its changed records both times, whichever read is applied writes them, and the applied one is
// what the next read is compared with.
TEST_F(IntakeRuns, TheSameFileReadAgainWhileItsFirstReadWaitsCountsItsChangesAgain) {
    rings::maintenance::Upkeep upkeep;
    const auto file = picked_csv("objects.csv", 300);
    // Applies the run's set and checks that the run's listing shows it as applied, the state that
    // makes a reading the basis for later ones.
    auto apply = [&](const std::string& run_id) {
        const std::string set_id = *listed(run_id).set_id;
        auto plan = rings::sets::set_plan(*library->pool, set_id);
        EXPECT_TRUE(plan) << plan.error().display();
        auto receipt = rings::sets::set_apply(
            upkeep, library->pool, set_id, plan ? plan->hash : "", "curator:curator");
        EXPECT_TRUE(receipt) << receipt.error().display();
        EXPECT_EQ(listed(run_id).set_state, "applied");
    };
    // Starts from the same path each time; the file's content may have changed between two calls,
    // but not during one, since a change while reading fails the run.
    auto read = [&] {
        auto run_id = start(file);
        EXPECT_TRUE(run_id) << run_id.failure_text();
        intake_test::wait_until_stopped(drivers, *library, *run_id);
        return *run_id;
    };
    // The numbers come in the order read, in, held, unchanged. An unchanged row is counted under
    // held as well as under unchanged.
    auto counts = [&](const std::string& run_id) {
        return library->rows("SELECT rows_read, rows_in, rows_held, rows_unchanged FROM "
                             "import_runs WHERE id = $1",
                             {run_id});
    };
    // The first reading is applied, so that the library has a state the changed file can be
    // compared with.
    apply(read());

    // Five titles change.
    std::string changed = intake_test::csv_of(300);
    // The line break before the id and the comma after the title tie the search to one whole row:
    // the text for id 7 cannot match the row of id 70.
    for (const int id : {7, 70, 150, 151, 299}) {
        const std::string was = fmt::format("\n{0},Work {0},", id);
        const auto at = changed.find(was);
        // Checked before the replace, which would throw if the position were npos.
        ASSERT_NE(at, std::string::npos);
        changed.replace(at, was.size(), fmt::format("\n{0},Work {0} (renamed),", id));
    }
    intake_test::write_file(file, changed);

    const std::string first = read();
    const std::string second = read();
    EXPECT_EQ(listed(first).set_state, "ready");
    for (const std::string& run_id : {first, second}) {
        // 300 rows are 5 changed and 295 unchanged. The second reading gives the same numbers
        // because the first one still waits; compared with that one, it would find no change at
        // all.
        EXPECT_EQ(counts(run_id), std::vector<std::string>{"300|5|295|295"});
    }
    // Both sets stage the same five works' facts, and no work as new.
    const std::vector<std::string> staged = library->staged_rows(*listed(first).set_id);
    // Equal sets mean that it does not matter which of the two readings is applied.
    EXPECT_EQ(staged, library->staged_rows(*listed(second).set_id));
    EXPECT_EQ(library->scalar("SELECT count(DISTINCT work_id) FROM "
                              "trezzolane_workspace.staged_set_rows WHERE set_id = $1",
                              {*listed(second).set_id}),
              "5");
    EXPECT_EQ(library->scalar("SELECT count(*) FROM trezzolane_workspace.staged_set_rows "
                              "WHERE op = 'add_work' AND set_id = $1",
                              {*listed(second).set_id}),
              "0");

    // The second read applied writes the five new titles.
    apply(second);
    // The operator #>> '{}' takes the text out of the JSON string without its quotes. The "C"
    // collation sorts by bytes whatever the database's locale, so "Work 150" comes before "Work
    // 7".
    EXPECT_EQ(library->rows("SELECT value #>> '{}' FROM art_facts WHERE field = 'title' AND "
                            "value::text LIKE '%renamed%' ORDER BY value #>> '{}' COLLATE \"C\""),
              (std::vector<std::string>{"Work 150 (renamed)",
                                        "Work 151 (renamed)",
                                        "Work 299 (renamed)",
                                        "Work 7 (renamed)",
                                        "Work 70 (renamed)"}));
    // Now the library holds them: a third read finds nothing changed.
    EXPECT_EQ(counts(read()), std::vector<std::string>{"300|0|300|300"});
    upkeep.stop();
}

// Text that neither compresses nor breaks at white space: an index row holds about 2.7 kB.
std::string long_text(int characters) {
    std::string text;
    // One round adds the 64 hex characters of a digest, so the last round may overshoot: for 1001
    // characters, 16 rounds give 1024 and the resize below cuts the rest. The text is the same on
    // each call.
    for (int i = 0; static_cast<int>(text.size()) < characters; ++i) {
        text += common::sha256_hex(std::to_string(i));
    }
    text.resize(static_cast<std::size_t>(characters));
    return text;
}

// Titles and makers of thousands of characters, and a title of the longest value the library takes
// (1 MiB), come in whole with the rest of the file and are found and ordered; a record whose
// identifier no index row could hold, or with a value one byte longer, is held alone with its
// reason, and its preview says so and shows the value cut like a label.
// An apply that failed keeps its set waiting, and the set of the mended file is applied all the
// same: it adds the works the failed apply never added.
TEST_F(IntakeRuns, LongValuesComeInAndAFailedApplySpoilsNoLaterSet) {
    rings::maintenance::Upkeep upkeep;
    // Gives the id of the filled set and not of the run, since the set is what is applied below.
    auto bring_in = [&](const std::string& name, const std::string& csv) {
        const auto file = temp.path() / name;
        intake_test::write_file(file, csv);
        const std::string run_id =
            intake_test::import_now(*library, intake_test::csv_mapping(), file);
        return library->scalar("SELECT set_id FROM import_runs WHERE id = $1", {run_id});
    };
    // Gives the result back without expecting success, because one of the applies below is meant
    // to fail.
    auto apply = [&](const std::string& set_id) {
        auto plan = rings::sets::set_plan(*library->pool, set_id);
        EXPECT_TRUE(plan) << plan.error().display();
        return rings::sets::set_apply(
            upkeep, library->pool, set_id, plan ? plan->hash : "", "curator:curator");
    };

    // At 3000 characters this is more than the 2.7 kB an index row holds, so an index over the
    // whole title could not take it.
    const std::string title = long_text(3000);
    std::string maker;
    // The letter takes two bytes in UTF-8, so 1500 of them are 3000 bytes; the query on the works
    // below counts characters and expects 1500.
    for (int i = 0; i < 1500; ++i) {
        maker += "\xC3\xA9"; // 3,000 bytes of one word
    }
    // One byte over the limit of 1,000 that the held reason names.
    const std::string long_id = long_text(1001);
    std::string longest;
    // The sign takes three bytes, and 1,048,576 is 3 × 349,525 + 1, so one byte is left over after
    // the loop and a single "a" fills it. The result is exactly as long as the limit and full of
    // characters that a careless cut would split.
    while (longest.size() + 3 <= common::longest_value_bytes) {
        longest += "\xE2\x82\xAC"; // €
    }
    longest.append(common::longest_value_bytes - longest.size(), 'a');
    // One more three-byte sign in front, so this value is over the limit while its end is the same
    // as that of the longest one.
    const std::string too_long = "\xE2\x82\xAC" + longest;
    // Of the six rows, the fourth has the overlong identifier and the last the overlong title;
    // those two are held, and the four others must come in despite them.
    const std::string set =
        bring_in("long.csv",
                 fmt::format("ID,Title,Artist,Rights\n"
                             "1,Short,A,\n2,{},B,\n3,C,{},\n{},D,E,\n4,{},F,\n5,{},G,\n",
                             title,
                             maker,
                             long_id,
                             longest,
                             too_long));
    auto receipt = apply(set);
    ASSERT_TRUE(receipt) << receipt.error().display();
    // Work 4 is left out here because its title is compared in full by the next query.
    EXPECT_EQ(library->rows("SELECT source_id, length(title), length(artist_display) "
                            "FROM art_works WHERE source_id <> '4' ORDER BY source_id"),
              (std::vector<std::string>{"1|5|1", "2|3000|1", "3|1|1500"}));
    EXPECT_EQ(library->scalar("SELECT title FROM art_works WHERE source_id = '4'"), longest);
    // In row order the identifier's reason comes first, since its record stands before the one
    // with the overlong title.
    EXPECT_EQ(library->rows("SELECT held_reason FROM source_records WHERE held_reason IS NOT NULL "
                            "ORDER BY row_no"),
              (std::vector<std::string>{"an identifier longer than 1,000 bytes",
                                        "a value of title longer than 1,048,576 bytes (1 MiB)"}));
    // The held record is kept whole as it was read.
    EXPECT_EQ(library->scalar("SELECT raw ->> 'Title' FROM source_records "
                              "WHERE held_reason LIKE 'a value%'"),
              too_long);
    // The same record as the file's last row, so the preview must foretell the reason the bring-in
    // gave it. It needs no library to do so.
    const PreviewRecord preview =
        preview_of(intake_test::csv_mapping(),
                   json{{"ID", "5"}, {"Title", too_long}, {"Artist", "G"}, {"Rights", ""}},
                   std::chrono::system_clock::now());
    EXPECT_EQ(preview.held_reason, "a value of title longer than 1,048,576 bytes (1 MiB)");
    // One sign of 3 bytes and 597 bytes of the same signs make 600 bytes, which is 200 whole
    // characters, followed by the ellipsis. The cut falls between two characters and not inside
    // one.
    const std::string label = std::string("\xE2\x82\xAC") + longest.substr(0, 597) + "…";
    EXPECT_EQ(preview.work.at("title"), label);
    EXPECT_EQ(preview.raw["Title"], label);
    // The bound covers the whole answer: a value of over a megabyte must not reach it uncut in any
    // field.
    EXPECT_LT(to_json(preview).dump().size(), 4096U);
    // The other side of the limit: a title of exactly the longest length is not held.
    EXPECT_FALSE(preview_of(intake_test::csv_mapping(),
                            json{{"ID", "4"}, {"Title", longest}, {"Artist", "F"}, {"Rights", ""}},
                            std::chrono::system_clock::now())
                     .held_reason);
    // Ordered by title, and found by a piece of the long word past the cut of the postings.
    EXPECT_EQ(library->rows("SELECT source_id FROM art_works WHERE source_id <> '4' "
                            "ORDER BY left(title, 400), seq"),
              (std::vector<std::string>{"2", "3", "1"}));
    // The word is looked up by its first 500 characters, the form in which cat_words keeps a word
    // this long.
    EXPECT_EQ(library->rows("SELECT w.source_id FROM art_works w JOIN cat_words c "
                            "ON c.work_id = w.id WHERE c.word = left($1, 500)",
                            {title}),
              std::vector<std::string>{"2"});

    // An apply that fails part way leaves nothing behind.
    library->execute("CREATE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN IF NEW.title = 'Refused' THEN RAISE EXCEPTION 'refused'; END IF; "
                     "RETURN NEW; END$$");
    // The trigger runs before the row is inserted, and its exception aborts the apply's
    // transaction from inside the database.
    library->execute("CREATE TRIGGER test_refuse BEFORE INSERT ON art_works "
                     "FOR EACH ROW EXECUTE FUNCTION test_refuse()");
    const std::string failed = bring_in("first.csv", "ID,Title,Artist,Rights\n7,Refused,E,\n");
    EXPECT_FALSE(apply(failed));
    // These are the works with ids 1 to 4 from the first apply; the refused one is not among them.
    EXPECT_EQ(library->scalar("SELECT count(*) FROM art_works"), "4");
    EXPECT_EQ(library->scalar("SELECT state FROM trezzolane_workspace.staged_sets "
                              "WHERE set_id = $1",
                              {failed}),
              "ready");
    library->execute("DROP TRIGGER test_refuse ON art_works");

    // The same identifier 7 as in the refused file. Were the failed set taken as a basis, this
    // reading would stage a changed title for a work that does not exist, and the apply would have
    // nothing to attach it to.
    const std::string mended = bring_in("mended.csv", "ID,Title,Artist,Rights\n7,Mended,E,\n");
    receipt = apply(mended);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(library->scalar("SELECT title FROM art_works WHERE source_id = '7'"), "Mended");
    upkeep.stop();
}

// Shows what stops a start before a run exists. The refusals are compared word for word, because
// they are what the caller gets.
TEST_F(IntakeRuns, StartRefusesWhatItMayNotRead) {
    const auto picked = picked_csv("picked.csv", 3);
    // Lies in the same folder as the picked file and is equally readable; it differs just in not
    // having been recorded.
    const auto unpicked = temp.path() / "unpicked.csv";
    intake_test::write_file(unpicked, intake_test::csv_of(3));

    struct Case {
        StartArgs args;
        std::shared_ptr<door::Pool> pool;
        std::string text;
    };

    // The mapping and library cases use the picked file, so that the refusal comes from the one
    // thing that is wrong in them and not from the file.
    const std::vector<Case> cases = {
        {{.mapping_id = "objects", .location = unpicked.string()},
         library->pool,
         "Choose the file with Choose the file… first; nothing was read."},
        {{.mapping_id = "objects", .location = "Bad-Name", .reader_kind = "postgres"},
         library->pool,
         "\"Bad-Name\" is not the name of a database on this computer; nothing was read."},
        {{.mapping_id = "objects",
          .location = "postgres",
          .reader_kind = "postgres",
          .table = "objects"},
         library->pool,
         "That database is one of this app's own libraries, not a museum's database; nothing was "
         "read."},
        {{.mapping_id = "nope", .location = picked.string()}, library->pool, "no mapping 'nope'"},
        {{.mapping_id = "objects", .location = picked.string()}, nullptr, "no library is open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The pool comes from the case, since a null pool stands for no open library.
        EXPECT_EQ(
            import_start(drivers, &picked_paths, history, c.pool, mappings, c.args).failure_text(),
            c.text);
    }
    // A history store with a recorded failure refuses the start although the file, the mapping and
    // the library are all in order.
    commands::history_store::Store failed{temp.path() / "log"};
    failed.record_failure(failed.take_generation(), "library open", "audit table", "broken");
    EXPECT_EQ(import_start(drivers,
                           &picked_paths,
                           failed,
                           library->pool,
                           mappings,
                           {.mapping_id = "objects", .location = picked.string()})
                  .failure_text(),
              commands::history_store::refusal_text);
    // Checked after all the refusals: none of them may leave a run behind.
    EXPECT_EQ(library->scalar("SELECT count(*) FROM import_runs"), "0");
}

TEST_F(IntakeRuns, PauseDuringTheThirdBatchResumesWithTheFourth) {
    // The batches are rows 1 to 2000, 2001 to 4000, 4001 to 6000, 6001 to 8000 and 8001 to 9001,
    // so the held id 4500 lies in the third.
    const auto file = picked_csv("objects.csv", 9001);
    // The row has to be held before the start, or the driver could pass it before the hold is in
    // place.
    door::pg::Connection holder = hold_source_id("4500");
    auto run_id = start(file);
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_blocked_batch();
    const ImportRun reading = listed(*run_id);
    // The third batch is still open, so the listing shows what the first two committed.
    EXPECT_EQ(reading.rows_read, 4000);
    // Fatal, because both values are dereferenced in the two checks below.
    ASSERT_TRUE(reading.cursor && reading.source_bytes);
    EXPECT_GT(reading.cursor->at("offset").get<std::int64_t>(), 0);
    EXPECT_LT(reading.cursor->at("offset").get<std::int64_t>(), *reading.source_bytes);

    const ImportRun record = pause_the_held_batch(*run_id, holder);
    EXPECT_EQ(record.state, RunState::paused);
    // The batch under way when the pause was asked for is finished and counted, which takes the
    // rows from 4000 to 6000.
    EXPECT_EQ(record.rows_read, 6000);
    // A pause is not an end, so the run has no finishing time yet.
    EXPECT_EQ(record.finished_at, std::nullopt);
    EXPECT_EQ(import_pause(drivers, library->pool, import_run_id(*run_id)).failure_text(),
              "that run is not driving");

    auto resumed = import_resume(drivers, history, library->pool, mappings, import_run_id(*run_id));
    ASSERT_TRUE(resumed) << resumed.failure_text();
    EXPECT_EQ(resumed->rows_read, 6000);
    intake_test::wait_until_stopped(drivers, *library, *run_id);
    // Five writing transactions for five batches: the pause neither split the third batch nor made
    // the resumed driver write it again.
    EXPECT_EQ(library->scalar(
                  "SELECT count(DISTINCT xmin::text) FROM source_records WHERE import_run_id = $1",
                  {*run_id}),
              "5");
    expect_same_as_uninterrupted(*run_id, file);
}

// The program's exit with a bring-in running: its driver is asked to pause at the next batch
// boundary and joined, the run is left "paused", a start that comes after the stop waits paused
// too, and the next run of the program resumes the first to the same end as an uninterrupted
// bring-in.
TEST_F(IntakeRuns, StoppingTheDriversLeavesRunningBringInsPausedAndResumable) {
    const auto file = picked_csv("objects.csv", 9001);
    door::pg::Connection holder = hold_source_id("4500");
    auto run_id = start(file);
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_blocked_batch();

    // stop() joins the driver, whose batch waits for the row held here, so it runs on a second
    // thread while this one lets the row go.
    auto stopped = std::async(std::launch::async, [&] { drivers.stop(); });
    // The stop request has to be in place before the batch is let go; otherwise the driver might
    // begin the fourth batch and the count below would be 8000.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    // The checks below hold once the stop has returned and the driver's thread is joined, and not
    // before.
    stopped.get();
    EXPECT_FALSE(drivers.driving(*run_id));
    EXPECT_EQ(listed(*run_id).state, RunState::paused);
    // The third batch was under way when the stop came and is finished, so 6000 rows are in and
    // not 4000.
    EXPECT_EQ(listed(*run_id).rows_read, 6000);

    // Once stopped, the registry takes no new drivers. The start still succeeds and leaves its run
    // paused, so that it can be picked up later and is not lost.
    auto late = start(picked_csv("late.csv", 3));
    ASSERT_TRUE(late) << late.failure_text();
    EXPECT_FALSE(drivers.driving(*late));
    EXPECT_EQ(listed(*late).state, RunState::paused);

    resume_in_a_next_run(*run_id, file);
}

// A driver that cannot reach its batch boundary (its batch waits on a row another session holds)
// when the exit step's bound runs out: its statement is cancelled, its thread joined, and the run
// is left paused after its last whole batch, to be resumed to the same end.
TEST_F(IntakeRuns, StoppingCancelsADriverStuckPastTheBound) {
    const auto file = picked_csv("objects.csv", 9001);
    door::pg::Connection holder = hold_source_id("4500");
    auto run_id = start(file);
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_blocked_batch();

    // The row stays held on purpose: the batch cannot end within the 200 milliseconds, which
    // leaves the stop no way but to cancel it.
    drivers.stop(std::chrono::milliseconds(200));
    EXPECT_FALSE(drivers.driving(*run_id));
    const ImportRun run = listed(*run_id);
    EXPECT_EQ(run.state, RunState::paused);
    // The cancelled third batch is rolled back whole, so 4000 rows remain, where a stop that can
    // wait leaves 6000.
    EXPECT_EQ(run.rows_read, 4000);
    // A cancellation by the stop is not a fault of the bring-in, so the run must not carry an
    // error.
    EXPECT_EQ(run.error, std::nullopt);
    // The hold has to go before the resume, because the resumed driver begins with the third batch
    // and would wait on the same row again.
    ASSERT_TRUE(holder.exec("ROLLBACK"));

    resume_in_a_next_run(*run_id, file);
}

TEST_F(IntakeRuns, AFileChangedWhileItIsReadFailsTheRunAndItsSetStaysFilling) {
    struct Case {
        std::string name;
        int first_id;
        // A batch waits on this source id while the file changes.
        std::string held_id;
        // Replaced by a new file under the same name, or rewritten in place to the same length.
        bool replaced;
    };

    // The first file has ids 1 to 4001, and 4001 is alone in the last batch. The second has ids
    // 10001 to 14001, and 12500 falls in its second batch, 12001 to 14000. Separate id ranges keep
    // the cases apart in the one library they share.
    const std::vector<Case> cases = {
        {"replaced during the last batch", 1, "4001", true},
        {"rewritten in place during the second batch", 10001, "12500", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = temp.path() / (std::to_string(c.first_id) + ".csv");
        const std::string text = intake_test::csv_of(4001, c.first_id);
        intake_test::write_file(file, text);
        // The file is recorded here by hand, because picked_csv has no argument for the first id.
        ASSERT_TRUE(picked_paths.record_file(file));

        door::pg::Connection holder = hold_source_id(c.held_id);
        auto run_id = start(file);
        ASSERT_TRUE(run_id) << run_id.failure_text();
        // The change below must happen while the run is reading, and the blocked batch guarantees
        // that.
        wait_for_blocked_batch();
        if (c.replaced) {
            const auto fresh = temp.path() / "fresh.csv";
            intake_test::write_file(fresh, intake_test::csv_of(4002, c.first_id));
            // The rename puts a different file under the same name; on POSIX systems a reader that
            // already has the old one open keeps reading the old content.
            std::filesystem::rename(fresh, file);
        } else {
            std::string edited = text;
            // The replacement has the same length, so the file's size gives nothing away. The
            // search can go on from the same position, since the changed text no longer matches
            // there.
            for (std::size_t at = edited.find("Work"); at != std::string::npos;
                 at = edited.find("Work", at)) {
                edited.replace(at, 4, "Wrok");
            }
            intake_test::write_file(file, edited);
        }
        // Comes after the change is fully written, so the driver cannot finish before there is
        // something to notice.
        ASSERT_TRUE(holder.exec("ROLLBACK"));
        intake_test::wait_until_stopped(drivers, *library, *run_id);

        // What the batches wrote stays, but nothing of it is offered for review.
        const ImportRun run = listed(*run_id);
        EXPECT_EQ(run.state, RunState::failed);
        EXPECT_EQ(run.error,
                  "refused: the source file changed while it was read (" + file.string() +
                      "); nothing from this run is final, start the import again");
        EXPECT_NE(run.finished_at, std::nullopt);
        // All rows are counted even when the change came during the second batch: the run reads on
        // to the end and is failed after the last batch.
        EXPECT_EQ(run.rows_read, 4001);
        EXPECT_EQ(library->scalar("SELECT count(*) FROM source_records WHERE import_run_id = $1",
                                  {*run_id}),
                  "4001");
        // The set stays "filling" and never becomes "ready", the state of a set that can be
        // reviewed.
        EXPECT_EQ(
            library->scalar("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
                            {*run.set_id}),
            "filling");
        // Resuming a failed run is not an error: it gives the run back as it is and starts no
        // driver.
        EXPECT_EQ(*import_resume(drivers, history, library->pool, mappings, import_run_id(*run_id)),
                  run);
    }
}

TEST_F(IntakeRuns, AKilledBringInListsAsPausedAndResumesToTheSameSet) {
    const auto file = picked_csv("objects.csv", 9001);
    const auto mapping_file = temp.path() / "mapping.json";
    intake_test::write_file(mapping_file, intake_test::csv_mapping_text);
    auto params = support::beside_params();
    ASSERT_TRUE(params) << params.failure_text();

    door::pg::Connection holder = hold_source_id("4500");
    // Spawned and not run to its end, because the test has to act while the child works. With no
    // run id among its arguments the child starts a run of its own, whose id is looked up in the
    // table afterwards. The child's error output goes to the test's own, so its complaints can be
    // seen.
    auto child = common::Child::spawn(
        common::SpawnOptions{.program = TC_INTAKE_CHILD,
                             .arguments = {params->host,
                                           std::to_string(params->port),
                                           params->user,
                                           library->database->name(),
                                           file.string(),
                                           mapping_file.string()},
                             .environment = {{"TC_CHILD_PG_PASSWORD", params->password}},
                             .standard_output = common::Stream::null,
                             .standard_error = common::Stream::inherit});
    ASSERT_TRUE(child) << child.failure_text();
    wait_for_blocked_batch();
    // The child gets no chance to pause its run or tidy up, so the table still says "reading" when
    // it is gone.
    ASSERT_TRUE(child->kill());
    auto exit = child->wait();
    ASSERT_TRUE(exit);
    // Confirms that the child died of the kill and had not already ended by itself, in which case
    // the rest would prove nothing.
    EXPECT_EQ(exit->signal, SIGKILL);
    // The row is released after the child is dead, so the child can no longer finish its third
    // batch.
    ASSERT_TRUE(holder.exec("ROLLBACK"));

    // The program started again: its first listing finds the run without a driver.
    const std::string run_id = library->scalar("SELECT id FROM import_runs");
    const ImportRun run = listed(run_id);
    EXPECT_EQ(run.state, RunState::paused);
    // The two committed batches count; the third, open at the time of the kill, has left nothing.
    EXPECT_EQ(run.rows_read, 4000);
    auto resumed = import_resume(drivers, history, library->pool, mappings, import_run_id(run_id));
    ASSERT_TRUE(resumed) << resumed.failure_text();
    intake_test::wait_until_stopped(drivers, *library, run_id);
    expect_same_as_uninterrupted(run_id, file);
}

TEST_F(IntakeRuns, ResumeAndEndFollowTheRunsState) {
    const auto file = picked_csv("objects.csv", 4001);
    // An id that no run has. The pause looks at the drivers and answers that the run is not
    // driving, while end and resume look for the run itself and answer that there is none.
    const std::string unknown = common::uuid_v4();
    EXPECT_EQ(import_pause(drivers, library->pool, import_run_id(unknown)).failure_text(),
              "that run is not driving");
    EXPECT_EQ(import_end(drivers, history, library->pool, import_run_id(unknown)).failure_text(),
              "no such run");
    EXPECT_EQ(import_resume(drivers, history, library->pool, mappings, import_run_id(unknown))
                  .failure_text(),
              "no such run");

    // A run paused after its first batch.
    auto run_id = engine::import_start(
        *library->pool, intake_test::csv_mapping(), file.string(), "import:objects");
    ASSERT_TRUE(run_id);
    auto control = std::make_shared<engine::Control>();
    // Asked for before the loop starts, so the loop reads a single batch and then pauses.
    control->pause_requested.store(true);
    // Runs on the test's own thread and past the registry, so drivers does not take the run for a
    // driven one.
    ASSERT_TRUE(
        engine::run_loop(library->pool,
                         *run_id,
                         std::make_shared<const mapping::Mapping>(intake_test::csv_mapping()),
                         file.string(),
                         control,
                         common::Environment({})));

    mapping::Mapping edited = intake_test::csv_mapping();
    // Even a new name alone, which changes no rule for a row, counts as a changed mapping.
    edited.name = "Renamed Museum";
    ASSERT_TRUE(mapping_save(mappings, edited));
    EXPECT_EQ(
        import_resume(drivers, history, library->pool, mappings, import_run_id(*run_id))
            .failure_text(),
        "The mapping was changed after this bring-in paused, so the rest of the file would arrive "
        "under "
        "different rules. Put the mapping back as it was to pick it up, or start a new bring-in.");
    EXPECT_EQ(listed(*run_id).state, RunState::paused);
    // Puts back the mapping as it was when the run started, which is what the refusal asks for and
    // what the resume further down needs.
    ASSERT_TRUE(mapping_save(mappings, intake_test::csv_mapping()));

    // Claiming marks the run as driven without a thread behind it, so both refusals can be checked
    // without racing a real driver.
    ASSERT_TRUE(drivers.claim_driver(*run_id));
    EXPECT_EQ(import_end(drivers, history, library->pool, import_run_id(*run_id)).failure_text(),
              "Pause it first, then end it.");
    EXPECT_EQ(import_resume(drivers, history, library->pool, mappings, import_run_id(*run_id))
                  .failure_text(),
              "This bring-in is already running.");
    // Without the release the resume below would be refused as already running.
    drivers.release_driver(*run_id);

    const ImportRun ready = resume_until_stopped(*run_id);
    EXPECT_EQ(ready.state, RunState::ready);
    EXPECT_EQ(ready.rows_read, 4001);
    // A ready run has nothing left to read, so a resume gives back the same record.
    EXPECT_EQ(*import_resume(drivers, history, library->pool, mappings, import_run_id(*run_id)),
              ready);
    EXPECT_EQ(import_end(drivers, history, library->pool, import_run_id(*run_id)).failure_text(),
              "Only a paused bring-in can be ended.");

    // Ending a paused run fails it and discards its set together.
    auto second = engine::import_start(
        *library->pool, intake_test::csv_mapping(), file.string(), "import:objects");
    ASSERT_TRUE(second);
    // The control still carries the pause request from the first loop, so this run also stops
    // after one batch and is paused, as import_end requires.
    ASSERT_TRUE(
        engine::run_loop(library->pool,
                         *second,
                         std::make_shared<const mapping::Mapping>(intake_test::csv_mapping()),
                         file.string(),
                         control,
                         common::Environment({})));
    auto ended = import_end(drivers, history, library->pool, import_run_id(*second));
    ASSERT_TRUE(ended) << ended.failure_text();
    EXPECT_EQ(ended->state, RunState::failed);
    EXPECT_EQ(ended->error, std::string(ended_text));
    EXPECT_NE(ended->finished_at, std::nullopt);
    // The set must go with the run: left as it was, it would belong to a run that can no longer be
    // resumed.
    EXPECT_EQ(
        library->scalar("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
                        {*ended->set_id}),
        "discarded");
    // A second end is refused, because the run is now failed and no longer paused.
    EXPECT_EQ(import_end(drivers, history, library->pool, import_run_id(*second)).failure_text(),
              "Only a paused bring-in can be ended.");
    EXPECT_EQ(*import_resume(drivers, history, library->pool, mappings, import_run_id(*second)),
              listed(*second));
}

// The reader kind and sheet picked on screen replace the saved mapping's own for the whole run: at
// the start, in the driver paused during its second batch, and in the driver a resume starts.
TEST_F(IntakeRuns, ReaderOverridesHoldAcrossStartPauseAndResume) {
    // Read as saved, the workbook would go through the CSV reader, or its empty second sheet.
    auto saved = mapping::Mapping::parse(R"({
      "format": "trezzolane.mapping/1", "id": "sheets", "source": "tms", "name": "Sheets",
      "reader": {"kind": "csv", "table": "Other"},
      "identifier": {"from": "id"},
      "fields": {"title": {"from": "title"}, "maker": {"from": "maker"}}
    })");
    ASSERT_TRUE(saved) << saved.failure_text();
    // The saved mapping keeps the wrong reader throughout; what is picked at the start must not be
    // written back into it.
    ASSERT_TRUE(mapping_save(mappings, *saved));
    const std::filesystem::path file = std::filesystem::path(TC_INTAKE_SOURCES) / "objects.xlsx";
    ASSERT_TRUE(picked_paths.record_file(file));

    // This id lies in the second batch. The hold works here because the mapping above uses the
    // same source, "tms".
    door::pg::Connection holder = hold_source_id("o2500");
    // Called directly, because start() passes neither a reader kind nor a table.
    auto run_id = import_start(drivers,
                               &picked_paths,
                               history,
                               library->pool,
                               mappings,
                               StartArgs{.mapping_id = "sheets",
                                         .location = file.string(),
                                         .reader_kind = "xlsx",
                                         .table = "Objects"});
    ASSERT_TRUE(run_id) << run_id.failure_text();
    wait_for_blocked_batch();
    const ImportRun record = pause_the_held_batch(*run_id, holder);
    EXPECT_EQ(record.state, RunState::paused);
    EXPECT_EQ(record.rows_read, 4000);
    // The choices are kept with the run, which is where a later driver can find them.
    EXPECT_EQ(library->rows("SELECT reader_kind_override, table_override FROM import_runs"),
              std::vector<std::string>{"xlsx|Objects"});
    // The source's entry names the reader that was really used, not the "csv" of the saved
    // mapping.
    EXPECT_EQ(library->rows("SELECT reader_kind FROM library_sources"),
              std::vector<std::string>{"xlsx"});

    // The resume is given no reader kind or table. Had it gone back to the saved mapping, the CSV
    // reader or the empty sheet would have been used for the last row.
    const ImportRun run = resume_until_stopped(*run_id);
    EXPECT_EQ(run.state, RunState::ready);
    EXPECT_EQ(run.rows_read, 4001);

    // The comparison run uses a mapping that has the picked reader as its own, so the overrides
    // must have the same effect as saving them would have had.
    mapping::Mapping overridden = *saved;
    overridden.reader = mapping::ReaderCfg{.kind = "xlsx", .table = "Objects"};
    auto other = Library::create();
    ASSERT_TRUE(other);
    const std::string whole = intake_test::import_now(*other, overridden, file);
    EXPECT_TRUE(
        library->staged_rows(*run.set_id) ==
        other->staged_rows(other->scalar("SELECT set_id FROM import_runs WHERE id = $1", {whole})))
        << "the staged rows differ from an uninterrupted bring-in";
    EXPECT_TRUE(library->source_records() == other->source_records())
        << "the source records differ from an uninterrupted bring-in";
}

// The run task's fault path as a curator meets it: the driver writes its first batch and then
// faults. The registry lets the run go, the run is "paused" with the fault sentence and its rows
// kept, the error log holds the fault, and Resume carries on to the set an uninterrupted bring-in
// fills.
TEST_F(IntakeRuns, ARunWhoseDriverFaultsIsPausedWithTheSentenceAndResumes) {
    const auto file = picked_csv("objects.csv", 4001);
    // Started through the engine so that no driver begins by itself and the test can supply the
    // one that faults.
    auto started = engine::import_start(
        *library->pool, intake_test::csv_mapping(), file.string(), "import:objects");
    ASSERT_TRUE(started) << started.failure_text();
    const std::string second = *started;
    // The run must be claimed before it is driven; the control that comes back is handed to the
    // task.
    auto control = drivers.claim_driver(second);
    ASSERT_TRUE(control);
    // The last argument takes the place of the usual loop, so the fault happens inside the
    // registry's own task and passes through its real handling.
    drivers.spawn_run(
        library->pool,
        second,
        intake_test::csv_mapping(),
        file.string(),
        control,
        [](const std::shared_ptr<door::Pool>& pool,
           const std::string& id,
           const std::shared_ptr<const mapping::Mapping>& mapping,
           const std::string& location,
           const std::shared_ptr<engine::Control>&,
           const common::Environment& environment) -> common::Result<void> {
            // A control made here, with the pause already requested, lets the loop write one batch
            // and return normally. The claimed one is left alone, so the registry sees no request
            // to pause.
            auto one_batch = std::make_shared<engine::Control>();
            one_batch->pause_requested.store(true);
            TC_TRY(engine::run_loop(pool, id, mapping, location, one_batch, environment));
            // Thrown, and not returned as a failed result, because the handling of exceptions in
            // the task is what is tested. The loop has already left the run paused without an
            // error, so the sentence found below comes from that handling.
            throw std::runtime_error("the disk went away");
        });
    intake_test::wait_until_stopped(drivers, *library, second);

    EXPECT_FALSE(drivers.driving(second));
    EXPECT_EQ(import_pause(drivers, library->pool, import_run_id(second)).failure_text(),
              "that run is not driving");
    const ImportRun faulted = listed(second);
    EXPECT_EQ(faulted.state, RunState::paused);
    // The run shows the fixed sentence for the curator; the exception's own text goes to the error
    // log, which is checked below.
    EXPECT_EQ(faulted.error, std::string(fault_text));
    EXPECT_EQ(faulted.finished_at, std::nullopt);
    EXPECT_EQ(faulted.rows_read, 2000);
    EXPECT_EQ(
        library->scalar("SELECT count(*) FROM source_records WHERE import_run_id = $1", {second}),
        "2000");
    // The set stays open for more rows, since the run is to be resumed and not ended.
    EXPECT_EQ(
        library->scalar("SELECT state FROM trezzolane_workspace.staged_sets WHERE set_id = $1",
                        {*faulted.set_id}),
        "filling");
    // Asks for the newest entry alone, so nothing else in this process may log between the fault
    // and this line.
    const std::vector<errlog::ErrorEntry> newest = errlog::recent_in(errlog::default_dir(), 1);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(newest.size(), 1U);
    EXPECT_EQ(newest.front().place, "import");
    EXPECT_EQ(newest.front().message, "a bring-in task ended abruptly: the disk went away");

    auto resumed = import_resume(drivers, history, library->pool, mappings, import_run_id(second));
    ASSERT_TRUE(resumed) << resumed.failure_text();
    EXPECT_EQ(resumed->state, RunState::reading);
    intake_test::wait_until_stopped(drivers, *library, second);
    // The sentence is gone once the run has been resumed; a ready run must not still carry an old
    // fault.
    EXPECT_EQ(listed(second).error, std::nullopt);
    expect_same_as_uninterrupted(second, file);
}

TEST_F(IntakeRuns, TheFirstListingPausesRunsLeftReadingOnce) {
    // Writes a run straight into the table as "reading", which is what a process that died leaves
    // behind. It has no driver, no set and no real file.
    const std::string insert = "INSERT INTO import_runs (id, source, mapping_id, location, state) "
                               "VALUES ($1, 'tms', 'objects', '/x.csv', 'reading')";
    const std::string orphan = common::uuid_v4();
    library->execute(insert, {orphan});
    // The first listing of this registry, so the run without a driver is set to paused.
    EXPECT_EQ(listed(orphan).state, RunState::paused);
    const std::string later = common::uuid_v4();
    library->execute(insert, {later});
    // Equally without a driver, but it stays "reading": the sweep belongs to the first listing and
    // is not repeated by later ones of the same registry.
    EXPECT_EQ(listed(later).state, RunState::reading);
    auto runs = import_runs(drivers, *library->pool);
    ASSERT_TRUE(runs);
    // The listing puts the run that was added last in front.
    EXPECT_EQ(runs->front().id, later);
}

} // namespace
} // namespace import::intake
