#pragma once

// What a staged send writes, counted before anything is written. The apply runs the changes it is
// handed in their order, in one transaction: a send builds its files from the collection as the
// changes before it left it, and a later change that makes one of the works it wrote unsendable
// rebuilds the file with that work held (a licence or rights change at once, any other change when
// the apply ends). A send's figure is counted the same way, from the collection as it stands and
// the changes the apply will run, without writing anything: the items of the file the apply leaves,
// each written or held with the reason the release records.

#include "door/pg.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/ring_error.hpp"
#include "rings/workspace/change.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rings::promotion {

// One item of a release file: its work and, when the work is held, the reason.
struct FileItem {
    std::string work_id;
    std::optional<std::string> held{};
};

// The works a release file writes and holds.
struct SendFigure {
    std::uint64_t written = 0;
    std::uint64_t held = 0;
    // SHA-256 (64 lower-case hexadecimal digits) of the items in their order, one line each: the
    // work id, then " written", or " held " and the reason.
    std::string digest;

    friend bool operator==(const SendFigure&, const SendFigure&) = default;
};

[[nodiscard]] SendFigure figure_of(std::span<const FileItem> items);

// For each of `changes` (the changes an apply is handed, in its order): the figure of the files a
// SendRelease leaves once the apply has run them all; none for every other change. Reads the
// collection through `db` (one statement per send besides the group's items) and writes nothing.
[[nodiscard]] RingResult<std::vector<std::optional<SendFigure>>>
send_figures(std::span<const workspace::Change* const> changes, const ring1::SourceDb& db);

// The figure of the live release of the group at the place that the apply `batch` wrote, read on
// the writer's transaction; none when no such release is live.
[[nodiscard]] RingResult<std::optional<SendFigure>>
written_figure(door::pg::Connection& in_transaction,
               std::string_view group_id,
               std::string_view place,
               std::string_view batch);

} // namespace rings::promotion
