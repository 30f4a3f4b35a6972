/*
 * Gives the dispatcher's tests one object that holds a dispatcher with everything it works on, and
 * a call that turns its callback reply into a returned value.
 */
#pragma once

#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/history_store.hpp"

#include "support/temp_folder.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace lib_test {

// A dispatcher over the given table with fresh shared state, gate and error-log folder.
struct Harness {
    explicit Harness(lib::CommandTable table, lib::Dispatcher::Options options = {})
        : dispatcher(std::move(table),
                     lib::Context{.state = state, .history = history, .error_log_dir = log_dir}, std::move(options)) {}

    // Dispatches and waits for the reply; none when the name was not handled.
    std::optional<common::Result<nlohmann::ordered_json>> call(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<common::Result<nlohmann::ordered_json>>>();
        auto reply = promise->get_future();
        const lib::Handled handled = dispatcher.dispatch(name, std::move(args),
                                                         [promise](common::Result<nlohmann::ordered_json> result) {
                                                             promise->set_value(std::move(result));
                                                         });
        // No reply will come for a name that was not handled, so waiting on the future here would
        // not end.
        if (handled == lib::Handled::no) {
            return std::nullopt;
        }
        return reply.get();
    }

    // Members are made in the order they are declared. The dispatcher must stay last, because its
    // constructor takes state, history and log_dir, and log_dir in turn needs temp.
    support::TempFolder temp;
    std::filesystem::path log_dir = temp.path() / "log";
    lib::AppState state{lib::AppState::Start::no_current_library, ""};
    lib::history_store::Store history{log_dir};
    lib::Dispatcher dispatcher;
};

} // namespace lib_test
