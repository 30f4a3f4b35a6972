#pragma once

// The set-up of the benchmarks that ask for thumbnails through thumb_path: a picture folder and a
// thumbnail folder named in the settings of a support folder of their own, and the catalogue's
// commands run by a dispatcher over a library, as the program runs them.

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/history_store.hpp"
#include "common/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench::catalog {

// Makes `pictures` and `support`, and names `pictures` and `thumbs` in the support folder's
// settings; the commands read that folder from the environment, captured at their first call.
// False (with a line saying why) when the settings cannot be written.
inline bool name_picture_folders(const std::filesystem::path& support,
                                 const std::filesystem::path& pictures,
                                 const std::filesystem::path& thumbs) {
    std::filesystem::create_directories(pictures);
    std::filesystem::create_directories(support);
    ::setenv("TREZZOLANE_APP_SUPPORT", support.c_str(), 1);
    auto written = common::write_atomically(
        support / "settings.json",
        nlohmann::json{{"pictures", {{"roots", {pictures.string()}}, {"thumbs", thumbs.string()}}}}
            .dump());
    if (!written) {
        fmt::print(stderr, "{}\n", written.failure_text());
    }
    return static_cast<bool>(written);
}

// The command rows given, over the library at `params` with a pool of the program's size.
class CommandRun {
public:
    using Reply = common::Result<nlohmann::ordered_json>;

    // None (with a line saying why) when the rows do not make a table.
    static std::unique_ptr<CommandRun> start(std::vector<std::vector<commands::CommandRow>> rows,
                                             const door::pg::ConnectParams& params,
                                             const std::filesystem::path& log) {
        auto table = commands::CommandTable::build(std::move(rows));
        if (!table) {
            fmt::print(stderr, "{}\n", table.failure_text());
            return nullptr;
        }
        return std::unique_ptr<CommandRun>(new CommandRun(std::move(*table), params, log));
    }

    // The reply to come of the command `name`.
    std::future<Reply> ask(const std::string& name, nlohmann::json args) {
        auto reply = std::make_shared<std::promise<Reply>>();
        auto done = reply->get_future();
        dispatcher_.dispatch(
            name, std::move(args), [reply](Reply result) { reply->set_value(std::move(result)); });
        return done;
    }

    // Whether the command answered; a failure is printed.
    bool answered(const std::string& name, const nlohmann::json& args) {
        const Reply reply = ask(name, args).get();
        if (!reply) {
            fmt::print(stderr, "{}: {}\n", name, reply.failure_text());
        }
        return static_cast<bool>(reply);
    }

    // Waits for the commands still running.
    void finish() { dispatcher_.finish(); }

private:
    CommandRun(commands::CommandTable table,
               const door::pg::ConnectParams& params,
               const std::filesystem::path& log)
        : history_(log)
        , dispatcher_(std::move(table),
                      commands::Context{.state = adopted(state_, params),
                                        .history = history_,
                                        .error_log_dir = log},
                      commands::Dispatcher::Options{}) {}

    static commands::AppState& adopted(commands::AppState& state,
                                       const door::pg::ConnectParams& params) {
        state.adopt(commands::OpenLibrary{.pool = std::make_shared<door::Pool>(params),
                                          .workspace = nullptr,
                                          .target = "local",
                                          .database = params.dbname,
                                          .library = nullptr,
                                          .opened_ms = 1});
        return state;
    }

    commands::AppState state_{commands::AppState::Start::no_current_library, ""};
    commands::history_store::Store history_;
    commands::Dispatcher dispatcher_;
};

} // namespace bench::catalog
