#include "backup/restore_library.hpp"

#include "common/text.hpp"
#include "errlog/errlog.hpp"
#include "library/packed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

namespace backup::restore {

namespace fs = std::filesystem;
using common::Result;

namespace {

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

} // namespace

Result<library::engine::Opened> restore_as_library(library::engine::LibraryEngine& engine,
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
            TC_ASSIGN_OR_RETURN(typed, parse_recovery_key(key_text));
        }
    }
    TC_ASSIGN_OR_RETURN(const std::optional<seal::Key> key,
                        opening_key(request.file, typed, request.stored_key));
    if (!key && !request.trusted) {
        return common::fail(std::string(untrusted_text));
    }

    const Place place{.door = engine.surroundings().door,
                      .programs_folder = programs,
                      .error_log_dir = error_log_dir,
                      .statement_limit = request.statement_limit.value_or(
                          key ? sealed_statement_limit : plain_statement_limit)};
    const Leftovers leftovers = leftovers_of(request.folder);
    // The database the engine made for the restore, once the filler was given it.
    std::optional<std::pair<std::string, std::string>> made_database;
    const std::optional<std::string> previous =
        engine.open_library() ? engine.current_id() : std::nullopt;
    Result<library::engine::Opened> made =
        engine.create_filled(name,
                             request.folder,
                             std::nullopt,
                             std::nullopt,
                             [&](std::string_view target, std::string_view database) {
                                 made_database.emplace(std::string(target), std::string(database));
                                 return restore_into(place, target, database, request.file, key);
                             });
    if (made && made_database) {
        if (auto finished = finish_restore(place, made_database->first, made_database->second);
            !finished) {
            static_cast<void>(errlog::record_in(error_log_dir, log_place, finished.failure_text()));
        }
    }
    if (!made) {
        // Nothing of a failed restore stays: its database and what the engine made in the folder.
        if (made_database) {
            if (auto dropped = drop_unfinished(place, made_database->first, made_database->second);
                !dropped) {
                static_cast<void>(
                    errlog::record_in(error_log_dir, log_place, dropped.failure_text()));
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

} // namespace backup::restore
