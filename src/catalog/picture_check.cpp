#include "catalog/picture_check.hpp"

#include "common/pg_array.hpp"
#include "door/pg.hpp"
#include "errlog/errlog.hpp"
#include "rings/claim_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace catalog {

namespace {

struct Looked {
    std::string id;
    std::string path;
    bool was = false;
    bool found = false;
};

// The next `batch` works after `after` (in id order) that name a picture, as one statement of
// its own.
common::Result<std::vector<Looked>>
next_batch(const door::Pool& pool, const std::string& after, std::int32_t batch) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows rows,
        lease->exec("SELECT id::text, picture_path, has_picture FROM art_works "
                    "WHERE picture_path IS NOT NULL AND id > $1::uuid ORDER BY id LIMIT $2::int",
                    {after, std::to_string(batch)}));
    std::vector<Looked> works;
    works.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        works.push_back(Looked{.id = std::string(rows.text(row, 0)),
                               .path = std::string(rows.text(row, 1)),
                               .was = rows.text(row, 2) == "t"});
    }
    return works;
}

// `write` in a transaction of its own under the writer token and lock, committed when it succeeds.
common::Result<void>
as_writer(const door::Pool& pool,
          const std::function<common::Result<void>(door::pg::Connection&)>& write) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    door::pg::Connection& connection = *lease;
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    TC_TRY(rings::claim_writer(connection, "catalog::picture_check"));
    TC_TRY(rings::take_writer_lock(connection));
    TC_TRY(write(connection));
    TC_TRY(transaction.commit());
    return {};
}

// The works whose answer changed, written in one short transaction; a work whose picture path is
// no longer the one looked at keeps its row.
common::Result<void> write_changed(const door::Pool& pool, std::span<const Looked> changed) {
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    std::string found = "{";
    for (const Looked& work : changed) {
        ids.push_back(work.id);
        paths.push_back(work.path);
        found += found.size() == 1 ? "" : ",";
        found += work.found ? "t" : "f";
    }
    found += "}";
    return as_writer(pool, [&](door::pg::Connection& connection) -> common::Result<void> {
        // Only has_picture changes, which moves works between the two picture slices and nowhere
        // else: their blocks go (again, should a write meanwhile have cut them) and are cut once
        // when the pass ends, instead of following every work.
        TC_TRY(connection.exec("SELECT set_config('trezzolane.catalog_skip_positions', '1', true), "
                               "catalog_drop_picture_blocks()"));
        TC_TRY(connection.exec(
            "UPDATE art_works w SET has_picture = c.found "
            "FROM unnest($1::uuid[], $2::text[], $3::boolean[]) AS c (id, path, found) "
            "WHERE w.id = c.id AND w.picture_path = c.path AND w.has_picture <> c.found",
            {common::text_array(ids), common::text_array(paths), found}));
        return {};
    });
}

// The picture slices' blocks cut again where a pass dropped them (or one stopped before it could
// cut them), one slice and order a transaction, so a curator's write waits for one at most.
common::Result<void> recut_picture_blocks(const door::Pool& pool) {
    std::vector<std::pair<std::string, std::string>> missing;
    {
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows rows,
            lease->exec(
                "SELECT s, o FROM unnest(catalog_picture_slices()) WITH ORDINALITY AS x (s, i) "
                "CROSS JOIN unnest(catalog_position_orders()) WITH ORDINALITY AS y (o, j) "
                "WHERE catalog_picture_blocks_missing(s, o) ORDER BY i, j"));
        for (int row = 0; row < rows.row_count(); ++row) {
            missing.emplace_back(rows.text(row, 0), rows.text(row, 1));
        }
    }
    for (const auto& [slice, order] : missing) {
        auto cut = as_writer(pool, [&](door::pg::Connection& connection) -> common::Result<void> {
            // Sorted in memory: a slice of most of the works sorts its keys in a few tens of
            // megabytes, on disk it takes several times as long while a curator's write waits.
            TC_TRY(connection.exec("SELECT set_config('work_mem', '64MB', true)"));
            TC_TRY(connection.exec("SELECT catalog_rebuild_slice_order_blocks($1, $2) "
                                   "WHERE catalog_picture_blocks_missing($1, $2)",
                                   {slice, order}));
            return {};
        });
        if (!cut) {
            return cut;
        }
    }
    return {};
}

} // namespace

// Writes the changed works in transactions of at most picture_write_batch each.
common::Result<void> write_all_changed(const door::Pool& pool, std::span<const Looked> changed) {
    for (std::size_t from = 0; from < changed.size(); from += picture_write_batch) {
        const std::size_t count = std::min(picture_write_batch, changed.size() - from);
        if (auto written = write_changed(pool, changed.subspan(from, count)); !written) {
            return common::fail(written.error().within("recording which picture files were found"));
        }
    }
    return {};
}

