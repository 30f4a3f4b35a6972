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
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    restore::StoredKey stored_key;
    // The curator confirmed that a plain dump comes from a source they trust.
    bool trusted = false;
};

Result<Request> read_request(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string file, lib::required<std::string>(call, "file"));
    TC_ASSIGN_OR_RETURN(std::string name, lib::required<std::string>(call, "name"));
    TC_ASSIGN_OR_RETURN(const std::string folder, lib::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> recovery_key,
                        lib::optional<std::string>(call, "recoveryKey"));
    TC_ASSIGN_OR_RETURN(const std::optional<bool> trusted,
                        lib::optional<bool>(call, "trustedSource"));
    if (!library::picked::file_was_picked(call.context.picked, file)) {
        return common::fail(std::string(file_not_picked_text));
    }
    if (!library::picked::was_picked(call.context.picked, folder)) {
        return common::fail(std::string(folder_not_picked_text));
    }
    restore::StoredKey stored;
    if (call.context.credentials) {
        stored = [credentials = call.context.credentials] {
            return credentials->stored_backup_key();
        };
    } else {
        stored = [] {
            return common::Result<std::optional<seal::Key>>(
                common::fail(std::string(no_keyring_text)));
        };
    }
    return Request{.file = file,
                   .name = std::move(name),
                   .folder = folder,
                   .recovery_key = std::move(recovery_key),
                   .stored_key = std::move(stored),
                   .trusted = trusted.value_or(false)};
}

bool holds_library_file(const fs::path& folder) {
    struct stat info {};

    return ::lstat((folder / "library.json").c_str(), &info) == 0;
}

// What a failed restore may leave in the chosen folder: the folder itself when it was made for it,
// and the engine's empty subfolders.
struct Leftovers {
    bool folder = false;
    std::vector<std::string> subfolders;
};

Leftovers leftovers_of(const fs::path& folder) {
    Leftovers out;
    std::error_code error;
    out.folder = !fs::exists(folder, error);
    for (const char* sub : {"thumbs", "releases", "exports"}) {
        if (out.folder || !fs::exists(folder / sub, error)) {
            out.subfolders.emplace_back(sub);
        }
    }
    return out;
}

// Removes only empty folders: whatever else is there was never the restore's.
void remove_leftovers(const fs::path& folder, const Leftovers& leftovers) {
    for (const std::string& sub : leftovers.subfolders) {
        ::rmdir((folder / sub).c_str());
    }
    if (leftovers.folder) {
        ::rmdir(folder.c_str());
    }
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
    if (!key && !request.trusted) {
        return common::fail(std::string(restore::untrusted_text));
    }

    const restore::Place place{.door = engine.surroundings().door,
                               .programs_folder = programs,
                               .error_log_dir = error_log_dir};
    const Leftovers leftovers = leftovers_of(request.folder);
    // The database the engine made for the restore, once the filler was given it.
    std::optional<std::pair<std::string, std::string>> made_database;
    const std::optional<std::string> previous =
        engine.open_library() ? engine.current_id() : std::nullopt;
    Result<library::engine::Opened> made = engine.create_filled(
        name,
        request.folder,
        std::nullopt,
        std::nullopt,
        [&](std::string_view target, std::string_view database) {
            made_database.emplace(std::string(target), std::string(database));
            return restore::restore_into(place, target, database, request.file, key);
        });
    if (made && made_database) {
        if (auto finished =
                restore::finish_restore(place, made_database->first, made_database->second);
            !finished) {
            static_cast<void>(
                errlog::record_in(error_log_dir, restore::log_place, finished.failure_text()));
        }
    }
    if (!made) {
        // Nothing of a failed restore stays: its database and what the engine made in the folder.
        if (made_database) {
            if (auto dropped =
                    restore::drop_unfinished(place, made_database->first, made_database->second);
                !dropped) {
                static_cast<void>(
                    errlog::record_in(error_log_dir, restore::log_place, dropped.failure_text()));
            }
        }
        remove_leftovers(request.folder, leftovers);
    }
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
