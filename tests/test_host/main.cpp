// tc-test-host: starts like the desktop program (crash hook, error log folder, application-support
// folder, the start-up of the shared state and the library engine, the command table) and serves
// the page and the command bridge on 127.0.0.1. Libraries live on the beside server that the tests
// reach with TC_TEST_PG_*; the databases of the libraries made during the run are dropped when it
// ends, unless TC_TEST_HOST_KEEP_DATABASES is "1" (a test that starts the host again on the same
// support folder; the last host of that folder drops them).

#include "app/startup.hpp"
#include "app/table.hpp"
#include "commands/dispatcher.hpp"
#include "common/environment.hpp"
#include "common/install_paths.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "errlog/errlog.hpp"
#include "test_host/test_host.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::string random_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return {};
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0f];
    }
    return token;
}

// The beside server's test role, when the tests name one.
struct Beside {
    door::pg::ConnectParams admin;
};

// The library engine's "beside" target is localhost:5432 and names no role: the test role reaches
// libpq the way a user's own set-up would, through its environment (which the start removed).
common::Result<std::optional<Beside>> beside_server(const common::Environment& environment) {
    const auto user = environment.get("TC_TEST_PG_USER");
    const auto password = environment.get("TC_TEST_PG_PASSWORD");
    if (!user || !password) {
        return std::optional<Beside>();
    }
    const std::string host = environment.get("TC_TEST_PG_HOST").value_or("localhost");
    const std::string port = environment.get("TC_TEST_PG_PORT").value_or("5432");
    if ((host != "localhost" && host != "127.0.0.1" && host != "::1") || port != "5432") {
        return common::fail(
            "the beside server must listen on localhost:5432, not {}:{}", host, port);
    }
    ::setenv("PGUSER", user->c_str(), 1);
    ::setenv("PGPASSWORD", password->c_str(), 1);
    return std::optional<Beside>(
        Beside{.admin = door::pg::ConnectParams{.host = host,
                                                .port = 5432,
                                                .user = *user,
                                                .password = *password,
                                                .dbname = "postgres",
                                                .connect_timeout = std::chrono::seconds(10)}});
}

// Drops the databases of every library the run's registry names; this run's support folder is its
// own, so they are the ones it made.
void drop_databases(const Beside& beside, const std::vector<std::string>& databases) {
    if (databases.empty()) {
        return;
    }
    auto connection = door::pg::Connection::connect(beside.admin);
    if (!connection) {
        std::fprintf(stderr,
                     "tc-test-host: dropping the run's databases: %s\n",
                     connection.error().text().c_str());
        return;
    }
    for (const std::string& database : databases) {
        if (auto dropped = door::drop_database(*connection, database); !dropped) {
            std::fprintf(stderr,
                         "tc-test-host: dropping %s: %s\n",
                         database.c_str(),
                         dropped.error().text().c_str());
        }
    }
}

// How soon the program sweeps again what an earlier run left while something is left: the
// program's own interval, or TC_TEST_SWEEP_AGAIN_MS milliseconds for a test that waits for it.
std::chrono::milliseconds sweep_again_after(const common::Environment& environment) {
    const std::string text = environment.get("TC_TEST_SWEEP_AGAIN_MS").value_or("");
    long long milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        milliseconds <= 0) {
        return backup::leftovers::sweep_again_after;
    }
    return std::chrono::milliseconds(milliseconds);
}

} // namespace

int main() {
    const common::Environment environment = common::Environment::capture_at_start();
    errlog::install_panic_hook();
    const std::filesystem::path log_dir = errlog::default_dir();

    // The application-support folder, as the program chooses it; the test host needs it named, so
    // that a test never touches the user's own folder.
    const auto support = environment.get("TREZZOLANE_APP_SUPPORT");
    if (!support || support->empty()) {
        std::fprintf(
            stderr,
            "tc-test-host: TREZZOLANE_APP_SUPPORT must name the application-support folder\n");
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(*support, error);
    if (error) {
        std::fprintf(
            stderr, "tc-test-host: creating %s: %s\n", support->c_str(), error.message().c_str());
        return 2;
    }
    auto beside = beside_server(environment);
    if (!beside) {
        std::fprintf(stderr, "tc-test-host: %s\n", beside.failure_text().c_str());
        return 2;
    }

    auto table = app::table::build();
    if (!table) {
        std::fprintf(stderr, "tc-test-host: %s\n", table.failure_text().c_str());
        return 101;
    }
    const std::string token = random_token();
    if (token.empty()) {
        std::fprintf(stderr, "tc-test-host: no random bytes for the token\n");
        return 2;
    }

    // Pictures reach the browser from the same scope as in the window, which follows the open
    // library and the settings; events reach it as a stream of server-sent events.
    shell::AssetScope pictures;
    test_host::EventHub events;
    app::Runtime runtime(environment);
    auto program = app::Program::start(
        environment,
        runtime,
        app::Program::Options{.error_log_dir = log_dir,
                              .share_folder = common::share_folder(),
                              .set_asset_scope =
                                  [&pictures](const std::vector<std::filesystem::path>& folders) {
                                      return pictures.set(folders);
                                  },
                              .deliver_event =
                                  [&events](std::string_view name, const nlohmann::json& payload) {
                                      events.publish(name, payload);
                                  },
                              .sweep_again_after = sweep_again_after(environment)});
    test_host::ChooserQueue chooser;
    test_host::FailureQueue failures;
    int status = 0;
    {
        commands::Dispatcher dispatcher(std::move(*table), program->context(&chooser), {});
        status = test_host::serve(test_host::Services{.dispatcher = dispatcher,
                                                      .state = program->state(),
                                                      .chooser = chooser,
                                                      .failures = failures,
                                                      .pictures = pictures,
                                                      .events = events,
                                                      // As the window's stop: a restore ends at
                                                      // once and leaves nothing.
                                                      .ending =
                                                          [&program] {
                                                              program->end_outside_work();
                                                          }},
                                  token);
        // Running bring-ins pause while their library is still open; the commands still running
        // finish.
        runtime.stop();
        dispatcher.finish();
    }
    program->wait_for_reopen();
    std::vector<std::string> databases;
    {
        auto locked = program->engine().lock();
        if (auto list = locked->list()) {
            for (const auto& library : list->libraries) {
                databases.push_back(library.database);
            }
        }
        locked->close();
    }
    program->close_events();
    if (*beside && environment.get("TC_TEST_HOST_KEEP_DATABASES").value_or("") != "1") {
        drop_databases(**beside, databases);
    }
    return status;
}
