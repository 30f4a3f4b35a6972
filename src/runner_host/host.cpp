/*
 * Starts each run's driver on a thread of its own and keeps the means to pause, kill and join it.
 * spawn_driver registers a handle that shares a stop channel, a child slot and a task state with
 * the driver's context; commands act through the handle, and the driver takes itself out of the
 * table as it ends. drives_mutex_ guards the table, the threads and the quit flag, and where the
 * claims' mutex is needed as well it is taken second. Threads are joined with drives_mutex_
 * released, because an ending driver needs it to unregister.
 */
#include "runner_host/host.hpp"

#include "runner_host/folders.hpp"
#include "schema/schema_scripts.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace runner_host {
namespace {

using Claims = std::pair<std::mutex, std::set<std::string>>;

// Removes the run's driver from its host when the driver task ends, however it ends.
class Unregister {
public:
    Unregister(std::shared_ptr<RunnerHost> host, std::string run_id)
        : host_(std::move(host))
        , run_id_(std::move(run_id)) {}

    // The run leaves the table before the host is let go. If this was the last hold, the host's
    // destructor runs on this very thread, and a handle still in the table would make it wait for
    // a task that is marked ended only later.
    ~Unregister() {
        host_->unregister(run_id_);
        host_.reset();
    }

    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;

private:
    std::shared_ptr<RunnerHost> host_;
    std::string run_id_;
};

// The body of a driver's thread: drives the run, lets the host go, and marks the task ended. The
// thread's copies of its arguments go when it ends.
void run_driver(const std::shared_ptr<DriveContext>& context,
                const std::shared_ptr<TaskState>& task,
                const DriveFunction& drive) {
    {
        // The inner block ends the guard before finish(), so whoever waited on the task finds that
        // this driver has already unregistered.
        const Unregister guard(context->host, context->run_id);
        drive(*context);
        context->stop->close_receiver();
        // Dropped before the guard's own hold, so the host cannot go until the guard has
        // unregistered the run.
        context->host.reset();
    }
    task->finish();
}

} // namespace

void StopChannel::put(Stop value) {
    const std::lock_guard lock(mutex_);
    if (receiver_open_) {
        // A pause also wakes a driver in wait_for_quit_until; its predicate is still false, so it
        // sleeps on.
        value_ = value;
        changed_.notify_all();
    }
}

Stop StopChannel::current() const {
    const std::lock_guard lock(mutex_);
    // A closed sender outranks the stored value: after put(Stop::pause) and the handle's end, the
    // driver reads quit, not pause.
    return sender_open_ ? value_ : Stop::quit;
}

bool StopChannel::wait_for_quit_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and once more at the deadline, so a quit put earlier
    // returns true at once, and a deadline already past returns the present state without waiting.
    return changed_.wait_until(
        lock, deadline, [&] { return !sender_open_ || value_ == Stop::quit; });
}

void StopChannel::close_sender() {
    const std::lock_guard lock(mutex_);
    sender_open_ = false;
    changed_.notify_all();
}

void StopChannel::close_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_open_ = false;
}

void ChildSlot::hold(int pidfd) {
    const std::lock_guard lock(mutex_);
    // The duplicate has its own lifetime, so the driver may close its descriptor while this one
    // stays valid. The close-on-exec flag keeps it out of programs started later.
    pidfd_ = common::UniqueFd(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
}

void ChildSlot::clear() {
    const std::lock_guard lock(mutex_);
    pidfd_ = common::UniqueFd();
}

void ChildSlot::kill_child() {
    // The lock is held across the signal, so clear() or hold() on the driver's thread cannot close
    // the descriptor between the test and the call.
    const std::lock_guard lock(mutex_);
    if (pidfd_) {
        // A child that already ended answers ESRCH, which is no error here.
        static_cast<void>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0));
    }
}

void TaskState::finish() {
    const std::lock_guard lock(mutex_);
    // Nothing sets this back to false, so a wait that begins after the end returns at once.
    done_ = true;
    finished_.notify_all();
}

void TaskState::wait() const {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
}

bool TaskState::finished() const {
    const std::lock_guard lock(mutex_);
    return done_;
}

DriverHandle::DriverHandle(std::shared_ptr<StopChannel> stop,
                           std::shared_ptr<ChildSlot> child,
                           std::shared_ptr<TaskState> task)
    : stop_(std::move(stop))
    , child_(std::move(child))
    , task_(std::move(task)) {}

DriverHandle::~DriverHandle() {
    // A handle that was moved from has no channel, so moving one out of the table does not tell
    // its driver to quit; only the handle that finally holds the channel closes it.
    if (stop_) {
        stop_->close_sender();
    }
}

void DriverHandle::put(Stop value) const {
    stop_->put(value);
}

void DriverHandle::kill_child() const {
    child_->kill_child();
}

void DriverHandle::join() const {
    task_->wait();
}

RunClaim::RunClaim(std::shared_ptr<Claims> claims, std::string run_id)
    : claims_(std::move(claims))
    , run_id_(std::move(run_id)) {}

