/*
 * Starts, pauses, resumes, ends and lists bring-in runs, and owns the threads that drive them. A
 * run is a row in import_runs; while it is being worked on it also has a claim in Shared::drivers,
 * and its thread stands in Shared::threads, both guarded by one mutex. The order is to put the row
 * in the state reading, claim the run and call spawn_run, though a resume claims before it changes
 * the row. The thread runs the drive loop, records an error if there was one and gives up the
 * claim last. Listing first pauses rows that an earlier process left in reading.
 */
#include "import/intake/runs.hpp"

#include "commands/history_store.hpp"
#include "common/uuid.hpp"
#include "door/door.hpp"
#include "errlog/errlog.hpp"
#include "import/intake/batch.hpp"
#include "import/intake/intake_internal.hpp"
#include "import/intake/source_gate.hpp"
#include "import/mapping/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace import::intake {

namespace {

using common::Result;
using nlohmann::json;

// Start and resume both answer with this when claim_driver finds the run id taken.
constexpr std::string_view already_running_text = "This bring-in is already running.";
constexpr std::string_view no_such_run_text = "no such run";

// A state as a statement's parameter.
std::string state_param(RunState state) {
    // The stored word comes from run_state_name instead of being spelled out in each statement;
    // import_runs turns it back with run_state_named.
    return std::string(run_state_name(state));
}

// A uuid array parameter in its text form.
std::string uuid_array(const std::vector<std::string>& ids) {
    // Two ids a and b give "{a,b}" and an empty list gives "{}". Nothing is quoted or escaped, so
    // the entries must be plain uuids.
    std::string out = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += ids[i];
    }
    return out + "}";
}

// Searches the full listing instead of selecting one row, so the run comes back with its file size
// and set state filled in, and the sweep of orphaned runs has gone first.
Result<ImportRun> find_run(Runs& runs, door::Pool& pool, const std::string& run_id) {
    TC_ASSIGN_OR_RETURN(std::vector<ImportRun> listed, import_runs(runs, pool));
    for (ImportRun& run : listed) {
        if (run.id == run_id) {
            return std::move(run);
        }
    }
    return common::fail(std::string(no_such_run_text));
}

// After a fault the run keeps its rows and stays resumable: "paused" with the fault sentence.
void pause_after_fault(door::Pool& pool, const std::string& run_id, const std::string& error) {
    // This runs at the end of a driver thread, where no caller waits for an answer. Without a
    // connection the row keeps the state it had.
    Result<door::Lease> lease = pool.get();
    if (!lease) {
        return;
    }
    // finished_at is cleared because a paused run is not over; import_resume accepts this state.
    door::pg::Result<door::pg::Rows> ignored = (*lease)->exec(
        "UPDATE import_runs SET state = $3, error = $2, finished_at = NULL WHERE id = $1",
        {run_id, error, state_param(RunState::paused)});
}

// A run whose driver never started because the program is closing.
void set_paused(door::Pool& pool, const std::string& run_id) {
    // Serves two cases: a run that was to start during the exit, and a running one whose batch the
    // exit cut short.
    Result<door::Lease> lease = pool.get();
    if (!lease) {
        return;
    }
    // The condition on reading keeps a state the loop has already written, such as a finished
    // run's, from being turned into paused. The error column is left alone.
    door::pg::Result<door::pg::Rows> ignored = (*lease)->exec(
        "UPDATE import_runs SET state = $2, finished_at = NULL WHERE id = $1 AND state = $3",
        {run_id, state_param(RunState::paused), state_param(RunState::reading)});
}

