#pragma once

// Calling commands in tests. support::call runs the handler of one row on its own: the gate and the
// execution place belong to the dispatcher and are held by the whole-table tests of lib. A Bench
// holds the state a handler needs without an open library; a Dispatched runs calls through a
// dispatcher.

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/history_store.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace support {

// What a handler answers.
using Reply = std::invoke_result_t<commands::Handler, const commands::Call&>;

// The reply of the row named `name`; a name the table lacks fails the test and the call.
inline Reply call(const commands::CommandTable& table,
                  std::string_view name,
                  const nlohmann::json& args,
                  const commands::Context& context) {
    const commands::CommandRow* row = table.find(name);
    if (row == nullptr) {
        ADD_FAILURE() << "no command is named " << name;
        return common::fail("no command is named {}", name);
    }
    return row->handler(commands::Call{.name = name, .args = args, .context = context});
}

// The table of the given rows, failing the test when it is refused.
inline commands::CommandTable
table_of(const std::vector<std::vector<commands::CommandRow>>& parts) {
    auto built = commands::CommandTable::build(parts);
    if (!built) {
        ADD_FAILURE() << built.failure_text();
        return {};
    }
    return std::move(*built);
}

// A table with fresh shared state (no library open), history store and error-log folder.
struct Bench {
    explicit Bench(const std::vector<std::vector<commands::CommandRow>>& parts)
        : table(table_of(parts)) {}

    [[nodiscard]] Reply call(std::string_view name, const nlohmann::json& args) const {
        return support::call(table, name, args, context);
    }

    TempFolder logs;
    commands::AppState state{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history{logs.path()};
    commands::Context context{.state = state, .history = history, .error_log_dir = logs.path()};
    commands::CommandTable table;
};

// A dispatcher over the given table with fresh shared state, gate and error-log folder, and the
// import drivers when given.
struct Dispatched {
    explicit Dispatched(commands::CommandTable table,
                        commands::Dispatcher::Options options = {},
                        import::intake::Runs* runs = nullptr)
        : dispatcher(
              std::move(table),
              commands::Context{
                  .state = state, .history = history, .error_log_dir = log_dir, .runs = runs},
              std::move(options)) {}

    // Dispatches and waits for the reply; none when the name was not handled.
    std::optional<Reply> call(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto reply = promise->get_future();
        const commands::Handled handled =
            dispatcher.dispatch(name, std::move(args), [promise](Reply result) {
                promise->set_value(std::move(result));
            });
        if (handled == commands::Handled::no) {
            return std::nullopt;
        }
        return reply.get();
    }

    TempFolder temp;
    std::filesystem::path log_dir = temp.path() / "log";
    commands::AppState state{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history{log_dir};
    commands::Dispatcher dispatcher;
};

} // namespace support
