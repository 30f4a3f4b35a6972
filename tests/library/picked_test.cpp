/*
 * Exercises, on real temporary folders, the record of folders and files a user has chosen and the
 * checks that guard folder settings and tool paths. A path goes in through record or record_file
 * and is resolved on disk; later questions resolve their own path before comparing, so spelling
 * and links make no difference. A check gives a result that is true when the path passes and
 * otherwise carries one exact sentence. Tool paths use no record: they are judged by where they
 * resolve relative to the root folders.
 */
#include "file_helpers.hpp"
#include "library/picked.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using library::picked::check_picked_folder;
using library::picked::check_tool_path;

TEST(PickedPaths, AFolderIsRememberedByItsCanonicalPath) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path folder = temp.path() / "Pictures";
    fs::create_directories(folder / "inner");
    EXPECT_FALSE(picked.was_picked(folder));

    // The inner folder exists, so the .. after it can be resolved on disk. The result must equal
    // the plain folder: paths compare element by element, and a kept trailing slash would add an
    // empty last element and make the two unequal.
    auto recorded = picked.record(folder.string() + "/inner/../");
    ASSERT_TRUE(recorded) << recorded.failure_text();
    EXPECT_EQ(*recorded, folder);
    EXPECT_TRUE(picked.was_picked(folder));
    EXPECT_TRUE(picked.was_picked(folder.string() + "/"));
    EXPECT_TRUE(picked.was_picked(folder / "." / "inner" / ".."));
    EXPECT_FALSE(picked.was_picked(folder / "inner"));
    EXPECT_FALSE(picked.file_was_picked(folder));
}

TEST(PickedPaths, AFolderChosenThroughALinkCountsWhereTheLinkPoints) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path target = temp.path() / "real";
    const fs::path link = temp.path() / "link";
    fs::create_directory(target);
    fs::create_directory_symlink(target, link);

    // What is stored is the link's target, so afterwards the link and the target both lead to the
    // same stored path.
    ASSERT_EQ(*picked.record(link), target);
    EXPECT_TRUE(picked.was_picked(link));
    EXPECT_TRUE(picked.was_picked(target));
    EXPECT_TRUE(check_picked_folder(&picked, "pictures.roots", link.string()));
}

TEST(PickedPaths, ADeletedFolderIsNotPickedUntilItIsMadeAgain) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path folder = temp.path() / "Scans";
    fs::create_directory(folder);
    ASSERT_TRUE(picked.record(folder));
    fs::remove(folder);
    // The question needs a folder that exists now. The stored path stays, which is why making the
    // folder again below is enough without a second record.
    EXPECT_FALSE(picked.was_picked(folder));
    EXPECT_EQ(check_picked_folder(&picked, "pictures.thumbs", folder.string()).failure_text(),
              "pictures.thumbs: \"" + folder.string() + "\" is not an existing folder");
    fs::create_directory(folder);
    EXPECT_TRUE(picked.was_picked(folder));
    EXPECT_TRUE(check_picked_folder(&picked, "pictures.thumbs", folder.string()));
}

TEST(PickedPaths, FilesAreRememberedApartFromFolders) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path file = temp.path() / "export.csv";
    library_test::write_text(file, "a,b\n");
    ASSERT_EQ(*picked.record_file(temp.path() / "." / "export.csv"), file);
    EXPECT_TRUE(picked.file_was_picked(file));
    EXPECT_FALSE(picked.was_picked(file));
    fs::remove(file);
    EXPECT_FALSE(picked.file_was_picked(file));
    // Other text at the same path still counts: the record holds where the file is, not what it
    // contains.
    library_test::write_text(file, "again");
    EXPECT_TRUE(picked.file_was_picked(file));
}

TEST(PickedPaths, RememberingRefusesWhatIsNotThereOrOfTheWrongKind) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path file = temp.path() / "a.csv";
    const fs::path missing = temp.path() / "missing";
    library_test::write_text(file, "x");
    EXPECT_EQ(picked.record(file).failure_text(), file.string() + " is not a folder");
    EXPECT_EQ(picked.record_file(temp.path()).failure_text(),
              temp.path().string() + " is not a file");
    EXPECT_EQ(picked.record(missing).failure_text(),
              missing.string() + " cannot be read: No such file or directory");
    EXPECT_EQ(picked.record_file(missing).failure_text(),
              missing.string() + " cannot be read: No such file or directory");
    EXPECT_FALSE(picked.was_picked(missing));
}

