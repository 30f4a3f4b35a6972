#pragma once

// Fresh databases for tests: one of its own for every test, on the beside cluster (the server the
// test command starts, reached with the TC_TEST_PG_* settings) or on a private cluster started by
// the test itself.

#include "common/result.hpp"
#include "door/pg.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace support {

// The beside cluster's settings from TC_TEST_PG_HOST, _PORT, _USER and _PASSWORD, connecting to
// `dbname`. Fails naming the variables when one is missing.
common::Result<door::pg::ConnectParams> beside_params(const std::string& dbname = "postgres");

// Signs the "local" target in as `user` with `password` through PGUSER and PGPASSWORD, where libpq
// looks when a connection names neither. The program takes its environment once and then removes
// the database variables from the process; that is done here first, so a later first look (the
// error log finding its folder, a child's sandbox) cannot remove these while connections are made.
// `password` nullopt leaves PGPASSWORD as it is.
void sign_in_through_environment(const std::string& user,
                                 const std::optional<std::string>& password);

// The tests running at once share the beside cluster's login. A test that for a while gives the
// login rights across the whole server (makes it a member of pg_read_all_data, say) holds them
// `changing`; one whose checks rest on the login lacking such rights holds them `relied_on`; the
// two never run at once. Held until the connection given goes.
enum class LoginRights {
    relied_on,
    changing
};
common::Result<door::pg::Connection> hold_login_rights(LoginRights how);

// Runs `sql` (a drop, say) and, while it fails, again every 200 ms for up to 10 s: a listing of the
// museum databases that another test runs, signed in as a login the caller may not end, can be in
// one of the caller's databases for a moment.
door::pg::Result<void> exec_while_passed_through(door::pg::Connection& connection,
                                                 const std::string& sql);

// A database with a unique name, created on the server `admin` reaches (its role may create
// databases) and dropped, with any sessions still on it, when this value goes.
class FreshDatabase {
public:
    static common::Result<FreshDatabase> create_on(const door::pg::ConnectParams& admin);
    // On the beside cluster.
    static common::Result<FreshDatabase> create_beside();

    FreshDatabase(FreshDatabase&& other) noexcept;
    FreshDatabase& operator=(FreshDatabase&&) = delete;
    FreshDatabase(const FreshDatabase&) = delete;
    ~FreshDatabase();

    [[nodiscard]] const std::string& name() const { return params_.dbname; }

    // The admin's settings with this database's name.
    [[nodiscard]] const door::pg::ConnectParams& params() const { return params_; }

    [[nodiscard]] door::pg::Result<door::pg::Connection> connect() const;

private:
    explicit FreshDatabase(door::pg::ConnectParams params)
        : params_(std::move(params)) {}

    door::pg::ConnectParams params_;
    bool owned_ = true;
};

// The folder of the PostgreSQL programs the program itself would use, or none when it holds no
// postgres.
std::optional<std::filesystem::path> postgres_bin_dir();

// A PostgreSQL cluster of the test's own: initialised in a fresh temporary folder with a
// superuser `tc_super` and a random password (SCRAM), listening only on a Unix socket in that
// folder. Must run as an unprivileged user. Stopped and removed when this value goes.
class PrivateCluster {
public:
    static common::Result<PrivateCluster> start();

    PrivateCluster(PrivateCluster&&) noexcept;
    PrivateCluster& operator=(PrivateCluster&&) = delete;
    PrivateCluster(const PrivateCluster&) = delete;
    ~PrivateCluster();

    // The superuser's settings over the socket, connecting to `dbname`.
    [[nodiscard]] door::pg::ConnectParams
    superuser_params(const std::string& dbname = "postgres") const;

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] std::filesystem::path data_dir() const { return folder_ / "data"; }

    [[nodiscard]] std::filesystem::path socket_dir() const { return folder_ / "sock"; }

    [[nodiscard]] const std::filesystem::path& bin_dir() const { return bin_dir_; }

    // Stops the server (fast shutdown); fails with pg_ctl's output.
    common::Result<void> stop();

private:
    PrivateCluster(std::filesystem::path folder,
                   std::filesystem::path bin_dir,
                   std::string password)
        : folder_(std::move(folder))
        , bin_dir_(std::move(bin_dir))
        , password_(std::move(password)) {}

    std::filesystem::path folder_;
    std::filesystem::path bin_dir_;
    std::string password_;
    bool running_ = false;
};

} // namespace support
