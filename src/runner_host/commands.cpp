#include "runner_host/commands.hpp"

#include "common/environment.hpp"
#include "lib/app_state.hpp"
#include "runner_host/config.hpp"
#include "runner_host/manifest.hpp"

namespace runner_host {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// Every runner of the runner folders, usable or not; reads no database. The runner folders are
// fixed for the process, so the open library is asked only for its refusals.
Result<json> list_row(const lib::Call& call) {
    TC_TRY(call.context.state.runner_target());
    const auto dirs = config::default_runner_dirs(common::Environment::capture_at_start());
    json reply = json::array();
    for (const manifest::RunnerInfo& info : manifest::list(dirs)) {
        reply.push_back(manifest::to_json(info));
    }
    return reply;
}

} // namespace

std::vector<lib::CommandRow> command_rows() {
    return {
        {.name = "runner_list",
         .runs = lib::Runs::task,
         .gate = lib::Gate::none,
         .handler = list_row},
    };
}

} // namespace runner_host
