#pragma once

// The library engine: the one owner of which library is open and of the private cluster it started
// for a packed library. The program makes one engine and shares it behind SharedEngine; every
// method below expects that lock to be held by its caller and never takes it itself, so opening,
// creating, switching, moving and closing run one at a time.
//
// Process-wide, beside the engine: the clusters owned by an engine of this process (see
// engine.cpp).

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "door/door.hpp"
#include "library/layout.hpp"
#include "library/packed.hpp"
#include "library/packed_holds.hpp"
#include "library/registry.hpp"
#include "library/settings.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace library {

// What the page and the other subsystems see of a library. All but created_at come from the
// registry entry; created_at from the folder's library.json, empty when that cannot be read.
struct LibraryInfo {
    std::string id;
    std::string name;
    std::string label;
    std::string database;
    std::string folder;
    std::string created_at;

    friend bool operator==(const LibraryInfo&, const LibraryInfo&) = default;
};

// The members in declared order: id, name, label, database, folder, created_at.
[[nodiscard]] nlohmann::ordered_json to_json(const LibraryInfo& info);

} // namespace library

namespace library::engine {

using packed::Cluster;

// What a successful open gives back.
struct Opened {
    LibraryInfo info;
    std::string target; // the door target: "local" or "packed"
    // Where the private cluster runs, for a packed library; the engine keeps the cluster itself.
    std::optional<packed::ClusterPlace> cluster;
    std::shared_ptr<door::Pool> pool;
    std::uint64_t opened_ms = 0; // the level check, the scripts and the level record
    // The engine's change count right after this opening (see LibraryEngine::order).
    std::uint64_t order = 0;
};

// The registry as the page sees it.
struct LibraryList {
    std::optional<std::string> current;
    std::vector<LibraryInfo> libraries;

    friend bool operator==(const LibraryList&, const LibraryList&) = default;
};

// As a JSON value: current, then libraries, each LibraryInfo in its declared order.
[[nodiscard]] nlohmann::ordered_json to_json(const LibraryList& list);

// The reply of library_status.
struct LibraryStatus {
    LibraryInfo info;
    std::int64_t works = 0;
    std::int64_t size_on_disk_bytes = 0;
    std::string database_mode;
    std::uint64_t opened_ms = 0;
};

// Keys in this order: info, works, size_on_disk_bytes, database_mode, opened_ms.
[[nodiscard]] nlohmann::ordered_json to_json(const LibraryStatus& status);

// Fills a new library's database before anything about the library is recorded (a restore loads a
// backup here). Given the door target and the new database's name; its failure ends the creation.
using Filler =
    std::function<common::Result<void>(std::string_view target, std::string_view database)>;

// A folder itself, whatever path names it (a trailing slash, "." or "..", a link to it): its
// device and inode.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;

    friend bool operator<(const FolderIdentity& a, const FolderIdentity& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    }
};

// The identity of the folder a path names now (links followed), or none.
[[nodiscard]] std::optional<FolderIdentity> identity_of(const std::filesystem::path& folder);

// A library on its way, between the steps of a creation (LibraryEngine::begin_creation).
struct Making {
    std::string name;
    std::filesystem::path folder;
    std::string label;
    std::optional<std::string> sends;
    std::string target; // the door target of its database
    std::string database;
    // The folder as it was made or found, held open: its inode cannot go to another folder while
    // the creation runs, and the creation's clean-up reaches what it made there wherever the
    // folder went.
    std::shared_ptr<const common::UniqueFd> held_folder;
    FolderIdentity identity;
};

// Told what a creation is about to make once its folder is there and before anything is made in
// it: the door target ("" when the settings name no mode the door knows), the new database's name,
// and the folder's identity.
using Announce = std::function<void(
    std::string_view target, std::string_view database, const FolderIdentity& folder)>;

// The refusal of a creation whose folder was moved, deleted or replaced before it was finished:
// nothing was registered.
[[nodiscard]] std::string folder_replaced_text(const std::filesystem::path& folder);

// Fills the new database of a creation begun and checks the level it holds. It uses nothing the
// engine holds: on the local server (target "local") it may run without the engine's lock, while
// libraries open and switch; a packed library's database lives in the cluster the engine holds for
// its folder, and is filled under the lock.
common::Result<void>
fill_created(const door::Setup& door, const Making& making, const Filler& filler);

// What the engine needs of the program around it, fixed at start-up.
struct Surroundings {
    door::Setup door;
    // <prefix>/share/trezzolane-collection: where a shipped copy of the PostgreSQL programs lies.
    std::filesystem::path share_folder;
    // The local port the fresh-installation probe asks.
    std::uint16_t probe_port = settings::local_server_port;
    // The error log's folder (errlog::default_dir() in the programs).
    std::filesystem::path error_log_dir;
    // The running program's build stamp, when known; it goes into the level record.
    std::optional<std::string> build_stamp;
    // How long an opening waits for another session that holds the library's database.
    std::chrono::milliseconds opening_wait = layout::opening_wait_limit;
};