// The file's size when the run reads it by byte offset; looked at only, never opened.
std::optional<std::int64_t> source_bytes_of(const ImportRun& run) {
    // Only a cursor object with an "offset" key counts as reading by bytes; for other runs the
    // size would say nothing about progress.
    if (!run.cursor || !run.cursor->is_object() || !run.cursor->contains("offset")) {
        return std::nullopt;
    }
    std::error_code failed;
    const std::filesystem::path path(run.location);
    // The error_code forms are used so that a file that was moved or cannot be reached gives no
    // size, where the other forms would throw and spoil the whole listing.
    if (!std::filesystem::is_regular_file(path, failed) || failed) {
        return std::nullopt;
    }
    // On failure file_size returns the largest unsigned value, so `failed` must be checked before
    // the cast, which would turn it into -1.
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(size);
}

} // namespace

nlohmann::ordered_json to_json(const ImportRun& run) {
    // An absent text becomes an explicit null, so the key is there for each run.
    auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["id"] = run.id;
    out["source"] = run.source;
    out["mapping_id"] = run.mapping_id;
    out["location"] = run.location;
    out["state"] = std::string(run_state_name(run.state));
    out["started_at"] = run.started_at;
    out["finished_at"] = optional_text(run.finished_at);
    out["rows_read"] = run.rows_read;
    out["rows_in"] = run.rows_in;
    out["rows_held"] = run.rows_held;
    out["rows_unchanged"] = run.rows_unchanged ? nlohmann::ordered_json(*run.rows_unchanged)
                                               : nlohmann::ordered_json(nullptr);
    // The cursor is held as plain json, and the trip through text turns it into the ordered type.
    out["cursor"] = run.cursor ? nlohmann::ordered_json::parse(run.cursor->dump())
                               : nlohmann::ordered_json(nullptr);
    out["set_id"] = optional_text(run.set_id);
    out["error"] = optional_text(run.error);
    out["source_bytes"] = run.source_bytes ? nlohmann::ordered_json(*run.source_bytes)
                                           : nlohmann::ordered_json(nullptr);
    out["set_state"] = optional_text(run.set_state);
    return out;
}

// Works on its own copy, so the stored mapping stays unchanged, and a part without an override
// keeps its stored value. Start and resume both apply it before they hash the mapping; otherwise
// the two hashes could not be compared.
mapping::Mapping ReaderOverride::apply(mapping::Mapping mapping) const {
    if (reader_kind) {
        mapping.reader.kind = *reader_kind;
    }
    if (table) {
        mapping.reader.table = *table;
    }
    return mapping;
}

// The details go to the error log, while the run gets the fixed fault_text. A failure to log is
// ignored so that the run's state can still be written.
std::string panic_reason(std::string_view fault_message) {
    (void)errlog::record("import",
                         fmt::format("a bring-in task ended abruptly: {}", fault_message));
    return std::string(fault_text);
}

// Sets finished_at, unlike the two pausing functions, because a failed run is over: import_resume
// hands it back without driving it. The state before does not matter here, and without a
// connection nothing is written.
void fail_run(door::Pool& pool, const std::string& run_id, const std::string& error) {
    Result<door::Lease> lease = pool.get();
    if (!lease) {
        return;
    }
    door::pg::Result<door::pg::Rows> ignored = (*lease)->exec(
        "UPDATE import_runs SET state = $3, error = $2, finished_at = now() WHERE id = $1",
        {run_id, error, state_param(RunState::failed)});
}

// What the drivers share with the program; a driver thread holds it too.
struct Runs::Shared {
    // `ended` sits behind a shared_ptr because the thread holds it too, while the Driver itself
    // moves when the vector grows or gives up an element.
    struct Driver {
        std::thread thread;
        std::shared_ptr<door::Pool> pool; // the library's, which the driver writes to
        std::shared_ptr<bool> ended;      // guarded by mutex
    };

    // The functions here let go of this mutex before they run a database statement, so a slow
    // database does not block claims, pauses or other drivers.
    mutable std::mutex mutex;
    std::condition_variable driver_ended;
    // The claims. An entry appears before its thread exists and goes shortly before the thread
    // marks itself as ended, so this map and `threads` do not match at each moment.
    std::unordered_map<std::string, std::shared_ptr<engine::Control>> drivers; // guarded by mutex
    // Names of the databases whose orphaned runs this process has already paused.
    std::set<std::string> swept_databases;                                     // guarded by mutex
    std::vector<Driver> threads;                                               // guarded by mutex
    // Once set it stays set: a later spawn_run only pauses its run.
    bool stopping = false;                                                     // guarded by mutex
    common::Environment environment{common::Environment::Variables{}}; // set before any driver

