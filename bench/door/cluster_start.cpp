// First start (initialise, set up, start) and warm start of a packed cluster, each against
// `pg_ctl start -w` of the same data folder with the same server settings.

#include "bench.hpp"
#include "library/credential.hpp"
#include "library/packed.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// A fixed password in place of the keyring, which a benchmark run has no session for.
class FixedStore : public library::credential::SecretStore {
public:
    // The item asked for is ignored: each read gives the same 64 characters, so the caller finds a
    // stored password and never an empty optional.
    common::Result<std::optional<std::string>>
    read(const library::credential::KeychainItem&) override {
        return std::optional<std::string>(std::string(64, 'c'));
    }

    // Reports success and keeps nothing; a later read still gives the fixed password.
    common::Result<void> write(const library::credential::KeychainItem&,
                               std::string_view) override {
        return common::ok();
    }
};

// Returns false in every case, so a timed step can print its error and give the failed result in
// one return statement.
bool report_failure(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

} // namespace

int main() {
    // PostgreSQL's initdb and server refuse to run as root, so stop here before a folder is made.
    if (geteuid() == 0) {
        fmt::print(stderr, "cluster_start: run as an unprivileged user (bench/run.sh does)\n");
        return 1;
    }
    // mkdtemp replaces the six X's in place, so the buffer must be writable and afterwards holds
    // the real folder name.
    std::string pattern = "/tmp/tc-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    library::credential::Credentials credentials(std::make_shared<FixedStore>());
    // The password callback refers to credentials, which must therefore outlive the setup.
    const door::Setup setup{.real_app_support_dir = folder / "support",
                            .environment = {{"PATH", "/usr/bin:/bin"}},
                            .app_password = [&credentials] {
                                return credentials.app_password();
                            }};
    const fs::path bin = library::packed::default_bin_dir({});
    // Counted outside the timed lambda, so the runs use first0, first1 and first2 and none finds
    // the data folder of the one before.
    int run = 0;

    const double first_ms = bench::median_ms(3, [&] {
        const fs::path data = folder / fmt::format("first{}", run++) / "postgres";
        auto started = library::packed::start(setup, bin, data);
        if (!started) {
            return report_failure("first start", started.error());
        }
        auto stopped = library::packed::stop(setup, *started);
        return stopped ? true : report_failure("stop", stopped.error());
    });

    // Sets the folder up once outside the timing and stops it again, so the warm runs below find a
    // cluster that exists but is not running.
    const fs::path data = folder / "warm" / "postgres";
    auto prepared = library::packed::start(setup, bin, data);
    if (!prepared || !library::packed::stop(setup, *prepared)) {
        fmt::print(stderr, "preparing the warm folder failed\n");
        return 1;
    }
    const double warm_ms = bench::median_ms(5, [&] {
        auto started = library::packed::start(setup, bin, data);
        if (!started) {
            return report_failure("warm start", started.error());
        }
        // Stopping is not part of the measured start, but it is short next to it.
        auto stopped = library::packed::stop(setup, *started);
        return stopped ? true : report_failure("stop", stopped.error());
    });

    // An empty listen_addresses turns TCP off. The port still matters, because it is part of the
    // socket's file name.
    const std::string options =
        fmt::format("-c listen_addresses= -c password_encryption=scram-sha-256 -p {} -k {}",
                    door::packed_port,
                    door::packed_socket_dir(setup).string());
    const double pg_ctl_ms = bench::median_ms(5, [&] {
        // Starts the warm folder, whose server the previous run stopped; -w makes pg_ctl wait
        // until the server is ready, so the time covers the whole start.
        auto started = library::packed::run_bin(setup,
                                                bin,
                                                "pg_ctl",
                                                {"-D",
                                                 data.string(),
                                                 "-l",
                                                 (data / "server.log").string(),
                                                 "-w",
                                                 "-o",
                                                 options,
                                                 "start"});
        if (!started) {
            return report_failure("pg_ctl start", started.error());
        }
        // -m fast disconnects clients instead of waiting for them, and -w waits for the shutdown
        // to end, so the next run can start at once.
        auto stopped = library::packed::run_bin(
            setup, bin, "pg_ctl", {"-D", data.string(), "-m", "fast", "-w", "stop"});
        return stopped ? true : report_failure("pg_ctl stop", stopped.error());
    });

    // With an error code a failed clean-up does not throw. It comes before the check below, so the
    // folder goes even when a measurement failed.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (first_ms < 0 || warm_ms < 0 || pg_ctl_ms < 0) {
        return 1;
    }
    bench::report(
        "packed cluster first start (with stop)", first_ms, "pg_ctl start+stop", pg_ctl_ms);
    bench::report("packed cluster warm start (with stop)", warm_ms, "pg_ctl start+stop", pg_ctl_ms);
    return 0;
}