// Whether the open of an entry may change a database this program may not have made. A folder added
// from elsewhere names its database itself; its schema is only applied when the database carries
// the engine's prefix, already holds a library level, or holds no tables at all.
enum class Origin {
    registered,
    added_from_folder
};

// The folder of each library database an engine holds open. It has a lock of its own, so that code
// that does not hold the engine can ask it.
class OpenFolders {
public:
    // Adds or replaces the database's folder.
    void note(std::string_view database, const std::filesystem::path& folder);
    void forget(std::string_view database);
    // None when the database is not open.
    [[nodiscard]] std::optional<std::filesystem::path> folder_for(std::string_view database) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path, std::less<>> folders_;
};

class LibraryEngine {
public:
    // Takes the next engine number; holds no library and no cluster.
    static std::unique_ptr<LibraryEngine>
    with_prefix(std::filesystem::path support_dir, std::string prefix, Surroundings surroundings);

    // Forgets the ownership of a cluster it started, leaving the server running (close() stops it).
    ~LibraryEngine();
    LibraryEngine(const LibraryEngine&) = delete;
    LibraryEngine& operator=(const LibraryEngine&) = delete;

    [[nodiscard]] const std::filesystem::path& support_dir() const { return support_dir_; }

    [[nodiscard]] const std::string& prefix() const { return prefix_; }

    [[nodiscard]] std::uint64_t engine_number() const { return engine_number_; }

    [[nodiscard]] const std::optional<Cluster>& cluster() const { return cluster_; }

    [[nodiscard]] bool started_cluster() const { return started_cluster_; }

    // The open library, or none.
    [[nodiscard]] std::optional<LibraryInfo> open_library() const;

    // Counts the changes of what the engine holds open (every opening and every close), so that the
    // shell can tell which of two results read under the lock came last.
    [[nodiscard]] std::uint64_t order() const { return order_; }

    [[nodiscard]] const Surroundings& surroundings() const { return surroundings_; }

    // Safe to use without the engine's lock.
    [[nodiscard]] OpenFolders& open_folders() { return open_folders_; }

    // Whether an opening (open_entry, or a creation on its way to one) is under way now. Safe to
    // ask without the engine's lock.
    [[nodiscard]] bool opening_now() const { return openings_.load() > 0; }

    // The registry's current id; none when there is none or the registry cannot be read.
    [[nodiscard]] std::optional<std::string> current_id() const;
    // The registry's reading sentence on failure.
    [[nodiscard]] common::Result<LibraryList> list() const;
    // list() without created_at, which comes from each library's folder: a command reads the
    // registry under the engine's lock and the folders after it let the lock go (with_created_at),
    // so a file planted in a library folder never holds the engine.
    [[nodiscard]] common::Result<LibraryList> registered() const;

    // ---- settings ----
    [[nodiscard]] settings::Site settings_site() const;
    [[nodiscard]] common::Result<registry::Settings> settings() const;
    // The settings as a JSON value; the defaults when they cannot be read.
    [[nodiscard]] nlohmann::json settings_get() const;
    common::Result<void> settle_fresh_install();

    // ---- opening ----
    // Opens one entry: the settings' mode chooses the door target, a packed library gets its
    // cluster, then the level check, the scripts and the level record. The engine is closed when
    // the door, the database check of an added folder, the level check, a script or the level
    // record fails.
    common::Result<Opened> open_entry(const registry::RegistryEntry& entry,
                                      Origin origin = Origin::registered);
    // Switches to a registered library by id: "no library with id {} is in the registry".
    common::Result<Opened> open(std::string_view id);
    // Makes the entry current, writes the registry and opens it. An opening that fails while
    // another library is open (for any reason), and a library refused as too new or foreign, put
    // the previous current id back and reopen the library that was open before; the failure is
    // given all the same.
    common::Result<Opened> switch_to(registry::Registry registry,
                                     const registry::RegistryEntry& entry,
                                     Origin origin = Origin::registered);
    // Registers the library of an existing folder (replacing an entry of the same id) and switches
    // to it.
    common::Result<Opened> add_existing(const std::filesystem::path& folder);
    // The same with the folder's library.json already read (registry::load_library_file), which a
    // command does before it takes the engine's lock.
    common::Result<Opened> add_existing(const registry::LibraryFile& file,
                                        const std::filesystem::path& folder);

    // What ensure_packed gives: the running cluster, whether this engine owns it, and this copy's
    // hold on it, which lasts as long as the engine keeps the cluster.
    struct Ensured {
        Cluster cluster;
        bool started = false;
        packed::Hold hold;
    };

