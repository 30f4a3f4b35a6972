#include "beside_tools.hpp"

#include "keys.hpp"
#include "support/matchers.hpp"
#include "support/os_role.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace backup_test {

common::Result<BesideTools> beside_tools() {
    TC_ASSIGN_OR_RETURN(door::pg::ConnectParams admin, support::beside_params());
    TC_ASSIGN_OR_RETURN(support::OsRoleHome role, support::os_role_home());
    ::setenv("PGUSER", admin.user.c_str(), 1);
    ::setenv("PGPASSWORD", admin.password.c_str(), 1);

    const std::optional<std::filesystem::path> bin = support::postgres_bin_dir();
    if (!bin) {
        return common::fail("no PostgreSQL programs");
    }
    BesideTools tools{.home = std::move(role.home), .setup = {}, .bin = *bin};
    tools.setup = door::Setup{.real_app_support_dir = tools.home->path() / "support",
                              .environment = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", tools.home->path().string()},
                                              {"PGPASSWORD", "never passed on"},
                                              {"PGUSER", "never passed on"}},
                              .app_password = {}};
    return tools;
}

void LibraryTest::SetUp() {
    auto tools = beside_tools();
    ASSERT_THAT(tools, support::Holds());
    tools_ = std::move(*tools);
    auto database = support::FreshDatabase::create_beside();
    ASSERT_THAT(database, support::Holds());
    database_.emplace(std::move(*database));
    auto connection = database_->connect();
    ASSERT_THAT(connection, support::Holds());
    ASSERT_THAT(connection->exec_script(
                    "CREATE TABLE art_works (id bigint PRIMARY KEY, title text); "
                    "CREATE TABLE art_facts (id bigint PRIMARY KEY, work bigint); "
                    "INSERT INTO art_works SELECT g, 'Werk ' || g FROM generate_series(1, 500) g; "
                    "INSERT INTO art_facts SELECT g, g % 500 + 1 FROM generate_series(1, 1200) g"),
                support::Holds());
}

backup::Surroundings LibraryTest::surroundings() const {
    return backup::Surroundings{
        .door = tools_.setup,
        .backup_key = [] { return common::Result<backup::seal::Key>(key_of(5)); },
        .error_log_dir = library_.path() / "logs"};
}

backup::Subject LibraryTest::subject() const {
    return backup::Subject{.programs_folder = tools_.bin,
                           .target = "local",
                           .database = database_->name(),
                           .library_folder = library_.path() / "My library"};
}

std::string LibraryTest::scalar(const std::string& sql) const {
    auto admin = support::beside_params();
    EXPECT_THAT(admin, support::Holds());
    auto connection = door::pg::Connection::connect(*admin);
    EXPECT_THAT(connection, support::Holds());
    auto rows = connection->exec(sql);
    EXPECT_THAT(rows, support::Holds());
    return std::string(rows->text(0, 0));
}

} // namespace backup_test
