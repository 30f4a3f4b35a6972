/*
 * Sets a test's database up in steps that each need the one before: a fresh database, a connection
 * to it, then the schema scripts. The helpers run SQL over that one connection and turn unexpected
 * results into test failures, while the pool and the extra connections reach the same database on
 * their own.
 */
#include "support/schema.hpp"

#include "schema/schema_scripts.hpp"

#include <fmt/format.h>

namespace support {

common::Result<void> apply_schema_scripts(door::pg::Connection& connection) {
    for (const auto& script : schema::schema_scripts()) {
        auto applied = connection.exec_script(script.text);
        // The first script that fails ends the loop, so no later script runs on a half-built
        // schema.
        if (!applied) {
            return common::fail("applying {}.sql: {}", script.name, applied.error().text());
        }
    }
    return common::ok();
}

void LibraryDatabaseTest::SetUp() {
    auto database = FreshDatabase::create_beside();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a test does not start with
    // an empty `connection_`.
    ASSERT_TRUE(database) << database.failure_text();
    database_.emplace(std::move(*database));
    auto connected = database_->connect();
    ASSERT_TRUE(connected) << connected.failure_text();
    connection_.emplace(std::move(*connected));
    auto applied = apply_schema_scripts(*connection_);
    ASSERT_TRUE(applied) << applied.failure_text();
}

std::shared_ptr<door::Pool> LibraryDatabaseTest::pool() {
    if (!pool_) {
        pool_ = std::make_shared<door::Pool>(database_->params(), 2);
    }
    return pool_;
}

door::pg::Connection LibraryDatabaseTest::connect_again() {
    auto connected = database_->connect();
    if (!connected) {
        ADD_FAILURE() << connected.failure_text();
        // A failure macro cannot supply the connection this must return, so the test program ends
        // here.
        std::abort();
    }
    return std::move(*connected);
}

void LibraryDatabaseTest::run(std::string_view sql) {
    auto done = db().exec_script(sql);
    // ASSERT leaves this helper, not the test that called it, which goes on.
    ASSERT_TRUE(done) << sql << "\n" << done.failure_text();
}

door::pg::Error LibraryDatabaseTest::error_of(std::string_view sql) {
    auto rows = db().exec(sql);
    if (rows) {
        ADD_FAILURE() << "expected a failure of: " << sql;
        return door::pg::Error("(no failure)");
    }
    return std::move(rows).error();
}

std::string LibraryDatabaseTest::scalar(std::string_view sql) {
    auto rows = db().exec(sql);
    if (!rows || rows->row_count() == 0) {
        ADD_FAILURE() << sql << ": " << (rows ? std::string("no row") : rows.failure_text());
        return {};
    }
    // Copied into a string of its own, since `rows` ends with this function.
    return std::string(rows->text(0, 0));
}

} // namespace support
