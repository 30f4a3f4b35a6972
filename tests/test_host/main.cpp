// tc-test-host: starts like the desktop program (crash hook, error log folder, application-support
// folder, shared state, command table) and serves the page and the command bridge on 127.0.0.1.

#include "common/environment.hpp"
#include "errlog/errlog.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/history_store.hpp"
#include "lib/table/table.hpp"
#include "test_host/test_host.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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

} // namespace

int main() {
    const common::Environment environment = common::Environment::capture_at_start();
    errlog::install_panic_hook();
    const std::filesystem::path log_dir = errlog::default_dir();

    // The application-support folder, as the program chooses it; the test host needs it named, so
    // that a test never touches the user's own folder.
    const auto support = environment.get("TREZZOLANE_APP_SUPPORT");
    if (!support || support->empty()) {
        std::fprintf(stderr, "tc-test-host: TREZZOLANE_APP_SUPPORT must name the application-support folder\n");
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(*support, error);
    if (error) {
        std::fprintf(stderr, "tc-test-host: creating %s: %s\n", support->c_str(), error.message().c_str());
        return 2;
    }

    auto table = lib::table::build();
    if (!table) {
        std::fprintf(stderr, "tc-test-host: %s\n", table.failure_text().c_str());
        return 101;
    }
    const std::string token = random_token();
    if (token.empty()) {
        std::fprintf(stderr, "tc-test-host: no random bytes for the token\n");
        return 2;
    }

    lib::AppState state(lib::AppState::Start::no_current_library, "");
    lib::history_store::Store history(log_dir);
    lib::Dispatcher dispatcher(std::move(*table),
                               lib::Context{.state = state, .history = history, .error_log_dir = log_dir}, {});
    test_host::ChooserQueue chooser;
    test_host::FailureQueue failures;
    const int status = test_host::serve(
        test_host::Services{.dispatcher = dispatcher, .state = state, .chooser = chooser, .failures = failures},
        token);
    dispatcher.finish();
    return status;
}