    // The running cluster of the folder's "postgres" data folder and whether this engine owns it,
    // in the copies' turn (packed_holds.hpp): stops a server left running by an earlier run first,
    // unless a running copy of the program holds it (the copies then share it); a server that an
    // ended copy left on the socket for another folder is stopped by the start; the cluster is held
    // for this copy before the turn ends. The programs come from database.packed_bin, which must
    // lie inside the program's own folders or the support folder, else from the system.
    common::Result<Ensured> ensure_packed(const registry::Settings& settings,
                                          const std::filesystem::path& library_folder);

    // Forgets the open library and stops the cluster this engine started, unless another running
    // copy of the program holds it too (the last copy to let it go stops it); a failure to stop is
    // printed on standard error and otherwise ignored.
    void close();

    // ---- creating and moving ----
    // prefix + slug + "_" + 8 hexadecimal digits.
    [[nodiscard]] std::string new_database_name(std::string_view library_name) const;
    // Refuses a name longer than common::longest_name_characters (common::long_name_text, nothing
    // made). Makes the folder, its subfolders and the database, lets the filler fill it, writes
    // library.json, registers the library as current and opens it. A failure before the registry is
    // written leaves it untouched; an open that fails after it was written puts the registry back
    // as it was, so no library that never opened stays registered. Folders, the database and
    // library.json are never removed.
    common::Result<Opened> create_filled(std::string_view name,
                                         const std::filesystem::path& folder,
                                         const std::optional<std::string>& label,
                                         const std::optional<std::string>& sends,
                                         const Filler& filler = {});
    // create_filled in steps, so that a long fill (fill_created) holds no lock of the engine. The
    // first makes the folder, tells `announce` what it is about to make in it, then makes its
    // subfolders and the database (taking a packed library's cluster first), and claims the folder
    // itself, whatever path names it: no other creation of this engine begins there until the
    // creation is finished or given up ("a library is being made in {} — ..."). The last writes
    // library.json, registers the library as current and opens it, as create_filled does; it
    // refuses a folder where a library came to live meanwhile, and one that the folder's path no
    // longer names (folder_replaced_text: moved, deleted or replaced), registering nothing. Giving
    // up only lets go of the claim: the caller removes what it made. The database carries `mark`
    // (door::marked_as_made knows it) from its making: a library's, or what fills it (a restore's).
    common::Result<Making> begin_creation(std::string_view name,
                                          const std::filesystem::path& folder,
                                          const std::optional<std::string>& label,
                                          const std::optional<std::string>& sends,
                                          const Announce& announce = {},
                                          std::string_view mark = door::library_mark);
    common::Result<Opened> finish_creation(const Making& making);
    void give_up_creation(const Making& making);
    // Moves a library folder within one disk and updates the registry; the library is closed in the
    // engine if it was open, and not reopened.
    common::Result<LibraryInfo> move_library(std::string_view id,
                                             const std::filesystem::path& new_folder);

    // Who holds what an opening waits for is told to `tell` (layout::OpeningWait::tell) until it is
    // set again; empty, nobody is told. The start-up's reopen sets it so that the page says why the
    // library is not open yet.
    void tell_opening_waits_to(std::function<void(const std::string& holders)> tell) {
        tell_waits_ = std::move(tell);
    }

    // ---- measuring ----
    // The works, the database's size plus the library folder's regular files (without the cluster's
    // data in packed mode), measured through `pool`. Reads only what never changes in the engine,
    // and the settings file, so it needs no lock of the engine: a count that waits for a table
    // another session holds (for at most `bound`, then failing with
    // layout::held_for_command_text) holds up no opening and no other command.
    common::Result<LibraryStatus> status(const door::Pool& pool,
                                         const LibraryInfo& info,
                                         std::uint64_t opened_ms,
                                         const layout::CommandBound& bound) const;

private:
    LibraryEngine(std::filesystem::path support_dir, std::string prefix, Surroundings surroundings);

    // The cluster of another folder is given up first; the new record is kept.
    common::Result<void> take_cluster_for(const registry::Settings& settings,
                                          const std::filesystem::path& folder);
    // Stops (when this engine started it) and forgets the cluster record.
    void release_cluster();
    [[nodiscard]] std::filesystem::path programs_folder(const registry::Settings& settings) const;
    common::Result<void>
    create_database(std::string_view target, std::string_view database, std::string_view mark);

    struct Current {
        LibraryInfo info;
        std::shared_ptr<door::Pool> pool;
    };

