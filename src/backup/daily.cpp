#include "backup/daily.hpp"

#include "backup/tool_runs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace backup {

namespace fs = std::filesystem;

namespace {

// Held by every backup run of the process from start to end.
std::mutex running;

// Named with their schema: a reader whose names resolve in the system catalogue alone counts them
// too.
constexpr std::array<std::string_view, 3> counted_tables{
    "public.art_works", "public.art_facts", "public.archive_events"};
constexpr std::string_view stamp_pattern = "%Y%m%d-%H%M%S";

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYYMMDD-HHMMSS" as a UTC time; none for anything else, an impossible date or time included.
std::optional<std::chrono::sys_seconds> parse_stamp(std::string_view text) {
    if (text.size() != 15 || text[8] != '-' || !all_digits(text.substr(0, 8)) ||
        !all_digits(text.substr(9))) {
        return std::nullopt;
    }
    const date::year_month_day day{date::year{number(text.substr(0, 4))},
                                   date::month{static_cast<unsigned>(number(text.substr(4, 2)))},
                                   date::day{static_cast<unsigned>(number(text.substr(6, 2)))}};
    const int hours = number(text.substr(9, 2));
    const int minutes = number(text.substr(11, 2));
    const int seconds = number(text.substr(13, 2));
    if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    return date::sys_days(day) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

std::optional<std::string> utf8_stem(const fs::path& path) {
    if (!path.has_stem()) {
        return std::nullopt;
    }
    std::string stem = path.stem().string();
    if (!common::is_utf8(stem)) {
        return std::nullopt;
    }
    return stem;
}

fs::path counts_path_of(const fs::path& backup) {
    fs::path counts = backup;
    counts.replace_extension("counts.json");
    return counts;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

common::Result<std::int64_t> count_field(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return common::fail("missing field `{}`", key);
    }
    if (!found->is_number_integer() ||
        (found->is_number_unsigned() &&
         found->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return common::fail("invalid type: field `{}` expected i64", key);
    }
    return found->get<std::int64_t>();
}

// The snapshot's counts and its identifier for pg_dump, read inside the transaction that holds it.
struct Snapshot {
    std::string id;
    Counts counts;
};

common::Result<Snapshot> open_snapshot(door::pg::Connection& connection) {
    TC_TRY(connection.exec_script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    TC_ASSIGN_OR_RETURN(door::pg::Rows rows, connection.exec("SELECT pg_export_snapshot()"));
    Snapshot snapshot{.id = std::string(rows.text(0, 0)), .counts = {}};
    TC_ASSIGN_OR_RETURN(snapshot.counts, counts_in(connection));
    return snapshot;
}

// pg_dump of the snapshot sealed into `writing`; the caller's connection keeps the snapshot open
// until pg_dump is done.
common::Result<void> dump_snapshot(const Surroundings& surroundings,
                                   const Subject& subject,
                                   const std::string& snapshot_id,
                                   int writing,
                                   const seal::Key& key) {
    TC_ASSIGN_OR_RETURN(door::ToolCommand dump,
                        door::pg_tool(surroundings.door,
                                      subject.programs_folder,
                                      "pg_dump",
                                      subject.target,
                                      subject.database));
    dump.command.args.insert(dump.command.args.end(),
                             {"-Fc", "--no-owner", "--snapshot=" + snapshot_id, subject.database});
    TC_TRY(dump_sealed(dump.command, writing, key));
    return common::ok();
}

// The sealed file is only kept when pg_restore reads its table of contents and every chunk of it
// authenticates: pg_restore --list stops reading after the table of contents, so a file whose tail
// was damaged on its way to the disk would otherwise count as a good backup and push an older, good
// one out.
common::Result<void> check_written(const Surroundings& surroundings,
                                   const Subject& subject,
                                   const fs::path& writing,
                                   const seal::Key& key) {
    door::Command list{.program = subject.programs_folder / "pg_restore",
                       .args = {"--list"},
                       .environment = surroundings.door.environment};
    door::scrub_command(surroundings.door, list);
    TC_TRY(run_on_opened(list, writing, key, "pg_restore --list"));
    const common::UniqueFd file(::open(writing.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return common::fail("the backup file: {}", common::errno_text(errno));
    }
    seal::FdSource source(file.get());
    TC_TRY(seal::open(key, source));
    return common::ok();
}

common::Result<void> write_counts(const fs::path& backup, const Counts& counts) {
    const fs::path path = counts_path_of(backup);
    TC_TRY(common::write_atomically(path, counts_text(counts)));
    if (::chmod(path.c_str(), 0600) != 0) {
        return common::fail(common::errno_text(errno));
    }
    return common::ok();
}

// The sentence for a backups folder this user cannot make, set private or write into: the folder,
// the cause, and what to do.
tl::unexpected<common::Failure> folder_failure(const fs::path& folder, std::string_view cause) {
    return common::fail(
        "The backups folder {} cannot be used: {}. Make sure the folder and the library folder "
        "above it belong to you and that you may write in them, then back up again.",
        folder.string(),
        cause);
}

// Takes the file's lock when nobody holds it; the lock lasts while `file` stays open.
bool lock_if_free(const common::UniqueFd& file) {
    while (true) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Removes the "*.writing" file at `path` when no run holds its lock (it was cut off); a file
// another run is writing stays. True when it went.
bool remove_if_unlocked(const fs::path& path) {
    const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        // A link planted here is no run's file either.
        return errno == ELOOP && ::unlink(path.c_str()) == 0;
    }
    return lock_if_free(file) && ::unlink(path.c_str()) == 0;
}

// The file a run writes, locked for as long as it is open, and the names it has now and will take.
struct Writing {
    fs::path backup;
    fs::path writing;
    common::UniqueFd file;
};

// How often a run tries the next second's name while another program writes one of this second.
constexpr int writing_attempts = 10;

// Makes ".{database}-{stamp}.dump.writing" exclusively and locks it. A leftover of that name that
// nobody holds is removed; one that another program is writing now makes this run wait for the next
// second's name.
common::Result<Writing> open_writing(const fs::path& folder, std::string_view database) {
    for (int attempt = 0; attempt < writing_attempts; ++attempt) {
        const std::string stamp = common::format_utc(common::now(), stamp_pattern);
        Writing out{.backup = folder / fmt::format("{}-{}.dump", database, stamp),
                    .writing = folder / fmt::format(".{}-{}.dump.writing", database, stamp),
                    .file = {}};
        out.file = common::UniqueFd(::open(
            out.writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.file) {
            struct stat held {};

            struct stat named {};

            // Another program's start may have taken the file between its making and its lock.
            if (lock_if_free(out.file) && ::fstat(out.file.get(), &held) == 0 &&
                ::lstat(out.writing.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                return out;
            }
            continue;
        }
        if (errno != EEXIST) {
            return folder_failure(folder, common::errno_text(errno));
        }
        if (!remove_if_unlocked(out.writing)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    return folder_failure(folder, "another program keeps writing a backup of this library there");
}

} // namespace

std::vector<fs::path> to_prune(const std::vector<fs::path>& backups, common::Timestamp now) {
    struct Stamped {
        std::chrono::sys_seconds stamp;
        const fs::path* path;
    };

    std::vector<Stamped> stamped;
    for (const fs::path& path : backups) {
        if (const auto stamp = stamp_of(path)) {
            stamped.push_back({*stamp, &path});
        }
    }
    std::stable_sort(stamped.begin(), stamped.end(), [](const Stamped& a, const Stamped& b) {
        return a.stamp > b.stamp;
    });
    const auto today = std::chrono::floor<date::days>(now);
    std::vector<bool> keep(stamped.size(), false);
    std::size_t kept_of_today = 0;
    std::size_t days_seen = 0;
    std::optional<date::sys_days> last_day;
    for (std::size_t i = 0; i < stamped.size(); ++i) {
        const date::sys_days day = std::chrono::floor<date::days>(stamped[i].stamp);
        if (day == today && kept_of_today < kept_today) {
            keep[i] = true;
            ++kept_of_today;
        }
        if (day != last_day) {
            last_day = day;
            ++days_seen;
            if (days_seen <= kept_days) {
                keep[i] = true;
            }
        }
    }
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < stamped.size(); ++i) {
        if (!keep[i]) {
            out.push_back(*stamped[i].path);
        }
    }
    return out;
}

void prune(const fs::path& library_folder, std::string_view database, common::Timestamp now) {
    for (const fs::path& path : to_prune(list(library_folder, database), now)) {
        remove_quietly(path);
        remove_quietly(counts_path_of(path));
    }
}

std::string counts_text(const Counts& counts) {
    return fmt::format(
        R"({{"works":{},"facts":{},"events":{}}})", counts.works, counts.facts, counts.events);
}

common::Result<Counts> parse_counts(std::string_view text) {
    const auto parsed = common::parse_json_strict(text);
    if (!parsed) {
        return common::fail(parsed.error().text());
    }
    if (!parsed->is_object()) {
        return common::fail("invalid type: expected struct Counts");
    }
    Counts counts;
    TC_ASSIGN_OR_RETURN(counts.works, count_field(*parsed, "works"));
    TC_ASSIGN_OR_RETURN(counts.facts, count_field(*parsed, "facts"));
    TC_ASSIGN_OR_RETURN(counts.events, count_field(*parsed, "events"));
    return counts;
}

nlohmann::ordered_json to_json(const BackupStatus& status) {
    nlohmann::ordered_json out;
    out["folder"] = status.folder;
    out["count"] = status.count;
    out["last_at"] =
        status.last_at ? nlohmann::ordered_json(*status.last_at) : nlohmann::ordered_json(nullptr);
    out["last_bytes"] = status.last_bytes ? nlohmann::ordered_json(*status.last_bytes)
                                          : nlohmann::ordered_json(nullptr);
    return out;
}

fs::path backups_folder(const fs::path& library_folder) {
    return library_folder / "backups";
}

common::Result<fs::path> ensure_dir(const fs::path& library_folder) {
    const fs::path folder = backups_folder(library_folder);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return folder_failure(folder, error.message());
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return folder_failure(folder, common::errno_text(errno));
    }
    return folder;
}

std::size_t clear_stale_writing(const fs::path& library_folder) {
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator entries(backups_folder(library_folder), error);
    if (error) {
        return 0;
    }
    for (const fs::directory_entry& entry : entries) {
        if (entry.path().extension() == ".writing" && remove_if_unlocked(entry.path())) {
            ++removed;
        }
    }
    return removed;
}

std::vector<fs::path> list(const fs::path& library_folder, std::string_view database) {
    struct Found {
        std::chrono::sys_seconds stamp;
        fs::path path;
    };

    std::vector<Found> found;
    std::error_code error;
    fs::directory_iterator entries(backups_folder(library_folder), error);
    if (error) {
        return {};
    }
    const std::string prefix = fmt::format("{}-", database);
    for (const fs::directory_entry& entry : entries) {
        const fs::path& path = entry.path();
        if (path.extension() != ".dump") {
            continue;
        }
        const std::optional<std::string> stem = utf8_stem(path);
        if (!stem || !stem->starts_with(prefix)) {
            continue;
        }
        if (const auto stamp = parse_stamp(std::string_view(*stem).substr(prefix.size()))) {
            found.push_back({*stamp, path});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.path < b.path;
    });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (Found& one : found) {
        paths.push_back(std::move(one.path));
    }
    return paths;
}

std::optional<std::chrono::sys_seconds> stamp_of(const fs::path& path) {
    const std::optional<std::string> stem = utf8_stem(path);
    if (!stem) {
        return std::nullopt;
    }
    const std::size_t last = stem->rfind('-');
    if (last == std::string::npos || last == 0) {
        return std::nullopt;
    }
    const std::size_t before = stem->rfind('-', last - 1);
    if (before == std::string::npos) {
        return std::nullopt;
    }
    return parse_stamp(stem->substr(before + 1));
}

bool is_due(const fs::path& library_folder, std::string_view database, common::Timestamp now) {
    const std::vector<fs::path> backups = list(library_folder, database);
    if (backups.empty()) {
        return true;
    }
    const std::optional<std::chrono::sys_seconds> newest = stamp_of(backups.back());
    return !newest || now - *newest >= due_after;
}

bool made_today(const fs::path& library_folder, std::string_view database, common::Timestamp now) {
    const std::vector<fs::path> backups = list(library_folder, database);
    if (backups.empty()) {
        return false;
    }
    const std::optional<std::chrono::sys_seconds> newest = stamp_of(backups.back());
    return newest && std::chrono::floor<date::days>(*newest) == std::chrono::floor<date::days>(now);
}

common::Result<Counts> counts_in(door::pg::Connection& connection) {
    std::array<std::int64_t, counted_tables.size()> found{};
    for (std::size_t i = 0; i < counted_tables.size(); ++i) {
        // A backup being checked is read back into a scratch database, and a dump of another
        // level of library may lack a table: that table counts 0.
        TC_ASSIGN_OR_RETURN(
            door::pg::Rows exists,
            connection.exec("SELECT pg_catalog.to_regclass($1) IS NOT NULL", {counted_tables[i]}));
        if (exists.text(0, 0) != "t") {
            continue;
        }
        // The table names are this program's own constants.
        TC_ASSIGN_OR_RETURN(
            door::pg::Rows rows,
            connection.exec(fmt::format("SELECT count(*) FROM {}", counted_tables[i])));
        found[i] = std::stoll(std::string(rows.text(0, 0)));
    }
    return Counts{.works = found[0], .facts = found[1], .events = found[2]};
}

common::Result<fs::path> run_backup(const Surroundings& surroundings, const Subject& subject) {
    const std::lock_guard hold(running);
    TC_ASSIGN_OR_RETURN(const fs::path folder, ensure_dir(subject.library_folder));
    static_cast<void>(clear_stale_writing(subject.library_folder));

    Writing writing;
    Counts counts;
    seal::Key key{};
    {
        TC_ASSIGN_OR_RETURN(door::Pool pool,
                            door::open_for(surroundings.door, subject.target, subject.database));
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_ASSIGN_OR_RETURN(const Snapshot snapshot, open_snapshot(*lease));
        counts = snapshot.counts;
        TC_ASSIGN_OR_RETURN(key, surroundings.backup_key());
        TC_ASSIGN_OR_RETURN(writing, open_writing(folder, subject.database));
        const common::Result<void> dumped =
            dump_snapshot(surroundings, subject, snapshot.id, writing.file.get(), key);
        // The snapshot is held exactly as long as pg_dump needs it.
        static_cast<void>(lease->exec_script("ROLLBACK"));
        if (!dumped) {
            remove_quietly(writing.writing);
            return common::fail(dumped.error());
        }
    }
    if (const common::Result<void> checked =
            check_written(surroundings, subject, writing.writing, key);
        !checked) {
        remove_quietly(writing.writing);
        return common::fail(checked.error());
    }
    std::error_code error;
    // Renamed while still locked, so no other program takes it for a leftover.
    fs::rename(writing.writing, writing.backup, error);
    if (error) {
        remove_quietly(writing.writing);
        return folder_failure(folder, error.message());
    }
    writing.file.reset();
    TC_TRY(write_counts(writing.backup, counts));
    prune(subject.library_folder, subject.database, common::now());
    return writing.backup;
}

BackupStatus status(const fs::path& library_folder, std::string_view database) {
    const std::vector<fs::path> backups = list(library_folder, database);
    BackupStatus out{.folder = common::repaired_utf8(backups_folder(library_folder).string()),
                     .count = backups.size(),
                     .last_at = std::nullopt,
                     .last_bytes = std::nullopt};
    if (backups.empty()) {
        return out;
    }
    if (const auto stamp = stamp_of(backups.back())) {
        out.last_at =
            common::format_rfc3339(std::chrono::time_point_cast<std::chrono::microseconds>(*stamp),
                                   common::Rfc3339Fraction::none);
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(backups.back(), error);
    if (!error) {
        out.last_bytes = size;
    }
    return out;
}

} // namespace backup
