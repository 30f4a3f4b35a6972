#include "app/startup.hpp"

#include "about/update_check.hpp"
#include "backup/leftovers.hpp"
#include "backup/restore.hpp"
#include "catalog/thumb.hpp"
#include "common/app_support.hpp"
#include "errlog/errlog.hpp"
#include "import/mapping/storage.hpp"
#include "library/commands.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"
#include "library/registry.hpp"
#include "rings/archive.hpp"
#include "rings/maintenance.hpp"
#include "rings/workspace/workspace.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace app {

namespace fs = std::filesystem;

std::string opening_waits_text(const std::string& holders, std::int64_t seconds) {
    return fmt::format("{} It waits for another connection that holds the library's database ({}), "
                       "for at most {} seconds.",
                       commands::library_opening_text,
                       holders,
                       seconds);
}

fs::path choose_support_dir(const common::Environment& environment) {
    return common::app_support_dir(environment);
}

Program::Program(common::Environment environment,
                 fs::path support_dir,
                 door::Setup door,
                 Runtime& runtime,
                 Options options,
                 std::unique_ptr<commands::AppState> state,
                 std::unique_ptr<library::engine::SharedEngine> engine)
    : environment_(std::move(environment))
    , support_dir_(std::move(support_dir))
    , door_(std::move(door))
    , runtime_(runtime)
    , options_(std::move(options))
    , state_(std::move(state))
    , history_(options_.error_log_dir)
    , engine_(std::move(engine))
    , events_(std::make_shared<commands::EventSink>(options_.deliver_event))
    , releases_(std::make_unique<release::WriterReleases>(release::ReleaseSite{
          .open_folders = &engine_->open_folders(), .settings_base = engine_->settings_base()})) {}

Program::~Program() {
    wait_for_reopen();
    // Whatever a sweep runs ends now: a stop never waits for it.
    sweeper_.reset();
}

