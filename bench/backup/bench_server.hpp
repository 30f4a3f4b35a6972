#pragma once

// What the backup benchmarks share: their failures printed, and the login role the PostgreSQL
// programs sign in with.

#include "bench.hpp"
#include "common/result.hpp"
#include "common/temp_dir.hpp"
#include "door/pg.hpp"
#include "library/packed.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bench_server {

inline bool
report_failure(std::string_view bench, std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}: {}\n", bench, step, failure.text());
    return false;
}

// A login role named like the operating-system user, a member of the admin role, with the admin's
// password.
inline common::Result<void> ensure_tool_role(const door::pg::ConnectParams& admin,
                                             const std::string& role) {
    if (role == admin.user) {
        return common::ok();
    }
    TC_ASSIGN_OR_RETURN(door::pg::Connection connection, door::pg::Connection::connect(admin));
    TC_ASSIGN_OR_RETURN(door::pg::Rows exists,
                        connection.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {role}));
    TC_ASSIGN_OR_RETURN(const std::string quoted, connection.quote_identifier(role));
    if (exists.row_count() == 0) {
        TC_TRY(connection.exec_script(fmt::format("CREATE ROLE {} LOGIN", quoted)));
    }
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows alter,
        connection.exec("SELECT format('ALTER ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)",
                        {role, admin.password}));
    TC_TRY(connection.exec_script(alter.text(0, 0)));
    TC_ASSIGN_OR_RETURN(const std::string admin_role, connection.quote_identifier(admin.user));
    TC_TRY(connection.exec_script(fmt::format("GRANT {} TO {}", admin_role, quoted)));
    return common::ok();
}

// The server of a benchmark and where its tools run.
struct Server {
    door::pg::ConnectParams admin;
    common::TempDir scratch;
    std::filesystem::path home; // holds the tools' password file
    std::filesystem::path bin;  // the PostgreSQL programs
};

// The beside cluster of the tests: TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and
// TC_TEST_PG_PASSWORD (a role that may create databases and roles). The benchmark's own
// connections take that role from the environment; the PostgreSQL programs sign in as the
// operating-system user, as on a museum's own server: a login role of that name is made a member
// of the test role, with a password file in a private HOME. Prints why and gives none when that
// cannot be.
inline std::optional<Server> server(std::string_view bench, bool usable_arguments) {
    const auto host = bench::env("TC_TEST_PG_HOST");
    const auto user = bench::env("TC_TEST_PG_USER");
    const auto password = bench::env("TC_TEST_PG_PASSWORD");
    if (!usable_arguments || !host || !user || !password) {
        fmt::print(stderr,
                   "{0}: usage: bench_{0} [works], with TC_TEST_PG_HOST, TC_TEST_PG_PORT, "
                   "TC_TEST_PG_USER and TC_TEST_PG_PASSWORD set to a server where that role may "
                   "create databases and roles\n",
                   bench);
        return std::nullopt;
    }
    door::pg::ConnectParams admin{.host = *host,
                                  .port = static_cast<std::uint16_t>(std::atoi(
                                      bench::env("TC_TEST_PG_PORT").value_or("5432").c_str())),
                                  .user = *user,
                                  .password = *password,
                                  .dbname = "postgres"};
    const passwd* os_user = ::getpwuid(::geteuid());
    if (os_user == nullptr) {
        fmt::print(stderr, "{}: the operating-system user has no name\n", bench);
        return std::nullopt;
    }
    if (auto role = ensure_tool_role(admin, os_user->pw_name); !role) {
        report_failure(bench, "the tools' role", role.error());
        return std::nullopt;
    }
    ::setenv("PGUSER", admin.user.c_str(), 1);
    ::setenv("PGPASSWORD", admin.password.c_str(), 1);
    auto scratch = common::TempDir::create(fmt::format("tc-bench-{}", bench));
    if (!scratch) {
        report_failure(bench, "a scratch folder", scratch.error());
        return std::nullopt;
    }
    const std::filesystem::path home = scratch->path() / "home";
    std::filesystem::create_directories(home);
    const std::filesystem::path passfile = home / ".pgpass";
    std::ofstream(passfile) << fmt::format("*:*:*:{}:{}\n", os_user->pw_name, admin.password);
    std::filesystem::permissions(
        passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::filesystem::path bin = library::packed::default_bin_dir({});
    if (!std::filesystem::exists(bin / "pg_dump") || !std::filesystem::exists(bin / "pg_restore")) {
        fmt::print(stderr, "{}: no PostgreSQL programs in {}\n", bench, bin.string());
        return std::nullopt;
    }
    return Server{
        .admin = std::move(admin), .scratch = std::move(*scratch), .home = home, .bin = bin};
}

// Another library's writes on the same server all the while: one archive event per transaction, as
// the writer would, on a thread of its own from now until the value goes.
class OtherWrites {
public:
    OtherWrites(std::string_view bench, door::pg::ConnectParams admin, const std::string& database)
        : thread_([this, bench = std::string(bench), params = std::move(admin), database] {
            door::pg::ConnectParams in = params;
            in.dbname = database;
            auto connection = door::pg::Connection::connect(in);
            for (long n = 0; connection && writing_; ++n) {
                const auto done = connection->exec_script(fmt::format(
                    "BEGIN; SELECT set_config('trezzolane.writer', 'bench', true), "
                    "pg_advisory_xact_lock(7106060); INSERT INTO archive_events (entity_type, "
                    "entity_id, attribute, source_type, layer, value, action, actor) VALUES "
                    "('work', md5('w' || ({0} % 1000 + 1))::uuid, 'title', 'museum', 'museum', "
                    "to_jsonb('Revised title {0}'::text), 'assert', 'bench'); COMMIT;",
                    n));
                if (!done) {
                    static_cast<void>(
                        report_failure(bench, "the other library's writes", done.error()));
                    break;
                }
                ++written_;
            }
        }) {}

    OtherWrites(const OtherWrites&) = delete;
    OtherWrites& operator=(const OtherWrites&) = delete;

    ~OtherWrites() {
        writing_ = false;
        thread_.join();
    }

    // The writes so far.
    [[nodiscard]] long count() const { return written_; }

private:
    std::atomic<bool> writing_{true};
    std::atomic<long> written_{0};
    std::thread thread_;
};

} // namespace bench_server