common::Result<PictureCheckCounts> check_pictures(const door::Pool& pool,
                                                  std::span<const rings::ring0::Originals> roots,
                                                  const std::atomic<bool>* stop,
                                                  std::int32_t batch) {
    PictureCheckCounts counts;
    std::string after = "00000000-0000-0000-0000-000000000000";
    // The changed works of one batch are written while the next batch is read and looked for; the
    // write is waited for before the next one starts, and before any return (the future's end
    // waits for it too).
    std::vector<Looked> writing_works;
    std::future<common::Result<void>> writing;
    const auto written = [&]() -> common::Result<void> {
        if (!writing.valid()) {
            return {};
        }
        common::Result<void> done = writing.get();
        writing_works.clear();
        return done;
    };
    for (;;) {
        if (stop != nullptr && stop->load()) {
            TC_TRY(written());
            counts.stopped = true;
            return counts;
        }
        auto works = next_batch(pool, after, batch);
        if (!works) {
            (void)written();
            return common::fail(works.error());
        }
        if (works->empty()) {
            TC_TRY(written());
            if (auto cut = recut_picture_blocks(pool); !cut) {
                return common::fail(cut.error().within("cutting the picture slices' blocks"));
            }
            return counts;
        }
        after = works->back().id;
        std::vector<Looked> changed;
        for (Looked& work : *works) {
            work.found = rings::ring0::holds_original(roots, work.path);
            ++counts.looked;
            counts.found += work.found ? 1 : 0;
            if (work.found != work.was) {
                (work.found ? counts.gained : counts.lost) += 1;
                changed.push_back(std::move(work));
            }
        }
        TC_TRY(written());
        if (!changed.empty()) {
            writing_works = std::move(changed);
            writing = std::async(std::launch::async, [&pool, &writing_works] {
                return write_all_changed(pool, writing_works);
            });
        }
    }
}

struct PictureCheck::Shared {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool asked = false;      // guarded by lock
    bool running = false;    // guarded by lock
    bool stopping = false;   // guarded by lock
    std::uint64_t round = 0; // guarded by lock: the passes that changed anything
    std::shared_ptr<door::Pool> pool;
    PictureFolders folders;
    std::atomic<bool> stop{false};
    std::thread thread;
};

PictureCheck::PictureCheck()
    : shared_(std::make_shared<Shared>()) {}

PictureCheck::~PictureCheck() {
    stop();
}

void PictureCheck::request(std::shared_ptr<door::Pool> pool, PictureFolders folders) {
    if (pool == nullptr || !folders) {
        return;
    }
    std::lock_guard guard(shared_->lock);
    if (shared_->stopping) {
        return;
    }
    shared_->pool = std::move(pool);
    shared_->folders = std::move(folders);
    shared_->asked = true;
    shared_->changed.notify_all();
    if (shared_->thread.joinable()) {
        return;
    }
    shared_->thread = std::thread([shared = shared_] {
        std::unique_lock held(shared->lock);
        for (;;) {
            shared->changed.wait(held, [&] { return shared->asked || shared->stopping; });
            if (shared->stopping) {
                return;
            }
            shared->asked = false;
            shared->running = true;
            const std::shared_ptr<door::Pool> library = shared->pool;
            const PictureFolders look_in = shared->folders;
            held.unlock();
            std::vector<rings::ring0::Originals> roots;
            for (const std::filesystem::path& folder : look_in()) {
                if (auto opened = rings::ring0::Originals::open(folder)) {
                    roots.push_back(std::move(*opened));
                }
            }
            auto passed = check_pictures(*library, roots, &shared->stop);
            if (!passed) {
                const std::string text = passed.error().text();
                std::fputs(fmt::format("picture check: {}\n", text).c_str(), stderr);
                (void)errlog::record("picture check", text);
            }
            // A failed pass may have written the batches before its failure.
            const bool changed = !passed || passed->gained > 0 || passed->lost > 0;
            held.lock();
            shared->round += changed ? 1 : 0;
            shared->running = false;
            shared->changed.notify_all();
        }
    });
}

bool PictureCheck::busy() const {
    std::lock_guard guard(shared_->lock);
    return shared_->asked || shared_->running;
}

PictureLook PictureCheck::look() const {
    std::lock_guard guard(shared_->lock);
    return PictureLook{.looking = shared_->asked || shared_->running, .round = shared_->round};
}

void PictureCheck::wait_idle() const {
    std::unique_lock held(shared_->lock);
    shared_->changed.wait(
        held, [&] { return (!shared_->asked && !shared_->running) || shared_->stopping; });
}

void PictureCheck::stop() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
        shared_->stop = true;
        shared_->changed.notify_all();
    }
    if (shared_->thread.joinable()) {
        shared_->thread.join();
    }
}

} // namespace catalog
