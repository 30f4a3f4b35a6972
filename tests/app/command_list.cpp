/*
 * Keeps a fixed table of 112 commands as constant data and offers two ways to read it: a view of
 * the whole table and a search by exact name. Both hand out access to the same array rather than
 * copies, and the array has static storage, so a span or pointer taken from here stays valid for
 * the life of the program. Nothing here registers or runs a command. A row states what is expected
 * of one, so a change to a command's keys, thread or gate has to be repeated in its row.
 */
#include "command_list.hpp"

#include <array>

namespace app_test {

namespace {

// One-letter names for the places a command can run keep a row to one line. They sit in the
// unnamed namespace, so names this short cannot clash with those of another source file.
constexpr commands::Runs M = commands::Runs::main_thread;
constexpr commands::Runs T = commands::Runs::task;
constexpr commands::Runs B = commands::Runs::blocking;
constexpr commands::Runs P = commands::Runs::pictures;
constexpr commands::Runs R = commands::Runs::library_read;
constexpr commands::Runs W = commands::Runs::library_write;
// This is the same value a KnownCommand has by default, but the rows still spell it out, so an
// ungated command reads as a decision and not as an omission.
constexpr commands::Gate open = commands::Gate::none;
// The gate is independent of where a command runs, so neither can be derived from the other:
// import_pause is W with open, library_create is T with G, and library_restore is B with G.
constexpr commands::Gate G = commands::Gate::history_store_writable;

// The size must change with the rows. One row too many does not compile, but one too few does: the
// spare entry gets an empty name, Runs::task and Gate::none, and every_command would hand it out
// like a real one. The second column lists the keys a command reads, not those it insists on:
// catalog_count is refused without exact, while receipts lists limit and after yet can be called
// with neither.
constexpr std::array<KnownCommand, 112> commands{{
    // Library store and database server
    {"library_list", "", T, open},
    {"library_open", "id", T, open},
    {"library_move", "id folder", T, open},
    {"library_create", "name folder label sends", T, G},
    {"library_add_existing", "folder", T, open},
    {"library_status", "", R, open},
    {"settings_get", "", T, open},
    {"settings_set", "patch", T, open},
    // Archive and rings
    {"work_record", "id", R, open},
    {"fact_history", "workId field", R, open},
    {"changes_export", "since folder", W, open},
    {"recent_audit", "limit", R, open},
    {"pipeline_stats", "", R, open},
    // Application shell and command layer
    {"app_config", "", T, open},
    {"ui_ready", "screen", M, open},
    {"error_report", "place message", M, open},
    {"folder_pick", "prompt", B, open},
    {"file_pick", "prompt", B, open},
    {"backup_pick", "", B, open},
    {"library_opening", "", M, open},
    {"walk_log", "line", M, open},
    {"walk_pick", "path", M, open},
    {"walk_done", "ok summary", M, open},
    {"walk_script", "", M, open},
    {"walk_snapshot", "name", T, open},
    // Staging, promotion and change sets
    {"stage_correction", "workId field value citation", W, G},
    {"stage_remove_correction", "workId field", W, G},
    {"stage_withdraw_work", "workId reason", W, G},
    {"stage_add_work", "fields citation", W, G},
    {"workspace_status", "", R, open},
    {"discard_staged_change", "seq", W, G},
    {"discard_all_staged", "", W, G},
    {"promotion_plan", "", R, open},
    {"promote", "reviewedHash", W, G},
    {"promotion_snapshots", "", R, open},
    {"promotion_rollback", "snapshotId", W, G},
    {"set_plan", "setId", R, open},
    {"proposals_page", "setId limit after", R, open},
    {"proposals_split", "setId rows", W, G},
    {"proposals_reject", "setId rows", W, G},
    {"proposals_ready_sets", "", R, open},
    {"set_discard", "setId", W, G},
    {"stage_bulk", "selectionId change", W, G},
    {"set_apply", "setId reviewedHash", W, G},
    {"receipts", "limit after", R, open},
    {"undo_review", "receiptId", W, G},
    {"undo", "receiptId", W, G},
    // Import intake
    {"import_start", "mappingId location readerKind table", W, G},
    {"import_pause", "runId", W, open},
    {"import_resume", "runId", W, G},
    {"import_end", "runId", W, G},
    {"import_runs", "", R, open},
    {"import_inspect", "readerKind location table", B, open},
    {"import_preview", "mapping location", B, open},
    {"museum_databases", "", T, open},
    // Import sources and mappings
    {"mapping_get", "id", T, open},
    {"mapping_save", "mapping", T, open},
    {"mapping_list", "", T, open},
    // Catalogue and groups
    {"catalog_page", "filter order after limit", R, open},
    {"catalog_page_at", "filter order position limit", R, open},
    {"catalog_count", "filter exact", R, open},
    {"catalog_facets", "filter", R, open},
    {"catalog_select", "filter except", R, open},
    {"catalog_select_ids", "ids", R, open},
    {"selection_drop", "selectionId", W, open},
    {"catalog_field_names", "", R, open},
    {"catalog_pending_search", "", R, open},
    {"thumb_path", "workId", P, open},
    {"picture_folders", "", B, open},
    {"picture_look", "", T, open},
    {"groups_page", "query kind after limit", R, open},
    {"groups_count", "", R, open},
    {"group_detail", "groupId", R, open},
    {"group_items_page", "groupId after limit", R, open},
    {"stage_group_upsert", "group", W, G},
    {"stage_group_items", "groupId workIdsInOrder mode", W, G},
    {"stage_group_move", "groupId workIds toPosition", W, G},
    {"stage_group_from_selection", "groupId selectionId mode", W, G},
    // Releases
    {"stage_send", "groupId places", W, G},
    {"stage_withdraw_release", "groupId place", W, G},
    {"send_preview", "groupId places after limit", R, open},
    {"live_where", "after limit", R, open},
    {"guide_reference_write", "", W, open},
    {"work_hidden", "workId", R, open},
    {"work_set_hidden", "workId reason", W, G},
    // Runners
    {"runner_list", "", T, open},
    {"runner_folders", "", T, open},
    {"runner_count", "runner scope", R, open},
    {"runner_cost_plan", "runner scope", R, open},
    {"runner_start", "runner scope order", W, G},
    {"runner_trial_start", "runner n scope", W, G},
    {"runner_pause", "runId", W, open},
    {"runner_resume", "runId", W, G},
    {"runner_stop", "runId", W, open},
    {"runner_spend", "runId", W, open},
    {"runner_runs", "", R, open},
    {"runner_failures", "runId limit", R, open},
    {"runner_refused", "runId limit", W, open},
    {"runner_internet_allow", "runner hosts", W, G},
    {"runner_internet_forbid", "runner", W, open},
    {"runner_internet_allowed", "", W, open},
    {"starter_kit_save", "folder", M, open},
    // Backups, problem reports and updates
    {"library_backup_now", "", B, open},
    {"library_backup_check", "", B, open},
    {"library_backup_status", "", T, open},
    {"library_restore", "file name folder recoveryKey", B, G},
    {"library_recovery_key", "", T, open},
    {"update_check", "", T, open},
    {"update_set", "on", T, open},
    {"problem_report_save", "folder", M, open},
    {"error_log_recent", "limit", M, open},
    {"other_copies", "", M, open},
}};

} // namespace

// The array converts to a span of 112 entries in the order written above, without copying a row.
// The entries are const, so a caller cannot alter what later lookups see.
std::span<const KnownCommand> every_command() {
    return commands;
}

// Scans from the top and compares whole names, case included, so a shared prefix is no match:
// "undo" passes over undo_review, whose length differs, and stops at the next row. If a name were
// entered twice, the first row would be returned and the second never found.
const KnownCommand* known_command(std::string_view name) {
    // The loop variable has to be a reference. With a copy, the address returned below would point
    // at a local that is gone once the function returns.
    for (const KnownCommand& command : commands) {
        if (command.name == name) {
            return &command;
        }
    }
    // An unknown name is an ordinary outcome here, so callers test the pointer before they read
    // the row.
    return nullptr;
}

} // namespace app_test
