/*
 * Turns requests about the open library's backups into calls on the backup functions and their
 * results into JSON. Making and checking a backup first pass through one preparation step that
 * gathers database access, key reader and paths; reporting status needs only the open library.
 * Failures return early as the command's result. The handlers keep no state of their own: status
 * is worked out from the backups folder on each call.
 */
#include "backup/commands.hpp"

#include "backup/check.hpp"
#include "backup/daily.hpp"
#include "backup/restore_commands.hpp"
#include "commands/app_state.hpp"
#include "library/credential.hpp"
#include "library/engine.hpp"
#include "library/packed.hpp"

namespace backup {

namespace {

using nlohmann::ordered_json;

// The open library as a backup subject, with what a run needs of the program.
struct Prepared {
    Surroundings surroundings;
    Subject subject;
};

// Fails in a fixed order: no backup subject, no engine, no keyring. The key itself is not read
// here.
common::Result<Prepared> prepare(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const commands::BackupSubject open, call.context.state.backup_subject());
    if (call.context.libraries == nullptr) {
        return common::fail("the library engine is not running");
    }
    if (!call.context.credentials) {
        return common::fail(std::string(no_keyring_text));
    }
    // Taken into a local, so the engine's lock is not held through a long dump.
    const library::engine::Surroundings engine = call.context.libraries->lock()->surroundings();
    return Prepared{
        .surroundings = Surroundings{.door = engine.door,
                                     .backup_key =
                                         [credentials = call.context.credentials] {
                                             // Runs only when a backup asks for its key; the
                                             // credentials are captured by copy, so the closure
                                             // does not refer to `call`.
                                             return credentials->backup_key();
                                         },
                                     .error_log_dir = call.context.error_log_dir},
        .subject = Subject{.programs_folder = library::packed::default_bin_dir(engine.share_folder),
                           .target = open.target,
                           .database = open.database,
                           .library_folder = open.library->folder},
    };
}

common::Result<ordered_json> library_backup_now(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Prepared prepared, prepare(call));
    TC_TRY(run_backup(prepared.surroundings, prepared.subject));
    // Read after pruning: with one backup on each of seven earlier days, today's first makes
    // eight, the oldest goes, and count is 7.
    return to_json(status(prepared.subject.library_folder, prepared.subject.database));
}

common::Result<ordered_json> library_backup_status(const commands::Call& call) {
    // Skips prepare, so it answers without engine or keyring; a missing backups folder gives count
    // 0 and nulls.
    TC_ASSIGN_OR_RETURN(const commands::BackupSubject open, call.context.state.backup_subject());
    return to_json(status(open.library->folder, open.database));
}

common::Result<ordered_json> library_backup_check(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const Prepared prepared, prepare(call));
    TC_ASSIGN_OR_RETURN(const BackupCheck check,
                        check_newest(prepared.surroundings, prepared.subject));
    return to_json(check);
}

} // namespace

std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    std::vector<commands::CommandRow> rows{
        {.name = "library_backup_now",
         .runs = Runs::blocking,
         .gate = Gate::none,
         .handler = library_backup_now},
        {.name = "library_backup_status",
         .runs = Runs::task,
         .gate = Gate::none,
         .handler = library_backup_status},
        {.name = "library_backup_check",
         .runs = Runs::blocking,
         .gate = Gate::none,
         .handler = library_backup_check},
    };
    for (const commands::CommandRow& row : restore_command_rows()) {
        rows.push_back(row);
    }
    return rows;
}

} // namespace backup
