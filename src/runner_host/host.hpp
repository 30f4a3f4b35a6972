#pragma once

// The runner host of the open library: the one object through which runner commands and run
// drivers reach what runs share (the library's pool, the configuration, the resolved Python), the
// table of runs being driven now, and the claims that keep two commands off the same run. It owns
// the ending of runs: when another library is opened, the program stops, or the last holder lets
// the host go, every driven run is told to quit, its child is killed through its pidfd and its
// driver's thread is joined.

#include "commands/progress.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "runner_host/config.hpp"
#include "runner_host/manifest.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runner_host {

// What a run's driver is asked to do; a later value replaces an earlier one.
enum class Stop {
    go,
    pause,
    quit,
};

// A one-value broadcast from the commands to one driver. The sending side is the driver's handle;
// when it goes, the channel is closed and the driver reads that as quit.
class StopChannel {
public:
    // Puts the value while the receiver (the driver) is still there.
    void put(Stop value);
    // The latest value; quit once the sending side closed.
    [[nodiscard]] Stop current() const;
    // Waits until the value is quit (or the channel closed) or the deadline passes; true for quit.
    bool wait_for_quit_until(std::chrono::steady_clock::time_point deadline) const;

    void close_sender();
    void close_receiver();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Stop value_ = Stop::go;
    bool sender_open_ = true;
    bool receiver_open_ = true;
};

// The runner child a driver runs now, held as a duplicate of its pidfd: a signal through it never
// reaches a process that reused the child's id.
class ChildSlot {
public:
    // Holds a duplicate of the child's pidfd (the driver keeps its own common::Child).
    void hold(int pidfd);
    void clear();
    // Kills the held child, if any; a child that already ended is no error.
    void kill_child();

private:
    std::mutex mutex_;
    common::UniqueFd pidfd_;
};

// The per-run record of network requests, for spacing them by the runner's rate.
struct Pacing {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last_request;
};

class RunnerHost;

// Performs one HTTPS GET for a runner: net::get, or in tests a fetch through their own connector.
using Getter =
    std::function<common::Result<net::Response>(const net::Target&, const net::FetchPolicy&)>;

// What one driver works with.
struct DriveContext {
    std::shared_ptr<RunnerHost> host;
    manifest::Manifest manifest;
    std::string run_id;
    std::string set_id;
    std::optional<std::string> order; // stored name of the run's order; none: arrival
    std::string network;
    // The fingerprint of the copy of its folder that the run's child runs now, for a live run
    // (sandbox::Program::fingerprinted_copy): what its requests are allowed by.
    std::optional<std::string> program_print;
    commands::ProgressSender progress;
    std::shared_ptr<StopChannel> stop;
    std::shared_ptr<ChildSlot> child;
    std::shared_ptr<Pacing> pacing;
    // How long the runner has to answer one work, network requests included.
    std::chrono::milliseconds work_time_limit = std::chrono::seconds(120);
    // How the run's network requests are made.
    Getter get = net::get;
};

// The run driver: takes the run's works window by window until it ends or is told to stop.
using DriveFunction = std::function<void(DriveContext&)>;

// Whether a driver task has ended; the task runs on a thread of its own and marks this last.
class TaskState {
public:
    void finish();
    void wait() const;
    [[nodiscard]] bool finished() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool done_ = false;
};

// A registered driver: the sending side of its stop channel, its child slot and its task.
class DriverHandle {
public:
    DriverHandle(std::shared_ptr<StopChannel> stop,
                 std::shared_ptr<ChildSlot> child,
                 std::shared_ptr<TaskState> task);
    // Closes the stop channel; a task still running is left to end by itself.
    ~DriverHandle();
    DriverHandle(DriverHandle&&) noexcept = default;
    DriverHandle& operator=(DriverHandle&&) noexcept = default;
    DriverHandle(const DriverHandle&) = delete;
    DriverHandle& operator=(const DriverHandle&) = delete;

    void put(Stop value) const;
    void kill_child() const;
    // Waits for the driver task to end.
    void join() const;

    // The driver task, to wait on after the handle has left the host.
    [[nodiscard]] const std::shared_ptr<TaskState>& task() const { return task_; }

private:
    std::shared_ptr<StopChannel> stop_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<TaskState> task_;
};

// One command working on one run; its run id leaves the claim set when it goes, even after the
// host.
class RunClaim {
public:
    RunClaim(std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> claims,
             std::string run_id);
    ~RunClaim();
    RunClaim(RunClaim&&) noexcept = default;
    RunClaim& operator=(RunClaim&&) = delete;
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;

    [[nodiscard]] const std::string& run_id() const { return run_id_; }

private:
    std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> claims_;
    std::string run_id_;
};

struct TakenForStop {
    std::optional<DriverHandle> handle;
    std::optional<RunClaim> claim;
};