    // Joins the threads of drivers that have ended; the lock is held.
    void join_ended() {
        // Joining under the lock cannot deadlock. The thread sets `ended` while it holds the same
        // mutex, so whoever reads true under the lock knows the thread has left its last locked
        // section and has only to return.
        for (auto driver = threads.begin(); driver != threads.end();) {
            if (*driver->ended) {
                driver->thread.join();
                driver = threads.erase(driver);
            } else {
                ++driver;
            }
        }
    }
};

Runs::Runs(common::Environment environment)
    : shared_(std::make_shared<Shared>()) {
    shared_->environment = std::move(environment);
}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined
// first.
Runs::~Runs() {
    stop();
}

// Looking up and inserting are one step under the lock, so of two callers with the same id only
// one gets a control and the other gets nullptr. The empty entry is filled before the lock is
// released, so no other thread sees it empty. Whoever gets the control must pass it to spawn_run
// or call release_driver.
std::shared_ptr<engine::Control> Runs::claim_driver(const std::string& run_id) {
    std::lock_guard lock(shared_->mutex);
    auto [where, inserted] = shared_->drivers.try_emplace(run_id, nullptr);
    if (!inserted) {
        return nullptr;
    }
    where->second = std::make_shared<engine::Control>();
    return where->second;
}

bool Runs::driving(const std::string& run_id) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->drivers.contains(run_id);
}

// For a caller that has claimed a run and then fails before spawn_run; from there on spawn_run
// removes the claim itself.
void Runs::release_driver(const std::string& run_id) {
    std::lock_guard lock(shared_->mutex);
    shared_->drivers.erase(run_id);
}

// Only raises the flag that the drive loop is given. True means the request was delivered, not
// that the run has paused; import_pause does the waiting.
bool Runs::request_pause(const std::string& run_id) {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->drivers.find(run_id);
    if (found == shared_->drivers.end()) {
        return false;
    }
    found->second->pause_requested.store(true, std::memory_order_release);
    return true;
}

