/*
 * Drives one run from its stored cursor until the source ends or a pause is asked for, then
 * records the run as ready or paused. Files are read and prepared on a second thread while the
 * current batch is written; database tables are read and written in turn. Each written batch moves
 * the stored cursor with it, so a later drive goes on after the last committed batch. A failure
 * returns its text without changing the run's state, which is left to the caller.
 */
#include "common/app_support.hpp"
#include "import/intake/batch.hpp"
#include "import/intake/engine.hpp"
#include "import/intake/intake_internal.hpp"
#include "import/intake/museum_table.hpp"
#include "import/intake/source.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>

namespace import::intake::engine {

namespace {

using common::Result;
using nlohmann::json;

// How a drive ended without failing; run_loop turns it into the run's next state.
enum class Stop {
    end_of_source,
    pause
};

// One prepared batch with the source position just after its last item. The cursor travels with
// the batch because the reader may already be further on when the batch is written.
struct ReadAhead {
    PreparedBatch prepared;
    json cursor;
    bool last = false;
};

// Without a control block the drive cannot be paused. The acquire load pairs with the release
// store of the pause command.
bool pause_requested(const std::shared_ptr<Control>& control) {
    return control && control->pause_requested.load(std::memory_order_acquire);
}

Result<std::optional<json>> stored_cursor(door::Pool& pool, const std::string& run_id) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows rows,
        detail::db(lease->exec("SELECT cursor FROM import_runs WHERE id = $1", {run_id})));
    TC_TRY(detail::expect_one_row(rows));
    if (rows.is_null(0, 0)) {
        return std::optional<json>();
    }
    // Parsing without exceptions marks bad text as discarded. Such a cursor counts as none, like a
    // null column, and reading starts at the beginning of the source.
    json value = json::parse(rows.text(0, 0), nullptr, false);
    if (value.is_discarded()) {
        return std::optional<json>();
    }
    return std::optional<json>(std::move(value));
}

// The file path: pinned to the file the run first read, resumed from its cursor, checked again at
// the end.
Result<Stop> drive_file(door::Pool& pool,
                        DriverState& state,
                        const mapping::Mapping& mapping,
                        const std::string& location,
                        const std::optional<json>& cursor,
                        const std::shared_ptr<Control>& control) {
    TC_ASSIGN_OR_RETURN(const std::string checksum, file_sha256(location));
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        // The coalesce keeps a digest already stored, and RETURNING gives back the one in force. A
        // first drive stores its own digest and finds it equal; if the run began with digest A and
        // the file now has digest B, A comes back and the drive is refused before anything is
        // read.
        TC_ASSIGN_OR_RETURN(
            door::pg::Rows rows,
            detail::db(
                lease->exec("UPDATE import_runs SET source_sha256 = coalesce(source_sha256, $2) "
                            "WHERE id = $1 RETURNING source_sha256",
                            {state.run_id, checksum})));
        TC_TRY(detail::expect_one_row(rows));
        if (rows.is_null(0, 0) || rows.text(0, 0) != checksum) {
            return common::fail(fmt::format(
                "refused: {} is not the file this bring-in began with (it changed since); "
                "nothing more was read. Start a new bring-in from the file as it is now",
                location));
        }
    }
    // Held in an optional so that the reader can be destroyed before the file is hashed a second
    // time.
    std::optional<Source> source;
    {
        TC_ASSIGN_OR_RETURN(Source opened, Source::open(mapping.reader, location));
        source.emplace(std::move(opened));
    }
    if (cursor) {
        TC_TRY(source->seek(mapping.reader, *cursor));
    }
    const bool sqlite = mapping.reader.kind == "sqlite";
    // Reads and prepares the next batch; `last` when the source has nothing after it. A batch ends
    // after batch_size items or once its records hold batch_bytes; the cursor is taken after its
    // last item either way.
    auto read_ahead = [&]() -> Result<ReadAhead> {
        Batch batch;
        batch.records.reserve(batch_size);
        bool ended = false;
        std::size_t bytes = 0;
        // Both limits are tested before an item is read, so the item that crosses the byte limit
        // stays in the batch. With records of 20 MiB against the 32 MiB limit, the second brings
        // the sum to 40 MiB and the batch ends with two.
        for (std::size_t calls = 0; calls < batch_size && bytes < batch_bytes; ++calls) {
            NextRecord next = source->next();
            if (auto* record = std::get_if<NextRecordRecord>(&next)) {
                // Measured before the record is moved away below.
                bytes += held_bytes(record->record);
                if (sqlite) {
                    // Merging gets a copy, because on failure the record as it was read is still
                    // needed to be held with the reason.
                    Result<json> merged = merge_json_column(mapping, record->record);
                    if (merged) {
                        batch.records.push_back(std::move(*merged));
                    } else {
                        batch.held.emplace_back(std::move(record->record), merged.failure_text());
                    }
                } else {
                    batch.records.push_back(std::move(record->record));
                }
            } else if (auto* unreadable = std::get_if<NextRecordUnreadable>(&next)) {
                bytes += unreadable->reason.size();
                batch.unreadable.push_back(std::move(unreadable->reason));
            } else if (std::holds_alternative<NextRecordEnd>(next)) {
                ended = true;
                break;
            } else {
                // Ends the drive, unlike an unreadable row, which is kept as a reason and passed
                // over. The items gathered so far in this batch are dropped, and the stored cursor
                // stays before them.
                return common::fail(std::get<NextRecordFailed>(next).text);
            }
        }
        ReadAhead ahead;
        ahead.last = ended;
        // The end is noticed only when a read meets it. A source of exactly 4,000 small records
        // gives two full batches with `last` false, then an empty one with `last` true.
        ahead.cursor = source->cursor();
        ahead.prepared = prepare_batch(batch, mapping, std::chrono::system_clock::now());
        return ahead;
    };
    {
        // The next batch is read and prepared while the database takes the current one. A pause or
        // a failure drops the batch read ahead: the stored cursor still points before it.
        std::future<Result<ReadAhead>> ahead = std::async(std::launch::async, read_ahead);
        while (true) {
            // Waits for the reading thread. From here until the next launch the source is not in
            // use, so no two threads ever read from it at once.
            Result<ReadAhead> current = ahead.get();
            if (!current) {
                return common::fail(std::move(current.error()));
            }
            // Nothing was left to read, either because the source ended on a batch boundary or
            // because a resumed run had already taken its last item.
            if (current->prepared.size() == 0) {
                break;
            }
            // After the last batch there is nothing to read ahead. The future gave up its result
            // in get(), so assigning a new one does not block.
            if (!current->last) {
                ahead = std::async(std::launch::async, read_ahead);
            }
            // Batches are written one at a time on this thread, in source order, so the driver
            // state needs no lock. Leaving the loop early, by a failure here or by a pause, waits
            // in the future's destructor for the read under way, which still uses the source and
            // the mapping by reference.
            TC_TRY(write_prepared(current->prepared, mapping.source, current->cursor, pool, state));
            // Tested only after the batch is committed, so the cursor and counters agree when the
            // run pauses. It comes before the test for the last batch: a pause during that batch
            // still leaves the run paused, and resuming finds an empty batch and finishes. The
            // digest check below is skipped, as the resumed drive compares the file with the
            // stored digest.
            if (pause_requested(control)) {
                return Stop::pause;
            }
            if (current->last) {
                break;
            }
        }
    }
    // Lets go of the reader first, since the digest also covers the file's "-wal" and "-journal"
    // siblings.
    source.reset();
    TC_ASSIGN_OR_RETURN(const std::string after, file_sha256(location));
    // Batches already committed stay stored, but the failure keeps run_loop from marking the run
    // and its set ready.
    if (after != checksum) {
        return common::fail(fmt::format(
            "refused: the source file changed while it was read ({}); nothing from this "
            "run is final, start the import again",
            location));
    }
    return Stop::end_of_source;
}

