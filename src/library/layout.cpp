#include "library/layout.hpp"

#include "common/app_identity.hpp"
#include "errlog/errlog.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace library::layout {

namespace {

// The download page, written without a scheme as the refusal shows it.
constexpr std::string_view download_page = "trezzolane.org/collection";

// Gives back a session-level advisory lock. A connection on which the server does not confirm the
// release is closed, so the lock never stays behind on a pooled one.
void release_session_lock(door::pg::Connection& connection, std::int64_t key) {
    if (!connection.is_open()) {
        return;
    }
    // A cancel meant for the statement before may still end this one: try twice.
    for (int tries = 0; tries < 2; ++tries) {
        auto released =
            connection.exec("SELECT pg_advisory_unlock($1::bigint)", {std::to_string(key)});
        if (released && released->row_count() == 1 && released->text(0, 0) == "t") {
            return;
        }
    }
    // Closing the session releases its locks; the pool drops a closed connection.
    const door::pg::Connection closed = std::move(connection);
}

// The locks of run_script held by the session for a run of scripts, each waited for in the lock's
// queue, so the run waits once for the batch or change that holds the writers' lock rather than
// once for each script; given back in the reverse order when dropped.
class ScriptsTurn {
public:
    explicit ScriptsTurn(door::pg::Connection& connection)
        : connection_(connection) {}

    ScriptsTurn(const ScriptsTurn&) = delete;
    ScriptsTurn& operator=(const ScriptsTurn&) = delete;

    ~ScriptsTurn() {
        for (auto key = held_.rbegin(); key != held_.rend(); ++key) {
            release_session_lock(connection_, *key);
        }
    }

    door::pg::Result<void> take() {
        for (const std::int64_t key : {schema_scripts_lock, writers_lock}) {
            TC_TRY(connection_.exec("SELECT pg_advisory_lock($1::bigint)", {std::to_string(key)}));
            held_.push_back(key);
        }
        return {};
    }

private:
    door::pg::Connection& connection_;
    std::vector<std::int64_t> held_;
};

} // namespace

const std::string newer_version_text =
    fmt::format("This library was last saved by a newer version of Trezzolane Collection, so this "
                "copy will not open it. "
                "Nothing in it was changed. Open it with the newest version from {}.",
                download_page);

std::string written_by(const std::optional<std::string>& build_stamp) {
    if (build_stamp && !build_stamp->empty()) {
        return fmt::format("{} ({})", common::program_version, *build_stamp);
    }
    return std::string(common::program_version);
}

common::Result<void> check_level(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto reading = [](const door::pg::Error& error) {
        return common::fail(fmt::format("reading the library's level: {}", error.text()));
    };
    auto exists = lease->exec("SELECT to_regclass('public.collection_library_level') IS NOT NULL");
    if (!exists) {
        return reading(exists.error());
    }
    if (exists->row_count() != 1 || exists->text(0, 0) != "t") {
        return common::ok();
    }
    auto highest = lease->exec("SELECT max(level) FROM collection_library_level");
    if (!highest) {
        return reading(highest.error());
    }
    if (highest->row_count() == 1 && !highest->is_null(0, 0)) {
        auto level = highest->int64(0, 0);
        if (!level) {
            return reading(level.error());
        }
        if (*level > library_level) {
            return common::fail(newer_version_text);
        }
    }
    return common::ok();
}

door::pg::Result<std::optional<WorksUpkeepHold>>
WorksUpkeepHold::take(door::pg::Connection& connection, const std::function<bool()>& go_on) {
    for (;;) {
        TC_ASSIGN_OR_RETURN(const door::pg::Rows taken,
                            connection.exec("SELECT pg_try_advisory_lock($1::bigint)",
                                            {std::to_string(works_upkeep_lock)}));
        if (taken.row_count() == 1 && taken.text(0, 0) == "t") {
            return std::optional<WorksUpkeepHold>(WorksUpkeepHold(connection));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!go_on()) {
            return std::optional<WorksUpkeepHold>();
        }
    }
}

