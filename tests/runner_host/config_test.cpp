#include "common/environment.hpp"
#include "common/files.hpp"
#include "library/registry.hpp"
#include "runner_host/config.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using runner_host::config::default_python_for;
using runner_host::config::runner_dirs_for;

TEST(RunnerConfigTest, DefaultPythonIsThePackedOneWhenItIsAFile) {
    support::TempFolder temp;
    const fs::path prefix = temp.path() / "prefix";
    const fs::path executable = prefix / "bin" / "trezzolane-collection";
    const fs::path packed =
        prefix / "share" / "trezzolane-collection" / "packed" / "python" / "bin" / "python3";

    EXPECT_EQ(default_python_for(executable), "/usr/bin/python3") << "nothing packed";
    fs::create_directories(packed);
    EXPECT_EQ(default_python_for(executable), "/usr/bin/python3") << "a folder is not a Python";
    fs::remove(packed);
    ASSERT_THAT(common::write_atomically(packed, "#!/bin/sh\n"), support::Holds());
    EXPECT_EQ(default_python_for(executable), packed);

    EXPECT_EQ(default_python_for(""), "/usr/bin/python3");
    EXPECT_EQ(default_python_for("trezzolane-collection"), "/usr/bin/python3");
}

TEST(RunnerConfigTest, RunnerFoldersInSearchOrder) {
    const fs::path support = "/home/ada/.local/share/org.trezzolane.collection";
    EXPECT_EQ(runner_dirs_for("/opt/tc/bin/trezzolane-collection", support),
              (std::vector<fs::path>{"/opt/tc/bin/Runners",
                                     "/opt/tc/share/trezzolane-collection/runners",
                                     support / "Runners"}));
    EXPECT_EQ(runner_dirs_for("/opt/tc/tools/trezzolane-collection", support),
              (std::vector<fs::path>{"/opt/tc/tools/Runners", support / "Runners"}));
    EXPECT_EQ(runner_dirs_for("", support), (std::vector<fs::path>{support / "Runners"}));
}

TEST(RunnerConfigTest, EmptySupportSettingMeansThePerUserFolder) {
    const common::Environment environment(
        common::Environment::Variables{{"HOME", "/home/ada"}, {"TREZZOLANE_APP_SUPPORT", ""}});
    const auto dirs = runner_host::config::default_runner_dirs(environment);
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.back(), library::registry::real_app_support_dir(environment) / "Runners");
    EXPECT_EQ(dirs.back(), fs::path("/home/ada/.local/share/org.trezzolane.collection/Runners"));

    const common::Environment elsewhere(
        common::Environment::Variables{{"TREZZOLANE_APP_SUPPORT", "/elsewhere"}});
    EXPECT_EQ(runner_host::config::default_runner_dirs(elsewhere).back(),
              fs::path("/elsewhere/Runners"));
}

} // namespace
