/*
 * Clears up what interrupted backups, checks and restores left, on a background thread. A pass of
 * run() calls sweep_files, then sweep_server when a target is named, and merges the results into
 * one Swept whose `again` picks a timed or an open-ended wait. mutex_ guards the two flags that
 * wake the thread, while sweeping_, reached through home_, carries a stop into the steps under
 * way.
 */
#include "backup/leftovers.hpp"

#include "backup/check.hpp"
#include "backup/daily.hpp"
#include "backup/restore.hpp"
#include "backup/restore_library.hpp"
#include "library/packed_holds.hpp"
#include "library/registry.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

namespace backup::leftovers {

namespace {

// The registered libraries; none when the registry cannot be read.
std::optional<std::vector<library::registry::RegistryEntry>> registered(const Home& home) {
    auto registry = library::registry::load_registry(home.settings_base);
    if (!registry) {
        return std::nullopt;
    }
    return std::move(registry->libraries);
}

// An unreadable registry and an empty one both give an empty list; a caller that must tell them
// apart checks the optional first, as sweep_files does.
std::vector<std::string>
databases_of(const std::optional<std::vector<library::registry::RegistryEntry>>& entries) {
    std::vector<std::string> databases;
    for (const library::registry::RegistryEntry& entry :
         entries.value_or(std::vector<library::registry::RegistryEntry>())) {
        databases.push_back(entry.database);
    }
    return databases;
}

restore::Place place_of(const Home& home) {
    return restore::Place{.door = home.door,
                          .programs_folder = home.programs_folder,
                          .error_log_dir = home.error_log_dir,
                          .sweeping = home.sweeping};
}

} // namespace

Swept sweep_files(const Home& home) {
    Swept swept;
    static_cast<void>(door::remove_old_password_files(home.door));
    const auto entries = registered(home);
    if (!entries) {
        return swept;
    }
    swept.again =
        restore::sweep_left_folders(home.settings_base, place_of(home), databases_of(entries))
            .again;
    for (const library::registry::RegistryEntry& entry : *entries) {
        static_cast<void>(clear_stale_writing(entry.folder));
    }
    return swept;
}

Swept sweep_server(const Home& home, std::string_view target) {
    static std::mutex one_at_a_time;
    const std::lock_guard hold(one_at_a_time);
    // Read under the lock, so a sweep that had to wait sees the registry as it is now.
    const std::vector<std::string> databases = databases_of(registered(home));
    Swept swept = restore::sweep_unfinished(place_of(home), target, databases);
    swept.add(sweep_left_checks(home.door, target, databases, home.sweeping));
    return swept;
}

Sweeper::Sweeper(Home home, Target target, std::chrono::milliseconds again_after)
    : home_(std::move(home))
    , target_(std::move(target))
    , again_after_(again_after) {
    // Replaces whatever the caller set, so that stop() reaches this sweeper's own steps; the
    // pointer holds because a Sweeper is neither copied nor moved.
    home_.sweeping = &sweeping_;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "leftovers: failed to spawn thread: %s\n", error.what());
    }
}

Sweeper::~Sweeper() {
    stop();
}

void Sweeper::again() {
    {
        const std::lock_guard hold(mutex_);
        asked_ = true;
    }
    wake_.notify_all();
}

void Sweeper::stop() {
    {
        const std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    // The flag is read only between sweeps; this reaches the one in progress.
    sweeping_.stop();
    wake_.notify_all();
    // Not joinable when the thread never started or an earlier stop() joined it, so the destructor
    // may follow stop().
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Sweeper::run() {
    std::unique_lock hold(mutex_);
    bool first = true;
    while (!stopping_) {
        // Cleared before the sweep, not after: an again() that comes during it stays set and ends
        // the wait below at once.
        asked_ = false;
        hold.unlock();
        if (std::exchange(first, false)) {
            // A private server an ended copy left on the socket keeps every packed library from
            // opening, whatever the settings' mode: it goes before anything else.
            static_cast<void>(library::packed::end_left_server_now(home_.door));
        }
        Swept swept = sweep_files(home_);
        if (const std::optional<std::string> target = target_ ? target_() : std::nullopt) {
            swept.add(sweep_server(home_, *target));
        }
        hold.lock();
        if (swept.again) {
            // With 30 s to wait, an again() after 5 s starts the next sweep at 5 s, otherwise it
            // starts at 30 s.
            wake_.wait_for(hold, again_after_, [this] { return stopping_ || asked_; });
        } else {
            wake_.wait(hold, [this] { return stopping_ || asked_; });
        }
    }
}

} // namespace backup::leftovers
