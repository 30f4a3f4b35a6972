/*
 * Answers the page's runner commands: each handler reads its arguments from the call, finds the
 * runner host for the current library, hands the work to the control, trial, manifest or starter
 * kit code and turns the outcome into JSON. A failure at any step returns at once as the command's
 * failure. Handlers that start or resume a run also pass on a progress forwarder and drive_run,
 * the function that drives it. command_rows ties the handlers to their command names and adds the
 * internet and report commands defined elsewhere.
 */
#include "runner_host/commands.hpp"

#include "commands/app_state.hpp"
#include "commands/progress.hpp"
#include "common/environment.hpp"
#include "common/text.hpp"
#include "runner_host/commands_internal.hpp"
#include "runner_host/config.hpp"
#include "runner_host/control.hpp"
#include "runner_host/drive.hpp"
#include "runner_host/host.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/starter_kit.hpp"
#include "runner_host/trial.hpp"

namespace runner_host {

namespace detail {

// Resolves the host anew for each call, from the settings and the runner target as they are at
// that moment, so handlers should not keep the result for a later call. The target is asked for
// first, so its failure is the one reported when the host is absent as well.
common::Result<std::shared_ptr<RunnerHost>> runner_host_of(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(commands::RunnerTarget target, call.context.state.runner_target());
    if (call.context.runners == nullptr) {
        return common::fail("the runner host is not running");
    }
    // Moving the pool out while other members of target are read in the same call is sound: they
    // are separate members, so the unspecified order of argument evaluation does not matter.
    return call.context.runners->host_for(
        config::settings_config(library::registry::settings_of(call.context),
                                call.context.environment),
        std::move(target.pool),
        target.target,
        target.database);
}

// Two checks in turn: the argument must be present as text, and that text must then parse as a run
// id. The qualified call picks the parser in common, not this function.
common::Result<common::RunId> run_id_argument(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, commands::required<std::string>(call, "runId"));
    return common::run_id_argument(text);
}

// Keeps an absent scope apart from a malformed one: the first is a success holding none, the
// second fails, so a mistyped scope is never treated as if no scope had been given.
common::Result<std::optional<records::Scope>> optional_scope_argument(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::optional<nlohmann::json> value,
                        commands::optional<nlohmann::json>(call, "scope"));
    if (!value) {
        return std::optional<records::Scope>();
    }
    auto scope = records::scope_from_value(*value);
    if (!scope) {
        return common::fail(commands::invalid_args_text(call.name, "scope", scope.failure_text()));
    }
    return std::optional<records::Scope>(*scope);
}

common::Result<records::Scope> scope_argument(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const nlohmann::json value,
                        commands::required<nlohmann::json>(call, "scope"));
    auto scope = records::scope_from_value(value);
    if (!scope) {
        // The reader's sentence is wrapped with the command name and the key, so the message tells
        // which argument of which command was wrong.
        return common::fail(commands::invalid_args_text(call.name, "scope", scope.failure_text()));
    }
    return *scope;
}

} // namespace detail

namespace {

using common::Result;
using detail::run_id_argument;
using detail::runner_host_of;
using json = nlohmann::ordered_json;

// Every runner of the host's runner folders, usable or not; reads no database.
Result<json> list_row(const commands::Call& call) {
    // Only the host's configuration is used below, but getting it goes through runner_host_of, so
    // the list fails when there is no runner target or no host.
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    json reply = json::array();
    for (const manifest::RunnerInfo& info : manifest::list(host->config()->runner_dirs)) {
        reply.push_back(manifest::to_json(info));
    }
    return reply;
}

// The folders programs are looked for in, in search order, as paths; reads none of them.
Result<json> folders_row(const commands::Call&) {
    // Does not ask for a host, unlike the list above, so the folders can be shown even when no
    // runner host is available.
    json reply = json::array();
    for (const std::filesystem::path& folder :
         config::default_runner_dirs(common::Environment::capture_at_start())) {
        // A path may hold bytes that are not valid UTF-8, and the JSON library throws when it
        // writes such a string, so the text is repaired first.
        reply.push_back(common::repaired_utf8(folder.string()));
    }
    return reply;
}

// Copies the starter kit into a new folder inside the picked folder; answers the new folder's path.
Result<json> starter_kit_save_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(const std::filesystem::path saved,
                        starter_kit::starter_kit_save(call.context.picked, folder));
    return json(common::repaired_utf8(saved.string()));
}

// Gives drive::drive the plain function form that control and trial take as a parameter, which
// leaves the choice of how a run is driven to this file.
void drive_run(DriveContext& context) {
    drive::drive(context);
}