WorksUpkeepHold::WorksUpkeepHold(WorksUpkeepHold&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WorksUpkeepHold::~WorksUpkeepHold() {
    if (connection_ != nullptr) {
        release_session_lock(*connection_, works_upkeep_lock);
    }
}

door::pg::Result<std::vector<std::string>>
drop_works_index_leftovers(door::pg::Connection& connection) {
    // Each name quoted by the server itself, with whether this login may reach its schema (the
    // TOAST schema is the administrator's alone; an invalid index there may be dropped by the
    // table's owner, but only through its name).
    TC_ASSIGN_OR_RETURN(const door::pg::Rows leftovers, connection.exec(R"sql(
SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname),
       has_schema_privilege(n.oid, 'USAGE')::text
FROM pg_index i
JOIN pg_class c ON c.oid = i.indexrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE i.indrelid IN (SELECT w.oid FROM pg_class w WHERE w.oid = to_regclass('art_works')
                     UNION ALL
                     SELECT w.reltoastrelid FROM pg_class w WHERE w.oid = to_regclass('art_works'))
  AND NOT i.indisvalid
  AND (c.relname LIKE '%\_ccnew%' OR c.relname LIKE '%\_ccold%')
ORDER BY 1)sql"));
    std::vector<std::string> kept;
    for (int row = 0; row < leftovers.row_count(); ++row) {
        std::string name(leftovers.text(row, 0));
        if (leftovers.text(row, 1) != "true") {
            kept.push_back(std::move(name));
            continue;
        }
        // DROP INDEX takes no parameter for the name.
        TC_TRY(connection.exec_script("DROP INDEX CONCURRENTLY IF EXISTS " + name));
    }
    return kept;
}

door::pg::Result<void> run_script(door::pg::Connection& connection, std::string_view text) {
    // The script's own batch stays as it is: the facts and catalogue scripts recognise a text they
    // have run before by the batch the server was sent.
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    TC_TRY(connection.exec_script(
        fmt::format("SELECT pg_advisory_xact_lock({}); SELECT pg_advisory_xact_lock({})",
                    schema_scripts_lock,
                    writers_lock)));
    TC_TRY(connection.exec_script(text));
    return transaction.commit();
}

common::Result<void> apply_layout(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto held = WorksUpkeepHold::take(*lease, [] { return true; });
    if (!held) {
        return common::fail(
            fmt::format("waiting for the upkeep of the works: {}", held.error().text()));
    }
    {
        // Taken after works_upkeep_lock, so no rebuild of the works waits for this statement while
        // it waits in the queue; given back before the leftovers' concurrent drop, which waits for
        // every writer that may be queued behind it.
        ScriptsTurn turn(*lease);
        if (auto taken = turn.take(); !taken) {
            return common::fail(
                fmt::format("waiting for the writers of the library: {}", taken.error().text()));
        }
        // Within the session's turn each script goes as it stands, an implicit transaction of its
        // own.
        for (const schema::SchemaScript& script : schema::schema_scripts()) {
            auto applied = lease->exec_script(script.text);
            if (!applied) {
                return common::fail(
                    fmt::format("applying {}.sql: {}", script.name, applied.error().text()));
            }
        }
    }
    // Whatever an interrupted rebuild left is kept up to date by every write of the works until it
    // goes; the library opens all the same when it cannot go now.
    if (auto dropped = drop_works_index_leftovers(*lease); !dropped) {
        const std::string text =
            fmt::format("dropping what an interrupted rebuild left of the works' indexes: {}",
                        dropped.failure_text());
        std::fputs(fmt::format("works index rebuild: {}\n", text).c_str(), stderr);
        (void)errlog::record("index rebuild", text);
    }
    return common::ok();
}

common::Result<void> record_level(const door::Pool& pool, std::string_view written_by) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto recording = [](const door::pg::Error& error) {
        return common::fail(fmt::format("recording the library's level: {}", error.text()));
    };
    auto upserted = lease->exec(
        R"sql(INSERT INTO collection_library_level AS l (level, written_by) VALUES ($1::int4, $2)
ON CONFLICT (level) DO UPDATE SET written_by = EXCLUDED.written_by, written_at = now()
WHERE l.written_by <> EXCLUDED.written_by)sql",
        {library_level, written_by});
    if (!upserted) {
        return recording(upserted.error());
    }
    return common::ok();
}

common::Result<void> upgrade(const door::Pool& pool, std::string_view written_by) {
    TC_TRY(check_level(pool));
    TC_TRY(apply_layout(pool));
    return record_level(pool, written_by);
}

} // namespace library::layout
