/*
 * Gives a test a PostgreSQL database of its own, on a server already running or on a cluster
 * started in a temporary folder. Each step returns its failure to the caller, except in the
 * destructors, which can return nothing and so report through ADD_FAILURE. Cleanup follows the
 * values: a move clears the source's mark of ownership, so one object does the dropping or
 * removing. A FreshDatabase made on a PrivateCluster has to go before the cluster does, because
 * its destructor connects to that server once more.
 */
#include "support/database.hpp"

#include "common/environment.hpp"
#include "door/door.hpp"
#include "library/packed.hpp"
#include "support/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace support {

namespace {

// Two lowercase digits per byte, zero padded: random_hex(4) has 8 characters, random_hex(32) has
// 64. With only 0-9 and a-f in it, the text needs no escaping in a name or a password line.
std::string random_hex(std::size_t bytes) {
    std::ifstream source("/dev/urandom", std::ios::binary);
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned char>(source.get());
        out += fmt::format("{:02x}", byte);
    }
    return out;
}

// Runs a program to its end with a fixed, minimal environment, so no PG* variable can reach it.
common::Result<void> run_checked(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
    door::Command command{.program = program,
                          .args = args,
                          .environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}};
    // A program that ran and exited with an error still comes back as a Ran, so its status has to
    // be checked separately below.
    TC_ASSIGN_OR_RETURN(Ran ran, run(command));
    if (ran.status != 0) {
        return common::fail(
            "{} exited with {}: {}", program.filename().string(), ran.status, ran.output);
    }
    return common::ok();
}

common::Result<std::string> required_env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as missing, so callers get a non-empty string.
    if (value == nullptr || *value == '\0') {
        return common::fail("{} is not set; database tests need TC_TEST_PG_HOST, TC_TEST_PG_PORT, "
                            "TC_TEST_PG_USER and "
                            "TC_TEST_PG_PASSWORD (scripts/test.sh sets them)",
                            name);
    }
    return std::string(value);
}

} // namespace

common::Result<door::pg::ConnectParams> beside_params(const std::string& dbname) {
    TC_ASSIGN_OR_RETURN(std::string host, required_env("TC_TEST_PG_HOST"));
    TC_ASSIGN_OR_RETURN(std::string port_text, required_env("TC_TEST_PG_PORT"));
    TC_ASSIGN_OR_RETURN(std::string user, required_env("TC_TEST_PG_USER"));
    TC_ASSIGN_OR_RETURN(std::string password, required_env("TC_TEST_PG_PASSWORD"));
    std::uint16_t port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Both checks are needed: "70000" does not fit 16 bits and sets the error, while "5432x"
    // parses as 5432 without one and is caught only because parsing stopped before the end.
    if (error != std::errc() || end != port_text.data() + port_text.size()) {
        return common::fail("TC_TEST_PG_PORT is not a port number: {}", port_text);
    }
    return door::pg::ConnectParams{
        .host = host, .port = port, .user = user, .password = password, .dbname = dbname};
}

void sign_in_through_environment(const std::string& user,
                                 const std::optional<std::string>& password) {
    (void)common::Environment::capture_at_start();
    ::setenv("PGUSER", user.c_str(), 1);
    if (password) {
        ::setenv("PGPASSWORD", password->c_str(), 1);
    }
}

common::Result<door::pg::Connection> hold_login_rights(LoginRights how) {
    // An advisory lock of the server's postgres database, which every test reaches.
    constexpr std::int64_t login_rights_key = 0x7463'7269'6768'7473;
    // Advisory locks are local to one database, so holders connected to different databases would
    // not exclude each other.
    TC_ASSIGN_OR_RETURN(const door::pg::ConnectParams params, beside_params());
    TC_ASSIGN_OR_RETURN(door::pg::Connection connection, door::pg::Connection::connect(params));
    // `changing` takes the exclusive form and `relied_on` the shared one: many relying tests can
    // hold it together, while a changing test waits for all of them. The call blocks until the
    // lock is granted. The lock belongs to the session, so the connection must be returned and
    // kept.
    TC_TRY(connection.exec_script(fmt::format("SELECT pg_advisory_lock{}({})",
                                              how == LoginRights::changing ? "" : "_shared",
                                              login_rights_key)));
    return connection;
}

