#pragma once

// Whether each work's picture file can be found. A work's `picture_path` names its picture; its
// `has_picture` says the file was found under a picture folder when it was last looked at, and
// everything that counts pictures (the catalogue's counts and slices, the picture chips, a
// collection's readiness, the completeness figures, the thumbnails) reads `has_picture`. The
// look runs again when the picture folders change, when a library is opened and after a change
// set is applied or undone: the files are asked for outside any transaction, a batch at a time,
// and only the works whose answer changed are written.

#include "common/result.hpp"
#include "door/door.hpp"
#include "rings/ring0/originals.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace catalog {

// The works read and asked for at a time: one read, then the files, then the changed ones written.
inline constexpr std::int32_t picture_check_batch = 1000;

// The changed works written in one statement and transaction under the writers' lock, so a write
// of the curator's waits for at most this many rows (the picture slices' blocks are cut once, at
// the pass's end, one slice and order at a time).
inline constexpr std::size_t picture_write_batch = 500;

struct PictureCheckCounts {
    std::int64_t looked = 0; // works that name a picture
    std::int64_t found = 0;  // of which a picture folder holds the file
    std::int64_t gained = 0; // written as found, having been counted as missing
    std::int64_t lost = 0;   // written as missing, having been counted as found
    bool stopped = false;    // the pass ended early because it was asked to stop
};

// One pass over every work that names a picture: a work counts as having its picture exactly when
// rings::ring0::holds_original finds the file under one of `roots` (a link, a path that leads out
// of its folder, a missing file or anything but a regular file is not found). Reads `batch` works
// at a time in id order without a transaction, looks for their files with no connection held, and
// writes the changed ones in a transaction of their own under the writer token and lock; a work
// whose path changed meanwhile is left to the next pass. The picture slices' jump blocks are
// dropped while it writes and cut again when it ends (a pass that stops early leaves that to the
// next). Checks `stop` between batches. Fails with the pool's or the database's text; the batches
// written before stay.
[[nodiscard]] common::Result<PictureCheckCounts>
check_pictures(const door::Pool& pool,
               std::span<const rings::ring0::Originals> roots,
               const std::atomic<bool>* stop = nullptr,
               std::int32_t batch = picture_check_batch);

// The picture folders of the settings as they are when a pass starts.
using PictureFolders = std::function<std::vector<std::filesystem::path>()>;

// Where the look-again task stands: whether a pass runs or is asked for, and how many passes have
// ended having changed which works count as pictured (or having failed part-way, when some of its
// batches may have been written). A screen that counts pictures reads its counts again when
// `round` grows.
struct PictureLook {
    bool looking = false;
    std::uint64_t round = 0;
};

// The look-again task of one program run: at most one pass runs at a time, on a thread of its own.
// The program makes one and stops it before it closes its library.
class PictureCheck {
public:
    PictureCheck();
    // Stops as stop() does.
    ~PictureCheck();
    PictureCheck(const PictureCheck&) = delete;
    PictureCheck& operator=(const PictureCheck&) = delete;

    // Asks for a pass over the works of `pool` with the folders `folders` gives when it starts.
    // A request while a pass runs is never lost: one more pass follows, with the latest pool and
    // folders. Nothing starts once stopped. Never fails; a failed pass is written to the error log.
    void request(std::shared_ptr<door::Pool> pool, PictureFolders folders);

    // Whether a pass runs or is asked for.
    [[nodiscard]] bool busy() const;

    // Whether a pass runs or is asked for, and the passes so far that changed anything.
    [[nodiscard]] PictureLook look() const;

    // Waits until no pass runs or is asked for (tests and measurements).
    void wait_idle() const;

    // Asks a running pass to stop at its next batch and joins the thread.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace catalog
