#include "backup/restore_commands.hpp"

#include "backup/commands.hpp"
#include "backup/restore.hpp"
#include "common/text.hpp"
#include "errlog/errlog.hpp"
#include "library/commands.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "library/packed.hpp"
#include "library/picked.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace backup {

namespace {

namespace fs = std::filesystem;
using common::Result;
using nlohmann::ordered_json;

constexpr std::string_view file_not_picked_text =
    "Choose the backup with Choose the backup… first; nothing was restored.";
constexpr std::string_view folder_not_picked_text =
    "Choose the folder for the restored library with Choose… first; nothing was restored.";
constexpr std::string_view no_name_text = "Give the restored library a name.";
constexpr std::string_view folder_taken_text =
    "A library already lives in that folder. Choose an empty folder for the restored library.";
constexpr std::string_view reopen_place = "restore: reopening the library";

// What the curator asked for, read before the engine is held.
struct Request {
    fs::path file;
    std::string name;
    fs::path folder;
    std::optional<std::string> recovery_key;
    std::optional<seal::Key> stored_key;
};

Result<Request> read_request(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string file, lib::required<std::string>(call, "file"));
    TC_ASSIGN_OR_RETURN(std::string name, lib::required<std::string>(call, "name"));
    TC_ASSIGN_OR_RETURN(const std::string folder, lib::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> recovery_key,
                        lib::optional<std::string>(call, "recoveryKey"));
    if (!library::picked::file_was_picked(call.context.picked, file)) {
        return common::fail(std::string(file_not_picked_text));
    }
    if (!library::picked::was_picked(call.context.picked, folder)) {
        return common::fail(std::string(folder_not_picked_text));
    }
    if (!call.context.credentials) {
        return common::fail(std::string(no_keyring_text));
    }
    TC_ASSIGN_OR_RETURN(const std::optional<seal::Key> stored,
                        call.context.credentials->stored_backup_key());
    return Request{.file = file,
                   .name = std::move(name),
                   .folder = folder,
                   .recovery_key = std::move(recovery_key),
                   .stored_key = stored};
}

bool holds_library_file(const fs::path& folder) {
    struct stat info {};

    return ::lstat((folder / "library.json").c_str(), &info) == 0;
}

// Everything done while the engine is held: the checks that read the folder and the file, then the
// new library filled from the backup. When that fails after the engine let go of the library that
// was open, that library is opened again.
Result<library::engine::Opened> restore_held(library::engine::LibraryEngine& engine,
                                             const Request& request,
                                             const fs::path& error_log_dir) {
    const fs::path programs = library::packed::default_bin_dir(engine.surroundings().share_folder);
    const std::string name(common::trimmed(request.name));
    if (name.empty()) {
        return common::fail(std::string(no_name_text));
    }
    if (holds_library_file(request.folder)) {
        return common::fail(std::string(folder_taken_text));
    }
    std::optional<seal::Key> typed;
    if (request.recovery_key) {
        const std::string_view key_text = common::trimmed(*request.recovery_key);
        if (!key_text.empty()) {
            TC_ASSIGN_OR_RETURN(typed, restore::parse_recovery_key(key_text));
        }
    }
    TC_ASSIGN_OR_RETURN(const std::optional<seal::Key> key,
                        restore::opening_key(request.file, typed, request.stored_key));

    const std::optional<std::string> previous =
        engine.open_library() ? engine.current_id() : std::nullopt;
    Result<library::engine::Opened> made = engine.create_filled(
        name,
        request.folder,
        std::nullopt,
        std::nullopt,
        restore::restore_into_new(restore::Place{.door = engine.surroundings().door,
                                                 .programs_folder = programs,
                                                 .error_log_dir = error_log_dir},
                                  request.file,
                                  key));
    if (!made && previous && !engine.open_library()) {
        if (auto reopened = engine.open(*previous); !reopened) {
            static_cast<void>(
                errlog::record_in(error_log_dir, reopen_place, reopened.failure_text()));
        }
    }
    return made;
}

Result<ordered_json> library_restore(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const Request request, read_request(call));
    if (call.context.libraries == nullptr) {
        return common::fail("the library engine is not running");
    }
    std::optional<library::engine::Opened> opened;
    nlohmann::json settings;
    std::optional<std::string> failure;
    library::EngineAfter after;
    {
        auto locked = call.context.libraries->lock();
        Result<library::engine::Opened> made =
            restore_held(*locked, request, call.context.error_log_dir);
        if (made) {
            opened = std::move(*made);
            settings = locked->settings_get();
        } else {
            failure = made.failure_text();
            after = library::engine_after(*locked);
        }
    }
    if (failure) {
        library::settle_after(call, after);
        return common::fail(*failure);
    }
    return library::adopt_opened(call, *opened, settings);
}

Result<ordered_json> library_recovery_key(const lib::Call& call) {
    if (!call.context.credentials) {
        return common::fail(std::string(no_keyring_text));
    }
    TC_ASSIGN_OR_RETURN(const seal::Key key, call.context.credentials->backup_key());
    return ordered_json(restore::recovery_key_text(key));
}

} // namespace

std::vector<lib::CommandRow> restore_command_rows() {
    using lib::Gate;
    using lib::Runs;
    return {
        {.name = "library_restore",
         .runs = Runs::blocking,
         .gate = Gate::history_store_writable,
         .handler = library_restore},
        {.name = "library_recovery_key",
         .runs = Runs::task,
         .gate = Gate::none,
         .handler = library_recovery_key},
    };
}

} // namespace backup
