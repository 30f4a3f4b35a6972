/*
 * Connects the about commands to the code that does their work. Each handler reads its arguments
 * from the call, takes folders, environment and libraries from the call's context, and turns the
 * result into JSON; a failure goes back to the caller as it is. command_rows() hands the handlers
 * out with the way each one runs.
 */
#include "about/commands.hpp"

#include "about/other_copies.hpp"
#include "about/problem_report.hpp"
#include "about/update_check.hpp"
#include "common/environment.hpp"
#include "common/text.hpp"
#include "library/engine.hpp"
#include "runner_host/net.hpp"

#include <chrono>

namespace about {

namespace {

using nlohmann::ordered_json;

// The folder argument alone does not decide where a file is written: save_into_picked() holds it
// against context.picked and refuses one that was not picked.
common::Result<ordered_json> problem_report_save(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string folder, commands::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(const std::filesystem::path saved,
                        problem_report::save_into_picked(call.context.picked,
                                                         folder,
                                                         call.context.error_log_dir,
                                                         problem_report::about_this_program(),
                                                         common::now()));
    // A path may hold bytes that are not UTF-8, and nlohmann's dump() throws on those. The
    // repaired text is for showing and may differ from the real name.
    return ordered_json(common::repaired_utf8(saved.string()));
}

common::Result<ordered_json> update_check_command(const commands::Call& call) {
    // Without the engine the answer is a default view, not a failure as in update_set; check() and
    // the network function are not reached.
    if (call.context.libraries == nullptr) {
        return update_check::to_json(update_check::UpdateView{});
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return update_check::to_json(update_check::check(
        *call.context.libraries, update_check::app_stamp(), now, runner_host::net::get));
}

common::Result<ordered_json> update_set(const commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const bool on, commands::required<bool>(call, "on"));
    if (call.context.libraries == nullptr) {
        return common::fail("the library engine is not running");
    }
    const std::optional<std::string> stamp = update_check::app_stamp();
    // Held to the end of the function, so over choose() and the JSON made from its view. The stamp
    // is read before, outside the lock.
    const auto locked = call.context.libraries->lock();
    TC_ASSIGN_OR_RETURN(const update_check::UpdateView view,
                        update_check::choose(*locked, on, stamp));
    return update_check::to_json(view);
}

common::Result<ordered_json> other_copies_command(const commands::Call& call) {
    const std::vector<std::string> copies =
        other_copies::other_copies(call.context.environment.get("HOME"));
    return ordered_json(copies);
}

} // namespace

std::vector<commands::CommandRow> command_rows() {
    using commands::Gate;
    using commands::Runs;
    // The two commands that work with the libraries run as tasks, since one may wait for the
    // network and the other for the lock.
    return {
        {.name = "problem_report_save",
         .runs = Runs::main_thread,
         .gate = Gate::none,
         .handler = problem_report_save},
        {.name = "update_check",
         .runs = Runs::task,
         .gate = Gate::none,
         .handler = update_check_command},
        {.name = "update_set", .runs = Runs::task, .gate = Gate::none, .handler = update_set},
        {.name = "other_copies",
         .runs = Runs::main_thread,
         .gate = Gate::none,
         .handler = other_copies_command},
    };
}

} // namespace about
