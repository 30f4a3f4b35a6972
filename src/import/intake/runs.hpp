#pragma once

// Import runs ("bring-ins"): the record the page receives, the drivers of one program run and the
// threads that drive them, the listing with its sweep of runs orphaned by an earlier
// process, and the start, pause, resume and end of a run.

#include "common/id.hpp"
#include "common/result.hpp"
#include "import/intake/engine.hpp"
#include "import/mapping/mapping.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace door {
class Pool;
}

namespace commands::history_store {
class Store;
}

namespace library::picked {
class Picked;
}

namespace import::intake {

inline constexpr std::string_view no_library_text = "no library is open";
inline constexpr std::string_view fault_text =
    "the bring-in stopped on an internal fault; its rows so far are kept, and Resume carries on";
inline constexpr std::string_view ended_text =
    "ended by the registrar; nothing from it was added to the library";

// A run as the page receives it; written with all fifteen keys in this order, null included.
struct ImportRun {
    std::string id;
    std::string source;
    std::string mapping_id;
    std::string location;
    RunState state = RunState::reading;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::int64_t rows_read = 0;
    std::int64_t rows_in = 0;
    std::int64_t rows_held = 0;
    // Of rows_held, the records unchanged since the last bring-in; none for a run made before they
    // were counted.
    std::optional<std::int64_t> rows_unchanged;
    std::optional<nlohmann::json> cursor;
    std::optional<std::string> set_id;
    std::optional<std::string> error;
    // The size in bytes of the file a run reads by offset (csv, jsonl), so its cursor tells how far
    // it has come; none for other readers or a file that cannot be looked at.
    std::optional<std::int64_t> source_bytes;
    // The state of the run's staged set ("filling", "ready", "applied", "undone", "discarded"), so
    // the page can tell a bring-in waiting for review from one applied or thrown away; none without
    // a set.
    std::optional<std::string> set_state;

    friend bool operator==(const ImportRun&, const ImportRun&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const ImportRun& run);

// The reader picked on screen, applied over the mapping's own reader section.
struct ReaderOverride {
    std::optional<std::string> reader_kind;
    std::optional<std::string> table;

    [[nodiscard]] mapping::Mapping apply(mapping::Mapping mapping) const;
};

// What a run task drives: engine::run_loop, or, where a test brings a fault about, a loop of its
// own.
using DriveLoop = common::Result<void> (*)(const std::shared_ptr<door::Pool>&,
                                           const std::string&,
                                           const std::shared_ptr<const mapping::Mapping>&,
                                           const std::string&,
                                           const std::shared_ptr<engine::Control>&,
                                           const common::Environment&);

// The drivers of one program run: which run ids drive here, the databases whose orphaned runs were
// swept, and the threads that drive. The program makes one and stops it at exit; every driver
// thread it started has been joined by then.
class Runs {
public:
    // The drivers read `environment`, the one the program captured at its start.
    explicit Runs(common::Environment environment);
    // Stops as stop() does.
    ~Runs();
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // Claims the run id for one driver: a new control block, or none when the id is already
    // driving.
    [[nodiscard]] std::shared_ptr<engine::Control> claim_driver(const std::string& run_id);
    // Whether a driver holds the run id (its run task has not ended).
    [[nodiscard]] bool driving(const std::string& run_id) const;
    // Gives a claim back when the claiming command's next step failed.
    void release_driver(const std::string& run_id);
    // Asks the run's driver to stop at its next batch boundary; false when no driver holds the run.
    [[nodiscard]] bool request_pause(const std::string& run_id);

    // Starts the run task on a thread of its own and returns at once. The task drives the loop,
    // gives the claim back, and records a failure: the loop's error makes the run "failed"; a fault
    // (an exception escaping the loop) is logged under "import" and leaves the run "paused" with
    // fault_text, so that Resume really carries on; so does an error once stopping (the exit cut
    // the batch short). Once stopping, no task starts: the run is left "paused", to be resumed
    // later.
    void spawn_run(const std::shared_ptr<door::Pool>& pool,
                   const std::string& run_id,
                   mapping::Mapping mapping,
                   const std::string& location,
                   const std::shared_ptr<engine::Control>& control,
                   DriveLoop loop = &engine::run_loop);

