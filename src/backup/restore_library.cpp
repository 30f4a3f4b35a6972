#include "backup/restore_library.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "library/packed.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// Removes only empty folders: whatever else is there was never the restore's. A subfolder is
// removed only in the folder itself, never through a link put in its place.
void remove_leftovers(const fs::path& folder, const Leftovers& leftovers) {
    const common::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& sub : leftovers.subfolders) {
        if (opened) {
            ::unlinkat(opened.get(), sub.c_str(), AT_REMOVEDIR);
        }
    }
    if (leftovers.folder) {
        ::rmdir(folder.c_str());
    }
}

constexpr std::string_view note_prefix = ".restoring-";
// A note is a few words and a path.
constexpr std::size_t longest_note = std::size_t{64} * 1024;

fs::path notes_folder(const fs::path& support_dir) {
    return support_dir / "restores";
}

bool lock_if_free(int file) {
    while (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Whether the open file is still the one the folder names `name`.
bool still_named(int folder, const std::string& name, int file) {
    struct stat held {};

    struct stat named {};

    return ::fstat(file, &held) == 0 &&
           ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// The note's text: the words "folder" (when the restore made the folder) and the subfolders it
// made, on the first line; then the folder's path as it is, to the end.
std::string note_text(const fs::path& folder, const Leftovers& leftovers) {
    std::string text = leftovers.folder ? "folder" : "";
    for (const std::string& sub : leftovers.subfolders) {
        text += text.empty() ? sub : " " + sub;
    }
    return text + "\n" + folder.string();
}

// What a note names, or none for a text that is not a note.
std::optional<std::pair<fs::path, Leftovers>> read_note(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const fs::path folder(std::string(text.substr(end + 1)));
    if (!folder.is_absolute()) {
        return std::nullopt;
    }
    Leftovers leftovers;
    std::string_view words = text.substr(0, end);
    while (!words.empty()) {
        const std::size_t space = words.find(' ');
        const std::string_view word = words.substr(0, space);
        words.remove_prefix(space == std::string_view::npos ? words.size() : space + 1);
        if (word == "folder") {
            leftovers.folder = true;
        } else if (word == "thumbs" || word == "releases" || word == "exports") {
            leftovers.subfolders.emplace_back(word);
        } else {
            return std::nullopt;
        }
    }
    return std::make_pair(folder, leftovers);
}

// The note in the support folder that names what a running restore made in its chosen folder,
// locked for as long as it runs; it goes when the restore has ended. A program's end leaves it
// unlocked for the next start (sweep_left_folders).
class FolderNote {
public:
    FolderNote() = default;
    FolderNote(const FolderNote&) = delete;
    FolderNote& operator=(const FolderNote&) = delete;

    ~FolderNote() {
        if (file_) {
            // Removed while still locked: no sweep takes it for a leftover meanwhile.
            ::unlink(path_.c_str());
        }
    }

    // Writes the note; a note that cannot be written leaves the restore as it was before notes.
    void write(const fs::path& support_dir, const fs::path& folder, const Leftovers& leftovers) {
        const fs::path notes = notes_folder(support_dir);
        std::error_code error;
        fs::create_directories(notes, error);
        if (error || ::chmod(notes.c_str(), 0700) != 0) {
            return;
        }
        const common::UniqueFd above(::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above) {
            return;
        }
        // A start sweeping notes at this moment may take a fresh note's lock first and remove it.
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::string path = (notes / fmt::format("{}XXXXXX", note_prefix)).string();
            common::UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
            if (!file) {
                return;
            }
            const std::string name = fs::path(path).filename().string();
            if (!lock_if_free(file.get()) || !still_named(above.get(), name, file.get())) {
                continue;
            }
            if (common::write_all(file.get(), note_text(folder, leftovers)) != 0) {
                ::unlink(path.c_str());
                return;
            }
            file_ = std::move(file);
            path_ = path;
            return;
        }
    }

private:
    common::UniqueFd file_;
    fs::path path_;
};

} // namespace

Result<library::engine::Opened> restore_as_library(library::engine::SharedEngine& shared,
                                                   const Request& request,
                                                   const fs::path& error_log_dir) {
    const library::engine::Surroundings& surroundings = shared.surroundings();
    const fs::path programs = library::packed::default_bin_dir(surroundings.share_folder);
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

    const Place place{.door = surroundings.door,
                      .programs_folder = programs,
                      .error_log_dir = error_log_dir,
                      .statement_limit = request.statement_limit.value_or(
                          key ? sealed_statement_limit : plain_statement_limit)};
    // What the folder held is read under the engine, where creations begin: another restore into
    // the same folder has either made what it makes there already, or begins after this one.
    std::optional<library::engine::SharedEngine::Locked> held(std::in_place, shared.lock());
    library::engine::LibraryEngine* engine = &**held;
    const Leftovers leftovers = leftovers_of(request.folder);
    FolderNote note;
    if (leftovers.folder || !leftovers.subfolders.empty()) {
        note.write(engine->support_dir(), request.folder, leftovers);
    }
    std::optional<std::string> previous =
        engine->open_library() ? engine->current_id() : std::nullopt;
    // A fill that failed while the engine was let go changed nothing the engine holds.
    bool filled_alone_and_failed = false;
    Result<library::engine::Making> begun =
        engine->begin_creation(name, request.folder, std::nullopt, std::nullopt);
    // A restore into the local server fills a database no one else uses and needs nothing the
    // engine holds: meanwhile libraries open, switch and count. A packed library's database lives
    // in the cluster the engine holds for the new folder, so its restore keeps the engine.
    const bool alone = begun && door::target_named(begun->target) == door::Target::local;
    Result<library::engine::Opened> made = [&]() -> Result<library::engine::Opened> {
        TC_TRY(begun);
        if (alone) {
            held.reset();
        }
        const Result<void> filled = library::engine::fill_created(
            surroundings.door, *begun, [&](std::string_view target, std::string_view database) {
                return restore_into(place, target, database, request.file, key);
            });
        if (!held) {
            held.emplace(shared.lock());
            engine = &**held;
            previous = engine->open_library() ? engine->current_id() : std::nullopt;
        }
        if (!filled) {
            filled_alone_and_failed = alone;
            if (!alone) {
                engine->close();
            }
            return common::fail(filled.error());
        }
        return engine->finish_creation(*begun);
    }();
    if (!made) {
        // What the engine made in the folder goes while the folder is still claimed (or the engine
        // held), so that no other creation there meets it half gone.
        remove_leftovers(request.folder, leftovers);
        if (begun) {
            engine->give_up_creation(*begun);
        }
    }
    // The library that was open before opens again when this restore closed it on its way (a
    // failed making of the database or opening of the new library, a packed library's cluster).
    if (!made && previous && !filled_alone_and_failed && !engine->open_library()) {
        if (auto reopened = engine->open(*previous); !reopened) {
            static_cast<void>(
                errlog::record_in(error_log_dir, reopen_place, reopened.failure_text()));
        }
    }
    held.reset();
    if (made) {
        if (auto finished = finish_restore(place, begun->target, begun->database); !finished) {
            static_cast<void>(errlog::record_in(error_log_dir, log_place, finished.failure_text()));
        }
    } else if (begun) {
        // Nothing of a failed restore stays: its database goes too.
        if (auto dropped = drop_unfinished(place, begun->target, begun->database); !dropped) {
            static_cast<void>(errlog::record_in(error_log_dir, log_place, dropped.failure_text()));
        }
    }
    return made;
}

std::size_t sweep_left_folders(const fs::path& support_dir) {
    const fs::path notes = notes_folder(support_dir);
    const common::UniqueFd above(
        ::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!above) {
        return 0;
    }
    std::vector<std::string> names;
    {
        std::error_code error;
        fs::directory_iterator entries(notes, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::string name = entries->path().filename().string();
            if (name.starts_with(note_prefix)) {
                names.push_back(std::move(name));
            }
        }
    }

    struct Note {
        std::string name;
        common::UniqueFd file;
        bool left = false; // its restore no longer runs: this sweep holds its lock
        std::optional<std::pair<fs::path, Leftovers>> names;
    };

    std::vector<Note> read;
    for (const std::string& name : names) {
        // Only a regular file of a note's size, never through a link; a note cut off as it was
        // written names nothing.
        const common::Result<std::string> text =
            common::read_file_at(above.get(), name, notes / name, longest_note);
        if (!text) {
            continue;
        }
        common::UniqueFd file(::openat(
            above.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));

        struct stat info {};

        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        const bool left = lock_if_free(file.get()) && still_named(above.get(), name, file.get());
        read.push_back(
            Note{.name = name, .file = std::move(file), .left = left, .names = read_note(*text)});
    }
    const auto running_in = [&](const fs::path& folder) {
        return std::any_of(read.begin(), read.end(), [&](const Note& note) {
            return !note.left && note.names &&
                   note.names->first.lexically_normal() == folder.lexically_normal();
        });
    };
    std::size_t swept = 0;
    for (const Note& note : read) {
        if (!note.left) {
            continue;
        }
        // Nothing where a library lives now, or where a running restore fills it again.
        if (note.names && !holds_library_file(note.names->first) &&
            !running_in(note.names->first)) {
            remove_leftovers(note.names->first, note.names->second);
        }
        if (::unlinkat(above.get(), note.name.c_str(), 0) == 0) {
            ++swept;
        }
    }
    return swept;
}

} // namespace backup::restore
