/*
 * Answers the shell's own commands: handlers read their arguments, ask the shared state or the
 * error log, and give JSON back, with null where there is nothing to tell. command_rows ties them
 * to their names and threads for the dispatcher's table. The walk handlers check their arguments
 * and then refuse.
 */
#include "commands/commands.hpp"

#include "commands/app_state.hpp"
#include "errlog/errlog.hpp"

#include <cstdio>

namespace commands {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

Result<json> app_config(const Call& call) {
    return call.context.state.app_config();
}

Result<json> ui_ready(const Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string screen, required<std::string>(call, "screen"));
    std::string shown = errlog::cut(screen, 40);
    if (shown.size() > screen.size()) {
        // cut adds an ellipsis; the line names only the first forty characters.
        shown.resize(shown.size() - std::string_view("…").size());
    }
    std::fprintf(stderr, "the window shows the %s\n", shown.c_str());
    return json(nullptr);
}

// Both arguments are read before anything is recorded, so a refused call leaves no entry. The
// result of recording is dropped: the page gets null even when the entry could not be written.
Result<json> error_report(const Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string place, required<std::string>(call, "place"));
    TC_ASSIGN_OR_RETURN(const std::string message, required<std::string>(call, "message"));
    (void)errlog::record_in(call.context.error_log_dir, place, message);
    return json(nullptr);
}

// The keys reach the page in the order written here, since json is the ordered kind in this file.
json entry_json(const errlog::ErrorEntry& entry) {
    return json{{"at", entry.at}, {"place", entry.place}, {"message", entry.message}};
}

Result<json> error_log_recent(const Call& call) {
    // A missing or null limit becomes 20 below; a negative one is refused by the unsigned reader.
    // Zero is passed on as zero, not replaced by the default.
    TC_ASSIGN_OR_RETURN(const auto limit, optional<std::uint64_t>(call, "limit"));
    const errlog::ErrorLogView view =
        errlog::view_in(call.context.error_log_dir, limit.value_or(20));
    // Made an array from the start, so that a log without entries answers [] and not null.
    json entries = json::array();
    for (const auto& entry : view.entries) {
        entries.push_back(entry_json(entry));
    }
    return json{{"path", view.path}, {"entries", std::move(entries)}};
}

Result<json> library_opening(const Call& call) {
    return json(call.context.state.library_opening());
}

// The value is read only for its refusal: a call without line hears of the missing key, and a
// well-formed one that the command is not in this build.
Result<json> walk_log(const Call& call) {
    TC_TRY(required<std::string>(call, "line"));
    return common::fail(std::string(not_in_this_build_text));
}

Result<json> walk_pick(const Call& call) {
    TC_TRY(required<std::string>(call, "path"));
    return common::fail(std::string(not_in_this_build_text));
}

// The order decides the answer: a call missing both keys is told about ok.
Result<json> walk_done(const Call& call) {
    TC_TRY(required<bool>(call, "ok"));
    TC_TRY(required<std::string>(call, "summary"));
    return common::fail(std::string(not_in_this_build_text));
}

Result<json> walk_script(const Call&) {
    return common::fail(std::string(not_in_this_build_text));
}

Result<json> walk_snapshot(const Call& call) {
    TC_TRY(required<std::string>(call, "name"));
    return common::fail(std::string(not_in_this_build_text));
}

} // namespace

// The order of the rows is free, as CommandTable::build sorts them by name, but a name listed
// twice makes it fail. The rows declare no argument keys, so the dispatcher's early check passes
// them and bad arguments are refused inside the handlers. Rows on the main thread hold up the
// event loop while they run, so slow work belongs on another kind.
std::vector<CommandRow> command_rows() {
    return {
        {"app_config", Runs::task, Gate::none, &app_config},
        {"ui_ready", Runs::main_thread, Gate::none, &ui_ready},
        {"error_report", Runs::main_thread, Gate::none, &error_report},
        {"error_log_recent", Runs::main_thread, Gate::none, &error_log_recent},
        {"library_opening", Runs::main_thread, Gate::none, &library_opening},
        {"walk_log", Runs::main_thread, Gate::none, &walk_log},
        {"walk_pick", Runs::main_thread, Gate::none, &walk_pick},
        {"walk_done", Runs::main_thread, Gate::none, &walk_done},
        {"walk_script", Runs::main_thread, Gate::none, &walk_script},
        {"walk_snapshot", Runs::task, Gate::none, &walk_snapshot},
    };
}

} // namespace commands
