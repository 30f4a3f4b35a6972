#include "backup/check.hpp"

#include "backup/restore.hpp"
#include "backup/tool_runs.hpp"
#include "common/files.hpp"
#include "common/pg_array.hpp"
#include "common/text.hpp"
#include "errlog/errlog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scratch_suffix = "_backupcheck";
// PostgreSQL keeps the first 63 bytes of a name.
constexpr std::size_t name_limit = 63;
constexpr std::string_view maintenance_database = "postgres";

// The advisory lock of the maintenance database that a check holds on its scratch database's name
// from before it makes it until it is gone, and that a sweep holds while it drops one: the class in
// the high half, 32 bits of the name's md5 in the low half.
constexpr std::uint32_t scratch_lock_class = 7106065;
constexpr std::string_view scratch_lock_key =
    "(($1::bigint << 32) | ('x' || pg_catalog.left(pg_catalog.md5($2), 8))::bit(32)::bigint)";
// How long a check waits for that lock: a sweep holds it for the drop of one database. Whoever
// else holds it delays a check by this much at most.
constexpr std::string_view scratch_lock_wait = "30s";

// Marks the scratch database as a running check's in this session of the program's login, and
// takes its lock, before the database is made: a sweep that holds the lock now finishes its drop
// first, and one that comes later passes it over.
common::Result<void> keep_scratch(door::pg::Connection& admin, const std::string& scratch) {
    TC_TRY(admin.exec(
        "SELECT pg_catalog.set_config('application_name', $1 || pg_catalog.md5($2), false)",
        {std::string(checking_mark), scratch}));
    TC_TRY(admin.exec("SELECT pg_catalog.set_config('lock_timeout', $1, false)",
                      {std::string(scratch_lock_wait)}));
    // Held by another role for longer than the wait: the check goes on under its mark alone.
    static_cast<void>(
        admin.exec(fmt::format("SELECT pg_catalog.pg_advisory_lock({})", scratch_lock_key),
                   {std::to_string(scratch_lock_class), scratch}));
    TC_TRY(admin.exec_script("RESET lock_timeout"));
    return common::ok();
}

// The newest backup restored into the scratch database and counted. A sealed file is one this
// program made: it is opened into pg_restore's input as the program's login, and counted so. A
// plain custom-format dump is code from outside: it is loaded under a role made for the check alone
// into a scratch database of that role's, and counted by the reader the load hands over, in a
// read-only transaction, so nothing of it runs as the login.
common::Result<Counts> restore_and_count(const Surroundings& surroundings,
                                         const Subject& subject,
                                         const std::string& scratch,
                                         const fs::path& file,
                                         bool sealed) {
    if (!sealed) {
        const restore::Place place{.door = surroundings.door,
                                   .programs_folder = subject.programs_folder,
                                   .error_log_dir = surroundings.error_log_dir.empty()
                                                        ? errlog::default_dir()
                                                        : surroundings.error_log_dir,
                                   .statement_limit = restore::plain_statement_limit};
        Counts counted;
        const restore::PlainReader count =
            [&](door::pg::Connection& reader) -> common::Result<void> {
            TC_TRY(reader.exec_script("START TRANSACTION READ ONLY"));
            TC_ASSIGN_OR_RETURN(counted, counts_in(reader));
            TC_TRY(reader.exec_script("COMMIT"));
            return common::ok();
        };
        TC_TRY(restore::load_plain_dump(
            place, subject.target, file, scratch, scratch_comment, no_check_role_text, count));
        return counted;
    }
    {
        TC_ASSIGN_OR_RETURN(
            door::ToolCommand restore,
            door::pg_tool(
                surroundings.door, subject.programs_folder, "pg_restore", subject.target, scratch));
        // A pg_restore that ends (killed with the program) ends its statement within a second.
        restore.command.environment["PGOPTIONS"] = "-c client_connection_check_interval=1000";
        restore.command.args.insert(restore.command.args.end(),
                                    {"--no-owner", "--exit-on-error", "-d", scratch});
        TC_ASSIGN_OR_RETURN(const seal::Key key, surroundings.backup_key());
        TC_TRY(run_on_opened(restore.command, file, key, "pg_restore"));
    }
    TC_ASSIGN_OR_RETURN(const door::Pool pool,
                        door::open_for(surroundings.door, subject.target, scratch));
    return counts(pool);
}

} // namespace

nlohmann::ordered_json to_json(const Counts& counts) {
    nlohmann::ordered_json out;
    out["works"] = counts.works;
    out["facts"] = counts.facts;
    out["events"] = counts.events;
    return out;
}

nlohmann::ordered_json to_json(const BackupCheck& check) {
    nlohmann::ordered_json out;
    out["file"] = check.file;
    out["recorded"] = to_json(check.recorded);
    out["restored"] = to_json(check.restored);
    out["reads"] = check.reads;
    return out;
}

std::string scratch_name(std::string_view database) {
    return fmt::format(
        "{}{}", database.substr(0, name_limit - scratch_suffix.size()), scratch_suffix);
}

common::Result<Counts> counts(const door::Pool& pool) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    return counts_in(*lease);
}