    // The sweep: once per database per program run, "reading" rows without a driver here become
    // "paused".
    [[nodiscard]] common::Result<void> adopt_orphaned_runs(door::Pool& pool);
    [[nodiscard]] common::Result<void> adopt_orphaned_runs(door::pg::Connection& connection);

    // The exit step: asks every driving run to pause at its next batch boundary (each writes
    // "paused" itself) and joins the driver threads. A driver still running after `bound` is named
    // on standard error and its statement in the library is cancelled, so it ends at once, leaving
    // its run "paused" after the last whole batch; it is joined all the same.
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(30));

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The error-log entry of a fault and the sentence the run keeps.
[[nodiscard]] std::string panic_reason(std::string_view fault_message);

// Marks the run failed with the text; a failure to do so is dropped (a later process sweeps the
// row).
void fail_run(door::Pool& pool, const std::string& run_id, const std::string& error);

// All runs, newest first, after the sweep that pauses runs left "reading" by an earlier process.
[[nodiscard]] common::Result<std::vector<ImportRun>> import_runs(Runs& runs, door::Pool& pool);
[[nodiscard]] common::Result<std::vector<ImportRun>> import_runs(Runs& runs,
                                                                 door::pg::Connection& connection);

// The gate before a source is opened: a file must have been chosen in the file chooser during this
// run (as `picked` records it); a "postgres" location must be a plain database name that is not one
// of the program's own.
[[nodiscard]] common::Result<void> source_gate(const library::picked::Picked* picked,
                                               std::string_view reader_kind,
                                               std::string_view location);

struct StartArgs {
    std::string mapping_id;
    std::string location;
    std::optional<std::string> reader_kind;
    std::optional<std::string> table;
};

// The start command's body: gate, mapping, source gate, the run recorded with its staged set and
// source entry in one transaction, the override stored, the driver claimed and started. Gives the
// run id. `pool` is null when no library is open.
[[nodiscard]] common::Result<std::string>
import_start(Runs& runs,
             const library::picked::Picked* picked,
             const commands::history_store::Store& history,
             const std::shared_ptr<door::Pool>& pool,
             const std::filesystem::path& mappings_folder,
             const StartArgs& args);

// Asks the run's driver to stop at its next batch boundary and waits (at most 600 checks, 100 ms
// apart) until it has. "that run is not driving", "the run did not pause in time".
[[nodiscard]] common::Result<ImportRun>
import_pause(Runs& runs, const std::shared_ptr<door::Pool>& pool, const common::ImportRunId& id);

// Starts a new driver for a paused (or driverless reading) run under the same mapping, from its
// stored cursor; a run in another state is answered unchanged.
[[nodiscard]] common::Result<ImportRun> import_resume(Runs& runs,
                                                      const commands::history_store::Store& history,
                                                      const std::shared_ptr<door::Pool>& pool,
                                                      const std::filesystem::path& mappings_folder,
                                                      const common::ImportRunId& id);

// Ends a paused run: "failed" with ended_text, and its staged set discarded, in one transaction.
[[nodiscard]] common::Result<ImportRun> import_end(Runs& runs,
                                                   const commands::history_store::Store& history,
                                                   const std::shared_ptr<door::Pool>& pool,
                                                   const common::ImportRunId& id);

namespace engine {

// Records a new run ("reading") with its staged set ("filling") and the library's source entry in
// one transaction; gives the run id. `mapping` has the override applied.
[[nodiscard]] common::Result<std::string> import_start(door::Pool& pool,
                                                       const mapping::Mapping& mapping,
                                                       const std::string& location,
                                                       const std::string& actor);

} // namespace engine

} // namespace import::intake
