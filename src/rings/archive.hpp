#pragma once

// The archive schema of an open library: the append-only events, the expungement record and the
// guards (the archive script under sql/).

#include "door/door.hpp"
#include "rings/ring_error.hpp"

namespace rings::archive {

// Takes a connection from the library's pool and sends the whole archive script as one batch: the
// server runs it as one implicit transaction, so a failing statement leaves none of it applied.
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
    [[nodiscard]] static std::optional<NewEvent> from_change(const ring1::Change& change,
                                                             std::string_view actor,
                                                             std::string_view batch);

    friend bool operator==(const NewEvent&, const NewEvent&) = default;
};

} // namespace rings::archive