// Starts a run of the named program over the scope; answers {"run_id": ...} as soon as the run
// exists. Its progress reaches the page as "runner-progress".
Result<json> start_row(const commands::Call& call) {
    // The arguments are read and checked before the host is looked up, so a malformed call fails
    // without touching the host or creating a run.
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const records::Scope scope, detail::scope_argument(call));
    // The pointer is passed on as found, so order_from_value decides what a missing order means.
    const nlohmann::json* order_value = commands::detail::find_key(call.args, "order");
    auto order = records::order_from_value(order_value);
    if (!order) {
        return common::fail(commands::invalid_args_text(call.name, "order", order.failure_text()));
    }
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    // The host goes in as a shared pointer, together with the forwarder and the drive function,
    // because the run goes on after this handler has answered.
    TC_ASSIGN_OR_RETURN(const common::RunId run_id,
                        control::runner_start(host,
                                              runner,
                                              scope,
                                              *order,
                                              commands::forward_progress(call.context.events),
                                              drive_run));
    return json{{"run_id", run_id.text()}};
}

// Starts a run over a small sample of the scope, kept as a trial selection; answers
// {"run_id", "selection_id"}.
Result<json> trial_start_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string runner, commands::required<std::string>(call, "runner"));
    TC_ASSIGN_OR_RETURN(const std::int64_t n, commands::required<std::int64_t>(call, "n"));
    // A missing scope is passed to trial::start as none and not replaced by a default here; n is
    // likewise passed on as received.
    TC_ASSIGN_OR_RETURN(const std::optional<records::Scope> scope,
                        detail::optional_scope_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(
        const trial::Started started,
        trial::start(
            host, runner, n, scope, commands::forward_progress(call.context.events), drive_run));
    return trial::to_json(started);
}

// Needs neither forwarder nor drive function, since it acts on a run that already exists; a plain
// reference to the host is enough. The answer is the run record that control::pause returned.
Result<json> pause_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const records::RunnerRun run, control::pause(*host, run_id));
    return records::to_json(run);
}

// Takes the same forwarder and drive function as a start, because the run has to be driven again.
// Progress from then on goes to the events of this call, not of the call that first started the
// run.
Result<json> resume_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(
        const records::RunnerRun run,
        control::resume(host, run_id, commands::forward_progress(call.context.events), drive_run));
    return records::to_json(run);
}

// Works like pause_row: it acts on the existing run by reference and answers with the record
// control::stop returned.
Result<json> stop_row(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const common::RunId run_id, run_id_argument(call));
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    TC_ASSIGN_OR_RETURN(const records::RunnerRun run, control::stop(*host, run_id));
    return records::to_json(run);
}

} // namespace

// Builds a fresh table on each call. The names and argument keys are what the page sends, so
// renaming one here means changing its callers too.
std::vector<commands::CommandRow> command_rows() {
    // Starting, trying out and resuming require a writable history store. Pausing and stopping run
    // as library writes too but carry no gate, so the gate that refuses a new run does not also
    // keep a running one from being halted. The two listing commands run as plain tasks, and
    // saving the starter kit runs on the main thread.
    std::vector<commands::CommandRow> rows = {
        {.name = "runner_list",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = list_row},
        {.name = "runner_folders",
         .runs = commands::Runs::task,
         .gate = commands::Gate::none,
         .handler = folders_row},
        {.name = "runner_start",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::history_store_writable,
         .handler = start_row,
         .args = {commands::required_key<std::string>("runner"),
                  commands::required_key<nlohmann::json>("scope")}},
        {.name = "runner_trial_start",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::history_store_writable,
         .handler = trial_start_row,
         .args = {commands::required_key<std::string>("runner"),
                  commands::required_key<std::int64_t>("n"),
                  commands::optional_key<nlohmann::json>("scope")}},
        {.name = "runner_pause",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = pause_row,
         .args = {commands::required_key<std::string>("runId")}},
        {.name = "runner_resume",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::history_store_writable,
         .handler = resume_row,
         .args = {commands::required_key<std::string>("runId")}},
        {.name = "runner_stop",
         .runs = commands::Runs::library_write,
         .gate = commands::Gate::none,
         .handler = stop_row,
         .args = {commands::required_key<std::string>("runId")}},
        {.name = "starter_kit_save",
         .runs = commands::Runs::main_thread,
         .gate = commands::Gate::none,
         .handler = starter_kit_save_row},
    };
    // The rows from the other two sources follow the eight above, internet commands first.
    // Elements of a braced list are const, so each part is a copy, and its rows are copied again
    // into the table.
    for (std::vector<commands::CommandRow> part :
         {detail::internet_command_rows(), detail::report_command_rows()}) {
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

} // namespace runner_host