// Expects the run to be claimed by the caller and its row to say reading. The claim is removed on
// each way out: when the task ends, when the program is closing and when no thread can be started.
void Runs::spawn_run(const std::shared_ptr<door::Pool>& pool,
                     const std::string& run_id,
                     mapping::Mapping mapping,
                     const std::string& location,
                     const std::shared_ptr<engine::Control>& control,
                     DriveLoop loop) {
    auto shared_mapping = std::make_shared<const mapping::Mapping>(std::move(mapping));
    // Captures copies, since the caller's references may be gone while the thread still runs.
    // Holding `shared` keeps the mutex and the maps alive for it.
    auto task = [shared = shared_, pool, run_id, shared_mapping, location, control, loop]() {
        std::optional<std::string> error;
        bool fault = false;
        // An exception that leaves a thread's function ends the whole process, so nothing may get
        // past this block.
        try {
            Result<void> driven =
                loop(pool, run_id, shared_mapping, location, control, shared->environment);
            if (!driven) {
                error = driven.failure_text();
            }
        } catch (const std::exception& caught) {
            error = panic_reason(caught.what());
            fault = true;
        } catch (...) {
            // Whatever escapes the loop is recorded as a fault of this run; the process goes on.
            error = panic_reason("");
            fault = true;
        }
        // A fault is tested first, so it is recorded with its sentence even during an exit. Next
        // comes the exit, which pauses the run; only an ordinary error outside an exit makes it
        // failed. When the loop reports no error, no state is written here.
        if (error) {
            bool stopping = false;
            {
                // The flag is copied so that the lock is free again before the statements below.
                std::lock_guard lock(shared->mutex);
                stopping = shared->stopping;
            }
            if (fault) {
                pause_after_fault(*pool, run_id, *error);
            } else if (stopping) {
                // The exit cut the batch short (its statement cancelled): the run goes on from its
                // last whole batch at the next start.
                set_paused(*pool, run_id);
            } else {
                fail_run(*pool, run_id, *error);
            }
        }
        // The claim goes only after the state is written. import_pause waits for both, and a
        // resume that came between them would have its reading state overwritten.
        std::lock_guard lock(shared->mutex);
        shared->drivers.erase(run_id);
    };
    // The test of `stopping` and the adding of the thread happen under one lock. So either stop()
    // finds the thread in the list, or this call sees that the program is closing.
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopping) {
        // The program is closing: the run waits, paused, for the next start.
        shared_->drivers.erase(run_id);
        lock.unlock();
        set_paused(*pool, run_id);
        return;
    }
    // Threads that are done are collected whenever a new one starts, so the list does not grow
    // with the number of past runs.
    shared_->join_ended();
    auto ended = std::make_shared<bool>(false);
    try {
        // The lock is still held here, so even a very short task cannot mark itself ended before
        // its Driver is in the list. `ended` is set after the task has returned, when the claim is
        // already gone.
        shared_->threads.push_back(Shared::Driver{
            .thread = std::thread([shared = shared_, ended, task = std::move(task)]() mutable {
                task();
                std::lock_guard done(shared->mutex);
                *ended = true;
                shared->driver_ended.notify_all();
            }),
            .pool = pool,
            .ended = ended});
    } catch (const std::system_error& caught) {
        // No thread came into being, so nothing else would remove the claim or move the row out of
        // reading.
        shared_->drivers.erase(run_id);
        lock.unlock();
        fail_run(*pool, run_id, panic_reason(caught.what()));
    }
}

// Goes in three steps: ask the drivers to pause, cancel the statements of those that miss `bound`,
// then join the threads. `bound` limits only the first wait; the joins take as long as the threads
// need.
void Runs::stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    for (const auto& [id, control] : shared_->drivers) {
        control->pause_requested.store(true, std::memory_order_release);
    }
    // wait_for lets go of the lock while it waits, which the drivers need in order to finish. The
    // condition is checked before the first wait, so with no threads this returns at once.
    const bool paused = shared_->driver_ended.wait_for(lock, bound, [this] {
        return std::all_of(shared_->threads.begin(),
                           shared_->threads.end(),
                           [](const Shared::Driver& driver) { return *driver.ended; });
    });
    if (!paused) {
        // The late drivers are picked out under the lock, and the cancelling happens without it.
        // The copied shared_ptr keeps each pool alive even if its driver ends in between.
        std::vector<std::pair<std::shared_ptr<door::Pool>, std::thread::id>> late;
        for (const Shared::Driver& driver : shared_->threads) {
            if (!*driver.ended) {
                late.emplace_back(driver.pool, driver.thread.get_id());
            }
        }
        lock.unlock();
        std::fputs("import: a bring-in did not pause in time; its statement is cancelled\n",
                   stderr);
        for (const auto& [pool, thread] : late) {
            pool->cancel_statements_of(thread);
        }
        lock.lock();
    }
    // The list is moved out so that the joins happen without the lock, which a thread still needs
    // to mark itself ended. A second call, such as the destructor's after an explicit stop, finds
    // the list empty.
    std::vector<Shared::Driver> threads = std::move(shared_->threads);
    shared_->threads.clear();
    lock.unlock();
    for (Shared::Driver& driver : threads) {
        driver.thread.join();
    }
}

Result<void> Runs::adopt_orphaned_runs(door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return adopt_orphaned_runs(*lease);
}

