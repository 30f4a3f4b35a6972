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
#include <string>
#include <string_view>

namespace backup_test {

struct BesideTools {
    std::unique_ptr<support::TempFolder> home;
    door::Setup setup;
    std::filesystem::path bin; // the PostgreSQL programs
};

// Makes sure a login role named like the operating-system user exists on the beside server, as a
// member of the test role, and writes its password file. Fails with the reason.
common::Result<BesideTools> beside_tools();

// A plain custom-format dump of the database into `file`, made as the door prepares pg_dump (a
// failure is a test failure).
void dump_database(const BesideTools& tools,
                   const std::string& database,
                   const std::filesystem::path& file);

// The statements that add `works` works to a library's database as the writer would, each with a
// title fact, and an archive event for every tenth.
[[nodiscard]] std::string written_works_sql(int works);

// The statements that make a library's database hold up its own restore, as a dump's code may: a
// materialized view `view` made by a function that, when the dump is restored, waits until a
// session of the server is named `go_on` (any role sees the names of every session).
[[nodiscard]] std::string holding_view_sql(std::string_view view, std::string_view go_on);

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
