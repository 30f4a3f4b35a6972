/*
 * Runs backups on worker threads: opening a library starts one thread that loops until it is
 * outdated or stopped, and one that makes at most a single backup. Each loop turn sleeps, checks
 * that its library is still the current one, backs it up if due, then goes through the other
 * registered libraries. Stopping and the worker list share one mutex, while backups run outside
 * it. A process-wide counter tells older loops that a newer one has replaced them.
 */
#include "backup/automatic.hpp"

#include "errlog/errlog.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

namespace backup {

namespace fs = std::filesystem;

namespace {

// Each loop takes the next value; a loop whose value is no longer the latest ends.
std::atomic<std::uint64_t> loop_generation{0};

bool folder_exists(const fs::path& path) {
    std::error_code error;
    // The error_code overload turns a failed look into false; an exception leaving a worker thread
    // would end the program.
    return fs::exists(path, error);
}

bool same_folder(const fs::path& a, const fs::path& b) {
    // Compares the paths as text, without the disk: /a/./b equals /a/b, but a symbolic link
    // differs from its target.
    return a.lexically_normal() == b.lexically_normal();
}

// Whether the library's database answers on the loop's server.
bool answers(const Surroundings& surroundings, const Subject& subject) {
    const common::Result<door::Pool> pool =
        door::open_for(surroundings.door, subject.target, subject.database);
    return pool && pool->get().has_value();
}

} // namespace

Automatic::~Automatic() {
    stop();
}

void Automatic::start_for(const library::engine::OpenFolders& open_folders,
                          const Surroundings& surroundings,
                          const Subject& subject,
                          fs::path settings_base,
                          fs::path error_log_dir,
                          std::chrono::milliseconds interval) {
    // Both threads work on copies of this, as they outlive the call; only open_folders stays a
    // pointer. If the counter stood at 1, this loop gets 2, and the loop holding 1 ends when it
    // next compares.
    Loop one{.open_folders = &open_folders,
             .surroundings = surroundings,
             .subject = subject,
             .settings_base = std::move(settings_base),
             .error_log_dir = std::move(error_log_dir),
             .interval = interval,
             .generation = ++loop_generation};
    start([this, one] { loop(one); });
    start([one] {
        if (made_today(one.subject.library_folder, one.subject.database, common::now())) {
            return;
        }
        if (const auto made = run_backup(one.surroundings, one.subject); !made) {
            report(one.error_log_dir, made.error());
        }
    });
}

void Automatic::stop() {
    std::list<Worker> workers;
    {
        const std::lock_guard hold(mutex_);
        stopped_ = true;
        // Taken out in the same hold that sets stopped_, so a concurrent start() either has its
        // thread joined here or starts none. The joins come after the lock is released, because a
        // sleeping loop needs the mutex to wake. A second call finds an empty list.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

void Automatic::start(std::function<void()> body) {
    const std::lock_guard hold(mutex_);
    if (stopped_) {
        return;
    }
    // Threads that have ended are joined as new ones start, so the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
        // A set flag means the body has returned and needs the mutex no more, so joining under the
        // lock is brief and cannot deadlock.
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back(Worker{.thread = std::thread([body = std::move(body), done] {
                                      body();
                                      done->store(true);
                                  }),
                                  .done = done});
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "library backup: failed to spawn thread: %s\n", error.what());
    }
}

void Automatic::report(const fs::path& error_log_dir, const common::Failure& failure) {
    std::fprintf(stderr, "library backup: %s\n", failure.text().c_str());
    static_cast<void>(errlog::record_in(error_log_dir, "backup", failure.text()));
}

bool Automatic::sleep(std::chrono::milliseconds interval) {
    std::unique_lock hold(mutex_);
    // The predicate covers spurious wake-ups and a stop that came before the wait.
    return !wake_.wait_for(hold, interval, [this] { return stopped_; });
}

void Automatic::loop(const Loop& loop) {
    const Subject& subject = loop.subject;
    while (sleep(loop.interval)) {
        if (loop_generation.load() != loop.generation) {
            return;
        }
        const std::optional<fs::path> open = loop.open_folders->folder_for(subject.database);
        if (!open || !same_folder(*open, subject.library_folder)) {
            return;
        }
        // A missing folder skips only this turn's backup; the loop and the other libraries go on.
        if (folder_exists(subject.library_folder) &&
            is_due(subject.library_folder, subject.database, common::now())) {
            if (const auto made = run_backup(loop.surroundings, subject); !made) {
                report(loop.error_log_dir, made.error());
            }
        }
        back_up_others(loop);
    }
}

void Automatic::back_up_others(const Loop& loop) {
    const common::Result<library::registry::Registry> registry =
        library::registry::load_registry(loop.settings_base);
    if (!registry) {
        return;
    }
    for (const library::registry::RegistryEntry& entry : registry->libraries) {
        if (entry.database == loop.subject.database) {
            continue;
        }
        const Subject other{.programs_folder = loop.subject.programs_folder,
                            .target = loop.subject.target,
                            .database = entry.database,
                            .library_folder = entry.folder};
        // The connection is tried last, so only for a library that is present and due. One skipped
        // here is looked at again next turn.
        if (!folder_exists(other.library_folder) ||
            !is_due(other.library_folder, other.database, common::now()) ||
            !answers(loop.surroundings, other)) {
            continue;
        }
        if (const auto made = run_backup(loop.surroundings, other); !made) {
            report(loop.error_log_dir, made.error());
        }
    }
}

} // namespace backup