// A row in reading with no driver in this process was left by a process that ended in the middle
// of the run; it becomes paused so that it can be resumed. This happens once for each database
// name in the life of this Runs, and later calls return early.
Result<void> Runs::adopt_orphaned_runs(door::pg::Connection& connection) {
    // The server is asked for the name, so the key is the database this connection really uses.
    TC_ASSIGN_OR_RETURN(door::pg::Rows name, connection.exec("SELECT current_database()"));
    TC_TRY(detail::expect_one_row(name));
    const std::string database(name.text(0, 0));
    std::vector<std::string> ids;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->swept_databases.contains(database)) {
            return {};
        }
        // Runs claimed here are at work or about to be, so they are exempt from the sweep.
        for (const auto& [id, control] : shared_->drivers) {
            ids.push_back(id);
        }
    }
    // With claims on a and b the array is "{a,b}" and those two keep their state. With no claims
    // it is "{}", no id matches it, and the rows in reading are all paused.
    TC_TRY(connection.exec(
        "UPDATE import_runs SET state = $2 WHERE state = $3 "
        "AND NOT (id = ANY($1::uuid[]))",
        {uuid_array(ids), state_param(RunState::paused), state_param(RunState::reading)}));
    // The name is remembered only after the update succeeded, so a failed sweep is tried again at
    // the next call.
    std::lock_guard lock(shared_->mutex);
    shared_->swept_databases.insert(database);
    return {};
}

Result<std::vector<ImportRun>> import_runs(Runs& drivers, door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return import_runs(drivers, *lease);
}

// The sweep comes before the SELECT, so an orphaned run is already listed as paused. The column
// numbers below follow the order of the SELECT list, so a new column belongs at its end. The LEFT
// JOIN keeps a run that has no staged set; its set_state is then empty.
Result<std::vector<ImportRun>> import_runs(Runs& drivers, door::pg::Connection& connection) {
    TC_TRY(drivers.adopt_orphaned_runs(connection));
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows rows,
        connection.exec(
            "SELECT r.id, r.source, r.mapping_id, r.location, r.state, r.started_at::text, "
            "r.finished_at::text, r.rows_read, r.rows_in, r.rows_held, r.cursor, r.set_id, "
            "r.error, "
            "r.rows_unchanged, x.state FROM import_runs r "
            "LEFT JOIN trezzolane_workspace.staged_sets x ON x.set_id = r.set_id "
            "ORDER BY r.started_at DESC"));
    std::vector<ImportRun> runs;
    runs.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        // One row with an unknown state fails the whole listing, and with it the calls that find
        // their run through it.
        const std::optional<RunState> state = run_state_named(rows.text(row, 4));
        if (!state) {
            return common::fail("the run {} has the unknown state {}",
                                rows.text(row, 0),
                                door::quoted(rows.text(row, 4)));
        }
        std::optional<json> cursor;
        if (!rows.is_null(row, 10)) {
            // Parsing is told not to throw. A cursor that is not valid JSON is dropped, and the
            // run is listed without it and so without a file size.
            json parsed = json::parse(rows.text(row, 10), nullptr, false);
            if (!parsed.is_discarded()) {
                cursor = std::move(parsed);
            }
        }
        TC_ASSIGN_OR_RETURN(const std::int64_t rows_read, rows.int64(row, 7));
        TC_ASSIGN_OR_RETURN(const std::int64_t rows_in, rows.int64(row, 8));
        TC_ASSIGN_OR_RETURN(const std::int64_t rows_held, rows.int64(row, 9));
        // Null stays apart from 0: a new run starts with 0, so an empty value means that no count
        // was recorded.
        std::optional<std::int64_t> rows_unchanged;
        if (!rows.is_null(row, 13)) {
            TC_ASSIGN_OR_RETURN(rows_unchanged, rows.int64(row, 13));
        }
        runs.push_back(ImportRun{
            .id = std::string(rows.text(row, 0)),
            .source = std::string(rows.text(row, 1)),
            .mapping_id = std::string(rows.text(row, 2)),
            .location = std::string(rows.text(row, 3)),
            .state = *state,
            .started_at = std::string(rows.text(row, 5)),
            .finished_at = rows.value(row, 6),
            .rows_read = rows_read,
            .rows_in = rows_in,
            .rows_held = rows_held,
            .rows_unchanged = rows_unchanged,
            .cursor = std::move(cursor),
            .set_id = rows.value(row, 11),
            .error = rows.value(row, 12),
            .source_bytes = std::nullopt,
            .set_state = rows.value(row, 14),
        });
        // Filled in last because it needs the finished run's cursor and location.
        runs.back().source_bytes = source_bytes_of(runs.back());
    }
    return runs;
}

