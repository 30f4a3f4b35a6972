#pragma once

// What the desktop program sets up when its event loop is first ready, and the one step it takes
// when the loop ends. Nothing here touches GTK: the window layer hands in how to run work off the
// main thread and how to let the page load pictures from a folder.

#include "app/runtime.hpp"
#include "backup/leftovers.hpp"
#include "commands/app_state.hpp"
#include "commands/command.hpp"
#include "commands/events.hpp"
#include "commands/history_store.hpp"
#include "common/environment.hpp"
#include "common/result.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/writer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app {

inline constexpr std::string_view database_prefix = "trezzolane_";
inline constexpr std::string_view history_place = "library open";
inline constexpr std::string_view workspace_id = "default";

// Makes the page's asset scope exactly these folders, each with everything below it; gives the
// sentence of each folder that could not be allowed.
using SetAssetScope =
    std::function<std::vector<std::string>(const std::vector<std::filesystem::path>&)>;

// What the page shows while the reopen at start waits for another session of the library's
// database: library_opening_text, then who holds it (as library::layout::lock_holders names them)
// and for how many seconds at most.
[[nodiscard]] std::string opening_waits_text(const std::string& holders, std::int64_t seconds);

// The values that live for the whole run once the start-up hook has run: the shared state, the
// library engine behind its lock, and the history-store gate. Made once, never rebuilt.
class Program {
public:
    struct Options {
        // The error log's folder.
        std::filesystem::path error_log_dir;
        // Where a shipped copy of the PostgreSQL programs lies
        // (<prefix>/share/trezzolane-collection).
        std::filesystem::path share_folder;
        // Lets the page load pictures from the folders named; unset where there is no web view.
        SetAssetScope set_asset_scope;
        // Hands an event to the page; unset where no page listens.
        commands::EventSink::Deliver deliver_event = {};
        // How long an opening, and a command that needs a table another session holds, waits for
        // it (tests shorten it).
        std::chrono::milliseconds opening_wait = library::layout::opening_wait_limit;
        // How soon a sweep of what a program's end left is followed by the next while something is
        // left (tests shorten it).
        std::chrono::milliseconds sweep_again_after = backup::leftovers::sweep_again_after;
    };

    // The start-up hook: chooses the application-support folder (TREZZOLANE_APP_SUPPORT when set,
    // valid text and not empty, else the per-user folder), makes the library engine with the prefix
    // "trezzolane_", builds the shared state and, when the registry names a current library,
    // marks the library as opening and starts reopening it on a thread of its own; on another
    // thread it stops a private server of the program's own that ended copies left on the socket,
    // then removes what a program cut off by its end left of backups, checks and restores
    // (backup::leftovers::Sweeper: the files, then the server of the settings' mode if it answers,
    // again once a library opens, and again while something is left), never holding up the start.
    // The run's `runtime` (its secrets, upkeep and import drivers) must outlive the program. Never
    // fails.
    static std::unique_ptr<Program>
    start(const common::Environment& environment, Runtime& runtime, Options options);

    // Waits for the reopen to end, and ends the sweeping.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] commands::AppState& state() { return *state_; }

    [[nodiscard]] commands::history_store::Store& history() { return history_; }

    [[nodiscard]] library::engine::SharedEngine& engine() { return *engine_; }

    [[nodiscard]] const std::filesystem::path& support_dir() const { return support_dir_; }

    [[nodiscard]] const common::Environment& environment() const { return environment_; }

    [[nodiscard]] const std::filesystem::path& error_log_dir() const {
        return options_.error_log_dir;
    }

    // What the command handlers use: the shared state, the gate, the engine, this adoption road,
    // the asset scope, the given chooser, the page's events, the upkeep and the import drivers.
    [[nodiscard]] commands::Context context(commands::FileDialog* file_dialog);

    // Takes an opened library into the shared state with its workspace "default", starts the search
    // catch-up, starts its automatic backups (the hourly loop and, without a backup of the current
    // UTC day, the open-time backup), asks for a look at its picture files, and checks its archive
    // under a new history generation, reporting a failure to the history-store gate under "library
    // open" and clearing the gate when it passed. An opening that a later engine change overtook
    // (the start-up reopen finishing after the user's own opening) is neither installed nor
    // checked. Gives the library's identity; never fails.
    library::LibraryInfo adopt_open_library(const library::engine::Opened& opened);

    // Asks for a new look at which works' picture files the picture folders of the settings hold,
    // over the open library (nothing when none is open). The look runs on a task of the runtime.
    void recheck_pictures();

    // Lets the page load pictures from exactly the folders where thumbnails are read and made now:
    // the picture folders and the thumbnail folder that settings.json and the current library of
    // the registry name (as thumb_path reads them), once `change` has run. While it runs, the
    // folders of `next`, the pictures section it is about to write, are readable as well as those
    // before, so that no picture the settings lead to is refused between a write and the scope's
    // change. One change at a time. A folder that cannot be allowed is printed as "could not allow
    // the picture folder: {reason}" and left out.
    void follow_picture_scope(const library::registry::PictureSettings* next = nullptr,
                              const std::function<void()>& change = {});

    // The first exit step, before anything waits for the commands still running: what runs outside
    // the program for a command ends at once (a restore, whatever its dump's code does), so its
    // command fails and removes what it made instead of running to its end, and so does the sweep
    // of what earlier runs left (its statement is cancelled; the next start sweeps again).
    void end_outside_work();

    // The exit step: waits for the engine's lock (an opening in progress finishes first), then
    // closes the engine, which stops a private cluster this run started.
    void close_engine();

    // Waits until the reopen at start has ended (tests).
    void wait_for_reopen();

    // Events emitted afterwards are dropped: the page is gone.
    void close_events() { events_->close(); }

private:
    Program(common::Environment environment,
            std::filesystem::path support_dir,
            door::Setup door,
            Runtime& runtime,
            Options options,
            std::unique_ptr<commands::AppState> state,
            std::unique_ptr<library::engine::SharedEngine> engine);

    // The reopen task: switches the engine to the library, adopts it, lets the page load its
    // pictures, and always ends by clearing the library-opening flag.
    void open_at_start(const std::string& id);

    // recheck_pictures over the given library.
    void look_for_pictures(std::shared_ptr<door::Pool> pool);

    // Removes the temporary files of thumbnails that killed sessions left in the thumbnail folder
    // of the settings and in the library's own (catalog::thumb::sweep_partials).
    void sweep_thumbnail_files(const std::filesystem::path& library_folder) const;

    common::Environment environment_;
    std::filesystem::path support_dir_;
    // The connection door's set-up, the same the engine was given: the automatic backups reach
    // the server through it without holding the engine.
    door::Setup door_;
    Runtime& runtime_;
    Options options_;
    std::unique_ptr<commands::AppState> state_;
    commands::history_store::Store history_;
    std::unique_ptr<library::engine::SharedEngine> engine_;
    std::shared_ptr<commands::EventSink> events_;
    // The writers' release side, over the engine's open folders and settings.
    std::unique_ptr<release::WriterReleases> releases_;
    // Held while the asset scope changes: the folders set last are those of the files as they are.
    std::mutex scope_mutex_;
    std::thread reopen_;
    std::unique_ptr<backup::leftovers::Sweeper> sweeper_;
};

// The folder the start-up hook uses: TREZZOLANE_APP_SUPPORT when it is set, valid UTF-8 and not
// empty, else the per-user application-support folder.
[[nodiscard]] std::filesystem::path choose_support_dir(const common::Environment& environment);

} // namespace app