TEST(PickedPaths, FolderSettingChecksRunInTheirOrder) {
    support::TempFolder temp;
    library::picked::Picked picked;
    const fs::path chosen = temp.path() / "chosen";
    const fs::path other = temp.path() / "other";
    fs::create_directory(chosen);
    fs::create_directory(other);
    ASSERT_TRUE(picked.record(chosen));
    // A relative path is refused first, even when it names the chosen folder from here.
    const fs::path here = fs::current_path();
    // The working directory belongs to the whole process. Until it is put back the checks are
    // EXPECTs, which carry on after a failure; an ASSERT failing here would leave later tests in
    // this folder.
    fs::current_path(temp.path());

    struct Case {
        std::string path;
        std::string failure;
    };

    // The order is full path, existing folder, chosen folder. From here "chosen" would resolve to
    // the recorded folder, yet it fails the first step, as does the empty path. The last path
    // names an entry called newline inside the chosen folder, so it fails as not existing, and its
    // message shows the newline as a backslash and n.
    const Case cases[] = {
        {"chosen",
         "pictures.roots: \"chosen\" is not a full path; choose the folder in the picker"},
        {"", "pictures.roots: \"\" is not a full path; choose the folder in the picker"},
        {(temp.path() / "missing").string(),
         "pictures.roots: \"" + (temp.path() / "missing").string() +
             "\" is not an existing folder"},
        {other.string(),
         "pictures.roots: \"" + other.string() +
             "\" was not chosen in the folder picker; choose it there"},
        {chosen.string() + "/\n",
         "pictures.roots: \"" + chosen.string() + "/\\n\" is not an existing folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_picked_folder(&picked, "pictures.roots", c.path).failure_text(), c.failure);
    }
    EXPECT_TRUE(check_picked_folder(&picked, "pictures.roots", chosen.string() + "/"));
    fs::current_path(here);
}

// Each run keeps its own record; without one nothing counts as chosen.
TEST(PickedPaths, ARecordHoldsOnlyWhatWasChosenThroughIt) {
    support::TempFolder temp;
    const fs::path folder = temp.path() / "chosen";
    fs::create_directory(folder);
    library::picked::Picked picked;
    library::picked::Picked other;
    ASSERT_TRUE(picked.record(folder));
    EXPECT_TRUE(library::picked::was_picked(&picked, folder));
    EXPECT_FALSE(library::picked::was_picked(&other, folder));
    // A null record is allowed and answers no to both questions.
    EXPECT_FALSE(library::picked::was_picked(nullptr, folder));
    EXPECT_FALSE(library::picked::file_was_picked(nullptr, folder));
    EXPECT_EQ(check_picked_folder(nullptr, "pictures.roots", folder.string()).failure_text(),
              "pictures.roots: \"" + folder.string() +
                  "\" was not chosen in the folder picker; choose it there");
}

TEST(ToolPaths, OnlyTheSupportFolderAndTheProgramsOwnFoldersHoldTools) {
    support::TempFolder temp;
    const fs::path support = temp.path() / "support";
    fs::create_directories(support / "python" / "bin");
    library_test::write_text(support / "python" / "bin" / "python3", "#!");
    // This name begins with the same letters as the support folder, so a plain text prefix
    // comparison would let it in; the comparison has to go by whole path elements.
    fs::create_directory(temp.path() / "support-other");
    library_test::write_text(temp.path() / "support-other" / "python3", "#!");
    // The two links cross the border in opposite directions: one lies outside and points in, the
    // other lies inside and points out. The target decides, so the first passes and the second is
    // refused.
    fs::create_directory_symlink(support / "python", temp.path() / "outside-link");
    fs::create_directory_symlink(temp.path() / "support-other", support / "escape");

    EXPECT_TRUE(
        check_tool_path("runners.python", (support / "python/bin/python3").string(), support));
    EXPECT_TRUE(check_tool_path("database.packed_bin", support.string(), support));
    EXPECT_TRUE(
        check_tool_path("database.packed_bin", (temp.path() / "outside-link").string(), support));

    struct Case {
        std::string path;
        std::string failure;
    };

    const std::string outside =
        " is outside the app bundle and its support folder; tools are only taken from there";
    // Existence comes before place: a missing path under the support folder is told as missing.
    // The refusals quote the path as given, so the one through the escape link names the link, not
    // its target.
    const Case cases[] = {
        {(support / "nothing").string(),
         "runners.python: \"" + (support / "nothing").string() + "\" does not exist"},
        {"/usr/bin", "runners.python: \"/usr/bin\"" + outside},
        {(temp.path() / "support-other/python3").string(),
         "runners.python: \"" + (temp.path() / "support-other/python3").string() + "\"" + outside},
        {(support / "escape/python3").string(),
         "runners.python: \"" + (support / "escape/python3").string() + "\"" + outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_tool_path("runners.python", c.path, support).failure_text(), c.failure);
    }
}

TEST(ToolPaths, AnInstalledProgramAddsItsPrivateFoldersButNotItsPrefix) {
    support::TempFolder temp;
    const fs::path prefix = temp.path() / "usr";
    const fs::path support = temp.path() / "support";
    fs::create_directories(prefix / "lib" / "trezzolane-collection");
    fs::create_directories(prefix / "bin");
    fs::create_directories(support);

    using library::picked::tool_roots_for;
    // For a program in bin, the folder of its name under the sibling lib comes first and the
    // support folder second; the comparison is order-sensitive. Adding the prefix itself would
    // admit everything under it, bin included. The program file need not exist.
    EXPECT_EQ(tool_roots_for(prefix / "bin" / "trezzolane-collection", support),
              (std::vector<fs::path>{prefix / "lib" / "trezzolane-collection", support}));
    EXPECT_EQ(tool_roots_for(prefix / "libexec" / "trezzolane-collection", support),
              std::vector<fs::path>{support});
    // An empty program path gives no private folder, and a support folder that does not exist is
    // left out, so the list is empty.
    EXPECT_EQ(tool_roots_for(fs::path(), temp.path() / "no-support"), std::vector<fs::path>{});
    // The test program does not run from an install, so only the support folder counts.
    EXPECT_EQ(library::picked::tool_roots(support), std::vector<fs::path>{support});
}

} // namespace