RunClaim::~RunClaim() {
    // Empty after a move, so an id is given back once, by the claim that ended up with it. The
    // shared set stays alive through this pointer even when the host is gone.
    if (claims_) {
        const std::lock_guard lock(claims_->first);
        claims_->second.erase(run_id_);
    }
}

RunnerHost::RunnerHost(config::HostConfig configuration, std::shared_ptr<door::Pool> pool)
    : pool_(std::move(pool))
    , claims_(std::make_shared<Claims>())
    , python_(config::resolve_python(configuration.python)) {
    // Moved from only here in the body, after the initializer list has read the Python path from
    // it.
    config_ = std::make_shared<const config::HostConfig>(std::move(configuration));
}

RunnerHost::~RunnerHost() {
    // Each driver thread holds the host until its guard goes, so when the last hold is dropped no
    // drive function is still running and what remains is to join the threads.
    quit_all_children();
}

std::shared_ptr<const config::HostConfig> RunnerHost::config() const {
    const std::lock_guard lock(config_mutex_);
    return config_;
}

std::filesystem::path RunnerHost::python() const {
    const std::lock_guard lock(config_mutex_);
    return python_;
}

void RunnerHost::reconfigure(config::HostConfig configuration) {
    const std::lock_guard lock(config_mutex_);
    // Compared before config_ is replaced below, while the old path can still be read.
    if (configuration.python != config_->python) {
        python_ = config::resolve_python(configuration.python);
    }
    config_ = std::make_shared<const config::HostConfig>(std::move(configuration));
}

namespace {

common::Result<void> send_script(const door::Pool& pool, std::string_view name) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    const std::optional<std::string_view> text = schema::schema_script(name);
    if (!text) {
        return common::fail("the schema script {} is not compiled in", name);
    }
    auto applied = lease->exec_script(*text);
    if (!applied) {
        return common::fail(applied.failure_text());
    }
    return common::ok();
}

} // namespace

common::Result<void> RunnerHost::ensure_schema() const {
    return send_script(*pool_, "runs");
}

common::Result<void> RunnerHost::ensure_staged_set_layout() const {
    auto applied = send_script(*pool_, "facts");
    if (!applied) {
        return common::fail("database error: {}", applied.failure_text());
    }
    return common::ok();
}

void RunnerHost::unregister(const std::string& run_id) {
    // Declared before the lock and so destroyed after it is released: the handle closes its
    // channel outside drives_mutex_. A run that a stop command already took out is simply not
    // found.
    std::optional<DriverHandle> removed;
    const std::lock_guard lock(drives_mutex_);
    if (const auto found = drives_.find(run_id); found != drives_.end()) {
        removed.emplace(std::move(found->second));
        drives_.erase(found);
    }
}

bool RunnerHost::drives(const std::string& run_id) const {
    const std::lock_guard lock(drives_mutex_);
    return drives_.contains(run_id);
}

std::optional<RunClaim> RunnerHost::reserve_run(const std::string& run_id) {
    // Both locks are held together, so no driver can be registered between the look at the table
    // and the claim. take_for_stop takes them in the same order, which keeps the two from
    // deadlocking.
    const std::lock_guard drives_lock(drives_mutex_);
    if (drives_.contains(run_id)) {
        return std::nullopt;
    }
    const std::lock_guard claims_lock(claims_->first);
    // A RunClaim is made only when the insert succeeded; one made for an id already present would
    // erase the other command's claim when it went.
    if (!claims_->second.insert(run_id).second) {
        return std::nullopt;
    }
    return RunClaim(claims_, run_id);
}

std::optional<TakenForStop> RunnerHost::take_for_stop(const std::string& run_id) {
    TakenForStop taken;
    const std::lock_guard drives_lock(drives_mutex_);
    {
        const std::lock_guard claims_lock(claims_->first);
        // A claim held elsewhere is no failure yet: with a driver in the table the caller still
        // gets the handle, without a claim. Only when both are missing is the answer none.
        if (claims_->second.insert(run_id).second) {
            taken.claim.emplace(claims_, run_id);
        }
    }
    if (const auto found = drives_.find(run_id); found != drives_.end()) {
        taken.handle.emplace(std::move(found->second));
        drives_.erase(found);
    }
    if (!taken.handle && !taken.claim) {
        return std::nullopt;
    }
    return taken;
}

std::shared_ptr<const TaskState> RunnerHost::signal_pause(const std::string& run_id) {
    const std::lock_guard lock(drives_mutex_);
    const auto found = drives_.find(run_id);
    if (found == drives_.end()) {
        return nullptr;
    }
    // The handle stays in the table, so the run still counts as driven and can be quit while it
    // pauses. The caller waits on the shared task without holding the lock.
    found->second.put(Stop::pause);
    return found->second.task();
}