// Supplies the museum access through museum_db::access_at_start, so that callers here need not
// pass it.
Result<void> source_gate(const library::picked::Picked* picked,
                         std::string_view reader_kind,
                         std::string_view location) {
    return source_gate(picked, museum_db::access_at_start(), reader_kind, location);
}

namespace engine {

// Writes the run, its staged set and the source's entry in one transaction, so no run exists
// without the set it fills. An early return leaves before the commit. No driver is started here;
// the caller claims and spawns.
Result<std::string> import_start(door::Pool& pool,
                                 const mapping::Mapping& mapping,
                                 const std::string& location,
                                 const std::string& actor) {
    const std::string run_id = common::uuid_v4();
    const std::string set_id = common::uuid_v4();
    // The mapping arrives with its overrides applied, so the hash covers the rules really used.
    // import_resume compares against it.
    TC_ASSIGN_OR_RETURN(const std::string mapping_hash, mapping_sha256(mapping));
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, detail::db(lease->begin()));
    // The placeholders are not in counting order: the state is $7, the last parameter, though it
    // stands fifth among the columns.
    TC_TRY(lease->exec("INSERT INTO import_runs (id, source, mapping_id, location, state, set_id, "
                       "mapping_sha256, rows_unchanged) VALUES ($1, $2, $3, $4, $7, $5, $6, 0)",
                       {run_id,
                        mapping.source,
                        mapping.id,
                        location,
                        set_id,
                        mapping_hash,
                        state_param(RunState::reading)}));
    // A mapping named "Prints" with the location "/data/a.csv" gives "Prints, from /data/a.csv".
    const std::string label = mapping.name + ", from " + location;
    TC_TRY(lease->exec("INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, run_id, "
                       "actor, state) VALUES ($1, 'import', $2, $3, $4, 'filling')",
                       {set_id, label, run_id, actor}));
    // There is one row for each source. Starting the same source again replaces its name, mapping,
    // reader and location with those of the newest run.
    TC_TRY(lease->exec(
        "INSERT INTO library_sources (source, name, mapping_id, mapping_sha256, reader_kind, "
        "location) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (source) DO UPDATE SET name = EXCLUDED.name, "
        "mapping_id = EXCLUDED.mapping_id, mapping_sha256 = EXCLUDED.mapping_sha256, "
        "reader_kind = EXCLUDED.reader_kind, location = EXCLUDED.location",
        {mapping.source, mapping.name, mapping.id, mapping_hash, mapping.reader.kind, location}));
    TC_TRY(detail::db(transaction.commit()));
    return run_id;
}

} // namespace engine

