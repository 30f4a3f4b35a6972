/*
 * Holds the record of the one open library behind a single mutex and hands out copies of it.
 * Adopting an opening fills the open-library fields and settling may empty them; both compare the
 * caller's change count with the stored one, so results that arrive late cannot overwrite newer
 * ones. The accessors take the lock, check the fields they need and return shared handles and
 * copied texts, so a caller goes on working with its snapshot after the state has moved on.
 */
#include "commands/app_state.hpp"

namespace commands {

AppState::AppState(Start start, std::string image_root)
    : connect_error_(std::string(start == Start::reopening_current_library ? library_opening_text
                                                                           : no_library_text))
    , image_root_(std::move(image_root)) {}

bool AppState::adopt(OpenLibrary opened) {
    const std::lock_guard hold(mutex_);
    // Only a strictly older count is refused: with 5 stored, an opening of order 4 is dropped,
    // while 5 or 6 is installed.
    if (opened.order < order_) {
        return false;
    }
    order_ = opened.order;
    // Copied first and moved second, so both members share one pool; moving first would leave this
    // one null.
    pool_ = opened.pool;
    ring1_ = std::move(opened.pool);
    workspace_ = std::move(opened.workspace);
    target_ = std::move(opened.target);
    database_ = std::move(opened.database);
    library_ = std::move(opened.library);
    opened_ms_ = opened.opened_ms;
    connect_error_.reset();
    return true;
}

void AppState::settle(std::uint64_t order,
                      const std::function<bool(const library::LibraryInfo&)>& still_open) {
    const std::lock_guard hold(mutex_);
    if (order < order_) {
        return;
    }
    // The count advances even when the library stays, so an opening older than this change is
    // refused by adopt afterwards.
    order_ = order;
    // The callback runs with the mutex held, and the mutex is not recursive: calling back into
    // this object from it would deadlock.
    if (library_ && still_open(*library_)) {
        return;
    }
    pool_.reset();
    ring1_.reset();
    workspace_.reset();
    target_.reset();
    database_.reset();
    library_.reset();
    opened_ms_.reset();
}

void AppState::set_connect_error(std::string text) {
    const std::lock_guard hold(mutex_);
    connect_error_ = std::move(text);
}

common::Result<std::shared_ptr<door::Pool>> AppState::state_pool() const {
    const std::lock_guard hold(mutex_);
    if (!pool_) {
        return common::fail(std::string(not_connected_text));
    }
    return pool_;
}

ReadPool AppState::read_pool() const {
    const std::lock_guard hold(mutex_);
    // No refusal here: the pool may be null, and the caller has to test it before use.
    return ReadPool{.pool = pool_, .on_device_total = on_device_total_};
}

common::Result<Rings> AppState::rings_of() const {
    const std::lock_guard hold(mutex_);
    if (!ring1_) {
        return common::fail(std::string(no_library_text));
    }
    // Tested after the pool, so a state with no library at all reports that instead of a closed
    // workspace.
    if (!workspace_) {
        return common::fail(std::string(workspace_closed_text));
    }
    return Rings{.ring1 = ring1_, .workspace = workspace_};
}

common::Result<RunnerTarget> AppState::runner_target() const {
    const std::lock_guard hold(mutex_);
    if (!pool_) {
        return common::fail(std::string(no_library_text));
    }
    if (!target_ || !database_) {
        return common::fail(std::string(no_open_library_target_text));
    }
    return RunnerTarget{.pool = pool_, .target = *target_, .database = *database_};
}

OpenTargetAndRings AppState::target_and_rings() const {
    const std::lock_guard hold(mutex_);
    return OpenTargetAndRings{
        .target = target_, .database = database_, .pool = pool_, .workspace = workspace_};
}

common::Result<BackupSubject> AppState::backup_subject() const {
    const std::lock_guard hold(mutex_);
    if (!pool_ || !target_ || !database_ || !library_) {
        return common::fail(std::string(no_backup_subject_text));
    }
    return BackupSubject{.target = *target_, .database = *database_, .library = library_};
}

LibraryIdentity AppState::library() const {
    const std::lock_guard hold(mutex_);
    return LibraryIdentity{.library = library_, .opened_ms = opened_ms_, .pool = pool_};
}

nlohmann::json AppState::app_config() const {
    const std::lock_guard hold(mutex_);
    nlohmann::json reply = nlohmann::json::object();
    reply["connected"] = pool_ != nullptr;
    // With no error stored the key is still present, as JSON null.
    reply["connectError"] =
        connect_error_ ? nlohmann::json(*connect_error_) : nlohmann::json(nullptr);
    reply["streamRoot"] = stream_root_;
    reply["scriptsDir"] = scripts_dir_;
    reply["onDeviceTotal"] = on_device_total_;
    reply["imageRoot"] = image_root_;
    return reply;
}

} // namespace commands
