#include "backup/restore_library.hpp"

#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "errlog/errlog.hpp"
#include "library/packed.hpp"
#include "library/registry.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace backup::restore {

namespace fs = std::filesystem;
using common::Result;
using library::engine::FolderIdentity;

namespace {

constexpr std::string_view cluster_folder = "postgres";
// How deep a packed library's data folder nests its folders, with room to spare: nothing the
// server makes goes deeper.
constexpr std::size_t cluster_depth_limit = 32;

bool holds_library_file(const fs::path& folder) {
    struct stat info {};

    return ::lstat((folder / "library.json").c_str(), &info) == 0;
}

bool holds_library_file(int folder) {
    struct stat info {};

    return ::fstatat(folder, "library.json", &info, AT_SYMLINK_NOFOLLOW) == 0;
}

FolderIdentity identity_of(const struct stat& info) {
    return FolderIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                          .inode = static_cast<std::uint64_t>(info.st_ino)};
}

// The folder `name` directly inside the open folder, not through a link; none when it is no
// folder.
std::optional<FolderIdentity> identity_at(int folder, const std::string& name) {
    struct stat info {};

    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return identity_of(info);
}

// What a restore makes in its chosen folder, for its own clean-up and for the note the next start
// reads: the folder when it was not there, the engine's subfolders that were not, a packed
// library's data folder, the database (its door target and name), and the folder's identity once
// it is there.
struct Leftovers {
    bool folder = false;
    std::vector<std::string> subfolders;
    bool cluster = false;
    std::string target;
    std::string database;
    std::optional<FolderIdentity> made;
};

// Before the creation begins: whether the folder is there.
Leftovers leftovers_before(const fs::path& folder) {
    Leftovers out;
    std::error_code error;
    out.folder = !fs::exists(folder, error);
    return out;
}

// Once the folder is there and nothing is made in it yet.
void complete(Leftovers& leftovers,
              const fs::path& folder,
              std::string_view target,
              std::string_view database,
              const FolderIdentity& made) {
    std::error_code error;
    leftovers.subfolders.clear();
    for (const char* sub : {"thumbs", "releases", "exports"}) {
        if (!fs::exists(folder / sub, error)) {
            leftovers.subfolders.emplace_back(sub);
        }
    }
    leftovers.cluster = door::target_named(target) == door::Target::packed &&
                        !fs::exists(folder / cluster_folder, error);
    leftovers.target = target;
    leftovers.database = database;
    leftovers.made = made;
}

// Where the open folder is now, or none when it was deleted.
std::optional<fs::path> where_now(int folder) {
    std::error_code error;
    fs::path now = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(folder), error);
    if (error || !now.is_absolute() || now.native().ends_with(" (deleted)")) {
        return std::nullopt;
    }
    return now;
}