void RunnerHost::quit_all_children() {
    std::map<std::string, DriverHandle> taken;
    {
        const std::lock_guard lock(drives_mutex_);
        // Set under the same lock that empties the table, so a concurrent spawn_driver either
        // registered before the swap and is taken here, or sees the flag and starts nothing.
        quit_ = true;
        taken.swap(drives_);
    }
    for (auto& [run_id, handle] : taken) {
        // Quit is put before the kill, so a driver that notices its child's death finds the reason
        // already in the channel.
        handle.put(Stop::quit);
        handle.kill_child();
        handle.join();
    }
    // Drivers a stop command took out, and drivers that ended by themselves, are joined here too;
    // no thread is added once quit_ is set.
    std::vector<DriverThread> threads;
    {
        const std::lock_guard lock(drives_mutex_);
        threads.swap(threads_);
    }
    for (DriverThread& driver : threads) {
        if (driver.thread.get_id() == std::this_thread::get_id()) {
            // The driver dropped the last hold on its own host: it ends as soon as it returns.
            driver.thread.detach();
        } else {
            driver.thread.join();
        }
    }
}

void RunnerHost::join_ended() {
    std::vector<DriverThread> ended;
    {
        const std::lock_guard lock(drives_mutex_);
        // Running drivers are moved to the front: running, ended, running becomes running,
        // running, ended, and the last alone is moved out. Each of those joins is short, since
        // marking the task is the last step of run_driver.
        const auto finished =
            std::stable_partition(threads_.begin(), threads_.end(), [](const DriverThread& driver) {
                return !driver.task->finished();
            });
        ended.assign(std::make_move_iterator(finished), std::make_move_iterator(threads_.end()));
        threads_.erase(finished, threads_.end());
    }
    for (DriverThread& driver : ended) {
        driver.thread.join();
    }
}

void RunnerHost::spawn_driver(manifest::Manifest manifest,
                              std::string run_id,
                              std::string set_id,
                              std::optional<std::string> order,
                              std::string network,
                              commands::ProgressSender progress,
                              const DriveFunction& drive) {
    join_ended();
    auto stop = std::make_shared<StopChannel>();
    auto child = std::make_shared<ChildSlot>();
    auto task = std::make_shared<TaskState>();
    // shared_from_this needs a host already owned by a shared_ptr. The context's hold then keeps
    // the host alive while the driver works.
    auto context =
        std::make_shared<DriveContext>(DriveContext{.host = shared_from_this(),
                                                    .manifest = std::move(manifest),
                                                    .run_id = run_id,
                                                    .set_id = std::move(set_id),
                                                    .order = std::move(order),
                                                    .network = std::move(network),
                                                    .program_print = std::nullopt,
                                                    .progress = std::move(progress),
                                                    .stop = stop,
                                                    .child = child,
                                                    .pacing = std::make_shared<Pacing>(),
                                                    .work_time_limit = std::chrono::seconds(120)});
    // Outlives the lock below, so a replaced driver's channel closes after the release and that
    // driver reads quit. Its thread stays in threads_ and is joined later.
    std::optional<DriverHandle> replaced;
    const std::lock_guard lock(drives_mutex_);
    if (quit_) {
        return;
    }
    // Registered before the task starts, so a driver that ends at once still finds itself to
    // unregister (it waits for this lock).
    if (const auto found = drives_.find(run_id); found != drives_.end()) {
        replaced.emplace(std::move(found->second));
        drives_.erase(found);
    }
    drives_.emplace(run_id, DriverHandle(stop, child, task));
    threads_.push_back(
        DriverThread{.task = task, .thread = std::thread(run_driver, context, task, drive)});
}

OpenLibraryHost::OpenLibraryHost() {
    folders::remove_left_folders();
}

OpenLibraryHost::~OpenLibraryHost() {
    stop();
}

common::Result<std::shared_ptr<RunnerHost>>
OpenLibraryHost::host_for(config::HostConfig configuration,
                          std::shared_ptr<door::Pool> pool,
                          const std::string& target,
                          const std::string& database) {
    // Held while the old host quits too, so a second caller waits and never gets a host that is
    // being replaced.
    const std::lock_guard lock(mutex_);
    if (stopped_) {
        return common::fail(std::string(runner_host_stopped_text));
    }
    if (host_ && target_ == target && database_ == database) {
        // The host keeps the pool it was made with; the one passed in is dropped.
        host_->reconfigure(std::move(configuration));
        return host_;
    }
    if (std::shared_ptr<RunnerHost> old = std::move(host_)) {
        // Quit by name rather than by dropping the pointer, since commands and drivers may still
        // hold the old host.
        old->quit_all_children();
    }
    target_ = target;
    database_ = database;
    host_ = std::make_shared<RunnerHost>(std::move(configuration), std::move(pool));
    return host_;
}

void OpenLibraryHost::stop() {
    std::shared_ptr<RunnerHost> host;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        // Taken out under the lock but quit outside it, so a host_for call during a slow stop
        // fails at once with the stopped text instead of waiting.
        host = std::move(host_);
    }
    if (host) {
        host->quit_all_children();
    }
}

} // namespace runner_host
