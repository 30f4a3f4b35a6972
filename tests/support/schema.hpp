#pragma once

// A fresh test database with the compiled-in schema scripts applied, as opening a library would.

#include "common/result.hpp"
#include "door/door.hpp"
#include "door/pg.hpp"
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

namespace support {

// Runs every compiled-in schema script, in order, each as one batch.
common::Result<void> apply_schema_scripts(door::pg::Connection& connection);

// A test with a fresh beside database holding the schema scripts and one connection to it.
class LibraryDatabaseTest : public testing::Test {
protected:
    void SetUp() override;

    door::pg::Connection& db() { return *connection_; }

    // A pool of connections to the same database, as an open library holds.
    std::shared_ptr<door::Pool> pool();
    // A second connection to the same database.
    door::pg::Connection connect_again();

    // Runs a batch of statements that must succeed.
    void run(std::string_view sql);
    // Runs one statement that must fail, and gives the error.
    door::pg::Error error_of(std::string_view sql);
    // The first column of the first row of a statement that must succeed.
    std::string scalar(std::string_view sql);

    // The database's name.
    [[nodiscard]] const std::string& database_name() const { return database_->name(); }

private:
    std::optional<FreshDatabase> database_;
    std::optional<door::pg::Connection> connection_;
    std::shared_ptr<door::Pool> pool_;
};

} // namespace support
