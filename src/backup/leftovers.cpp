#include "backup/leftovers.hpp"

#include "backup/check.hpp"
#include "backup/daily.hpp"
#include "backup/restore.hpp"
#include "backup/restore_library.hpp"
#include "library/registry.hpp"

#include <mutex>

namespace backup::leftovers {

namespace {

// The registered libraries; none when the registry cannot be read.
std::vector<library::registry::RegistryEntry> registered(const Home& home) {
    auto registry = library::registry::load_registry(home.settings_base);
    if (!registry) {
        return {};
    }
    return std::move(registry->libraries);
}

} // namespace

void sweep_files(const Home& home) {
    static_cast<void>(door::remove_old_password_files(home.door));
    static_cast<void>(restore::sweep_left_folders(home.settings_base));
    for (const library::registry::RegistryEntry& entry : registered(home)) {
        static_cast<void>(clear_stale_writing(entry.folder));
    }
}

std::vector<std::string> sweep_server(const Home& home, std::string_view target) {
    static std::mutex one_at_a_time;
    const std::lock_guard hold(one_at_a_time);
    std::vector<std::string> databases;
    for (const library::registry::RegistryEntry& entry : registered(home)) {
        databases.push_back(entry.database);
    }
    std::vector<std::string> dropped =
        restore::sweep_unfinished(restore::Place{.door = home.door,
                                                 .programs_folder = home.programs_folder,
                                                 .error_log_dir = home.error_log_dir},
                                  target,
                                  databases);
    const std::vector<std::string> checks = sweep_left_checks(home.door, target, databases);
    dropped.insert(dropped.end(), checks.begin(), checks.end());
    return dropped;
}

} // namespace backup::leftovers
