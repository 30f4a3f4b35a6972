/*
 * Turns two commands of the interface into calls on the restore code and the keyring. For a
 * restore, the call's arguments are read and its paths checked first, then the engine is looked
 * up, the restore runs under a long hold, and its outcome is adopted as the open library and
 * answered as JSON. The recovery key command needs no engine, only the credentials. Both handlers
 * reach the program through the rows returned at the end.
 */
#include "backup/restore_commands.hpp"

#include "backup/commands.hpp"
#include "backup/restore_library.hpp"
#include "library/adoption.hpp"
#include "library/credential.hpp"
#include "library/picked.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace backup {

namespace {

using common::Result;
using nlohmann::ordered_json;

constexpr std::string_view file_not_picked_text =
    "Choose the backup with Choose the backup… first; nothing was restored.";
constexpr std::string_view folder_not_picked_text =
    "Choose the folder for the restored library with Choose… first; nothing was restored.";

// What the curator asked for, read before the engine is held.
Result<restore::Request> read_request(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string file, commands::required<std::string>(call, "file"));
    TC_ASSIGN_OR_RETURN(std::string name, commands::required<std::string>(call, "name"));
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(std::optional<std::string> recovery_key,
                        commands::optional<std::string>(call, "recoveryKey"));
    TC_ASSIGN_OR_RETURN(const std::optional<bool> trusted,
                        commands::optional<bool>(call, "trustedSource"));
    // Both paths come from the caller, so each must match an earlier choice recorded in the
    // context; this fails before the file is opened or the keyring asked.
    if (!library::picked::file_was_picked(call.context.picked, file)) {
        return common::fail(std::string(file_not_picked_text));
    }
    if (!library::picked::was_picked(call.context.picked, folder)) {
        return common::fail(std::string(folder_not_picked_text));
    }
    // The keyring is wrapped in a function because opening_key calls it only for a sealed file
    // with no typed key. A missing keyring therefore fails only then: a typed key or a trusted
    // plain dump still restores without one.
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
    // An absent trustedSource counts as false, so a plain dump is refused with untrusted_text.
    // With no statement_limit, restore_as_library picks ten minutes for a sealed file and sixty
    // seconds for a plain dump.
    return restore::Request{.file = file,
                            .name = std::move(name),
                            .folder = folder,
                            .recovery_key = std::move(recovery_key),
                            .stored_key = std::move(stored),
                            .trusted = trusted.value_or(false),
                            .statement_limit = std::nullopt};
}

Result<ordered_json> library_restore(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const restore::Request request, read_request(call));
    TC_ASSIGN_OR_RETURN(library::engine::SharedEngine * shared,
                        library::adoption::engine_of(call.context));
    // A restore may run for minutes: the list of libraries answers meanwhile without waiting for
    // it, and the restore holds the engine only at its start and its end.
    const library::engine::SharedEngine::LongHold hold(*shared);
    // The restore, an argument here, has ended before adopt_outcome starts, which receives
    // failures as well as successes; the hold lasts through both.
    TC_ASSIGN_OR_RETURN(
        const library::LibraryInfo info,
        library::adoption::adopt_outcome(
            call.context,
            *shared,
            restore::restore_as_library(*shared, request, call.context.error_log_dir)));
    return ordered_json(library::to_json(info));
}

Result<ordered_json> library_recovery_key(const commands::Call& call) {
    if (!call.context.credentials) {
        return common::fail(std::string(no_keyring_text));
    }
    TC_ASSIGN_OR_RETURN(const seal::Key key, call.context.credentials->backup_key());
    // Eight groups of eight digits joined by seven dashes give 71 characters, which
    // parse_recovery_key reads back.
    return ordered_json(restore::recovery_key_text(key));
}

} // namespace

std::vector<commands::CommandRow> restore_command_rows() {
    using commands::Gate;
    using commands::Runs;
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
