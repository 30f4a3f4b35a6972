/*
 * Prepares a login in two halves that must agree: the role on the server and the password line in
 * a new home folder. Both use the admin's password. Nothing here changes the environment, so the
 * caller has to point programs at the folder and keep the returned value meanwhile.
 */
#include "support/os_role.hpp"

#include "door/pg.hpp"
#include "support/database.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace support {

namespace {

common::Result<void> ensure_role(const door::pg::ConnectParams& admin, const std::string& role) {
    TC_ASSIGN_OR_RETURN(door::pg::Connection connection, door::pg::Connection::connect(admin));
    // Test programs running at the same time make the role once.
    TC_TRY(connection.exec_script(os_role_lock));
    // An early return below skips the unlock; the lock is the session's and ends with the
    // connection.
    TC_ASSIGN_OR_RETURN(door::pg::Rows exists,
                        connection.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {role}));
    TC_ASSIGN_OR_RETURN(std::string quoted, connection.quote_identifier(role));
    if (exists.row_count() == 0) {
        TC_TRY(connection.exec_script(fmt::format("CREATE ROLE {} LOGIN", quoted)));
    }
    TC_ASSIGN_OR_RETURN(
        door::pg::Rows alter,
        connection.exec("SELECT format('ALTER ROLE %I LOGIN PASSWORD %L', $1::text, $2::text)",
                        {role, admin.password}));
    TC_TRY(connection.exec_script(alter.text(0, 0)));
    TC_ASSIGN_OR_RETURN(std::string admin_role, connection.quote_identifier(admin.user));
    TC_TRY(connection.exec_script(fmt::format("GRANT {} TO {}", admin_role, quoted)));
    TC_TRY(connection.exec_script(os_role_unlock));
    return common::ok();
}

} // namespace

common::Result<OsRoleHome> os_role_home() {
    TC_ASSIGN_OR_RETURN(door::pg::ConnectParams admin, beside_params());
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) {
        return common::fail("the operating-system user has no name");
    }
    OsRoleHome made{.home = std::make_unique<TempFolder>(), .role = user->pw_name};
    // PostgreSQL refuses to make a role a member of itself, and the admin role already has this
    // password.
    if (made.role != admin.user) {
        TC_TRY(ensure_role(admin, made.role));
    }
    const std::filesystem::path passfile = made.home->path() / ".pgpass";
    std::ofstream(passfile) << fmt::format("*:*:*:{}:{}\n", made.role, admin.password);
    // libpq ignores a .pgpass that group or others can access.
    std::filesystem::permissions(
        passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return made;
}

} // namespace support
