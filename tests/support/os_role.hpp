#pragma once

// Programs that connect by the "local" target log in as the operating-system user, with the
// password from ~/.pgpass. This makes that road reach the beside server of the tests: a login role
// named after the user, a member of the tests' admin role, and a private home folder whose .pgpass
// holds its password.

#include "common/result.hpp"
#include "support/temp_folder.hpp"

#include <memory>
#include <string>

namespace support {

struct OsRoleHome {
    std::unique_ptr<TempFolder> home; // holds .pgpass
    std::string role;
};

[[nodiscard]] common::Result<OsRoleHome> os_role_home();

} // namespace support
