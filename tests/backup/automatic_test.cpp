/*
 * Runs the automatic backup in the background against real databases and watches it from outside,
 * through the backup files it leaves and the error log it writes. Each test starts it, polls until
 * the expected result is there, stops it and only then checks the details. One test covers several
 * libraries, the other a backup program that can't be started.
 */
#include "backup/automatic.hpp"
#include "beside_tools.hpp"
#include "errlog/errlog.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Holds;

// Waits for `done` while the background work gets there; gives whether it did.
bool eventually(const std::function<bool()>& done) {
    // Up to 1200 waits of 100 ms, about two minutes plus the time the checks take, but it returns
    // as soon as the condition holds.
    for (int i = 0; i < 1200; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    // One more look, for work that finished during the last sleep.
    return done();
}

using AutomaticTest = backup_test::LibraryTest;

TEST_F(AutomaticTest, BacksUpTheOpenLibraryAndTheOtherDueLibrariesOfItsServer) {
    auto other = support::FreshDatabase::create_beside();
    ASSERT_THAT(other, Holds());
    const fs::path other_folder = library_.path() / "Other library";
    fs::create_directories(other_folder);
    const fs::path settings_base = library_.path() / "support";
    // This folder is not the fixture's own "logs", so the check for an empty log reads only what
    // went to the folder passed in here.
    const fs::path log_dir = library_.path() / "log";
    library::registry::Registry registry;
    registry.libraries = {
        {.id = "1",
         .name = "Mine",
         .label = "test",
         .database = database_->name(),
         .folder = subject().library_folder.string(),
         .sends = std::nullopt},
        // Its database is on no server the loop reaches: skipped without a word.
        {.id = "2",
         .name = "Gone",
         .label = "test",
         .database = database_->name() + "_gone",
         .folder = other_folder.string(),
         .sends = std::nullopt},
        {.id = "3",
         .name = "Other",
         .label = "test",
         .database = other->name(),
         .folder = other_folder.string(),
         .sends = std::nullopt},
    };
    // The registry is saved before the start, so the other libraries are already listed when the
    // background work begins.
    ASSERT_THAT(library::registry::save_registry(settings_base, registry), Holds());
    library::engine::OpenFolders open_folders;
    open_folders.note(database_->name(), subject().library_folder);

    backup::Automatic automatic;
    automatic.start_for(open_folders, surroundings(), subject(), settings_base, log_dir, 200ms);
    EXPECT_TRUE(eventually([&] {
        return !backup::list(subject().library_folder, database_->name()).empty() &&
               !backup::list(other_folder, other->name()).empty();
    }));
    // The checks below look for things that must be absent, so they come after both backups exist
    // and the work has been stopped.
    automatic.stop();
    EXPECT_TRUE(backup::list(other_folder, database_->name() + "_gone").empty());
    EXPECT_TRUE(errlog::recent_in(log_dir, 10).empty());
    // Stopped: nothing starts any more.
    automatic.start_for(open_folders, surroundings(), subject(), settings_base, log_dir, 1ms);
    // A second stop, after a start that came too late, must simply return.
    automatic.stop();
}

TEST_F(AutomaticTest, ReportsAFailedBackupAndGoesOn) {
    const fs::path log_dir = library_.path() / "log";
    backup::Subject broken = subject();
    // Only the programs folder is wrong. The database and library stay valid, so the one possible
    // complaint is that pg_dump can't be started.
    broken.programs_folder = "/nonexistent";
    const std::string sentence =
        "pg_dump: starting /nonexistent/pg_dump: No such file or directory";

    testing::internal::CaptureStderr();
    const library::engine::OpenFolders open_folders;
    backup::Automatic automatic;
    automatic.start_for(open_folders, surroundings(), broken, library_.path() / "support", log_dir);
    // The result is kept and asserted later, so that the captured error output is given back even
    // when the wait fails.
    const bool reported = eventually([&] { return !errlog::recent_in(log_dir, 10).empty(); });
    automatic.stop();
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported);
    // The whole output is compared, so the failure must be printed exactly once, just as the log
    // must hold exactly one entry.
    EXPECT_EQ(printed, "library backup: " + sentence + "\n");
    const auto entries = errlog::recent_in(log_dir, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "backup");
    EXPECT_EQ(entries[0].message, sentence);
}

} // namespace
