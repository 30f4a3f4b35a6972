#pragma once

// The PostgreSQL programs against the beside server through the "local" target, exactly as the door
// prepares them. That target names no role and no password, as a museum's own server arranges for
// its users: the tools sign in as the operating-system user with a password file in their HOME, and
// this program's own connections as the test role from PGUSER and PGPASSWORD.

#include "backup/daily.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "support/database.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace backup_test {

struct BesideTools {
    std::unique_ptr<support::TempFolder> home;
    door::Setup setup;
    std::filesystem::path bin; // the PostgreSQL programs
};

// Makes sure a login role named like the operating-system user exists on the beside server, as a
// member of the test role, and writes its password file. Fails with the reason.
common::Result<BesideTools> beside_tools();

// A library of the beside server: a fresh database holding 500 works and 1,200 facts and no
// archive_events table (which counts 0), and a library folder for its backups.
class LibraryTest : public testing::Test {
protected:
    void SetUp() override;

    [[nodiscard]] backup::Surroundings surroundings() const;
    [[nodiscard]] backup::Subject subject() const;
    // The value of a one-row, one-column query.
    [[nodiscard]] std::string scalar(const std::string& sql) const;

    BesideTools tools_;
    std::optional<support::FreshDatabase> database_;
    support::TempFolder library_;
};

} // namespace backup_test