    std::filesystem::path support_dir_;
    std::string prefix_;
    std::optional<Current> current_;
    // The folders of the creations begun and not yet finished or given up.
    std::set<FolderIdentity> making_;
    OpenFolders open_folders_;
    std::optional<Cluster> cluster_;
    // This copy's hold on the cluster it keeps, set and let go with cluster_.
    std::optional<packed::Hold> hold_;
    std::uint64_t engine_number_ = 0;
    std::uint64_t order_ = 0;
    std::atomic<int> openings_{0};
    bool started_cluster_ = false;
    Surroundings surroundings_;
    std::function<void(const std::string&)> tell_waits_;
};

// The one engine of the program behind its lock; every engine operation runs while it is held.
class SharedEngine {
public:
    explicit SharedEngine(std::unique_ptr<LibraryEngine> engine)
        : engine_(std::move(engine)) {}

    class Locked {
    public:
        LibraryEngine* operator->() const { return engine_; }

        LibraryEngine& operator*() const { return *engine_; }

    private:
        friend class SharedEngine;

        Locked(std::timed_mutex& mutex, LibraryEngine* engine)
            : hold_(mutex)
            , engine_(engine) {}

        std::unique_lock<std::timed_mutex> hold_;
        LibraryEngine* engine_;
    };

    // Waits as long as another operation holds the engine.
    [[nodiscard]] Locked lock() { return Locked(mutex_, engine_.get()); }

    // These answer without the lock, for code that does not hold the engine.
    [[nodiscard]] OpenFolders& open_folders() { return engine_->open_folders(); }

    // The registry and the settings are files written whole (a new file renamed into place) and
    // read from the engine's fixed support folder, so reading them needs no lock: the list of
    // libraries and the settings answer while a long operation (a restore) holds the engine.
    [[nodiscard]] common::Result<LibraryList> registered() const { return engine_->registered(); }

    // Marks an operation that may hold the engine for minutes, for as long as it lives.
    class LongHold {
    public:
        explicit LongHold(SharedEngine& shared)
            : shared_(shared) {
            shared_.long_holds_.fetch_add(1);
        }

        ~LongHold() { shared_.long_holds_.fetch_sub(1); }

        LongHold(const LongHold&) = delete;
        LongHold& operator=(const LongHold&) = delete;
        LongHold(LongHold&&) = delete;
        LongHold& operator=(LongHold&&) = delete;

    private:
        SharedEngine& shared_;
    };

    [[nodiscard]] bool opening_now() const { return engine_->opening_now(); }

    // The list of libraries never waits for an opening, nor for a long hold: an opening may wait
    // for another session of the library's database for its whole bound. Meanwhile it answers
    // from the registry as written, whose current library may be the one still opening. Outside
    // them it reads under the engine's lock, so that it does not name, between an opening's
    // registry write and its start, a current library that no command reaches yet; it waits for
    // the lock a little at a time, looking again whether an opening took it.
    [[nodiscard]] common::Result<LibraryList> registered_now() {
        for (;;) {
            if (long_holds_.load() > 0 || opening_now()) {
                return registered();
            }
            const std::unique_lock hold(mutex_, std::chrono::milliseconds(10));
            if (hold.owns_lock()) {
                return engine_->registered();
            }
        }
    }

    [[nodiscard]] common::Result<registry::Settings> settings() const {
        return engine_->settings();
    }

    [[nodiscard]] nlohmann::json settings_get() const { return engine_->settings_get(); }

    // LibraryEngine::status, which needs no lock of the engine.
    [[nodiscard]] common::Result<LibraryStatus> status(const door::Pool& pool,
                                                       const LibraryInfo& info,
                                                       std::uint64_t opened_ms,
                                                       const layout::CommandBound& bound) const {
        return engine_->status(pool, info, opened_ms, bound);
    }

    // Fixed when the engine was made.
    [[nodiscard]] const Surroundings& surroundings() const { return engine_->surroundings(); }

    // How long an opening, and a command that needs a table another session holds, waits for it.
    [[nodiscard]] std::chrono::milliseconds opening_wait() const {
        return engine_->surroundings().opening_wait;
    }

    // The folder whose settings.json counts: the engine's support folder, fixed when it was made.
    [[nodiscard]] const std::filesystem::path& settings_base() const {
        return engine_->support_dir();
    }

private:
    std::timed_mutex mutex_;
    std::unique_ptr<LibraryEngine> engine_;
    std::atomic<int> long_holds_{0};
};

// ---- free functions ----

[[nodiscard]] LibraryInfo info_of(const registry::RegistryEntry& entry);

// The list with each library's created_at read from its folder's library.json (empty when that
// cannot be read).
[[nodiscard]] LibraryList with_created_at(LibraryList list);

// Absent gives "test"; "test" and "sample" pass; anything else is refused with its sentence.
common::Result<std::string> check_label(const std::optional<std::string>& label);
// Absent stays absent; "never" passes; anything else is refused.
common::Result<std::optional<std::string>> check_sends(const std::optional<std::string>& sends);

} // namespace library::engine
