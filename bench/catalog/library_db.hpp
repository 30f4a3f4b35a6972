#pragma once

// The catalogue benchmarks' library: a fresh database of its own on the beside cluster of the
// tests (TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER, TC_TEST_PG_PASSWORD), laid out with
// every schema script and filled by a generator script, dropped again when the run ends.

#include "door/door.hpp"
#include "door/pg.hpp"
#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace bench::catalog {

inline std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Prints "step: cause" on standard error and gives false.
inline bool failed(std::string_view step, const common::Failure& failure) {
    fmt::print(stderr, "{}: {}\n", step, failure.text());
    return false;
}

// The server's maintenance database as the tests' user, or none (with a line saying what to set).
inline std::optional<door::pg::ConnectParams> admin_from_env() {
    const auto host = env("TC_TEST_PG_HOST");
    const auto user = env("TC_TEST_PG_USER");
    if (!host || !user) {
        fmt::print(
            stderr,
            "set TC_TEST_PG_HOST, TC_TEST_PG_PORT, TC_TEST_PG_USER and TC_TEST_PG_PASSWORD\n");
        return std::nullopt;
    }
    return door::pg::ConnectParams{.host = *host,
                                   .port = static_cast<std::uint16_t>(
                                       std::atoi(env("TC_TEST_PG_PORT").value_or("5432").c_str())),
                                   .user = *user,
                                   .password = env("TC_TEST_PG_PASSWORD").value_or(""),
                                   .dbname = "postgres"};
}

// Makes the database `name` afresh, lays it out, runs `generator` in it and hands a connection and
// its parameters to `measure`; drops the database afterwards. False when a step failed.
template <typename Measure>
bool with_library(const door::pg::ConnectParams& admin,
                  const std::string& name,
                  const std::string& generator,
                  Measure&& measure) {
    auto server = door::pg::Connection::connect(admin);
    if (!server) {
        return failed("connecting", server.error());
    }
    for (const std::string& statement :
         {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name),
          fmt::format("CREATE DATABASE {}", name)}) {
        if (auto made = server->exec_script(statement); !made) {
            return failed("creating the database", made.error());
        }
    }
    door::pg::ConnectParams params = admin;
    params.dbname = name;
    bool ok = true;
    {
        auto connection = door::pg::Connection::connect(params);
        if (!connection) {
            return failed("connecting", connection.error());
        }
        for (const auto& script : schema::schema_scripts()) {
            if (auto done = connection->exec_script(script.text); !done) {
                return failed(script.name, done.error());
            }
        }
        if (auto done = connection->exec_script(generator); !done) {
            return failed("generating the works", done.error());
        }
        ok = measure(*connection, params);
    }
    (void)server->exec_script(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    return ok;
}

// with_library, vacuumed and analysed once generated, with a pool of two connections beside the
// one that generated it: `measure(connection, pool)`.
template <typename Measure>
bool with_vacuumed_library(const door::pg::ConnectParams& admin,
                           const std::string& name,
                           const std::string& generator,
                           Measure&& measure) {
    return with_library(
        admin,
        name,
        generator,
        [&measure](door::pg::Connection& connection, const door::pg::ConnectParams& params) {
            // One statement of its own: VACUUM refuses to run inside the generator's block.
            if (auto done = connection.exec_script("VACUUM ANALYZE"); !done) {
                return failed("vacuum", done.error());
            }
            door::Pool pool(params, 2);
            return measure(connection, pool);
        });
}

} // namespace bench::catalog
