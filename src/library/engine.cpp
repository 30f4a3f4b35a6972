#include "library/engine.hpp"

#include "common/label.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "errlog/errlog.hpp"
#include "library/layout.hpp"
#include "library/picked.hpp"
#include "library/text_internal.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

namespace library {

nlohmann::ordered_json to_json(const LibraryInfo& info) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    // A name stored longer than the program now takes (by an earlier version) is shown cut.
    out["name"] = common::label_text(info.name);
    out["label"] = info.label;
    out["database"] = info.database;
    out["folder"] = info.folder;
    out["created_at"] = info.created_at;
    return out;
}

} // namespace library

namespace library::engine {

namespace fs = std::filesystem;
using common::Result;

namespace {

// Which engine of this process started the server of a data folder. This one is about the process,
// not about one engine: a server outlives the engine that opened it, and two engines of one process
// (the program's, and one made again in the same process) may open the same folder; only the engine
// that started the server stops it, the other one uses it as it finds it. Engine numbers are unique
// in the process for the same reason.
std::atomic<std::uint64_t> engine_ids{1};

// Data folder -> (owning engine's number, server process id).
std::mutex owned_clusters_mutex;
std::map<fs::path, std::pair<std::uint64_t, std::uint32_t>> owned_clusters;

bool same_folder(const fs::path& a, const fs::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

// A path as text for the registry and library.json; bytes that are not UTF-8 become U+FFFD.
std::string folder_text(const fs::path& folder) {
    return common::repaired_utf8(folder.native());
}

registry::RegistryEntry entry_of(const registry::LibraryFile& file, const fs::path& folder) {
    return registry::RegistryEntry{.id = file.id,
                                   .name = file.name,
                                   .label = file.label,
                                   .database = file.database,
                                   .folder = folder_text(folder),
                                   .sends = file.sends};
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> cluster_owner(const fs::path& data_dir) {
    std::lock_guard hold(owned_clusters_mutex);
    auto found = owned_clusters.find(data_dir.lexically_normal());
    if (found == owned_clusters.end()) {
        return std::nullopt;
    }
    return found->second;
}

void forget_cluster_owner(const fs::path& data_dir) {
    std::lock_guard hold(owned_clusters_mutex);
    owned_clusters.erase(data_dir.lexically_normal());
}

Result<std::string> target_for_mode(const std::string& mode) {
    if (mode == "beside") {
        return std::string(door::target_name(door::Target::local));
    }
    if (mode == "packed") {
        return std::string(door::target_name(door::Target::packed));
    }
    return common::fail(
        fmt::format("database.mode must be 'beside' or 'packed', not {}", detail::quoted(mode)));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string foreign_database_text(std::string_view database) {
    return fmt::format(
        "the library's database {} holds data that Trezzolane Collection did not make, so the "
        "library was not opened and nothing in the database was changed",
        detail::quoted(database));
}

// Whether the schema scripts may run on a database named by a folder added from elsewhere: it
// carries the engine's prefix, already holds a library level, or holds no tables, views or
// sequences at all.
Result<void> check_added_database(const door::Pool& pool, std::string_view prefix) {
    if (pool.database().starts_with(prefix)) {
        return common::ok();
    }
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    auto verdict = lease->exec(R"sql(
SELECT to_regclass('public.collection_library_level') IS NOT NULL
    OR NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c
                   JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
                   WHERE n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\_%'))sql");
    if (!verdict) {
        return common::fail(fmt::format("reading the library's level: {}", verdict.error().text()));
    }
    if (verdict->row_count() == 1 && verdict->text(0, 0) == "t") {
        return common::ok();
    }
    return common::fail(foreign_database_text(pool.database()));
}

// Counts one up for as long as it lives.
class Counted {
public:
    explicit Counted(std::atomic<int>& count)
        : count_(count) {
        count_.fetch_add(1);
    }

    ~Counted() { count_.fetch_sub(1); }

    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::atomic<int>& count_;
};

// A refusal that changed nothing in the library it refused: the switch goes back to where it was.
bool refusal_changed_nothing(const std::string& text, std::string_view database) {
    return text == layout::newer_version_text || text == foreign_database_text(database);
}

Result<std::optional<std::int64_t>> single_integer(door::pg::Connection& connection,
                                                   std::string_view sql) {
    TC_ASSIGN_OR_RETURN(const door::pg::Rows rows, connection.exec(sql));
    if (rows.row_count() != 1 || rows.is_null(0, 0)) {
        return std::optional<std::int64_t>();
    }
    TC_ASSIGN_OR_RETURN(const std::int64_t value, rows.int64(0, 0));
    return std::optional<std::int64_t>(value);
}

// One row exactly, or false for anything else (no row, several, any error).
bool exactly_one_row(door::pg::Connection& connection,
                     std::string_view sql,
                     std::initializer_list<door::pg::Param> params) {
    auto rows = connection.exec(sql, params);
    return rows && rows->row_count() == 1;
}

Result<std::int64_t> count_works(door::pg::Connection& connection) {
    if (!exactly_one_row(connection,
                         "SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' "
                         "AND table_name = $1",
                         {"art_works"})) {
        return std::int64_t{0};
    }
    const bool has_withdrawn =
        exactly_one_row(connection,
                        "SELECT 1 FROM information_schema.columns WHERE table_schema = "
                        "'public' AND table_name = $1 AND column_name = $2",
                        {"art_works", "withdrawn_at"});
    TC_ASSIGN_OR_RETURN(
        const std::optional<std::int64_t> works,
        single_integer(connection,
                       has_withdrawn
                           ? "SELECT count(*)::int8 FROM art_works WHERE withdrawn_at IS NULL"
                           : "SELECT count(*)::int8 FROM art_works"));
    return works.value_or(0);
}

// Whether a library folder's size takes in the private cluster's data folder: in packed mode it is
// left out because the server reports the database's size itself.
enum class ClusterData {
    counted,
    left_out
};

// One folder of a walk, open for reading; closed with it.
struct OpenFolder {
    std::unique_ptr<DIR, int (*)(DIR*)> listing;
    bool top = false;
};

// The folder `name` inside the open folder `parent` (the walk's own folder when `top`, which may be
// reached through a link; never through one below it); the cause when it went away, is no folder
// (any more) or cannot be read.
std::variant<OpenFolder, int> open_inside(int parent, const char* name, bool top) {
    const int opened = ::openat(
        parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (top ? 0 : O_NOFOLLOW));
    if (opened < 0) {
        return errno;
    }
    DIR* listing = ::fdopendir(opened);
    if (listing == nullptr) {
        const int cause = errno;
        ::close(opened);
        return cause;
    }
    return OpenFolder{.listing = {listing, &::closedir}, .top = top};
}

// The regular files under the folder, symbolic links not followed. The library's own work (a send,
// an export, a backup) makes and removes files and folders in it at any moment: what went away or
// cannot be read while it is counted is passed over. Fails only when the folder itself cannot be
// read.
Result<std::int64_t> folder_bytes(const fs::path& folder, ClusterData cluster_data_counts) {
    std::vector<OpenFolder> walk;
    {
        std::variant<OpenFolder, int> top = open_inside(AT_FDCWD, folder.c_str(), true);
        if (const int* cause = std::get_if<int>(&top)) {
            return common::fail(fmt::format(
                "reading {}: {}", folder_text(folder), std::generic_category().message(*cause)));
        }
        walk.push_back(std::move(std::get<OpenFolder>(top)));
    }
    std::int64_t total = 0;
    while (!walk.empty()) {
        DIR* listing = walk.back().listing.get();
        const bool top = walk.back().top;
        // The streams are this call's own: no other thread reads them.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // The end, or a folder that cannot be read on: what it held so far is counted.
            walk.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }

        struct stat info {};

        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            total += static_cast<std::int64_t>(info.st_size);
            continue;
        }
        const bool cluster_data =
            cluster_data_counts == ClusterData::left_out && top && name == "postgres";
        if (S_ISDIR(info.st_mode) && !cluster_data) {
            std::variant<OpenFolder, int> inside =
                open_inside(::dirfd(listing), entry->d_name, false);
            if (OpenFolder* opened = std::get_if<OpenFolder>(&inside)) {
                walk.push_back(std::move(*opened));
            }
        }
    }
    return total;
}

Result<void> no_library_in(const fs::path& folder) {
    struct stat info {};

    if (::stat((folder / "library.json").c_str(), &info) == 0) {
        return common::fail(
            fmt::format("a library already lives in {} — open it or add it, do not create over it",
                        folder_text(folder)));
    }
    return common::ok();
}

common::Failure claimed_elsewhere(const fs::path& folder) {
    return common::Failure(fmt::format("a library is being made in {} — choose another folder, or "
                                       "wait until it is made and open it",
                                       folder_text(folder)));
}

// A library folder the program makes is private to the curator's account: it holds the catalogue,
// its exports and what may not be published.
Result<void> create_folder(const fs::path& folder, const std::string& failure_frame_subject) {
    std::error_code error;
    const bool made = fs::create_directories(folder, error);
    if (!error && made) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    if (error) {
        return common::fail(fmt::format("creating {}: {}", failure_frame_subject, error.message()));
    }
    return common::ok();
}

} // namespace

// ---- records ----

nlohmann::ordered_json to_json(const LibraryList& list) {
    nlohmann::ordered_json libraries = nlohmann::ordered_json::array();
    for (const LibraryInfo& info : list.libraries) {
        libraries.push_back(library::to_json(info));
    }
    nlohmann::ordered_json out;
    out["current"] =
        list.current ? nlohmann::ordered_json(*list.current) : nlohmann::ordered_json(nullptr);
    out["libraries"] = std::move(libraries);
    return out;
}

nlohmann::ordered_json to_json(const LibraryStatus& status) {
    nlohmann::ordered_json out;
    out["info"] = library::to_json(status.info);
    out["works"] = status.works;
    out["size_on_disk_bytes"] = status.size_on_disk_bytes;
    out["database_mode"] = status.database_mode;
    out["opened_ms"] = status.opened_ms;
    return out;
}

namespace {

// An entry as the page sees it, without created_at.
LibraryInfo registered_info(const registry::RegistryEntry& entry) {
    return LibraryInfo{.id = entry.id,
                       .name = entry.name,
                       .label = entry.label,
                       .database = entry.database,
                       .folder = entry.folder,
                       .created_at = {}};
}

void read_created_at(LibraryInfo& info) {
    if (auto file = registry::load_library_file(fs::path(info.folder))) {
        info.created_at = file->created_at;
    }
}

} // namespace

LibraryInfo info_of(const registry::RegistryEntry& entry) {
    LibraryInfo info = registered_info(entry);
    read_created_at(info);
    return info;
}

LibraryList with_created_at(LibraryList list) {
    for (LibraryInfo& info : list.libraries) {
        read_created_at(info);
    }
    return list;
}

Result<std::string> check_label(const std::optional<std::string>& label) {
    if (!label) {
        return std::string("test");
    }
    if (*label == "test" || *label == "sample") {
        return *label;
    }
    if (*label == "working") {
        return common::fail(
            "no code path writes the label 'working'; it is the building session's word alone");
    }
    return common::fail(
        fmt::format("a library's label is 'test' or 'sample', not {}", detail::quoted(*label)));
}

Result<std::optional<std::string>> check_sends(const std::optional<std::string>& sends) {
    if (!sends || *sends == "never") {
        return sends;
    }
    return common::fail(
        fmt::format("sends must be \"never\" or absent, not {}", detail::quoted(*sends)));
}

void OpenFolders::note(std::string_view database, const fs::path& folder) {
    std::lock_guard hold(mutex_);
    folders_.insert_or_assign(std::string(database), folder);
}

void OpenFolders::forget(std::string_view database) {
    std::lock_guard hold(mutex_);
    if (auto found = folders_.find(database); found != folders_.end()) {
        folders_.erase(found);
    }
}

std::optional<fs::path> OpenFolders::folder_for(std::string_view database) const {
    std::lock_guard hold(mutex_);
    auto found = folders_.find(database);
    if (found == folders_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<FolderIdentity> identity_of(const fs::path& folder) {
    struct stat info {};

    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return FolderIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                          .inode = static_cast<std::uint64_t>(info.st_ino)};
}

std::string folder_replaced_text(const fs::path& folder) {
    return fmt::format("{} is no longer the folder the library was being made in: it was moved, "
                       "deleted or replaced meanwhile, so nothing was registered. Choose a folder "
                       "and try again.",
                       folder_text(folder));
}

// ---- the engine ----

LibraryEngine::LibraryEngine(fs::path support_dir, std::string prefix, Surroundings surroundings)
    : support_dir_(std::move(support_dir))
    , prefix_(std::move(prefix))
    , engine_number_(engine_ids.fetch_add(1))
    , surroundings_(std::move(surroundings)) {}

std::unique_ptr<LibraryEngine>
LibraryEngine::with_prefix(fs::path support_dir, std::string prefix, Surroundings surroundings) {
    return std::unique_ptr<LibraryEngine>(
        new LibraryEngine(std::move(support_dir), std::move(prefix), std::move(surroundings)));
}

LibraryEngine::~LibraryEngine() {
    if (cluster_ && started_cluster_) {
        forget_cluster_owner(cluster_->data_dir());
    }
}

std::optional<LibraryInfo> LibraryEngine::open_library() const {
    if (!current_) {
        return std::nullopt;
    }
    return current_->info;
}

std::optional<std::string> LibraryEngine::current_id() const {
    auto registry = registry::load_registry(support_dir_);
    if (!registry) {
        return std::nullopt;
    }
    return registry->current;
}

Result<LibraryList> LibraryEngine::list() const {
    TC_ASSIGN_OR_RETURN(LibraryList list, registered());
    return with_created_at(std::move(list));
}

Result<LibraryList> LibraryEngine::registered() const {
    TC_ASSIGN_OR_RETURN(const registry::Registry registry, registry::load_registry(support_dir_));
    LibraryList list{.current = registry.current, .libraries = {}};
    for (const registry::RegistryEntry& entry : registry.libraries) {
        list.libraries.push_back(registered_info(entry));
    }
    return list;
}

settings::Site LibraryEngine::settings_site() const {
    return settings::Site{.support_dir = support_dir_, .probe_port = surroundings_.probe_port};
}

Result<registry::Settings> LibraryEngine::settings() const {
    return settings::current(settings_site());
}

nlohmann::json LibraryEngine::settings_get() const {
    return settings::settings_get(settings_site());
}

Result<void> LibraryEngine::settle_fresh_install() {
    return settings::settle_fresh_install(settings_site());
}

fs::path LibraryEngine::programs_folder(const registry::Settings& settings) const {
    if (settings.database.packed_bin) {
        return fs::path(*settings.database.packed_bin);
    }
    return packed::default_bin_dir(surroundings_.share_folder);
}

Result<LibraryEngine::Ensured> LibraryEngine::ensure_packed(const registry::Settings& settings,
                                                            const fs::path& library_folder) {
    const fs::path data_dir = library_folder / "postgres";
    const std::optional<std::pair<std::uint64_t, std::uint32_t>> owner = cluster_owner(data_dir);
    // A hand-edited settings file must not make the program run PostgreSQL programs from anywhere.
    if (settings.database.packed_bin) {
        TC_TRY(picked::check_tool_path(
            "database.packed_bin", *settings.database.packed_bin, support_dir_));
    }
    const fs::path bin_dir = programs_folder(settings);
    const door::Setup& door = surroundings_.door;
    TC_ASSIGN_OR_RETURN(const packed::Turn turn, packed::Turn::take(door));
    if (!owner) {
        // Left running by an earlier run that no copy of the program holds: started afresh. Only
        // a server on the program's own socket that works in this very folder is stopped, whatever
        // its postmaster.pid names.
        if (auto left = packed::postmaster_pid_port(data_dir)) {
            if (const std::optional<packed::Server> server =
                    packed::see_server(door::packed_socket_dir(door), left->first);
                server && server->private_socket && server->works_in(data_dir) &&
                !packed::held_by_a_copy(door, server->device, server->inode)) {
                TC_TRY(packed::stop_server(*server, std::chrono::seconds(75)));
            }
        }
    }
    TC_ASSIGN_OR_RETURN(Cluster cluster, packed::start(door, bin_dir, data_dir, turn));
    // Taken while the turn lasts, so no copy finds the server unheld in between.
    TC_ASSIGN_OR_RETURN(packed::Hold hold, packed::Hold::take(door, data_dir, turn));
    if (owner) {
        return Ensured{.cluster = std::move(cluster),
                       .started = owner->first == engine_number_,
                       .hold = std::move(hold)};
    }
    {
        std::lock_guard hold_owners(owned_clusters_mutex);
        owned_clusters.insert_or_assign(data_dir.lexically_normal(),
                                        std::pair{engine_number_, cluster.pid()});
    }
    return Ensured{.cluster = std::move(cluster), .started = true, .hold = std::move(hold)};
}

void LibraryEngine::release_cluster() {
    std::optional<Cluster> cluster = std::exchange(cluster_, std::nullopt);
    std::optional<packed::Hold> hold = std::exchange(hold_, std::nullopt);
    if (cluster && started_cluster_) {
        // In the turn, so no copy adopts the server while it is stopped; the hold goes in it too.
        auto stopped = [&]() -> Result<void> {
            TC_ASSIGN_OR_RETURN(const packed::Turn turn, packed::Turn::take(surroundings_.door));
            if (hold && hold->others_hold()) {
                // Another running copy uses it; the last copy to let it go stops it.
                hold.reset();
                return common::ok();
            }
            auto done = packed::stop(surroundings_.door, *cluster);
            hold.reset();
            return done;
        }();
        if (!stopped) {
            std::fprintf(
                stderr, "stopping the packed Postgres: %s\n", stopped.failure_text().c_str());
        }
        forget_cluster_owner(cluster->data_dir());
    }
    started_cluster_ = false;
}

void LibraryEngine::close() {
    ++order_;
    if (current_) {
        open_folders_.forget(current_->info.database);
        current_.reset();
    }
    release_cluster();
}

Result<void> LibraryEngine::take_cluster_for(const registry::Settings& settings,
                                             const fs::path& folder) {
    if (cluster_ && !same_folder(cluster_->data_dir(), folder / "postgres")) {
        close();
    }
    TC_ASSIGN_OR_RETURN(Ensured ensured, ensure_packed(settings, folder));
    cluster_ = std::move(ensured.cluster);
    started_cluster_ = ensured.started;
    hold_ = std::move(ensured.hold);
    return common::ok();
}

Result<Opened> LibraryEngine::open_entry(const registry::RegistryEntry& entry, Origin origin) {
    const Counted opening(openings_);
    const auto start = std::chrono::steady_clock::now();
    TC_ASSIGN_OR_RETURN(const registry::Settings current_settings, settings());
    TC_ASSIGN_OR_RETURN(const std::string target, target_for_mode(current_settings.database.mode));
    const fs::path folder(entry.folder);
    if (door::target_named(target) == door::Target::packed) {
        TC_TRY(take_cluster_for(current_settings, folder));
    }
    auto made = door::open_for(surroundings_.door, target, entry.database);
    if (!made) {
        close();
        return common::fail(std::move(made).error());
    }
    auto pool = std::make_shared<door::Pool>(std::move(*made));
    Result<void> prepared =
        origin == Origin::added_from_folder ? check_added_database(*pool, prefix_) : common::ok();
    if (prepared) {
        prepared = layout::upgrade(*pool,
                                   layout::written_by(surroundings_.build_stamp),
                                   layout::OpeningWait{.limit = surroundings_.opening_wait,
                                                       .give_up = std::nullopt,
                                                       .tell = tell_waits_});
    }
    if (!prepared) {
        close();
        return common::fail(std::move(prepared).error());
    }
    const std::uint64_t opened_ms = elapsed_ms(start);
    LibraryInfo info = info_of(entry);
    open_folders_.note(entry.database, folder);
    current_ = Current{.info = info, .pool = pool};
    return Opened{.info = std::move(info),
                  .target = target,
                  .cluster = cluster_ ? std::optional(cluster_->place()) : std::nullopt,
                  .pool = pool,
                  .opened_ms = opened_ms,
                  .order = ++order_};
}

Result<Opened> LibraryEngine::open(std::string_view id) {
    TC_ASSIGN_OR_RETURN(registry::Registry registry, registry::load_registry(support_dir_));
    for (const registry::RegistryEntry& entry : registry.libraries) {
        if (entry.id == id) {
            const registry::RegistryEntry chosen = entry;
            return switch_to(std::move(registry), chosen);
        }
    }
    return common::fail(fmt::format("no library with id {} is in the registry", id));
}

Result<Opened> LibraryEngine::switch_to(registry::Registry registry,
                                        const registry::RegistryEntry& entry,
                                        Origin origin) {
    const std::optional<std::string> previous_current = registry.current;
    const std::optional<std::string> previous_open =
        current_ ? std::optional(current_->info.id) : std::nullopt;
    registry.current = entry.id;
    TC_TRY(registry::save_registry(support_dir_, registry));
    auto opened = open_entry(entry, origin);
    // A switch that failed goes back to the library open before, whatever the failure: the person
    // goes on where they were, and is told why the other one did not open. A refusal that changed
    // nothing in the library it refused also puts the current library back when none was open.
    const bool another_was_open = previous_open && *previous_open != entry.id;
    if (opened ||
        (!another_was_open && !refusal_changed_nothing(opened.failure_text(), entry.database))) {
        return opened;
    }
    TC_ASSIGN_OR_RETURN(registry::Registry again, registry::load_registry(support_dir_));
    again.current = previous_current;
    TC_TRY(registry::save_registry(support_dir_, again));
    if (!previous_open || *previous_open == entry.id) {
        return opened;
    }
    for (const registry::RegistryEntry& before : again.libraries) {
        if (before.id == *previous_open) {
            auto reopened = open_entry(before);
            if (!reopened) {
                const fs::path log_dir = surroundings_.error_log_dir.empty()
                                             ? errlog::default_dir()
                                             : surroundings_.error_log_dir;
                (void)errlog::record_in(
                    log_dir, "library: reopening the library", reopened.failure_text());
            }
            break;
        }
    }
    return opened;
}

Result<Opened> LibraryEngine::add_existing(const fs::path& folder) {
    TC_ASSIGN_OR_RETURN(const registry::LibraryFile file, registry::load_library_file(folder));
    return add_existing(file, folder);
}

Result<Opened> LibraryEngine::add_existing(const registry::LibraryFile& file,
                                           const fs::path& folder) {
    TC_TRY(settle_fresh_install());
    if (!door::name_ok(file.database)) {
        return common::fail(
            fmt::format("the library's database name {} is not a database NAME the door accepts",
                        detail::quoted(file.database)));
    }
    const registry::RegistryEntry entry = entry_of(file, folder);
    TC_ASSIGN_OR_RETURN(const registry::Registry before, registry::load_registry(support_dir_));
    registry::Registry changed = before;
    bool replaced = false;
    for (registry::RegistryEntry& known : changed.libraries) {
        if (known.id == entry.id) {
            known = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        changed.libraries.push_back(entry);
    }
    auto opened = switch_to(std::move(changed), entry, Origin::added_from_folder);
    if (!opened && opened.failure_text() == foreign_database_text(entry.database)) {
        // Registered, the next start would open it as one of ours and change it; so it is not kept.
        TC_TRY(registry::save_registry(support_dir_, before));
    }
    return opened;
}

std::string LibraryEngine::new_database_name(std::string_view library_name) const {
    std::string slug;
    // Walks code points: every byte of a multi-byte character but its first is a continuation byte.
    for (const char c : library_name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0U) == 0x80U) {
            continue;
        }
        if (byte >= 'A' && byte <= 'Z') {
            slug.push_back(static_cast<char>(byte - 'A' + 'a'));
        } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            slug.push_back(c);
        } else {
            slug.push_back('_');
        }
    }
    const std::size_t first = slug.find_first_not_of('_');
    slug = first == std::string::npos ? std::string()
                                      : slug.substr(first, slug.find_last_not_of('_') - first + 1);
    slug = slug.substr(0, 24);
    std::string digits;
    for (const char c : common::uuid_v4()) {
        if (c != '-') {
            digits.push_back(c);
        }
    }
    digits.resize(8);
    std::string name = prefix_ + slug + "_" + digits;
    if (!door::name_ok(name)) {
        name = prefix_ + digits;
    }
    return name;
}

Result<void> LibraryEngine::create_database(std::string_view target,
                                            std::string_view database,
                                            std::string_view mark) {
    auto step = [&]() -> Result<void> {
        TC_ASSIGN_OR_RETURN(
            const door::Pool maintenance,
            door::open_for(surroundings_.door, target, "postgres", door::Ownership::foreign));
        TC_ASSIGN_OR_RETURN(door::Lease lease, maintenance.get());
        // The name is made here from the name rule's characters; it is checked again right before
        // it becomes part of a statement, and quoted as an identifier besides.
        if (!door::name_ok(database)) {
            return common::fail(
                fmt::format("creating the database {}: the name is not a database NAME", database));
        }
        // From template0, and open to the program's login alone (its owner) from the start: no
        // other role gets in while it is made, and every opening checks it again.
        if (auto created = door::create_private_database(*lease, database, mark); !created) {
            return common::fail(
                fmt::format("creating the database {}: {}", database, created.error().text()));
        }
        return common::ok();
    };
    auto made = step();
    if (!made) {
        close();
    }
    return made;
}

Result<Making> LibraryEngine::begin_creation(std::string_view name,
                                             const fs::path& folder,
                                             const std::optional<std::string>& label,
                                             const std::optional<std::string>& sends,
                                             const Announce& announce,
                                             std::string_view mark) {
    const Counted opening(openings_);
    if (const std::size_t characters = common::character_count(name);
        characters > common::longest_name_characters) {
        return common::fail(common::long_name_text("a library's name", characters));
    }
    TC_ASSIGN_OR_RETURN(const std::string checked_label, check_label(label));
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> checked_sends, check_sends(sends));
    TC_TRY(no_library_in(folder));
    // The claim is on the folder itself, however the path spells it.
    if (const std::optional<FolderIdentity> there = identity_of(folder);
        there && making_.contains(*there)) {
        return common::fail(claimed_elsewhere(folder));
    }
    TC_TRY(settle_fresh_install());
    TC_ASSIGN_OR_RETURN(const registry::Settings current_settings, settings());
    const std::string database = new_database_name(name);
    TC_TRY(create_folder(folder, folder_text(folder)));
    auto held = std::make_shared<const common::UniqueFd>(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    struct stat made {};

    if (!*held || ::fstat(held->get(), &made) != 0) {
        return common::fail(
            common::errno_failure(fmt::format("opening {}", folder_text(folder)), errno));
    }
    const FolderIdentity identity{.device = static_cast<std::uint64_t>(made.st_dev),
                                  .inode = static_cast<std::uint64_t>(made.st_ino)};
    if (making_.contains(identity)) {
        return common::fail(claimed_elsewhere(folder));
    }
    if (announce) {
        const Result<std::string> planned = target_for_mode(current_settings.database.mode);
        announce(planned ? *planned : std::string(), database, identity);
    }
    for (const char* sub : {"thumbs", "releases", "exports"}) {
        std::error_code error;
        if (fs::create_directories(folder / sub, error) && !error) {
            fs::permissions(folder / sub, fs::perms::owner_all, fs::perm_options::replace, error);
        }
        if (error) {
            return common::fail(
                fmt::format("creating {} in {}: {}", sub, folder_text(folder), error.message()));
        }
    }
    if (current_settings.database.mode == "packed") {
        TC_TRY(take_cluster_for(current_settings, folder));
    }
    auto target = target_for_mode(current_settings.database.mode);
    if (!target) {
        close();
        return common::fail(std::move(target).error());
    }
    TC_TRY(create_database(*target, database, mark));
    making_.insert(identity);
    return Making{.name = std::string(name),
                  .folder = folder,
                  .label = checked_label,
                  .sends = checked_sends,
                  .target = std::move(*target),
                  .database = database,
                  .held_folder = std::move(held),
                  .identity = identity};
}

Result<Opened> LibraryEngine::finish_creation(const Making& making) {
    const Counted opening(openings_);
    making_.erase(making.identity);
    // Written into a folder that went meanwhile, library.json would make it again elsewhere (or sit
    // in another folder at that path) and the registry would name a library without its own.
    if (identity_of(making.folder) != std::optional(making.identity)) {
        return common::fail(folder_replaced_text(making.folder));
    }
    TC_TRY(no_library_in(making.folder));
    const registry::LibraryFile file{.format = std::string(registry::library_format),
                                     .id = common::uuid_v4(),
                                     .name = making.name,
                                     .label = making.label,
                                     .database = making.database,
                                     .created_at = common::format_rfc3339(common::now()),
                                     .sends = making.sends};
    TC_TRY(registry::save_library_file(making.folder, file));
    TC_ASSIGN_OR_RETURN(const registry::Registry before, registry::load_registry(support_dir_));
    const registry::RegistryEntry entry = entry_of(file, making.folder);
    registry::Registry registry = before;
    registry.libraries.push_back(entry);
    registry.current = entry.id;
    TC_TRY(registry::save_registry(support_dir_, registry));
    auto opened = open_entry(entry);
    if (!opened) {
        // A library that never opened is not left registered (nor made current for the next start);
        // its folder, library.json and database stay, so it can still be added once the cause is
        // mended.
        auto restored = registry::save_registry(support_dir_, before);
        if (!restored) {
            return common::fail(fmt::format("{}; and the registry could not be put back: {}",
                                            opened.failure_text(),
                                            restored.failure_text()));
        }
    }
    return opened;
}

void LibraryEngine::give_up_creation(const Making& making) {
    making_.erase(making.identity);
}

Result<Opened> LibraryEngine::create_filled(std::string_view name,
                                            const fs::path& folder,
                                            const std::optional<std::string>& label,
                                            const std::optional<std::string>& sends,
                                            const Filler& filler) {
    TC_ASSIGN_OR_RETURN(const Making making, begin_creation(name, folder, label, sends));
    if (filler) {
        const Counted opening(openings_);
        if (auto filled = fill_created(surroundings_.door, making, filler); !filled) {
            give_up_creation(making);
            close();
            return common::fail(std::move(filled).error());
        }
    }
    return finish_creation(making);
}

Result<LibraryInfo> LibraryEngine::move_library(std::string_view id, const fs::path& new_folder) {
    TC_ASSIGN_OR_RETURN(const registry::Registry registry, registry::load_registry(support_dir_));
    std::optional<registry::RegistryEntry> entry;
    for (const registry::RegistryEntry& known : registry.libraries) {
        if (known.id == id) {
            entry = known;
            break;
        }
    }
    if (!entry) {
        return common::fail(fmt::format("no library with id {} is in the registry", id));
    }
    const fs::path old_folder(entry->folder);
    {
        struct stat info {};

        if (::stat((old_folder / "library.json").c_str(), &info) != 0) {
            return common::fail(fmt::format("the registry's folder {} holds no library; add the "
                                            "library at its new folder instead",
                                            entry->folder));
        }
    }
    {
        std::error_code error;
        fs::directory_iterator listing(new_folder, error);
        if (!error && listing != fs::directory_iterator()) {
            return common::fail(
                fmt::format("{} is not empty; a library is moved onto an empty folder or none",
                            folder_text(new_folder)));
        }
    }
    if (current_ && current_->info.id == id) {
        close();
    } else if (cluster_ && same_folder(cluster_->data_dir(), old_folder / "postgres")) {
        // A server still running from an earlier packed open would keep working in a folder that
        // moves under it; it starts again from the new place when the library is opened.
        release_cluster();
    }
    const fs::path parent = new_folder.parent_path();
    if (!parent.empty()) {
        TC_TRY(create_folder(parent, folder_text(parent)));
    }
    std::error_code error;
    fs::rename(old_folder, new_folder, error);
    if (error) {
        return common::fail(
            fmt::format("moving the library from {} to {}: {} (a library moves within one disk)",
                        entry->folder,
                        folder_text(new_folder),
                        error.message()));
    }
    entry->folder = folder_text(new_folder);
    TC_ASSIGN_OR_RETURN(registry::Registry again, registry::load_registry(support_dir_));
    for (registry::RegistryEntry& known : again.libraries) {
        if (known.id == id) {
            known = *entry;
        }
    }
    TC_TRY(registry::save_registry(support_dir_, again));
    return info_of(*entry);
}

Result<LibraryStatus> LibraryEngine::status(const door::Pool& pool,
                                            const LibraryInfo& info,
                                            std::uint64_t opened_ms,
                                            const layout::CommandBound& bound) const {
    TC_ASSIGN_OR_RETURN(const registry::Settings current_settings, settings());
    std::int64_t works = 0;
    std::optional<std::int64_t> database_size;
    TC_TRY(layout::read_within(pool, bound, [&](door::pg::Connection& connection) -> Result<void> {
        TC_ASSIGN_OR_RETURN(works, count_works(connection));
        TC_ASSIGN_OR_RETURN(
            database_size,
            single_integer(connection, "SELECT pg_database_size(current_database())::int8"));
        return common::ok();
    }));
    TC_ASSIGN_OR_RETURN(const std::int64_t files,
                        folder_bytes(fs::path(info.folder),
                                     current_settings.database.mode == "packed"
                                         ? ClusterData::left_out
                                         : ClusterData::counted));
    return LibraryStatus{.info = info,
                         .works = works,
                         .size_on_disk_bytes = database_size.value_or(0) + files,
                         .database_mode = current_settings.database.mode,
                         .opened_ms = opened_ms};
}

Result<void> fill_created(const door::Setup& door, const Making& making, const Filler& filler) {
    TC_TRY(filler(making.target, making.database));
    TC_ASSIGN_OR_RETURN(const door::Pool filled,
                        door::open_for(door, making.target, making.database));
    return layout::check_level(filled);
}

} // namespace library::engine