Result<std::string> import_start(Runs& runs,
                                 const library::picked::Picked* picked,
                                 const commands::history_store::Store& history,
                                 const std::shared_ptr<door::Pool>& pool,
                                 const std::filesystem::path& mappings_folder,
                                 const StartArgs& args) {
    TC_TRY(history.ensure_writable());
    TC_ASSIGN_OR_RETURN(const mapping::Mapping stored,
                        mapping::mapping_get(mappings_folder, args.mapping_id));
    const std::string kind = args.reader_kind.value_or(stored.reader.kind);
    // The gate is given the kind that will really read: an override counts before the stored kind.
    // It stands ahead of the first write, so a refused source leaves no run behind.
    TC_TRY(source_gate(picked, kind, args.location));
    if (!pool) {
        return common::fail(std::string(no_library_text));
    }
    const std::string actor = "import:" + args.mapping_id;
    const ReaderOverride reader_override{.reader_kind = args.reader_kind, .table = args.table};
    mapping::Mapping mapping = reader_override.apply(stored);
    TC_ASSIGN_OR_RETURN(const std::string run_id,
                        engine::import_start(*pool, mapping, args.location, actor));
    {
        // The overrides are kept on the row because import_resume begins from the stored mapping.
        // If the run started with the table "prints" and that were not saved, the resumed mapping
        // would hash differently and be refused. The block returns the connection before the
        // driver starts.
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
        TC_TRY(lease->exec("UPDATE import_runs SET reader_kind_override = $2, table_override = $3 "
                           "WHERE id = $1",
                           {run_id, args.reader_kind, args.table}));
    }
    std::shared_ptr<engine::Control> control = runs.claim_driver(run_id);
    if (!control) {
        return common::fail(std::string(already_running_text));
    }
    // Returns while the thread is still working; the caller follows the run by its id through the
    // listing.
    runs.spawn_run(pool, run_id, std::move(mapping), args.location, control);
    return run_id;
}

