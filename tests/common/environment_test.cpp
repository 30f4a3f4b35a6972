/*
 * Checks that database settings are kept away from this process and its children but stay
 * readable. capture_at_start copies the environment and then unsets the database variables, so
 * they can be read just through the copy; without_database_variables gives the filtered set for
 * children.
 */
#include "common/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Environment, CaptureRemovesDatabaseVariablesFromTheProcessButRemembersThem) {
    // These have to be set before the first capture in the process, because later captures return
    // that first copy and would miss them.
    ASSERT_EQ(::setenv("PGHOST", "/tmp/elsewhere", 1), 0);
    ASSERT_EQ(::setenv("PGPASSWORD", "secret", 1), 0);
    ASSERT_EQ(::setenv("ART_DATABASE_URL", "postgres://example/db", 1), 0);
    ASSERT_EQ(::setenv("TC_SAMPLE_SETTING", "kept", 1), 0);

    const common::Environment environment = common::Environment::capture_at_start();

    for (const char* name : {"PGHOST", "PGPASSWORD", "ART_DATABASE_URL"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::getenv(name), nullptr);
        EXPECT_TRUE(environment.get(name).has_value());
    }
    EXPECT_STREQ(std::getenv("TC_SAMPLE_SETTING"), "kept");
    EXPECT_EQ(environment.get("ART_DATABASE_URL"), "postgres://example/db");
    EXPECT_EQ(environment.get("TC_SAMPLE_SETTING"), "kept");
    EXPECT_EQ(environment.get("TC_NOT_SET"), std::nullopt);

    // Later captures give the first copy, not the emptied environment.
    EXPECT_EQ(common::Environment::capture_at_start().get("PGHOST"), "/tmp/elsewhere");
}

TEST(Environment, ChildrenGetNoDatabaseVariables) {
    // PAGER and APGAR are near misses that must stay: the first lacks PG, and the second has it,
    // but not at the start. ART_DATABASE_URL goes although it has no such prefix.
    const common::Environment environment(common::Environment::Variables{{"PGDATA", "/d"},
                                                                         {"PGPORT", "5433"},
                                                                         {"ART_DATABASE_URL", "x"},
                                                                         {"PATH", "/usr/bin"},
                                                                         {"PAGER", "less"},
                                                                         {"APGAR", "1"}});
    EXPECT_EQ(
        environment.without_database_variables(),
        (common::Environment::Variables{{"APGAR", "1"}, {"PAGER", "less"}, {"PATH", "/usr/bin"}}));
}

} // namespace
