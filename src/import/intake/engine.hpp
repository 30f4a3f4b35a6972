#pragma once

// The import engine's shared pieces: the driver's record of its run, the pause control, the intake
// schema, the run's state writer, the version decision and the driver loop that reads a source in
// batches into versioned source records and the run's staged set.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "import/mapping/mapping.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace door {
class Pool;

namespace pg {
class Connection;
class Error;
} // namespace pg
} // namespace door

namespace import::intake {

// The states of a bring-in, as import_runs.state stores them and the page reads them. A run reads
// until its source ends (ready), it pauses (paused) or it fails (failed, also the state of a run
// the registrar ended); applying its set and undoing it make it applied and undone.
enum class RunState {
    reading,
    paused,
    ready,
    applied,
    undone,
    failed
};

// The stored name: "reading", "paused", "ready", "applied", "undone" or "failed".
[[nodiscard]] std::string_view run_state_name(RunState state);
// The state of that stored name, or none.
[[nodiscard]] std::optional<RunState> run_state_named(std::string_view name);

} // namespace import::intake

namespace import::intake::engine {

// Items (records, held records and unreadable rows together) in one batch, and one transaction
// each.
inline constexpr std::size_t batch_size = 2000;
// A batch also ends once its records hold this many bytes, so that a source of very large rows (a
// workbook row carrying every column of a wide sheet, a table of pictures as BLOBs) is read in
// shorter batches instead of holding thousands of such rows at once, twice over while the next
// batch is read ahead. A single record larger than this still makes a batch of its own.
inline constexpr std::size_t batch_bytes = 32u << 20;

// One driver's control block, shared by the driver registry, a waiting pause and the driver loop.
// The pause command stores with release ordering; the loop loads with acquire ordering after every
// written batch.
struct Control {
    std::atomic<bool> pause_requested{false};
};

// The latest version of a source id as far as the run knows it. A kept version counts when the set
// of its run was applied and not undone, or when this run kept it; `raw_sha256` is the newest
// counting version's, and `in_library` is false when none counts, so the record is taken in again
// as new. `has_work` is
// whether its work is in the collection (or this run adds it): a version waiting in a set whose
// apply failed has none, and a later set that only wrote facts for it could never be applied.
struct KnownVersion {
    std::int32_t version = 0;
    std::string raw_sha256;
    bool in_library = true;
    bool has_work = true;
};

// The driver loop's record of its run, changed in place by the batch writer.
struct DriverState {
    std::string run_id;
    std::string set_id;
    std::int64_t rows_read = 0;
    std::int64_t rows_in = 0;
    std::int64_t rows_held = 0;
    // The highest n among the set's staged rows; -1 for none.
    std::int64_t last_n = -1;
    // The largest size the known table reached; never written to the database.
    std::uint64_t peak_known = 0;
    // Source id -> latest version; filled and emptied per batch.
    std::unordered_map<std::string, KnownVersion> known;
};

// The import's text for a database failure: "db error: {message} (Some(\"{constraint}\"))" or
// "db error: {message} (None)" for an error the server reported, else the client's own text.
[[nodiscard]] std::string pg_err(const door::pg::Error& error);

// Writes the run's state with the counters and the error text. For ready the set becomes "ready"
// with its digest in the same transaction, so a run and its set never disagree. ready and failed
// set finished_at, every other state clears it.
[[nodiscard]] common::Result<void> set_state(door::Pool& pool,
                                             const DriverState& state,
                                             RunState to,
                                             const std::optional<std::string>& error);

// The digest of an import set: SHA-256 of "{set_id}|{last_n}|{rows_in}|{rows_held}" as hex.
[[nodiscard]] std::string set_digest(const DriverState& state);

struct Decision {
    std::int32_t version = 1;
    bool is_new = true;
};

// Version 1 for an unknown id, the known version plus one for a changed checksum or for an id none
// of whose kept versions is in the library (then as new); refuses the unchanged duplicate with
// "duplicate source_id (record already in, unchanged)". Updates `known`.
[[nodiscard]] common::Result<Decision> decide(std::unordered_map<std::string, KnownVersion>& known,
                                              const std::string& source_id,
                                              const std::string& raw_sha256);

// How a mapped value is described in a fact's reference: its `from` path, else
// "template:{template}", else "?".
[[nodiscard]] std::string column_of(const mapping::ValueFrom& value);

// The run's set id, counters and the set's highest row number; known table empty, peak 0.
[[nodiscard]] common::Result<DriverState> load_state(door::Pool& pool, const std::string& run_id);

// One drive of a run, from its stored cursor to the end of the source ("ready"), a pause ("paused")
// or a failure (the error text; the caller records the run as failed). `mapping` has the run's
// reader override applied; `location` is a file path, or a database name for the "postgres" reader.
// `environment` is the one the program captured at its start.
[[nodiscard]] common::Result<void> run_loop(const std::shared_ptr<door::Pool>& pool,
                                            const std::string& run_id,
                                            const std::shared_ptr<const mapping::Mapping>& mapping,
                                            const std::string& location,
                                            const std::shared_ptr<Control>& control,
                                            const common::Environment& environment);

} // namespace import::intake::engine