// The data folder of a packed library in the open folder, opened without following a link (one
// planted at that name is refused) and only on the folder's own file system.
common::UniqueFd open_cluster_folder(int folder) {
    common::UniqueFd data(::openat(folder,
                                   std::string(cluster_folder).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

    struct stat above {};

    struct stat inside {};

    if (!data || ::fstat(folder, &above) != 0 || ::fstat(data.get(), &inside) != 0 ||
        above.st_dev != inside.st_dev) {
        return {};
    }
    return data;
}

// Stops the server of the open data folder, when its postmaster.pid names a live postgres of that
// very folder (found where the folder is now, not through the name it was reached by); false when
// one still runs.
bool no_server_in(const Place& place, int data) {
    const std::optional<fs::path> data_dir = where_now(data);
    if (!data_dir) {
        return true;
    }
    const auto left = library::packed::postmaster_pid_port(*data_dir);
    if (!left || !library::packed::postmaster_is_ours(*data_dir, left->first)) {
        return true;
    }
    const common::Result<void> stopped = library::packed::stop(
        place.door,
        library::packed::Cluster(library::packed::ClusterPlace{.data_dir = *data_dir,
                                                               .bin_dir = place.programs_folder,
                                                               .pid = left->first,
                                                               .port = left->second}));
    return stopped && !library::packed::pid_alive(left->first);
}

// Removes the data folder of the open folder with all it holds, once no server runs in it: never
// through a link, never into another file system. False when its server still runs.
bool remove_cluster_folder(const Place& place, int folder) {
    const common::UniqueFd data = open_cluster_folder(folder);
    if (!data) {
        return true;
    }
    if (!no_server_in(place, data.get())) {
        return false;
    }
    if (common::empty_folder(data.get(), cluster_depth_limit)) {
        ::unlinkat(folder, std::string(cluster_folder).c_str(), AT_REMOVEDIR);
    }
    return true;
}

std::optional<std::uint64_t> number_in(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Removes what a program ended while it wrote library.json left of it in the open folder: the
// temporary sibling ".library.json.{process id}-{n}.tmp" of a process that is gone, a regular file
// of this user only.
void remove_half_written_library_file(int folder) {
    constexpr std::string_view start = ".library.json.";
    constexpr std::string_view end = ".tmp";
    auto names = common::names_in(folder);
    for (const std::string& name : names.value_or(std::vector<std::string>())) {
        if (!name.starts_with(start) || !name.ends_with(end)) {
            continue;
        }
        const std::string_view middle =
            std::string_view(name).substr(start.size(), name.size() - start.size() - end.size());
        const std::size_t dash = middle.find('-');
        const std::optional<std::uint64_t> writer = number_in(middle.substr(0, dash));
        if (dash == std::string_view::npos || !writer || !number_in(middle.substr(dash + 1)) ||
            *writer == 0 ||
            *writer > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) ||
            ::kill(static_cast<pid_t>(*writer), 0) == 0 || errno != ESRCH) {
            continue;
        }

        struct stat info {};

        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

// The leftovers a note names, removed at the folder's path: only while the path names the folder
// the restore made or was given (a note written before the folder was there names no identity and
// only empty folders). Subfolders go only when empty, the data folder once no server runs in it.
// False when its server could not be stopped, for a later sweep.
bool remove_noted(const Place& place, const fs::path& path, const Leftovers& leftovers) {
    const common::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        struct stat info {};

        if (::fstat(folder.get(), &info) != 0 ||
            (leftovers.made && identity_of(info) != *leftovers.made)) {
            return true;
        }
        for (const std::string& sub : leftovers.subfolders) {
            ::unlinkat(folder.get(), sub.c_str(), AT_REMOVEDIR);
        }
        if (leftovers.made) {
            remove_half_written_library_file(folder.get());
        }
        if (leftovers.cluster && leftovers.made && !remove_cluster_folder(place, folder.get())) {
            return false;
        }
    }
    if (leftovers.folder) {
        ::rmdir(path.c_str());
    }
    return true;
}

// What a restore made in its folder, each held open as it found it once made: a clean-up removes
// those and no folder that another creation put at the same name since (which cannot take the
// inode of one held open).
struct Made {
    struct Inside {
        std::string name;
        std::shared_ptr<const common::UniqueFd> held;
    };

    std::shared_ptr<const common::UniqueFd> folder;
    FolderIdentity identity;
    std::vector<Inside> inside;
};

std::optional<FolderIdentity> identity_of_open(int folder) {
    struct stat info {};

    if (::fstat(folder, &info) != 0) {
        return std::nullopt;
    }
    return identity_of(info);
}

Made made_by(const library::engine::Making& begun, const Leftovers& leftovers) {
    Made out{.folder = begun.held_folder, .identity = begun.identity, .inside = {}};
    std::vector<std::string> names = leftovers.subfolders;
    if (leftovers.cluster) {
        names.emplace_back(cluster_folder);
    }
    for (const std::string& name : names) {
        auto held = std::make_shared<const common::UniqueFd>(::openat(
            out.folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (*held) {
            out.inside.push_back(Made::Inside{.name = name, .held = std::move(held)});
        }
    }
    return out;
}

// Removes what the restore made, each only while it is still what the restore made, in the folder
// it made or was given wherever that went meanwhile: its library.json when it names the restore's
// database (written before the library failed to open), the subfolders when empty, the data folder
// once no server runs in it; nothing where another library lives now. The folder itself goes
// when the restore made it, it is still at its path and empty.
void remove_made(const Place& place,
                 const fs::path& path,
                 const Made& made,
                 const Leftovers& leftovers) {
    const int folder = made.folder->get();
    if (holds_library_file(folder)) {
        const std::optional<fs::path> now = where_now(folder);
        const auto file = now ? library::registry::load_library_file(*now)
                              : common::Result<library::registry::LibraryFile>(
                                    common::fail("the folder is gone"));
        if (!file || file->database != leftovers.database) {
            return;
        }
        ::unlinkat(folder, "library.json", 0);
    }
    for (const Made::Inside& inside : made.inside) {
        const std::optional<FolderIdentity> there = identity_at(folder, inside.name);
        if (!there || there != identity_of_open(inside.held->get())) {
            continue;
        }
        if (inside.name != cluster_folder) {
            ::unlinkat(folder, inside.name.c_str(), AT_REMOVEDIR);
        } else {
            static_cast<void>(remove_cluster_folder(place, folder));
        }
    }
    if (leftovers.folder && library::engine::identity_of(path) == std::optional(made.identity)) {
        ::rmdir(path.c_str());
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

// The note's text: on the first line the words "folder" (when the restore made the folder), the
// subfolders it made, "postgres" (a packed library's data folder it makes), "target=" and
// "database=" with its database, and "made=" with the folder's device and inode once it is there;
// then the folder's path as it is, to the end.
std::string note_text(const fs::path& folder, const Leftovers& leftovers) {
    std::vector<std::string> words;
    if (leftovers.folder) {
        words.emplace_back("folder");
    }
    words.insert(words.end(), leftovers.subfolders.begin(), leftovers.subfolders.end());
    if (leftovers.cluster) {
        words.emplace_back(cluster_folder);
    }
    if (!leftovers.target.empty()) {
        words.push_back("target=" + leftovers.target);
    }
    if (!leftovers.database.empty()) {
        words.push_back("database=" + leftovers.database);
    }
    if (leftovers.made) {
        words.push_back(fmt::format("made={}:{}", leftovers.made->device, leftovers.made->inode));
    }
    std::string text;
    for (const std::string& word : words) {
        text += text.empty() ? word : " " + word;
    }
    return text + "\n" + folder.string();
}

// One word of a note's first line into the leftovers; false for a word no note holds.
bool read_word(std::string_view word, Leftovers& leftovers) {
    if (word == "folder") {
        leftovers.folder = true;
    } else if (word == "thumbs" || word == "releases" || word == "exports") {
        leftovers.subfolders.emplace_back(word);
    } else if (word == cluster_folder) {
        leftovers.cluster = true;
    } else if (word.starts_with("target=")) {
        leftovers.target = word.substr(7);
        return door::target_named(leftovers.target).has_value();
    } else if (word.starts_with("database=")) {
        leftovers.database = word.substr(9);
        return door::name_ok(leftovers.database);
    } else if (word.starts_with("made=")) {
        const std::string_view both = word.substr(5);
        const std::size_t colon = both.find(':');
        const auto device = number_in(both.substr(0, colon));
        const auto inode =
            colon == std::string_view::npos ? std::nullopt : number_in(both.substr(colon + 1));
        if (!device || !inode) {
            return false;
        }
        leftovers.made = FolderIdentity{.device = *device, .inode = *inode};
    } else {
        return false;
    }
    return true;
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
        if (!read_word(word, leftovers)) {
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

    ~FolderNote() { let_go(); }

    // Writes the note, in place of the one written before: the new one is there, locked, before the
    // old one goes. A note that cannot be written leaves the restore as it was before notes.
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
            let_go();
            file_ = std::move(file);
            path_ = path;
            return;
        }
    }

private:
    void let_go() {
        if (file_) {
            // Removed while still locked: no sweep takes it for a leftover meanwhile.
            ::unlink(path_.c_str());
            file_.reset();
        }
    }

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
    const fs::path support_dir = engine->support_dir();
    Leftovers leftovers = leftovers_before(request.folder);
    FolderNote note;
    if (leftovers.folder) {
        note.write(support_dir, request.folder, leftovers);
    }
    std::optional<std::string> previous =
        engine->open_library() ? engine->current_id() : std::nullopt;
    // A fill that failed while the engine was let go changed nothing the engine holds.
    bool filled_alone_and_failed = false;
    // The database carries the restore's mark from its making, and this restore keeps it from the
    // sweeps of every copy of the program from before then: killed at any moment, it leaves
    // nothing that looks like a library.
    std::optional<std::pair<std::string, std::string>> announced;
    Result<library::engine::Making> begun = engine->begin_creation(
        name,
        request.folder,
        std::nullopt,
        std::nullopt,
        [&](std::string_view target, std::string_view database, const FolderIdentity& folder) {
            complete(leftovers, request.folder, target, database, folder);
            note.write(support_dir, request.folder, leftovers);
            announced.emplace(target, database);
            // A packed library's cluster does not run yet: restore_into keeps its database as
            // the fill begins.
            static_cast<void>(keep_new_database(place, target, database));
        },
        restoring_mark_from_now());
    if (!begun && announced) {
        let_go_of_database(announced->first, announced->second);
    }
    const std::optional<Made> made_here =
        begun ? std::optional(made_by(*begun, leftovers)) : std::nullopt;
    // A restore into the local server fills a database no one else uses and needs nothing the
    // engine holds: meanwhile libraries open, switch and count. A packed library's database lives
    // in the cluster the engine holds for the new folder, so its restore keeps the engine.
    const bool alone = begun && door::target_named(begun->target) == door::Target::local;
    Result<library::engine::Opened> made = [&]() -> Result<library::engine::Opened> {
        TC_TRY(begun);
        if (alone) {
            held.reset();
        }
        Result<void> filled = library::engine::fill_created(
            surroundings.door, *begun, [&](std::string_view target, std::string_view database) {
                return restore_into(place, target, database, request.file, key);
            });
        // The database is a library's before library.json and the registry name it: no sweep of
        // any copy of the program drops it from then on, and should the program end before the
        // registry names it, its note tells the next start to drop it.
        if (filled) {
            if (auto marked = finish_restore(place, begun->target, begun->database); !marked) {
                static_cast<void>(
                    errlog::record_in(error_log_dir, log_place, marked.failure_text()));
                filled = common::fail(std::string(not_restored_text));
            }
        }
        if (!held) {
            held.emplace(shared.lock());
            engine = &**held;
            previous = engine->open_library() ? engine->current_id() : std::nullopt;
        }
        if (!filled) {
            filled_alone_and_failed = alone;
            return common::fail(filled.error());
        }
        Result<library::engine::Opened> finished = engine->finish_creation(*begun);
        if (!finished &&
            finished.failure_text() == library::engine::folder_replaced_text(begun->folder)) {
            return common::fail(std::string(folder_replaced_text));
        }
        return finished;
    }();
    if (!made) {
        // What the restore made goes while the folder is still claimed (or the engine held), so
        // that no other creation there meets it half gone; a packed library's cluster stops first.
        if (begun && !alone) {
            engine->close();
        }
        if (made_here) {
            remove_made(place, request.folder, *made_here, leftovers);
        } else {
            static_cast<void>(remove_noted(place, request.folder, leftovers));
        }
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
    // Nothing of a failed restore stays: its database goes too (a packed library's went with its
    // data folder).
    if (!made && begun &&
        !(leftovers.cluster && door::target_named(begun->target) == door::Target::packed)) {
        if (auto dropped = drop_unfinished(place, begun->target, begun->database); !dropped) {
            static_cast<void>(errlog::record_in(error_log_dir, log_place, dropped.failure_text()));
        }
    }
    return made;
}

LeftNotes sweep_left_folders(const fs::path& support_dir,
                             const Place& place,
                             const std::vector<std::string>& registered) {
    LeftNotes out;
    const fs::path notes = notes_folder(support_dir);
    const common::UniqueFd above(
        ::open(notes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!above) {
        return out;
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
        const std::optional<FolderIdentity> there = library::engine::identity_of(folder);
        return std::any_of(read.begin(), read.end(), [&](const Note& note) {
            return !note.left && note.names &&
                   (note.names->first.lexically_normal() == folder.lexically_normal() ||
                    (there && note.names->second.made == there));
        });
    };
    for (const Note& note : read) {
        if (!note.left) {
            continue;
        }
        bool stays = false;
        if (note.names) {
            const auto& [folder, leftovers] = *note.names;
            // Where a library lives now, nothing goes; its database too when the restore got so
            // far that the library is whole.
            bool database_kept = false;
            if (holds_library_file(folder)) {
                const auto file = library::registry::load_library_file(folder);
                database_kept =
                    file && file->database == leftovers.database &&
                    (!leftovers.made || library::engine::identity_of(folder) == leftovers.made);
            } else if (!running_in(folder)) {
                stays = !remove_noted(place, folder, leftovers);
            }
            // A packed library's database lives in its data folder, and goes with it.
            if (!database_kept && !stays && !leftovers.database.empty() &&
                door::target_named(leftovers.target) == door::Target::local) {
                stays =
                    drop_left_database(place, leftovers.target, leftovers.database, registered) ==
                    LeftDatabase::later;
            }
        }
        if (stays) {
            out.again = true;
        } else if (::unlinkat(above.get(), note.name.c_str(), 0) == 0) {
            ++out.swept;
        }
    }
    return out;
}

} // namespace backup::restore