// Makes one attempt and then up to 50 more, 200 ms apart, and returns the last outcome. The cause
// of a failure is not looked at, so a plain mistake in `sql` also takes about ten seconds to come
// back.
door::pg::Result<void> exec_while_passed_through(door::pg::Connection& connection,
                                                 const std::string& sql) {
    auto done = connection.exec_script(sql);
    for (int again = 0; !done && again < 50; ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = connection.exec_script(sql);
    }
    return done;
}

// --- FreshDatabase ------------------------------------------------------------------------

common::Result<FreshDatabase> FreshDatabase::create_on(const door::pg::ConnectParams& admin) {
    // Shared by every call in this process. The process id keeps test programs running at once
    // apart, the counter keeps databases of one program apart, and the random part avoids names
    // left behind under a reused process id. The longest name, 38 characters, stays below
    // PostgreSQL's limit of 63 bytes.
    static std::atomic<unsigned> counter{0};
    door::pg::ConnectParams params = admin;
    params.dbname = fmt::format("tc_test_{}_{}_{}", getpid(), counter++, random_hex(4));
    // Connects with `admin`, not `params`, since the database named in `params` does not exist
    // yet.
    TC_ASSIGN_OR_RETURN(door::pg::Connection connection, door::pg::Connection::connect(admin));
    TC_ASSIGN_OR_RETURN(std::string quoted, connection.quote_identifier(params.dbname));
    // template0 accepts an encoding other than the template's own, and sessions open on template1
    // cannot block the copy.
    TC_TRY(connection.exec_script(
        fmt::format("CREATE DATABASE {} ENCODING 'UTF8' TEMPLATE template0", quoted)));
    // The owning value is made only after CREATE DATABASE succeeded, so an earlier failure leaves
    // nothing to drop.
    return FreshDatabase(std::move(params));
}

common::Result<FreshDatabase> FreshDatabase::create_beside() {
    TC_ASSIGN_OR_RETURN(door::pg::ConnectParams admin, beside_params());
    return create_on(admin);
}

// The settings are copied, so name() and params() still work on the source. Without clearing its
// owned_, both destructors would drop the same database.
FreshDatabase::FreshDatabase(FreshDatabase&& other) noexcept
    : params_(other.params_)
    , owned_(other.owned_) {
    other.owned_ = false;
}

FreshDatabase::~FreshDatabase() {
    if (!owned_) {
        return;
    }
    door::pg::ConnectParams admin = params_;
    // A session cannot drop the database it is connected to, so this goes through postgres with
    // the same role.
    admin.dbname = "postgres";
    auto connection = door::pg::Connection::connect(admin);
    if (!connection) {
        ADD_FAILURE() << "dropping test database " << params_.dbname << ": "
                      << connection.failure_text();
        return;
    }
    auto dropped = door::drop_database(*connection, params_.dbname);
    if (!dropped) {
        ADD_FAILURE() << "dropping test database " << params_.dbname << ": "
                      << dropped.failure_text();
    }
}

door::pg::Result<door::pg::Connection> FreshDatabase::connect() const {
    return door::pg::Connection::connect(params_);
}

// --- PrivateCluster -----------------------------------------------------------------------

std::optional<std::filesystem::path> postgres_bin_dir() {
    std::filesystem::path found = library::packed::default_bin_dir({});
    std::error_code error;
    // With the error_code overload a missing folder gives false instead of an exception.
    if (!std::filesystem::is_regular_file(found / "postgres", error)) {
        return std::nullopt;
    }
    return found;
}

