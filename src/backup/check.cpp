#include "backup/check.hpp"

#include "backup/tool_runs.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scratch_suffix = "_backupcheck";
// PostgreSQL keeps the first 63 bytes of a name.
constexpr std::size_t name_limit = 63;
constexpr std::string_view maintenance_database = "postgres";

// The restore of the backup file into the scratch database: a sealed file is opened into
// pg_restore's input, a plain custom-format dump is given to it by its path.
common::Result<void> restore_into(const Surroundings& surroundings,
                                  const Subject& subject,
                                  const std::string& scratch,
                                  const fs::path& file) {
    TC_ASSIGN_OR_RETURN(
        door::ToolCommand restore,
        door::pg_tool(
            surroundings.door, subject.programs_folder, "pg_restore", subject.target, scratch));
    restore.command.args.insert(restore.command.args.end(),
                                {"--no-owner", "--exit-on-error", "-d", scratch});
    if (seal::is_sealed(file)) {
        TC_ASSIGN_OR_RETURN(const seal::Key key, surroundings.backup_key());
        TC_TRY(run_on_opened(restore.command, file, key, "pg_restore"));
        return common::ok();
    }
    restore.command.args.push_back(file.string());
    TC_TRY(run(restore.command, "pg_restore"));
    return common::ok();
}

common::Result<Counts> restore_and_count(const Surroundings& surroundings,
                                         const Subject& subject,
                                         const std::string& scratch,
                                         const fs::path& file) {
    TC_TRY(restore_into(surroundings, subject, scratch, file));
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
    TC_ASSIGN_OR_RETURN(const std::string quoted, admin->quote_identifier(scratch));
    // A scratch database left by a check that was cut off goes first.
    TC_TRY(admin->exec_script(fmt::format("DROP DATABASE IF EXISTS {}", quoted)));
    // From template0: nothing another role left in template1 comes along, and no session there
    // stops the creation.
    TC_TRY(admin->exec_script(fmt::format("CREATE DATABASE {} TEMPLATE template0", quoted)));
    // A copy of the library: no other role of the server reads it while it is checked.
    TC_TRY(admin->exec_script(fmt::format("REVOKE CONNECT ON DATABASE {} FROM PUBLIC", quoted)));

    const common::Result<Counts> restored =
        restore_and_count(surroundings, subject, scratch, newest);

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

} // namespace backup
