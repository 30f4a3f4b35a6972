#include "runner_host/commands.hpp"

#include "common/environment.hpp"
#include "common/text.hpp"
#include "lib/app_state.hpp"
#include "runner_host/config.hpp"
#include "runner_host/host.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/starter_kit.hpp"

namespace runner_host {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// The runner host of the open library, made or reconfigured with the settings as they are now.
Result<std::shared_ptr<RunnerHost>> runner_host_of(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(lib::RunnerTarget target, call.context.state.runner_target());
    return runner_host_for_open_library(
        config::settings_config(common::Environment::capture_at_start()),
        std::move(target.pool),
        target.target,
        target.database);
}

// Every runner of the host's runner folders, usable or not; reads no database.
Result<json> list_row(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::shared_ptr<RunnerHost> host, runner_host_of(call));
    json reply = json::array();
    for (const manifest::RunnerInfo& info : manifest::list(host->config()->runner_dirs)) {
        reply.push_back(manifest::to_json(info));
    }
    return reply;
}

// Copies the starter kit into a new folder inside the picked folder; answers the new folder's path.
Result<json> starter_kit_save_row(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string folder, lib::required<std::string>(call, "folder"));
    TC_ASSIGN_OR_RETURN(const std::filesystem::path saved,
                        starter_kit::starter_kit_save(call.context.picked, folder));
    return json(common::repaired_utf8(saved.string()));
}

} // namespace

std::vector<lib::CommandRow> command_rows() {
    return {
        {.name = "runner_list",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = list_row},
        {.name = "starter_kit_save",
         .runs = lib::Runs::main_thread,
         .gate = lib::Gate::none,
         .handler = starter_kit_save_row},
    };
}

} // namespace runner_host
