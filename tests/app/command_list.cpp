#include "command_list.hpp"

#include <array>

namespace app_test {

namespace {

constexpr commands::Runs M = commands::Runs::main_thread;
constexpr commands::Runs T = commands::Runs::task;
constexpr commands::Runs B = commands::Runs::blocking;
constexpr commands::Runs P = commands::Runs::pictures;
constexpr commands::Runs R = commands::Runs::library_read;
constexpr commands::Gate open = commands::Gate::none;
constexpr commands::Gate G = commands::Gate::history_store_writable;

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
    {"changes_export", "since folder", T, open},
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
    {"stage_correction", "workId field value citation", T, G},
    {"stage_remove_correction", "workId field", T, G},
    {"stage_withdraw_work", "workId reason", T, G},
    {"stage_add_work", "fields citation", T, G},
    {"workspace_status", "", R, open},
    {"discard_staged_change", "seq", T, G},
    {"discard_all_staged", "", T, G},
    {"promotion_plan", "", R, open},
    {"promote", "reviewedHash", T, G},
    {"promotion_snapshots", "", R, open},
    {"promotion_rollback", "snapshotId", T, G},
    {"set_plan", "setId", R, open},
    {"proposals_page", "setId limit after", R, open},
    {"proposals_split", "setId rows", T, G},
    {"proposals_reject", "setId rows", T, G},
    {"proposals_ready_sets", "", R, open},
    {"set_discard", "setId", T, G},
    {"stage_bulk", "selectionId change", T, G},
    {"set_apply", "setId reviewedHash", T, G},
    {"receipts", "limit after", R, open},
    {"undo_review", "receiptId", T, G},
    {"undo", "receiptId", T, G},
    // Import intake
    {"import_start", "mappingId location readerKind table", T, G},
    {"import_pause", "runId", T, open},
    {"import_resume", "runId", T, G},
    {"import_end", "runId", T, G},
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
    {"selection_drop", "selectionId", T, open},
    {"catalog_field_names", "", R, open},
    {"catalog_pending_search", "", R, open},
    {"thumb_path", "workId", P, open},
    {"picture_folders", "", B, open},
    {"picture_look", "", T, open},
    {"groups_page", "query kind after limit", R, open},
    {"groups_count", "", R, open},
    {"group_detail", "groupId", R, open},
    {"group_items_page", "groupId after limit", R, open},
    {"stage_group_upsert", "group", T, G},
    {"stage_group_items", "groupId workIdsInOrder", T, G},
    {"stage_group_move", "groupId workIds toPosition", T, G},
    {"stage_group_from_selection", "groupId selectionId mode", T, G},
    // Releases
    {"stage_send", "groupId places", T, G},
    {"stage_withdraw_release", "groupId place", T, G},
    {"send_preview", "groupId places after limit", R, open},
    {"live_where", "after limit", R, open},
    {"guide_reference_write", "", T, open},
    {"work_hidden", "workId", R, open},
    {"work_set_hidden", "workId reason", T, G},
    // Runners
    {"runner_list", "", T, open},
    {"runner_folders", "", T, open},
    {"runner_count", "runner scope", R, open},
    {"runner_cost_plan", "runner scope", R, open},
    {"runner_start", "runner scope order", T, G},
    {"runner_trial_start", "runner n scope", T, G},
    {"runner_pause", "runId", T, open},
    {"runner_resume", "runId", T, G},
    {"runner_stop", "runId", T, open},
    {"runner_spend", "runId", T, open},
    {"runner_runs", "", R, open},
    {"runner_failures", "runId limit", R, open},
    {"runner_refused", "runId limit", T, open},
    {"runner_internet_allow", "runner hosts", T, G},
    {"runner_internet_forbid", "runner", T, open},
    {"runner_internet_allowed", "", T, open},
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

std::span<const KnownCommand> every_command() {
    return commands;
}

const KnownCommand* known_command(std::string_view name) {
    for (const KnownCommand& command : commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace app_test