class RunnerHost : public std::enable_shared_from_this<RunnerHost> {
public:
    // Resolves the configuration's Python; starts with no claims and no drivers.
    RunnerHost(config::HostConfig configuration, std::shared_ptr<door::Pool> pool);
    // Quits every child still driven.
    ~RunnerHost();
    RunnerHost(const RunnerHost&) = delete;
    RunnerHost& operator=(const RunnerHost&) = delete;

    [[nodiscard]] const std::shared_ptr<door::Pool>& pool() const { return pool_; }

    // A snapshot: a later reconfigure() does not change it.
    [[nodiscard]] std::shared_ptr<const config::HostConfig> config() const;
    [[nodiscard]] std::filesystem::path python() const;
    // Installs a new configuration; the interpreter is resolved again only when its path changed.
    void reconfigure(config::HostConfig configuration);

    // Sends the runs schema script again, as one batch. Fails with the pool's or the database's
    // error text.
    [[nodiscard]] common::Result<void> ensure_schema() const;
    // Sends the staging script (the staged-set layout a run fills) again, as one batch. Fails with
    // "database error: " and the pool's or the database's error text.
    [[nodiscard]] common::Result<void> ensure_staged_set_layout() const;

    void unregister(const std::string& run_id);
    [[nodiscard]] bool drives(const std::string& run_id) const;

    // None while the run has a driver or another claim.
    [[nodiscard]] std::optional<RunClaim> reserve_run(const std::string& run_id);
    // The run's driver (with a claim when none was held), a claim alone when no driver runs, or
    // none when no driver runs and another command holds the run.
    [[nodiscard]] std::optional<TakenForStop> take_for_stop(const std::string& run_id);
    // Asks the run's driver to pause and gives its task, to wait on for that driver's end (a
    // driver started for the run after it is another task); none when the run has no driver.
    std::shared_ptr<const TaskState> signal_pause(const std::string& run_id);
    // Takes every driver out, then for each: quit, kill its child, wait for its task; then joins
    // every driver thread the host started (a thread that runs this, as the last holder of its own
    // host, is let go instead: it is ending). The host starts no driver afterwards.
    void quit_all_children();

    // Starts the driver on a thread of its own and registers it. The driver unregisters itself
    // when it ends; its thread is joined by the next start or by quit_all_children. A host that has
    // quit starts nothing: the run keeps its row, as a run the program left at exit does.
    void spawn_driver(manifest::Manifest manifest,
                      std::string run_id,
                      std::string set_id,
                      std::optional<std::string> order,
                      std::string network,
                      commands::ProgressSender progress,
                      const DriveFunction& drive);

private:
    // The thread of a driver and the state its task marks once it has run.
    struct DriverThread {
        std::shared_ptr<TaskState> task;
        std::thread thread;
    };

    // Joins the threads whose task has ended.
    void join_ended();

    std::shared_ptr<door::Pool> pool_;
    std::shared_ptr<std::pair<std::mutex, std::set<std::string>>> claims_;
    mutable std::mutex config_mutex_;
    std::shared_ptr<const config::HostConfig> config_;
    std::filesystem::path python_;
    // Guards the drivers, their threads and whether the host has quit.
    mutable std::mutex drives_mutex_;
    std::map<std::string, DriverHandle> drives_;
    std::vector<DriverThread> threads_;
    bool quit_ = false;
};

inline constexpr std::string_view runner_host_stopped_text =
    "the runners have stopped because the program is closing";

// The runner host of the open library, as one run of the program holds it: the same host while the
// library's target and database stay the same, else a new one, after every run of the old one has
// quit. The runtime owns one and stops it at exit; a test makes its own.
class OpenLibraryHost {
public:
    // Removes the folders that programs killed while their runs went left in the temporary folder:
    // runners' scratch folders and copies of programs' folders (folders::remove_left_folders).
    OpenLibraryHost();
    // Stops as stop() does.
    ~OpenLibraryHost();
    OpenLibraryHost(const OpenLibraryHost&) = delete;
    OpenLibraryHost& operator=(const OpenLibraryHost&) = delete;

    // The host of the library at `target` and `database`, reconfigured with `configuration` when it
    // is the one already held. Fails with runner_host_stopped_text once stopped.
    [[nodiscard]] common::Result<std::shared_ptr<RunnerHost>>
    host_for(config::HostConfig configuration,
             std::shared_ptr<door::Pool> pool,
             const std::string& target,
             const std::string& database);

    // Quits every run of the held host and joins its driver threads; nothing starts afterwards.
    // Calling it again does nothing more.
    void stop();

private:
    std::mutex mutex_;
    std::optional<std::string> target_;
    std::optional<std::string> database_;
    std::shared_ptr<RunnerHost> host_;
    bool stopped_ = false;
};

} // namespace runner_host
