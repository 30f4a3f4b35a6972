/*
 * Checks the life of a temporary folder: it is created under a given parent, owned by one value,
 * and removed with its contents when that value goes, unless keep was called. Removing it by hand
 * reports failures and can be tried again.
 */
#include "common/files.hpp"
#include "common/temp_dir.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovedWhenDroppedUnlessKept) {
    support::TempFolder parent;
    // The paths are copied out because the TempDir values die with the inner block, and the checks
    // come after it.
    fs::path dropped;
    fs::path kept;
    {
        auto first = common::TempDir::create("import", parent.path());
        ASSERT_TRUE(first) << first.failure_text();
        dropped = first->path();
        EXPECT_EQ(dropped.parent_path(), parent.path());
        // rfind with position 0 can match at the start alone, so this tests the prefix.
        EXPECT_EQ(dropped.filename().string().rfind("import-", 0), 0U);

        struct stat info {};

        ASSERT_EQ(::stat(dropped.c_str(), &info), 0);
        // The mask leaves the permission bits: the owner may do everything, others nothing.
        EXPECT_EQ(info.st_mode & 0777, 0700U);
        // Nested content makes sure that removal is recursive.
        fs::create_directories(dropped / "a" / "b");
        ASSERT_TRUE(common::write_atomically(dropped / "a" / "b" / "c.txt", "c"));

        auto second = common::TempDir::create("import", parent.path());
        ASSERT_TRUE(second);
        kept = second->path();
        second->keep();

        // A moved-from value owns nothing.
        common::TempDir moved = std::move(*first);
        EXPECT_EQ(moved.path(), dropped);
    }
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST(TempDir, RemoveReportsWhatItCouldNotRemove) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may remove from a folder without write permission";
    }
    auto folder = common::TempDir::create();
    ASSERT_TRUE(folder);
    const fs::path locked = folder->path() / "locked";
    fs::create_directory(locked);
    ASSERT_TRUE(common::write_atomically(locked / "inside", "x"));
    // Without write permission on "locked", the file inside it cannot be unlinked, so removing the
    // tree must fail.
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);

    auto removed = folder->remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.failure_text(),
              "removing " + folder->path().string() + ": Permission denied");
    // Restoring the permission lets the second remove succeed, which shows that a failed attempt
    // does not give up ownership.
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(folder->remove());
    EXPECT_FALSE(fs::exists(folder->path()));
}

TEST(TempDir, CreateNamesTheFolderItCouldNotUse) {
    EXPECT_EQ(common::TempDir::create("x", "/nonexistent/place").failure_text(),
              "creating a temporary folder in /nonexistent/place: No such file or directory");
}

} // namespace
