#include "about/other_copies.hpp"
#include "about/update_check.hpp"
#include "common/app_identity.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using about::other_copies::Build;
using about::other_copies::list;
using about::other_copies::Places;
using about::other_copies::value;
using about::other_copies::version_of;

// Makes an install at `prefix` whose build description holds the given values (a key left out when
// its value is none).
void install(const fs::path& prefix,
             std::optional<std::string> version,
             std::optional<std::string> stamp,
             std::string identifier = std::string(common::bundle_identifier)) {
    const fs::path described = about::update_check::build_info_of(prefix);
    fs::create_directories(described.parent_path());
    fs::create_directories(prefix / "bin");
    std::ofstream out(described);
    out << "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>"
        << identifier << "</string>\n";
    if (version) {
        out << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << *version << "</string>\n";
    }
    if (stamp) {
        out << "\t<key>TCBuildCommit</key>\n\t<string>" << *stamp << "</string>\n";
    }
    out << "</dict>\n</plist>\n";
}

TEST(OtherCopies, ValueTakesTheNextStringAfterTheKey) {
    const std::string plist =
        "<key>A</key><integer>1</integer><string> one </string><key>B</key><string></string>";
    EXPECT_EQ(value(plist, "A"), "one");
    EXPECT_EQ(value(plist, "B"), "");
    EXPECT_EQ(value(plist, "C"), std::nullopt);
    EXPECT_EQ(value("<key>A</key><string>cut", "A"), std::nullopt);
    EXPECT_EQ(value("<key>A</key>", "A"), std::nullopt);
}

TEST(OtherCopies, ListsInstallsOfOtherBuildsInTheSearchedPlaces) {
    const support::TempFolder temp;
    const fs::path& root = temp.path();
    const fs::path running = root / "usr-local";
    install(running, "0.1.0", "aaa");

    Places places{.prefixes = {running,
                               root / "usr",
                               root / "home-local",
                               root / "missing",
                               root / "other-program",
                               root / "no-description"},
                  .parents = {root / "opt", root / "nowhere"}};
    install(root / "usr", "0.1.0", "aaa");                       // the same build elsewhere
    install(root / "home-local", "0.1.0", "bbb");                // another stamp
    install(root / "opt" / "trezzolane", "0.2.0", std::nullopt); // another version, no stamp
    install(root / "opt" / "b-copy", "0.1.0", "");            // an empty stamp differs from "aaa"
    install(root / "opt" / "deep" / "inner", "0.3.0", "ccc"); // below a searched folder
    install(root / "other-program", "0.9.0", "zzz", "org.example.other");
    fs::create_directories(root / "no-description" / "bin");
    fs::create_directories(root / "opt" / "not-an-install");

    EXPECT_EQ(version_of(root / "home-local"), (Build{"0.1.0", "bbb"}));
    EXPECT_EQ(version_of(root / "opt" / "trezzolane"), (Build{"0.2.0", ""}));
    EXPECT_EQ(version_of(root / "other-program"), std::nullopt);

    EXPECT_EQ(list(running, places),
              (std::vector<std::string>{(root / "home-local").string(),
                                        (root / "opt" / "b-copy").string(),
                                        (root / "opt" / "trezzolane").string()}));

    // The same copy under two searched places: both, in path order.
    install(root / "Applications" / "trezzolane", "0.2.0", std::nullopt);
    places.parents.push_back(root / "Applications");
    EXPECT_EQ(list(running, places),
              (std::vector<std::string>{(root / "Applications" / "trezzolane").string(),
                                        (root / "home-local").string(),
                                        (root / "opt" / "b-copy").string(),
                                        (root / "opt" / "trezzolane").string()}));

    // A program whose own install has no build description lists nothing.
    EXPECT_TRUE(list(root / "no-description", places).empty());
}

TEST(OtherCopies, TheDefaultPlacesAreTheInstallPrefixesAndOpt) {
    const Places with_home = about::other_copies::default_places("/home/ann");
    EXPECT_EQ(with_home.prefixes,
              (std::vector<fs::path>{"/usr/local", "/usr", "/home/ann/.local"}));
    EXPECT_EQ(with_home.parents, (std::vector<fs::path>{"/opt"}));
    EXPECT_EQ(about::other_copies::default_places(std::nullopt).prefixes,
              (std::vector<fs::path>{"/usr/local", "/usr"}));
}

} // namespace