common::Result<PrivateCluster> PrivateCluster::start() {
    // PostgreSQL's initdb and server refuse to run as root; checking first gives a clear reason
    // before anything is created.
    if (geteuid() == 0) {
        return common::fail(
            "a private cluster cannot be started as root; run the tests as an unprivileged user");
    }
    std::optional<std::filesystem::path> bin_dir = postgres_bin_dir();
    if (!bin_dir) {
        return common::fail("no PostgreSQL 15 or newer under /usr/lib/postgresql");
    }
    // Under /tmp whatever TMPDIR says: the socket path must stay under 107 bytes.
    std::string pattern = "/tmp/tc-pg-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `pattern` is the real folder afterwards. The
    // full socket path, with /sock/.s.PGSQL.5432 added, comes to 36 bytes.
    if (mkdtemp(pattern.data()) == nullptr) {
        return common::fail("making a folder for a private cluster: {}", std::strerror(errno));
    }
    // From here the folder belongs to `cluster`, so each early return below removes it through the
    // destructor.
    PrivateCluster cluster(pattern, *bin_dir, random_hex(32));
    const std::filesystem::path pwfile = cluster.folder_ / "pwfile";
    {
        // The mode given at creation means the password is at no moment readable by other users,
        // and O_EXCL refuses a file that already exists.
        const int fd = open(pwfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            return common::fail("writing {}: {}", pwfile.string(), std::strerror(errno));
        }
        const std::string line = cluster.password_ + "\n";
        const bool written =
            write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        if (!written) {
            return common::fail("writing {}: {}", pwfile.string(), std::strerror(errno));
        }
    }
    std::filesystem::create_directory(cluster.socket_dir());
    // The password goes in by file because command arguments show in the process list. SCRAM
    // applies to socket connections too, so even the cluster's own user must give it.
    TC_TRY(run_checked(cluster.bin_dir_ / "initdb",
                       {"-D",
                        cluster.data_dir().string(),
                        "-U",
                        "tc_super",
                        "--pwfile=" + pwfile.string(),
                        "--auth=scram-sha-256",
                        "-E",
                        "UTF8",
                        "--locale=C.UTF-8",
                        "--no-sync"}));
    std::filesystem::remove(pwfile);
    {
        // Settings in the file, not on pg_ctl's command line, which goes through a shell.
        std::ofstream conf(cluster.data_dir() / "postgresql.conf", std::ios::app);
        // Appended lines win, as PostgreSQL uses the last value of a repeated setting. Empty
        // listen_addresses turns TCP off, so clusters running at once do not compete for a port.
        // The enclosing block closes the file before the server reads it.
        conf << "listen_addresses = ''\n"
             << "unix_socket_directories = '" << cluster.socket_dir().string() << "'\n"
             << "fsync = off\n";
    }
    // -w waits until the server is ready, so callers can connect as soon as start() returns. -l
    // gives the server a log file, so it does not keep writing to the pipes run() reads.
    TC_TRY(run_checked(cluster.bin_dir_ / "pg_ctl",
                       {"-D",
                        cluster.data_dir().string(),
                        "-l",
                        (cluster.folder_ / "server.log").string(),
                        "-w",
                        "start"}));
    // Tells the destructor that there is a server to stop before the folder goes.
    cluster.running_ = true;
    return cluster;
}

// A moved-from path has an unspecified value, so folder_ is cleared explicitly: the destructor
// takes an empty folder_ to mean there is nothing to clean up.
PrivateCluster::PrivateCluster(PrivateCluster&& other) noexcept
    : folder_(std::move(other.folder_))
    , bin_dir_(std::move(other.bin_dir_))
    , password_(std::move(other.password_))
    , running_(other.running_) {
    other.running_ = false;
    other.folder_.clear();
}

PrivateCluster::~PrivateCluster() {
    if (folder_.empty()) {
        return;
    }
    // The server has to stop before its data folder is deleted. If stopping fails, the test is
    // marked failed and the folder is removed all the same.
    if (running_) {
        auto stopped = stop();
        if (!stopped) {
            ADD_FAILURE() << "stopping a private cluster: " << stopped.failure_text();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

door::pg::ConnectParams PrivateCluster::superuser_params(const std::string& dbname) const {
    // libpq takes a host that starts with a slash as a socket folder; the port then only picks the
    // socket file's name, here .s.PGSQL.5432.
    return door::pg::ConnectParams{.host = socket_dir().string(),
                                   .port = 5432,
                                   .user = "tc_super",
                                   .password = password_,
                                   .dbname = dbname};
}

common::Result<void> PrivateCluster::stop() {
    if (!running_) {
        return common::ok();
    }
    // Cleared before pg_ctl runs, so after a failed stop the destructor does not try again, and a
    // second call returns ok.
    running_ = false;
    return run_checked(bin_dir_ / "pg_ctl",
                       {"-D", data_dir().string(), "-m", "fast", "-w", "stop"});
}

} // namespace support
