#pragma once

// Runner commands called as the page calls them, against a library database: the support folder's
// Runners folder holds copies of the scripted runner, and a bench holds the open library.

#include "commands/events.hpp"
#include "commands/progress.hpp"
#include "common/files.hpp"
#include "door/door.hpp"
#include "runner_host/commands.hpp"
#include "runner_host/host.hpp"
#include "scripted.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/schema.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runner_test {

class RunnerCommandTest : public support::LibraryDatabaseTest {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the commands read this support folder.
        ASSERT_EQ(::setenv("TREZZOLANE_APP_SUPPORT", support_.path().c_str(), 1), 0);
        // The commands read the environment from their context, which was made before this.
        common::Environment::Variables variables =
            common::Environment::capture_at_start().variables();
        variables.insert_or_assign("TREZZOLANE_APP_SUPPORT", support_.path().string());
        bench_.context.environment = common::Environment(std::move(variables));
        support::LibraryDatabaseTest::SetUp();
        runners_ = std::filesystem::canonical(support_.path()) / "Runners";
        bench_.state.adopt(commands::OpenLibrary{.pool = pool(),
                                                 .workspace = nullptr,
                                                 .target = "local",
                                                 .database = database_name(),
                                                 .library = nullptr,
                                                 .opened_ms = 1});
        events_ = std::make_shared<commands::EventSink>(
            [this](std::string_view name, const nlohmann::json& payload) {
                const std::lock_guard lock(progress_mutex_);
                if (name == commands::progress_event) {
                    progress_.push_back(payload);
                }
            });
        bench_.context.events = events_;
        bench_.context.runners = &open_host_;
    }

    // Runs a test left going report into nothing once it ended, and quit before their database
    // goes.
    void TearDown() override {
        events_->close();
        open_host_.stop();
        support::LibraryDatabaseTest::TearDown();
    }

    // A copy of the scripted runner named `name`, answering in `mode` (for every work), with
    // `extra` merged into its runner.json.
    std::filesystem::path add_runner(const std::string& name,
                                     const std::string& mode = "plain",
                                     const nlohmann::json& extra = nlohmann::json::object()) {
        const std::filesystem::path folder = runners_ / name;
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(TC_RUNNER_FIXTURES) / "scripted" /
                                       "main.py",
                                   folder / "main.py",
                                   std::filesystem::copy_options::overwrite_existing);
        nlohmann::json manifest = scripted_manifest(name, mode);
        manifest.update(extra);
        EXPECT_THAT(common::write_atomically(folder / "runner.json", manifest.dump()),
                    support::Holds());
        return folder;
    }

    // Runs the statements as the collection's writer.
    void as_writer(std::string_view sql) {
        run(fmt::format("BEGIN; SELECT set_config('trezzolane.writer', 'test', true), "
                        "pg_advisory_xact_lock(7106060); {}; COMMIT;",
                        sql));
    }

    // Works w1..wN, with the id md5('w' || i) and the title "Title i", in that order.
    void add_works(int count) {
        as_writer(fmt::format("INSERT INTO art_works (id, source, source_id, title) SELECT md5('w' "
                              "|| i)::uuid, 'museum', 'w' || lpad(i::text, 5, '0'), 'Title ' || i "
                              "FROM generate_series(1, {}) i ORDER BY i",
                              count));
    }

    std::string work_id(int i) { return scalar(fmt::format("SELECT md5('w{}')::uuid::text", i)); }

    [[nodiscard]] support::Reply call(std::string_view name, const nlohmann::json& args) const {
        return bench_.call(name, args);
    }

    // The reply of a call that must succeed (null when it failed, with the failure reported).
    nlohmann::ordered_json ok(std::string_view name, const nlohmann::json& args) {
        auto reply = call(name, args);
        EXPECT_THAT(reply, support::Holds()) << name;
        return reply ? *reply : nlohmann::ordered_json();
    }

    std::string of_run(const std::string& run_id, std::string_view column) {
        return scalar(fmt::format("SELECT {} FROM runner_runs WHERE id = '{}'", column, run_id));
    }

    // Waits (at most a minute) until the run's state is `state`.
    void wait_for_state(const std::string& run_id, const std::string& state) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (of_run(run_id, "state") != state && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(of_run(run_id, "state"), state);
    }

    std::vector<nlohmann::json> progress() {
        const std::lock_guard lock(progress_mutex_);
        return progress_;
    }

    std::mutex progress_mutex_;
    std::vector<nlohmann::json> progress_;
    std::shared_ptr<commands::EventSink> events_;
    support::TempFolder support_;
    std::filesystem::path runners_;
    support::Bench bench_{{runner_host::command_rows()}};
    // The commands' runner host, as the program's runtime holds it.
    runner_host::OpenLibraryHost open_host_;
};

} // namespace runner_test
