#pragma once

// What backups, backup checks and restores cut off by a program's end (a kill included) left
// outside the program, removed at the next start and again while something is left: the files on
// this computer at once, what lies on a server as soon as the server answers. Only what this
// program's kind made goes, and nothing that a running copy of the program holds: a backup file
// being written is locked, a running check or restore marks what it made in a session of the
// program's login, a restore's note of what it made is locked. A sweep waits for no other
// session for long and no other copy's leftovers hold it: what another session holds or still
// marks is left for the next sweep.

#include "backup/sweeping.hpp"
#include "door/door.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace backup::leftovers {

// How soon a sweep that left something (a thing another session held, or a restore's or check's
// that a session of the login still marks, as a copy of the program killed a moment ago may still
// seem to) is followed by the next.
inline constexpr std::chrono::milliseconds sweep_again_after{std::chrono::seconds(30)};

// Where the sweeps look.
struct Home {
    door::Setup door;
    std::filesystem::path programs_folder; // the PostgreSQL programs
    std::filesystem::path error_log_dir;
    // The support folder: its registry of libraries and the restores' notes.
    std::filesystem::path settings_base;
    // The sweeper the sweeps belong to, whose stop ends them; none for a sweep of its own.
    Sweeping* sweeping = nullptr;
};

// The files: the password files earlier versions left for the tools
// (door::remove_old_password_files), what restores made in their chosen folders and the databases
// they made on the local server (restore::sweep_left_folders), and the unfinished backup files of
// every registered library (clear_stale_writing). Nothing of the restores' while the registry
// cannot be read. Failures remove nothing more and are not reported; `again` when a note stays for
// a later sweep.
Swept sweep_files(const Home& home);

// On the target's server: the roles and databases of restores (restore::sweep_unfinished) and the
// scratch databases of checks (sweep_left_checks), with the registry's databases. The sweeps of
// one process run one at a time. Gives the databases dropped and whether a later sweep should look
// again; a server that does not answer drops nothing and asks for one.
Swept sweep_server(const Home& home, std::string_view target);

// The sweeps of one run of the program, on a thread of their own: first a private server of the
// program's own that no running copy holds (library::packed::end_left_server_now), then the files
// and the server that
// `target` names now (none: the files alone) at once, and again `again_after` later for as long as
// a sweep leaves something for a later one; again at once when asked (a library opened, so its
// server answers). Never waits for another copy of the program, and a stop ends it at once.
class Sweeper {
public:
    using Target = std::function<std::optional<std::string>()>;

    Sweeper(Home home, Target target, std::chrono::milliseconds again_after = sweep_again_after);
    // Stops as stop() does.
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // Sweeps again now, or as soon as the sweep that runs has ended.
    void again();

    // Ends the sweeping: the statement a sweep runs is cancelled, its next step does not begin, and
    // no sweep follows; waits for its thread, which ends at once.
    void stop();

private:
    void run();

    Home home_;
    Target target_;
    std::chrono::milliseconds again_after_;
    Sweeping sweeping_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool asked_ = false;
    std::thread thread_;
};

} // namespace backup::leftovers
