#pragma once

// The automatic backups of one program run: the open-time backup of a library that has none of the
// current UTC day, and the hourly loop that backs up the open library once its newest backup is a
// day old, and then every other registered library that is due and answers on the open library's
// server. A loop ends at its next wake-up once a newer loop was started or its library is no longer
// the one open for its database. Failures never stop them: each is printed on standard error as
// "library backup: {sentence}" and recorded in the error log under "backup".

#include "backup/daily.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace library::engine {
class OpenFolders;
}

namespace backup {

inline constexpr std::chrono::seconds loop_interval{3'600};

class Automatic {
public:
    Automatic() = default;
    // Stops as stop() does.
    ~Automatic();
    Automatic(const Automatic&) = delete;
    Automatic& operator=(const Automatic&) = delete;

    // For a library just opened: starts its loop (older loops end at their next wake-up) and, when
    // no backup of the current UTC day exists, its open-time backup. `open_folders` is the library
    // engine's record of the open library folders, which must outlive the loops (stop() first);
    // `settings_base` is the folder whose registry names the other libraries; failures go to the
    // error log in `error_log_dir`. Starts nothing once stopped.
    void start_for(const library::engine::OpenFolders& open_folders,
                   const Surroundings& surroundings,
                   const Subject& subject,
                   std::filesystem::path settings_base,
                   std::filesystem::path error_log_dir,
                   std::chrono::milliseconds interval = loop_interval);

    // Wakes every loop so it ends, and joins every thread; a backup already running is finished
    // first.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void start(std::function<void()> body);
    static void report(const std::filesystem::path& error_log_dir, const common::Failure& failure);
    // Sleeps for the interval; false when stopped meanwhile.
    bool sleep(std::chrono::milliseconds interval);

    // What one loop works with.
    struct Loop {
        const library::engine::OpenFolders* open_folders;
        Surroundings surroundings;
        Subject subject;
        std::filesystem::path settings_base;
        std::filesystem::path error_log_dir;
        std::chrono::milliseconds interval;
        std::uint64_t generation;
    };

    void loop(const Loop& loop);
    static void back_up_others(const Loop& loop);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::list<Worker> workers_;
};

} // namespace backup
