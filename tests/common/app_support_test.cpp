/*
 * Checks how the application's data folder is worked out from environment variables.
 * real_app_support_dir ignores the override variable, while app_support_dir takes it when its
 * value is usable and otherwise gives the same folder.
 */
#include "common/app_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(AppSupportDir, FollowsTheUserFoldersAndHonoursTheVariableOnlyWhenAsked) {
    using Variables = Environment::Variables;

    struct Case {
        Variables variables;
        std::string expected;
    };

    // An absolute XDG_DATA_HOME is used as it is; a relative or empty one counts as unset, which
    // leads to .local/share under HOME. The last case shows the override variable being ignored.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ada"}}, "/data/org.trezzolane.collection"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/ada"}},
         "/home/ada/.local/share/org.trezzolane.collection"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ada"}},
         "/home/ada/.local/share/org.trezzolane.collection"},
        {{{"HOME", "/home/ada"}, {"TREZZOLANE_APP_SUPPORT", "/elsewhere"}},
         "/home/ada/.local/share/org.trezzolane.collection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(real_app_support_dir(Environment(c.variables)).string(), c.expected);
    }
    // Without HOME the user database names the home folder.
    EXPECT_EQ(real_app_support_dir(Environment(Variables{})).filename(),
              "org.trezzolane.collection");

    const Variables home{{"HOME", "/home/ada"}};
    const std::string real = "/home/ada/.local/share/org.trezzolane.collection";
    // Works on a copy of home, so each call adds its own override value and leaves nothing for the
    // next.
    const auto chosen = [&home](std::string value) {
        Variables variables = home;
        variables.emplace("TREZZOLANE_APP_SUPPORT", std::move(value));
        return app_support_dir(Environment(variables)).string();
    };
    EXPECT_EQ(app_support_dir(Environment(home)).string(), real);
    EXPECT_EQ(chosen(""), real);
    // A lone 0xFF byte is never valid UTF-8, and such a value is passed over just like an empty
    // one.
    EXPECT_EQ(chosen("\xff"), real);
    EXPECT_EQ(chosen("/elsewhere"), "/elsewhere");
}

} // namespace
} // namespace common
