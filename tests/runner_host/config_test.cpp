/*
 * Pins down how the runner host's configuration is put together: which Python it uses, which
 * runner folders it searches and in what order, and how far the user's settings can change the
 * defaults. The path rules take the executable and support folder as arguments, so made-up paths
 * are enough except where a rule looks at the disk, and there temporary folders are used.
 * Environments are built from explicit variables, which keeps the real HOME out of the results.
 */
#include "common/app_support.hpp"
#include "common/environment.hpp"
#include "common/files.hpp"
#include "library/registry.hpp"
#include "runner_host/config.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using runner_host::config::config_from_settings;
using runner_host::config::default_host_config;
using runner_host::config::default_python_for;
using runner_host::config::HostConfig;
using runner_host::config::resolve_python;
using runner_host::config::runner_dirs_for;

// Takes the settings as text, so no settings file has to be written. Text that is not valid JSON
// can be passed too, and the configuration built from it then equals the defaults.
library::registry::SettingsSnapshot snapshot(std::string_view text) {
    return library::registry::settings_snapshot("settings.json", text);
}

TEST(RunnerConfigTest, DefaultPythonIsThePackedOneWhenItIsAFile) {
    support::TempFolder temp;
    const fs::path prefix = temp.path() / "prefix";
    const fs::path executable = prefix / "bin" / "trezzolane-collection";
    // Found from the executable by leaving its bin folder for the prefix and going down through
    // share.
    const fs::path packed =
        prefix / "share" / "trezzolane-collection" / "packed" / "python" / "bin" / "python3";

    EXPECT_EQ(default_python_for(executable), "/usr/bin/python3") << "nothing packed";
    fs::create_directories(packed);
    EXPECT_EQ(default_python_for(executable), "/usr/bin/python3") << "a folder is not a Python";
    // The same path is tried as missing, as a folder and as a file. The folder must go before the
    // file can take its place; its parents stay, so the file has somewhere to land.
    fs::remove(packed);
    ASSERT_THAT(common::write_atomically(packed, "#!/bin/sh\n"), support::Holds());
    EXPECT_EQ(default_python_for(executable), packed);

    // An empty path or a bare program name gives no prefix to look under, so the system Python is
    // the answer.
    EXPECT_EQ(default_python_for(""), "/usr/bin/python3");
    EXPECT_EQ(default_python_for("trezzolane-collection"), "/usr/bin/python3");
}

TEST(RunnerConfigTest, RunnerFoldersInSearchOrder) {
    const fs::path support = "/home/ada/.local/share/org.trezzolane.collection";
    // The test creates none of these folders, so the list is worked out from the paths alone. The
    // folder beside the executable comes first and the user's own comes last.
    EXPECT_EQ(runner_dirs_for("/opt/tc/bin/trezzolane-collection", support),
              (std::vector<fs::path>{"/opt/tc/bin/Runners",
                                     "/opt/tc/share/trezzolane-collection/runners",
                                     support / "Runners"}));
    // The share folder is searched only for an executable that lies in a folder named bin; from
    // tools, two entries remain.
    EXPECT_EQ(runner_dirs_for("/opt/tc/tools/trezzolane-collection", support),
              (std::vector<fs::path>{"/opt/tc/tools/Runners", support / "Runners"}));
    EXPECT_EQ(runner_dirs_for("", support), (std::vector<fs::path>{support / "Runners"}));
}

TEST(RunnerConfigTest, EmptySupportSettingMeansThePerUserFolder) {
    // A variable that is set but empty counts as unset. Only the last entry is checked, because
    // earlier ones depend on where the test program itself lies.
    const common::Environment environment(
        common::Environment::Variables{{"HOME", "/home/ada"}, {"TREZZOLANE_APP_SUPPORT", ""}});
    const auto dirs = runner_host::config::default_runner_dirs(environment);
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs.back(), common::real_app_support_dir(environment) / "Runners");
    EXPECT_EQ(dirs.back(), fs::path("/home/ada/.local/share/org.trezzolane.collection/Runners"));

    // Without HOME the support variable is enough on its own.
    const common::Environment elsewhere(
        common::Environment::Variables{{"TREZZOLANE_APP_SUPPORT", "/elsewhere"}});
    EXPECT_EQ(runner_host::config::default_runner_dirs(elsewhere).back(),
              fs::path("/elsewhere/Runners"));
}