common::Result<BackupCheck> check_newest(const Surroundings& surroundings, const Subject& subject) {
    const std::vector<fs::path> backups = list(subject.library_folder, subject.database);
    if (backups.empty()) {
        return common::fail("this library has no backup yet");
    }
    const fs::path& newest = backups.back();
    fs::path counts_path = newest;
    counts_path.replace_extension("counts.json");
    const common::Result<std::string> counts_file =
        common::read_file(counts_path, common::record_file_limit);
    if (!counts_file) {
        return common::fail("the backup's recorded counts: {}", counts_file.failure_text());
    }
    TC_ASSIGN_OR_RETURN(const Counts recorded, parse_counts(*counts_file));

    const std::string scratch = scratch_name(subject.database);
    TC_ASSIGN_OR_RETURN(
        const door::Pool admin_pool,
        door::open_for(
            surroundings.door, subject.target, maintenance_database, door::Ownership::foreign));
    TC_ASSIGN_OR_RETURN(door::Lease admin, admin_pool.get());
    TC_TRY(keep_scratch(*admin, scratch));
    TC_ASSIGN_OR_RETURN(const std::string quoted, admin->quote_identifier(scratch));
    // A scratch database left by a check that was cut off goes first.
    TC_TRY(admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {}", quoted)));
    const bool sealed = seal::is_sealed(newest);
    if (sealed) {
        // A copy of the library: no other role of the server gets in while it is checked. Its
        // mark is what the next start's sweep knows it by, should the program end before the drop
        // below.
        TC_TRY(door::create_private_database(*admin, scratch, scratch_comment));
    }

    const common::Result<Counts> restored =
        restore_and_count(surroundings, subject, scratch, newest, sealed);

    static_cast<void>(admin->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                  "datname = $1 AND pid <> pg_backend_pid()",
                                  {scratch}));
    static_cast<void>(admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {}", quoted)));
    TC_TRY(restored);
    return BackupCheck{.file = common::repaired_utf8(newest.string()),
                       .recorded = recorded,
                       .restored = *restored,
                       .reads = *restored == recorded};
}

namespace {

// The scratch databases of roles the login is a member of that checks cut off may have left: marked
// as a check's by their comment ($1), or, from versions that left no comment, named as a registered
// library's ($2) with no one connected; each with whether a session of the login marks it as
// running ($3).
constexpr std::string_view left_checks_sql = R"sql(
SELECT d.datname,
       EXISTS (SELECT FROM pg_catalog.pg_stat_activity a
               WHERE a.usename = session_user
                 AND a.application_name = $3 || pg_catalog.md5(d.datname))
FROM pg_catalog.pg_database d
WHERE pg_catalog.pg_has_role(d.datdba, 'USAGE')
  AND pg_catalog.right(d.datname, $4::integer) = $5
  AND (pg_catalog.shobj_description(d.oid, 'pg_database') = $1
       OR (pg_catalog.shobj_description(d.oid, 'pg_database') IS NULL
           AND d.datname = ANY ($2::text[])
           AND NOT EXISTS (SELECT FROM pg_catalog.pg_stat_activity b WHERE b.datid = d.oid)))
ORDER BY 1)sql";

} // namespace

Swept sweep_left_checks(const door::Setup& door,
                        std::string_view target,
                        const std::vector<std::string>& registered,
                        Sweeping* sweeping) {
    Swept swept;
    const auto going_on = [&] {
        return sweeping == nullptr || !sweeping->stopped();
    };
    const common::Result<door::Pool> pool = door::open_for(door, target, maintenance_database);
    if (!pool || !going_on()) {
        swept.again = true;
        return swept;
    }
    common::Result<door::Lease> admin = pool->get();
    if (!admin) {
        swept.again = true;
        return swept;
    }
    door::pg::Connection& connection = **admin;
    std::optional<Sweeping::Hold> hold;
    if (sweeping != nullptr) {
        auto held = sweeping->hold(connection);
        if (!held) {
            swept.again = true;
            return swept;
        }
        hold.emplace(std::move(*held));
    }
    std::vector<std::string> scratches;
    scratches.reserve(registered.size());
    for (const std::string& database : registered) {
        scratches.push_back(scratch_name(database));
    }
    const std::vector<std::string> params{std::string(scratch_comment),
                                          common::text_array(scratches),
                                          std::string(checking_mark),
                                          std::to_string(scratch_suffix.size()),
                                          std::string(scratch_suffix)};
    // The unmarked ones; a marked one, or a failed look, asks for a later sweep.
    const auto left = [&]() -> std::vector<std::string> {
        auto found = connection.exec(left_checks_sql,
                                     {params[0], params[1], params[2], params[3], params[4]});
        swept.again = swept.again || !found;
        std::vector<std::string> names;
        for (int row = 0; found && row < found->row_count(); ++row) {
            if (found->text(row, 1) == "t") {
                swept.again = true;
            } else {
                names.emplace_back(found->text(row, 0));
            }
        }
        return names;
    };
    for (const std::string& name : left()) {
        if (!going_on()) {
            swept.again = true;
            break;
        }
        const std::string lock = std::to_string(scratch_lock_class);
        auto held = connection.exec(
            fmt::format("SELECT pg_catalog.pg_try_advisory_lock({})", scratch_lock_key),
            {lock, name});
        if (!held || held->text(0, 0) != "t") {
            swept.again = true;
            continue;
        }
        // Asked again under the lock: a check that marked it meanwhile waits for the lock, and
        // keeps its database.
        const std::vector<std::string> still = left();
        if (std::find(still.begin(), still.end(), name) != still.end()) {
            if (auto gone = door::drop_database(connection, name); gone) {
                swept.dropped.push_back(name);
            } else if (for_a_later_sweep(connection, gone.error().text())) {
                swept.again = true;
            }
        }
        static_cast<void>(connection.exec(
            fmt::format("SELECT pg_catalog.pg_advisory_unlock({})", scratch_lock_key),
            {lock, name}));
    }
    return swept;
}

} // namespace backup