Result<ImportRun>
import_pause(Runs& runs, const std::shared_ptr<door::Pool>& pool, const common::ImportRunId& id) {
    const std::string& run_id = id.text();
    if (!pool) {
        return common::fail(std::string(no_library_text));
    }
    if (!runs.request_pause(run_id)) {
        return common::fail("that run is not driving");
    }
    // Looks 600 times with 100 ms between, so about 60 seconds plus the time of the queries.
    for (int check = 0; check < 600; ++check) {
        TC_ASSIGN_OR_RETURN(std::vector<ImportRun> listed, import_runs(runs, *pool));
        for (ImportRun& run : listed) {
            // Both conditions are needed: the row shows that the state was written, and the
            // missing claim shows that a resume can take the run at once. The run may also have
            // finished or failed before it saw the request, and is then returned in that state.
            if (run.id == run_id && run.state != RunState::reading && !runs.driving(run_id)) {
                return std::move(run);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The request is not taken back, so the run may still pause after this answer.
    return common::fail("the run did not pause in time");
}

Result<ImportRun> import_resume(Runs& runs,
                                const commands::history_store::Store& history,
                                const std::shared_ptr<door::Pool>& pool,
                                const std::filesystem::path& mappings_folder,
                                const common::ImportRunId& id) {
    const std::string& run_id = id.text();
    TC_TRY(history.ensure_writable());
    if (!pool) {
        return common::fail(std::string(no_library_text));
    }
    // This first look is needed for the mapping id. The state is taken from the second one below,
    // after the mapping was loaded.
    TC_ASSIGN_OR_RETURN(const ImportRun listed, find_run(runs, *pool, run_id));
    TC_ASSIGN_OR_RETURN(const mapping::Mapping stored,
                        mapping::mapping_get(mappings_folder, listed.mapping_id));
    TC_ASSIGN_OR_RETURN(const ImportRun run, find_run(runs, *pool, run_id));
    // A run that is over comes back unchanged and without an error. One in reading is let through,
    // because claim_driver decides whether it really has a driver.
    if (run.state != RunState::paused && run.state != RunState::reading) {
        return run;
    }
    std::optional<std::string> stored_hash;
    ReaderOverride reader_override;
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
        TC_ASSIGN_OR_RETURN(
            door::pg::Rows rows,
            lease->exec("SELECT mapping_sha256 FROM import_runs WHERE id = $1", {run_id}));
        TC_TRY(detail::expect_one_row(rows));
        stored_hash = rows.value(0, 0);
    }
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
        TC_ASSIGN_OR_RETURN(
            door::pg::Rows rows,
            lease->exec("SELECT reader_kind_override, table_override FROM import_runs "
                        "WHERE id = $1",
                        {run_id}));
        TC_TRY(detail::expect_one_row(rows));
        reader_override =
            ReaderOverride{.reader_kind = rows.value(0, 0), .table = rows.value(0, 1)};
    }
    // The overrides go on before the hash is taken, in the same order as at the start.
    mapping::Mapping mapping = reader_override.apply(stored);
    // A run with no stored hash cannot be compared and is resumed without this check.
    if (stored_hash) {
        TC_ASSIGN_OR_RETURN(const std::string hash, engine::mapping_sha256(mapping));
        if (hash != *stored_hash) {
            return common::fail("The mapping was changed after this bring-in paused, so the rest "
                                "of the file would arrive under "
                                "different rules. Put the mapping back as it was to pick it up, or "
                                "start a new bring-in.");
        }
    }
    // The claim comes before the row is changed, so of two resumes at once only one gets to write
    // reading.
    std::shared_ptr<engine::Control> control = runs.claim_driver(run_id);
    if (!control) {
        return common::fail(std::string(already_running_text));
    }
    // From the claim on, a failure has to release it before returning, so the results are checked
    // by hand; the macros would return and leave the run claimed with no thread.
    Result<door::Lease> lease = pool->get();
    if (!lease) {
        runs.release_driver(run_id);
        return common::fail(lease.failure_text());
    }
    door::pg::Result<door::pg::Rows> updated =
        (*lease)->exec("UPDATE import_runs SET state = $2, finished_at = NULL WHERE id = $1",
                       {run_id, state_param(RunState::reading)});
    if (!updated) {
        runs.release_driver(run_id);
        return common::fail(updated.failure_text());
    }
    runs.spawn_run(pool, run_id, std::move(mapping), run.location, control);
    // Read after the driver was started, so a short run may already be past reading in the answer.
    return find_run(runs, *pool, run_id);
}

Result<ImportRun> import_end(Runs& runs,
                             const commands::history_store::Store& history,
                             const std::shared_ptr<door::Pool>& pool,
                             const common::ImportRunId& id) {
    const std::string& run_id = id.text();
    TC_TRY(history.ensure_writable());
    if (!pool) {
        return common::fail(std::string(no_library_text));
    }
    // A driven run would go on filling the set that is discarded below, so it has to be paused
    // first.
    if (runs.driving(run_id)) {
        return common::fail("Pause it first, then end it.");
    }
    TC_ASSIGN_OR_RETURN(const ImportRun run, find_run(runs, *pool, run_id));
    constexpr std::string_view not_paused = "Only a paused bring-in can be ended.";
    if (run.state != RunState::paused) {
        return common::fail(std::string(not_paused));
    }
    {
        // The run's end and its set's discard are one change: an ended run never leaves a set that
        // could still be applied.
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool->get());
        TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, lease->begin());
        // The state is tested again inside the UPDATE because the run may have been resumed since
        // it was read above. Then no row is changed, and the function returns before the discard
        // and the commit.
        TC_ASSIGN_OR_RETURN(door::pg::Rows ended,
                            lease->exec("UPDATE import_runs SET state = $3, error = $2, "
                                        "finished_at = now() WHERE id = $1 AND state = $4",
                                        {run_id,
                                         std::string(ended_text),
                                         state_param(RunState::failed),
                                         state_param(RunState::paused)}));
        if (ended.affected_rows() == 0) {
            return common::fail(std::string(not_paused));
        }
        // Only a set that is still filling or ready is discarded; one in another state keeps it.
        if (run.set_id) {
            TC_TRY(lease->exec("UPDATE trezzolane_workspace.staged_sets SET state = 'discarded' "
                               "WHERE set_id = $1 AND state IN ('filling','ready')",
                               {*run.set_id}));
        }
        TC_TRY(transaction.commit());
    }
    // The block above has ended, so its connection is given back before the listing takes one.
    return find_run(runs, *pool, run_id);
}

} // namespace import::intake