TEST(RunnerConfigTest, SettingsChangeOnlyAToolPythonAndUsablePictureRoots) {
    support::TempFolder temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path support_folder = root / "support";
    const fs::path home = root / "home";
    const fs::path good = root / "pictures";
    // Lies inside the support folder, which is what lets the settings choose it; the Python
    // outside that folder is ignored further down.
    const fs::path python = support_folder / "python" / "bin" / "python3";
    fs::create_directories(home);
    fs::create_directories(good);
    fs::create_directories(python.parent_path());
    ASSERT_THAT(common::write_atomically(python, "#!/bin/sh\n"), support::Holds());
    ASSERT_THAT(common::write_atomically(root / "a-file", "x"), support::Holds());
    const common::Environment environment(common::Environment::Variables{{"HOME", home.string()}});
    const HostConfig defaults = default_host_config(environment);
    EXPECT_EQ(defaults.network, "replay");
    EXPECT_EQ(defaults.actor, "runner_host");
    EXPECT_EQ(defaults.fetch.user_agent, "TrezzolaneCollection/0.1 (curator enrichment runner)");
    EXPECT_EQ(defaults.fetch.time_limit, std::chrono::seconds(20));
    EXPECT_EQ(defaults.fetch.max_requests, 2000U);
    EXPECT_TRUE(defaults.fetch.refuse_private);

    // The extra dot shows that an accepted root keeps the spelling from the settings. Paths
    // compare element by element, so a normalized one would not be equal.
    const std::string written_good = (root / "." / "pictures").string();
    // Of the seven roots only one survives. The filesystem root, a relative path, a plain file,
    // the home folder, a missing folder and a number are each dropped without spoiling the good
    // entry.
    const nlohmann::json settings{{"runners", {{"python", python.string()}, {"network", "live"}}},
                                  {"pictures",
                                   {{"roots",
                                     {"/",
                                      "pictures",
                                      (root / "a-file").string(),
                                      home.string(),
                                      (root / "missing").string(),
                                      written_good,
                                      7}}}}};
    const HostConfig read =
        config_from_settings(defaults, snapshot(settings.dump()), support_folder, environment);
    EXPECT_EQ(read.python, python);
    EXPECT_EQ(read.picture_roots, std::vector<fs::path>{written_good});
    EXPECT_EQ(read.network, "replay") << "the settings never change the network mode";

    // Neither a Python outside the support folder nor a roots value that is not a list is an
    // error: each leaves its default in place, so the whole configuration equals the defaults.
    const nlohmann::json outside{{"runners", {{"python", "/usr/bin/python3.11"}}},
                                 {"pictures", {{"roots", "not a list"}}}};
    EXPECT_EQ(config_from_settings(defaults, snapshot(outside.dump()), support_folder, environment),
              defaults);
    // Unreadable settings also fall back to the defaults.
    EXPECT_EQ(config_from_settings(defaults, snapshot("{not json"), support_folder, environment),
              defaults);
}

TEST(RunnerConfigTest, OnlyTheSystemPython3IsAskedWhereItLies) {
    EXPECT_EQ(resolve_python("/usr/bin/python3"), "/usr/bin/python3");
    // Near misses of the one special path: a longer file name, another folder, a folder that
    // merely begins with /usr/bin, and a bare name. Each must come back exactly as given, so a
    // comparison by prefix would not do.
    for (const char* unchanged :
         {"/usr/bin/python3.11", "/opt/python/bin/python3", "/usr/binx/python3", "python3"}) {
        SCOPED_TRACE(unchanged);
        EXPECT_EQ(resolve_python(unchanged), unchanged);
    }
}

} // namespace