// The database path: keyed batches of a museum table through the museum-database module.
Result<Stop> drive_table(door::Pool& pool,
                         DriverState& state,
                         const mapping::Mapping& mapping,
                         const std::string& location,
                         const std::optional<json>& cursor,
                         const std::shared_ptr<Control>& control,
                         const common::Environment& environment) {
    // The table name is dereferenced unchecked; run_loop has refused a mapping without one. The
    // stored row count and cursor tell the table source where an earlier drive stopped.
    TC_ASSIGN_OR_RETURN(std::unique_ptr<TableSource> table,
                        open_table_source(TableOpen{.real_app_support_dir =
                                                        common::real_app_support_dir(environment),
                                                    .database = location,
                                                    .table = *mapping.reader.table,
                                                    .rows_read = state.rows_read,
                                                    .cursor = cursor}));
    while (true) {
        TC_ASSIGN_OR_RETURN(TableBatch read, table->next_batch());
        // No JSON column is merged on this path, so no record is held before preparation.
        Batch batch{.records = std::move(read.records),
                    .held = {},
                    .unreadable = std::move(read.unreadable)};
        if (batch.size() == 0) {
            break;
        }
        TC_TRY(write_batch(batch, mapping, read.cursor, pool, state));
        if (pause_requested(control)) {
            // Closed before the pause is reported, so a failed close becomes the drive's error
            // instead of a paused run.
            TC_TRY(table->close());
            return Stop::pause;
        }
        if (!read.more) {
            break;
        }
    }
    TC_TRY(table->close());
    return Stop::end_of_source;
}

} // namespace

Result<void> run_loop(const std::shared_ptr<door::Pool>& pool,
                      const std::string& run_id,
                      const std::shared_ptr<const mapping::Mapping>& mapping,
                      const std::string& location,
                      const std::shared_ptr<Control>& control,
                      const common::Environment& environment) {
    TC_ASSIGN_OR_RETURN(DriverState state, load_state(*pool, run_id));
    TC_ASSIGN_OR_RETURN(const std::optional<json> cursor, stored_cursor(*pool, run_id));

    const std::string& kind = mapping->reader.kind;
    Stop stop = Stop::end_of_source;
    // These kinds share the file path with its digest checks; a new file reader has to be named
    // here as well, or its runs are refused as an unknown kind.
    if (kind == "csv" || kind == "xml" || kind == "xlsx" || kind == "jsonl" || kind == "sqlite") {
        TC_ASSIGN_OR_RETURN(stop, drive_file(*pool, state, *mapping, location, cursor, control));
    } else if (kind == "postgres") {
        if (!mapping->reader.table) {
            return common::fail("the postgres reader needs a table");
        }
        TC_ASSIGN_OR_RETURN(
            stop, drive_table(*pool, state, *mapping, location, cursor, control, environment));
    } else {
        return common::fail(fmt::format("unknown reader kind '{}'", kind));
    }
    // Both outcomes clear the error text. A failed drive has returned before this point.
    switch (stop) {
    case Stop::pause:
        return set_state(*pool, state, RunState::paused, std::nullopt);
    case Stop::end_of_source:
        return set_state(*pool, state, RunState::ready, std::nullopt);
    }
    return {};
}

} // namespace import::intake::engine