namespace {

// The target the settings' database mode names, when its server can answer now: the beside server
// always, the private one only while it runs (its socket exists).
std::optional<std::string> answering_target(const fs::path& support_dir, const door::Setup& door) {
    const library::registry::SettingsSnapshot snapshot =
        library::registry::read_settings_snapshot(support_dir);
    if (!snapshot.settings) {
        return std::nullopt;
    }
    if (snapshot.settings->database.mode == "beside") {
        return std::string(door::target_name(door::Target::local));
    }

    struct stat info {};

    const fs::path socket =
        door::packed_socket_dir(door) / fmt::format(".s.PGSQL.{}", door::packed_port);
    if (snapshot.settings->database.mode == "packed" && ::lstat(socket.c_str(), &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
        return std::string(door::target_name(door::Target::packed));
    }
    return std::nullopt;
}

} // namespace

void Program::wait_for_reopen() {
    if (reopen_.joinable()) {
        reopen_.join();
    }
}

std::unique_ptr<Program>
Program::start(const common::Environment& environment, Runtime& runtime, Options options) {
    // The environment settings of the desktop program name no database, so the first connect-error
    // text is the no-library sentence, unless the registry names a library to reopen.
    fs::path support_dir = choose_support_dir(environment);
    // The built-in mappings join the curator's own; a file already there is never replaced.
    import::mapping::patterns::seed_at_start(support_dir, [](std::string_view place, std::string_view message) {
        (void)errlog::record(place, message);
});
std::shared_ptr<library::credential::Credentials> credentials = runtime.credentials();
library::engine::Surroundings surroundings{
    .door = door::Setup{.real_app_support_dir = common::real_app_support_dir(environment),
                        .environment = environment.variables(),
                        .app_password =
                            [credentials] {
                                return credentials->app_password();
                            }},
    .share_folder = options.share_folder,
    .probe_port = library::settings::local_server_port,
    .error_log_dir = options.error_log_dir,
    .build_stamp = about::update_check::app_stamp(),
    .opening_wait = options.opening_wait};
door::Setup door = surroundings.door;
auto engine = library::engine::LibraryEngine::with_prefix(
    support_dir, std::string(database_prefix), std::move(surroundings));
const std::optional<std::string> current = engine->current_id();

// The environment settings hold no image root: the picture folders come from settings.json each
// time they are needed, so there is no originals store to open here.
const std::string image_root;

auto state = std::make_unique<commands::AppState>(
    current ? commands::AppState::Start::reopening_current_library
            : commands::AppState::Start::no_current_library,
    image_root);
std::unique_ptr<Program>
    program(new Program(environment,
                        std::move(support_dir),
                        std::move(door),
                        runtime,
                        std::move(options),
                        std::move(state),
                        std::make_unique<library::engine::SharedEngine>(std::move(engine))));
// What a program cut off by its end left of backups, checks and restores: the files at once, then
// what lies on the server of the settings' mode when it answers (else once a library opens there),
// and again while something is left.
program->sweeper_ = std::make_unique<backup::leftovers::Sweeper>(
    backup::leftovers::Home{.door = program->door_,
                            .programs_folder =
                                library::packed::default_bin_dir(program->options_.share_folder),
                            .error_log_dir = program->options_.error_log_dir,
                            .settings_base = program->support_dir_},
    [support = program->support_dir_, door = program->door_] {
        return answering_target(support, door);
    },
    program->options_.sweep_again_after);
if (current) {
    // Set before the task starts, so a library_opening call after the hook sees true until it ends.
    program->state_->set_library_opening(true);
    program->reopen_ =
        std::thread([raw = program.get(), id = *current] { raw->open_at_start(id); });
}
return program;
} // namespace app

void Program::open_at_start(const std::string& id) {
    struct ClearOpening {
        commands::AppState& state;

        ~ClearOpening() { state.set_library_opening(false); }
    } clear_opening{*state_};

    std::optional<library::engine::Opened> opened;
    std::string failure;
    try {
        auto locked = engine_->lock();
        // While the opening waits for another session (a copy of the program killed in the middle
        // of a change, whose statement the server has not ended yet), the page says who it waits
        // for.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(locked->surroundings().opening_wait)
                .count();
        locked->tell_opening_waits_to([this, seconds](const std::string& holders) {
            state_->set_connect_error(opening_waits_text(holders, seconds));
        });
        common::Result<library::engine::Opened> switched = locked->open(id);
        locked->tell_opening_waits_to({});
        if (switched) {
            opened = std::move(*switched);
        } else {
            failure = switched.failure_text();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!opened) {
        // The page shows it; the error log keeps it for the curator and a problem report.
        state_->set_connect_error(failure);
        std::fputs(fmt::format("{}: {}\n", history_place, failure).c_str(), stderr);
        (void)errlog::record_in(options_.error_log_dir.empty() ? errlog::default_dir()
                                                               : options_.error_log_dir,
                                history_place,
                                failure);
        return;
    }
    (void)adopt_open_library(*opened);
    follow_picture_scope();
}

commands::Context Program::context(commands::FileDialog* file_dialog) {
    return commands::Context{
        .state = *state_,
        .history = history_,
        .error_log_dir = options_.error_log_dir,
        .libraries = engine_.get(),
        .adopt_open_library =
            [this](const library::engine::Opened& opened) { (void)adopt_open_library(opened); },
        .follow_picture_scope =
            [this](const library::registry::PictureSettings* next,
                   const std::function<void()>& change) { follow_picture_scope(next, change); },
        .file_dialog = file_dialog,
        .events = events_,
        .upkeep = &runtime_.upkeep(),
        .recheck_pictures = [this] { recheck_pictures(); },
        .pictures = &runtime_.pictures(),
        .releases = releases_.get(),
        .runs = &runtime_.runs(),
        .credentials = runtime_.credentials(),
        .picked = &runtime_.picked(),
        .runners = &runtime_.runners(),
        .environment = environment_,
        // The engine's support folder: the settings it writes are the ones every handler reads.
        .settings =
            [folder = support_dir_] {
                return std::make_shared<const library::registry::SettingsSnapshot>(
                    library::registry::read_settings_snapshot(folder));
            },
        .bound_writes = &library::write_within,
    };
}

library::LibraryInfo Program::adopt_open_library(const library::engine::Opened& opened) {
    auto workspace = std::make_shared<rings::workspace::LocalSchemaWorkspace>(
        opened.pool, std::string(workspace_id));
    const bool installed = state_->adopt(
        commands::OpenLibrary{.pool = opened.pool,
                              .workspace = workspace,
                              .target = opened.target,
                              .database = opened.info.database,
                              .library = std::make_shared<const library::LibraryInfo>(opened.info),
                              .opened_ms = opened.opened_ms,
                              .order = opened.order});
    if (!installed) {
        // A later opening (the user's, while the start-up reopen was finishing) is already
        // installed; this one's background work would run against a library the engine no longer
        // holds.
        return opened.info;
    }
    engine_->open_folders().note(opened.info.database, opened.info.folder);
    // Its server answers now: what restores and checks left there goes.
    sweeper_->again();
    // A send the last session was killed in may have left a file half done or never put in place.
    release::tidy_releases_at_open(*opened.pool,
                                   release::ReleaseSite{.open_folders = &engine_->open_folders(),
                                                        .settings_base = engine_->settings_base()},
                                   opened.info.database);
    // A thumbnail the last session was killed while making left its temporary file.
    sweep_thumbnail_files(opened.info.folder);
    (void)runtime_.upkeep().start_catch_up(opened.pool);
    // The picture files may have come or gone while the library was closed.
    look_for_pictures(opened.pool);

    // A later opening's report outranks this one's.
    const std::uint64_t generation = history_.take_generation();
    if (auto archive = rings::archive::ensure_archive(*opened.pool); !archive) {
        history_.record_failure(
            generation, history_place, "failed to open the archive", archive.error().display());
    } else {
        history_.clear(generation);
    }
    // Backups start once the archive script has run: its trigger changes wait for every reader of
    // the archive, and a backup's snapshot transaction is such a reader while its pg_dump queues
    // behind them, a wait across the two connections that the server cannot see as a deadlock.
    runtime_.backups().start_for(
        engine_->open_folders(),
        backup::Surroundings{.door = door_,
                             .backup_key =
                                 [credentials = runtime_.credentials()] {
                                     return credentials->backup_key();
                                 }},
        backup::Subject{.programs_folder = library::packed::default_bin_dir(options_.share_folder),
                        .target = opened.target,
                        .database = opened.info.database,
                        .library_folder = opened.info.folder},
        engine_->settings_base(),
        options_.error_log_dir);
    return opened.info;
}

void Program::recheck_pictures() {
    if (auto pool = state_->state_pool()) {
        look_for_pictures(std::move(*pool));
    }
}

void Program::look_for_pictures(std::shared_ptr<door::Pool> pool) {
    runtime_.pictures().request(
        std::move(pool), [support = support_dir_, environment = environment_] {
            return catalog::thumb::picture_settings(
                       library::registry::read_settings_snapshot(support), environment)
                .roots;
        });
}

void Program::sweep_thumbnail_files(const fs::path& library_folder) const {
    const fs::path thumbs =
        catalog::thumb::picture_settings(library::registry::read_settings_snapshot(support_dir_),
                                         environment_)
            .thumbs;
    (void)catalog::thumb::sweep_partials(thumbs);
    if (const fs::path own = library_folder / "thumbs"; own != thumbs) {
        (void)catalog::thumb::sweep_partials(own);
    }
}

namespace {

// The folders thumb_path reads from: the thumbnail folder, then the picture folders.
std::vector<fs::path> picture_scope(const catalog::thumb::PictureSettings& pictures) {
    std::vector<fs::path> folders{pictures.thumbs};
    folders.insert(folders.end(), pictures.roots.begin(), pictures.roots.end());
    return folders;
}

} // namespace

void Program::follow_picture_scope(const library::registry::PictureSettings* next,
                                   const std::function<void()>& change) {
    const std::lock_guard hold(scope_mutex_);
    const auto now = [&] {
        return picture_scope(catalog::thumb::picture_settings(
            library::registry::read_settings_snapshot(support_dir_), environment_));
    };
    const auto set = [&](const std::vector<fs::path>& folders) {
        if (!options_.set_asset_scope) {
            return;
        }
        for (const std::string& refused : options_.set_asset_scope(folders)) {
            std::fprintf(stderr, "could not allow the picture folder: %s\n", refused.c_str());
        }
    };
    if (next != nullptr) {
        library::registry::SettingsSnapshot written;
        written.pictures = library::registry::SettingsSnapshot::Pictures{.roots = next->roots,
                                                                         .thumbs = next->thumbs};
        std::vector<fs::path> both = now();
        for (fs::path& folder :
             picture_scope(catalog::thumb::picture_settings(written, environment_))) {
            both.push_back(std::move(folder));
        }
        set(both);
    }
    if (change) {
        change();
    }
    set(now());
}

void Program::end_outside_work() {
    backup::restore::stop_restores();
    sweeper_->stop();
}

void Program::close_engine() {
    // A restore holds the engine for as long as it runs: it is ended first.
    end_outside_work();
    auto locked = engine_->lock();
    locked->close();
}

} // namespace app
