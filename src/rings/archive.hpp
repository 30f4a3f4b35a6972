#pragma once

// The archive schema of an open library: the append-only events, the expungement record and the
// guards (the archive script under sql/).

#include "common/id.hpp"
#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <nlohmann/json.hpp>

namespace rings::archive {

// Takes a connection from the library's pool and sends the whole archive script as one batch
// (library::layout::run_script, which waits for the writers' lock first): the server runs it as one
// implicit transaction, so a failing statement leaves none of it applied.
// Running it again changes nothing. A pool failure is Database with the pool's text; a failing
// statement is Database with the server's message.
[[nodiscard]] RingResult<void> ensure_archive(const door::Pool& pool);

} // namespace rings::archive

#include "rings/ring1/change.hpp"

#include <optional>
#include <string>

namespace rings::archive {

// The arguments of one archive_apply call made from a fact change.
struct NewEvent {
    std::string attribute;
    std::string actor;
    std::optional<std::string> value;
    std::optional<std::string> reason;
    std::optional<std::string> batch;
    std::optional<std::string> reference;
    std::string work;
    bool retract = false;

    // For UpsertFact, RemoveFact and SetActive; none for every other kind.
    [[nodiscard]] static std::optional<NewEvent>
    from_change(const ring1::Change& change, std::string_view actor, std::string_view batch);

    friend bool operator==(const NewEvent&, const NewEvent&) = default;
};

} // namespace rings::archive

#include <cstdint>
#include <vector>

namespace rings::archive {

// One row of archive_events as the history shows it.
struct ArchiveEvent {
    std::int64_t id = 0;
    std::string event_time;
    std::string entity_type;
    std::string entity_id;
    std::string attribute;
    std::string source_type;
    std::string layer;
    std::optional<std::string> value; // none for a retraction and an expunged value
    std::string action;
    std::string actor;
    std::optional<std::string> reason;
    std::optional<std::string> promotion_id;
    std::optional<std::int64_t> supersedes;

    friend bool operator==(const ArchiveEvent&, const ArchiveEvent&) = default;
};

// Keys in the column order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const ArchiveEvent& event);

// Every event of one attribute of one work, oldest first, on a pooled connection (a fixed statement
// of the program's own, so it does not pass the read guard). Database with the pool's or the
// server's text.
[[nodiscard]] RingResult<std::vector<ArchiveEvent>>
history(const door::Pool& pool, const common::WorkId& work_id, std::string_view attribute);
// The same on a connection the caller holds.
[[nodiscard]] RingResult<std::vector<ArchiveEvent>> history(door::pg::Connection& connection,
                                                            const common::WorkId& work_id,
                                                            std::string_view attribute);

} // namespace rings::archive
