#pragma once

// Programs that connect by the "local" target log in as the operating-system user, with the
// password from ~/.pgpass. This makes that road reach the beside server of the tests: a login role
// named after the user, a member of the tests' admin role, and a private home folder whose .pgpass
// holds its password.

#include "common/result.hpp"
#include "support/temp_folder.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace support {

// Every change of that role by a test runs under this lock: two test programs altering one role at
// the same moment make the server refuse one ("tuple concurrently updated").
inline constexpr std::string_view os_role_lock =
    "SELECT pg_advisory_lock(hashtext('tc tests os role'))";
inline constexpr std::string_view os_role_unlock =
    "SELECT pg_advisory_unlock(hashtext('tc tests os role'))";

struct OsRoleHome {
    std::unique_ptr<TempFolder> home; // holds .pgpass
    std::string role;
};

[[nodiscard]] common::Result<OsRoleHome> os_role_home();

} // namespace support
