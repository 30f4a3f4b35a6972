#pragma once

// The PostgreSQL programs against the beside server through the "local" target, exactly as the door
// prepares them. That target names no role and no password, as a museum's own server arranges for
// its users: the tools sign in as the operating-system user with a password file in their HOME, and
// this program's own connections as the test role from PGUSER and PGPASSWORD.

#include "common/result.hpp"
#include "door/door.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <memory>

namespace backup_test {

struct BesideTools {
    std::unique_ptr<support::TempFolder> home;
    door::Setup setup;
    std::filesystem::path bin; // the PostgreSQL programs
};

// Makes sure a login role named like the operating-system user exists on the beside server, as a
// member of the test role, and writes its password file. Fails with the reason.
common::Result<BesideTools> beside_tools();

} // namespace backup_test
