#pragma once

// The process-wide record of the library the desktop program has open. One ordinary mutex guards
// it; accessors copy out what a command needs (shared handles are shared, texts copied) and release
// the lock before anything slow happens, so it is never held across a wait.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Owned by the subsystems that build them; the shared state only holds handles.
namespace door {
class Pool;
}

namespace rings::workspace {
class Workspace;
}

namespace library {
struct LibraryInfo;
}

namespace commands {

inline constexpr std::string_view no_library_text = "No library is open. Open or create one first.";
inline constexpr std::string_view library_opening_text = "The library is opening.";
inline constexpr std::string_view not_connected_text = "Not connected to the art database";
inline constexpr std::string_view workspace_closed_text =
    "The workspace is not open — no changes can be made safely until it is";
inline constexpr std::string_view no_open_library_target_text = "Not connected to an open library";
inline constexpr std::string_view no_backup_subject_text = "no library is open";
// A read of the open library that another library replaced before it answered.
inline constexpr std::string_view library_changed_text =
    "The open library changed while this was read; ask again.";

// What an adoption of an opened library puts into the shared state, all at once.
struct OpenLibrary {
    std::shared_ptr<door::Pool> pool;
    std::shared_ptr<rings::workspace::Workspace> workspace;
    std::string target;   // the door target name, "local" or "packed"
    std::string database; // the database name
    std::shared_ptr<const library::LibraryInfo> library;
    std::uint64_t opened_ms = 0; // how long the opening took
    // The library engine's change count when it opened this library: an adoption never replaces
    // what a later change of the engine installed.
    std::uint64_t order = 0;
};

// The pool and workspace a writing command works with; a snapshot that stays valid when another
// library is adopted meanwhile.
struct Rings {
    std::shared_ptr<door::Pool> ring1;
    std::shared_ptr<rings::workspace::Workspace> workspace;
};

// What the group commands check before they touch a library, copied under one holding: each is
// empty (null) when the state holds none.
struct OpenTargetAndRings {
    std::optional<std::string> target;
    std::optional<std::string> database;
    std::shared_ptr<door::Pool> pool;
    std::shared_ptr<rings::workspace::Workspace> workspace;
};

// The pool, target and database a runner host of the open library is made for.
struct RunnerTarget {
    std::shared_ptr<door::Pool> pool;
    std::string target;
    std::string database;
};

// What the read-only commands of the open library copy out: the pool (null when no library is open)
// and the on-device total.
struct ReadPool {
    std::shared_ptr<door::Pool> pool;
    std::int64_t on_device_total = 0;
};

// What a backup of the open library is of, copied under one holding: the door target and database
// NAMEs and the library (whose folder holds the backups).
struct BackupSubject {
    std::string target;
    std::string database;
    std::shared_ptr<const library::LibraryInfo> library;
};

// Identity, pool and timing of the open library, copied under one holding.
struct LibraryIdentity {
    std::shared_ptr<const library::LibraryInfo> library;
    std::optional<std::uint64_t> opened_ms;
    std::shared_ptr<door::Pool> pool;
};

class AppState {
public:
    enum class Start {
        no_current_library,
        reopening_current_library
    };

    // image_root: the environment settings' TREZZOLANE_IMAGE_ROOT, empty when not set.
    AppState(Start start, std::string image_root);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Adoption of an opened library: replaces every open-library field and empties the connect
    // error, under one holding of the lock. An opening older than the engine change the state
    // already took in (two openings finishing out of order) is not installed: gives false then.
    bool adopt(OpenLibrary opened);

    // After the engine changed what it holds open (a move, a failed open or create), as of the
    // engine's change count `order`: unless `still_open` says the engine still has the state's
    // library open, every open-library field is emptied, keeping the connect error. Nothing happens
    // when the state already took in a later change. `still_open` is asked under the lock and must
    // only compare.
    void settle(std::uint64_t order,
                const std::function<bool(const library::LibraryInfo&)>& still_open);

    // The reopen at start failed: the page shows this text as connectError.
    void set_connect_error(std::string text);

    // "Not connected to the art database" without a pool.
    [[nodiscard]] common::Result<std::shared_ptr<door::Pool>> state_pool() const;

    // no_library_text without a pool, workspace_closed_text without a workspace.
    [[nodiscard]] common::Result<Rings> rings_of() const;

    // The refusals of runner_host_of: no_library_text without a pool, no_open_library_target_text
    // without a target or a database. The runner host itself is made by the runner subsystem.
    [[nodiscard]] common::Result<RunnerTarget> runner_target() const;

    [[nodiscard]] LibraryIdentity library() const;

    // Never refuses: the group commands decide what is missing.
    [[nodiscard]] OpenTargetAndRings target_and_rings() const;

    // "no library is open" without an open library.
    [[nodiscard]] common::Result<BackupSubject> backup_subject() const;

    // The pool, or null without an open library, with the on-device total, copied under one
    // holding.
    [[nodiscard]] ReadPool read_pool() const;

    // The reply of the command app_config: connected, connectError, imageRoot, onDeviceTotal,
    // scriptsDir, streamRoot.
    [[nodiscard]] nlohmann::json app_config() const;

    // True from the start-up hook's decision to reopen the current library until the reopen task
    // ends.
    void set_library_opening(bool opening) { library_opening_.store(opening); }

    [[nodiscard]] bool library_opening() const {
        return library_opening_.load(std::memory_order_acquire);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<door::Pool> pool_;
    std::shared_ptr<door::Pool> ring1_; // always the same pool as pool_
    std::shared_ptr<rings::workspace::Workspace> workspace_;
    std::optional<std::string> target_;
    std::optional<std::string> database_;
    std::shared_ptr<const library::LibraryInfo> library_;
    std::optional<std::uint64_t> opened_ms_;
    std::optional<std::string> connect_error_;
    std::uint64_t order_ = 0; // the engine change the open-library fields reflect
    const std::string scripts_dir_ = "scripts";
    const std::string stream_root_;
    const std::string image_root_;
    const std::int64_t on_device_total_ = 0;
    std::atomic<bool> library_opening_{false};
};

} // namespace commands
