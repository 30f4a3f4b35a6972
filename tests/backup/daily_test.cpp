/*
 * Tests how backups are made, named, listed, counted and pruned. The plain tests need no server:
 * they work on small files in a temporary folder, on bare paths and on text. The DailyBackupTest
 * ones call run_backup on a real database and then look at what the folder holds, also when
 * another writer is at work or the run fails. A backup's age comes from the UTC stamp in its name,
 * not from the file's own times, so a test can make a backup of any day by writing a small file. A
 * leading dot and ".writing" mark one that is not finished.
 */
#include "backup/daily.hpp"
#include "backup/tool_runs.hpp"
#include "beside_tools.hpp"
#include "common/unique_fd.hpp"
#include "keys.hpp"
#include "support/database.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::FailsWith;
using support::Holds;

// Makes the missing parent folders too, and replaces what an existing file held. The default text
// gives a file of one byte.
void touch(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, so the comparison in the caller is what fails.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the nine permission bits and drops the file type. `info` starts zeroed, so a failed stat
// gives 0 besides the reported failure.
unsigned mode_of(const fs::path& path) {
    struct stat info {};

    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Builds a UTC time, the zone of the stamps in the names. It does not depend on the computer's
// time zone.
common::Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return date::sys_days(date::year{y} / date::month{m} / date::day{d}) + std::chrono::hours(hh) +
           std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Keeps the order of the paths, so a comparison of the result also tests how they were sorted.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const fs::path& path : paths) {
        out.push_back(path.filename().string());
    }
    return out;
}

TEST(Daily, ListsOnlyTheFinishedBackupsOfOneDatabaseOldestFirst) {
    support::TempFolder library;
    const fs::path folder = library.path() / "backups";
    // Made out of order on purpose: the December backup comes before the November one, and the
    // result must still be oldest first.
    for (const char* name : {
             "lib_a-20261201-100000.dump",
             "lib_a-20261130-235959.dump",
             "lib_a-20261201-100000.counts.json",   // a counts file
             ".lib_a-20261203-000000.dump.writing", // a run still writing, or cut off
             "lib_b-20261202-000000.dump",          // another database
             "lib_ab-20261202-000000.dump",         // another database sharing the start
             "lib_a-notastamp.dump",                // the rest of the stem is no stamp
             "lib_a-20261301-000000.dump",          // month 13
             "lib_a-20261201-240000.dump",          // hour 24
             "lib_a-20261201-1000000.dump",         // one digit too many
             "lib_a-20261202-000000.dump.bak",
         }) {
        touch(folder / name);
    }
    EXPECT_EQ(
        names(backup::list(library.path(), "lib_a")),
        (std::vector<std::string>{"lib_a-20261130-235959.dump", "lib_a-20261201-100000.dump"}));
    // "lib_ab" shares its first letters with "lib_a", but a stamp must follow the database's name
    // and a dash, so neither database lists the other's backups.
    EXPECT_EQ(names(backup::list(library.path(), "lib_b")),
              (std::vector<std::string>{"lib_b-20261202-000000.dump"}));
    EXPECT_TRUE(backup::list(library.path(), "lib_c").empty());

    // Only the name is read: nothing exists under /x.
    EXPECT_EQ(backup::stamp_of("/x/lib_a-20261201-100000.dump"), at(2026, 12, 1, 10, 0, 0));
    EXPECT_EQ(backup::stamp_of("/x/lib_a-20261201-100000.counts.json"), std::nullopt);
    // A stamp with no database name before it is not a backup's name.
    EXPECT_EQ(backup::stamp_of("/x/20261201-100000.dump"), std::nullopt);
    // Seven digits, a dash and seven digits are 15 characters, just as long as a proper stamp of
    // eight, a dash and six. The place of the dash has to be tested, not the length alone.
    EXPECT_EQ(backup::stamp_of("/x/lib_a-2026120-1100000.dump"), std::nullopt);

    // Takes the library folder, not the backups folder inside it, and returns how many files it
    // removed. No one holds a lock on this one, so it counts as cut off.
    EXPECT_EQ(backup::clear_stale_writing(library.path()), 1u);
    EXPECT_FALSE(fs::exists(folder / ".lib_a-20261203-000000.dump.writing"));
    EXPECT_EQ(backup::clear_stale_writing(library.path() / "nowhere"), 0u);
}

// With no backup at all one is due and none was made today. These questions only read, so asking
// them must not create the folder.
TEST(Daily, AMissingFolderHasNothingAndIsNotMade) {
    support::TempFolder library;
    const common::Timestamp now = at(2026, 12, 13, 12, 0, 0);
    EXPECT_TRUE(backup::is_due(library.path(), "lib_a", now));
    EXPECT_FALSE(backup::made_today(library.path(), "lib_a", now));
    const backup::BackupStatus status = backup::status(library.path(), "lib_a");
    EXPECT_EQ(backup::to_json(status).dump(),
              R"({"folder":")" + (library.path() / "backups").string() +
                  R"(","count":0,"last_at":null,"last_bytes":null})");
    EXPECT_FALSE(fs::exists(library.path() / "backups"));
}

// Two different rules: is_due measures the time since the newest backup and needs a full 86,400
// seconds, while made_today compares calendar dates in UTC.
TEST(Daily, ADayAfterTheNewestIsDueWhileTodayGoesByTheDate) {
    support::TempFolder library;
    touch(library.path() / "backups" / "lib_a-20261212-235959.dump");
    const common::Timestamp newest = at(2026, 12, 12, 23, 59, 59);

    struct Case {
        std::string reason;
        common::Timestamp now;
        bool due;
        bool today;
    };

    // The newest is from 23:59:59 on the 12th. One second later it is the 13th, so it is no longer
    // today's, yet no day has passed and none is due. With the clock set back the age is negative,
    // which is not due either.
    const std::vector<Case> cases{
        {"one second later, on the next day", newest + 1s, false, false},
        {"a day less one second", newest + 86'399s, false, false},
        {"exactly a day", newest + 86'400s, true, false},
        {"the same second", newest, false, true},
        {"earlier the same day", at(2026, 12, 12, 0, 0, 0), false, true},
        {"the clock set back by a day", newest - 86'400s, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(backup::is_due(library.path(), "lib_a", c.now), c.due);
        EXPECT_EQ(backup::made_today(library.path(), "lib_a", c.now), c.today);
    }
    // The text is 12 bytes long and the older file holds one, so last_bytes shows that the size is
    // the newest backup's and not a sum.
    touch(library.path() / "backups" / "lib_a-20261213-080000.dump", "twelve bytes");
    EXPECT_EQ(backup::to_json(backup::status(library.path(), "lib_a")).dump(),
              R"({"folder":")" + (library.path() / "backups").string() +
                  R"(","count":2,"last_at":"2026-12-13T08:00:00+00:00","last_bytes":12})");
}

// Nine clicks of "Back up now" in one minute keep the day before and the week before it.
TEST(Daily, KeepsTheNewestOfEachOfSevenDaysAndThreeOfToday) {
    std::vector<fs::path> backups;
    // Two backups for each of ten days, noon listed before morning, so the pruning cannot lean on
    // the order it is given.
    for (unsigned day = 1; day <= 10; ++day) {
        backups.emplace_back(fmt::format("/b/lib_a-202612{:02}-120000.dump", day));
        backups.emplace_back(fmt::format("/b/lib_a-202612{:02}-080000.dump", day));
    }
    // Seconds 0, 6 and so on up to 48 make nine backups of the eleventh.
    for (int second = 0; second < 54; second += 6) {
        backups.emplace_back(fmt::format("/b/lib_a-20261211-0900{:02}.dump", second));
    }
    // Turns the list to prune into the stamps that stay. to_prune sees only paths, so no file has
    // to exist.
    const auto kept = [&](common::Timestamp now) {
        const std::vector<fs::path> pruned = backup::to_prune(backups, now);
        std::vector<std::string> out;
        for (const fs::path& path : backups) {
            if (std::find(pruned.begin(), pruned.end(), path) == pruned.end()) {
                // Six characters are "lib_a-", which leaves the bare stamp.
                out.push_back(path.stem().string().substr(6));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The newest of each of the six days before, and the newest three of the eleventh.
    std::vector<std::string> week;
    // The eleventh and the six days before it make seven, so the first to the fourth go
    // altogether, and of each day kept only the noon backup stays.
    for (unsigned day = 5; day <= 10; ++day) {
        week.push_back(fmt::format("202612{:02}-120000", day));
    }
    std::vector<std::string> today = week;
    today.insert(today.end(), {"20261211-090036", "20261211-090042", "20261211-090048"});
    EXPECT_EQ(kept(at(2026, 12, 11, 9, 1, 0)), today);
    // On the next day only the newest of the eleventh stays of it.
    week.emplace_back("20261211-090048");
    // The twelfth has no backup yet and takes none of the seven places: the fifth to the eleventh
    // all stay. The eleventh is now a past day and drops from three backups to one.
    EXPECT_EQ(kept(at(2026, 12, 12, 0, 0, 1)), week);
    EXPECT_TRUE(backup::to_prune({}, at(2026, 12, 11, 9, 1, 0)).empty());
}

TEST(Daily, ReadsCountsByKey) {
    // Nine billion does not fit in 32 bits, so this value shows that the counts are held and
    // written in 64.
    const backup::Counts counts{.works = 3, .facts = 9'000'000'000, .events = 0};
    EXPECT_EQ(backup::counts_text(counts), R"({"works":3,"facts":9000000000,"events":0})");
    EXPECT_THAT(backup::parse_counts(backup::counts_text(counts)), testing::Optional(counts));
    // Members may come in any order, and one that is not known is passed over.
    EXPECT_THAT(backup::parse_counts(R"({"events":1,"other":"x","facts":2,"works":3})"),
                testing::Optional(backup::Counts{.works = 3, .facts = 2, .events = 1}));
    // In the duplicate case the first 11 characters are {"works":1, so column 12 is where the
    // second "works" begins. 9223372036854775808 is one more than the largest signed 64-bit number
    // and is refused rather than wrapped or rounded.
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"works":1,"facts":2})", "missing field `events`"},
        {R"({"works":1,"works":1,"facts":2,"events":3})",
         "line 1, column 12: duplicate member \"works\""},
        {R"({"works":"1","facts":2,"events":3})", "invalid type: field `works` expected i64"},
        {R"({"works":1.5,"facts":2,"events":3})", "invalid type: field `works` expected i64"},
        {R"({"works":9223372036854775808,"facts":2,"events":3})",
         "invalid type: field `works` expected i64"},
        {R"([1,2,3])", "invalid type: expected struct Counts"},
    };
    for (const auto& [text, sentence] : refused) {
        SCOPED_TRACE(text);
        EXPECT_THAT(backup::parse_counts(text), FailsWith(sentence));
    }
}

using DailyBackupTest = backup_test::LibraryTest;

TEST_F(DailyBackupTest, MakesASealedCheckedBackupWithItsCounts) {
    const fs::path folder = subject().library_folder / "backups";
    // Stands for an earlier run that was cut off. No process holds its lock, so the new run may
    // remove it.
    touch(folder / fmt::format(".{}-20200101-000000.dump.writing", database_->name()));
    const auto made = backup::run_backup(surroundings(), subject());
    ASSERT_THAT(made, Holds());
    EXPECT_EQ(made->parent_path(), folder);
    EXPECT_EQ(backup::list(subject().library_folder, database_->name()),
              std::vector<fs::path>{*made});
    // Folder and files are open to their owner alone, whatever the umask would otherwise have
    // allowed.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(*made), 0600u);
    EXPECT_TRUE(backup::seal::is_sealed(*made));
    fs::path counts = *made;
    counts.replace_extension("counts.json");
    EXPECT_EQ(read_text(counts), R"({"works":500,"facts":1200,"events":0})");
    EXPECT_EQ(mode_of(counts), 0600u);
    // Nothing but the backup and its counts: the cut-off file of an earlier run went.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    // The backup holds the database.
    door::Command list{.program = tools_.bin / "pg_restore", .args = {"--list"}, .environment = {}};
    // The command names no file, so pg_restore reads the opened backup from its standard input.
    // --list only prints the archive's contents and needs no server, which is why the environment
    // can stay empty. key_of(5) has to match the key in the fixture's surroundings.
    const auto contents =
        backup::run_on_opened(list, *made, backup_test::key_of(5), "pg_restore --list");
    ASSERT_THAT(contents, Holds());
    EXPECT_THAT(*contents, testing::HasSubstr("TABLE DATA public art_facts"));
}

TEST_F(DailyBackupTest, KeepsTheNewestSeven) {
    const fs::path folder = subject().library_folder / "backups";
    std::vector<fs::path> old;
    // Eight old days and the new backup make nine, two more than are kept, so the first and the
    // second go.
    for (int day = 1; day <= 8; ++day) {
        old.push_back(folder / fmt::format("{}-202611{:02}-120000.dump", database_->name(), day));
        touch(old.back());
        fs::path counts = old.back();
        // Each old backup has a counts file, to show below that pruning takes it away together
        // with its backup.
        touch(counts.replace_extension("counts.json"));
    }
    const auto made = backup::run_backup(surroundings(), subject());
    ASSERT_THAT(made, Holds());
    // The new backup is expected last, so the clock must stand later than the old stamps.
    std::vector<fs::path> expected(old.begin() + 2, old.end());
    expected.push_back(*made);
    EXPECT_EQ(backup::list(subject().library_folder, database_->name()), expected);
    for (int day : {1, 2}) {
        EXPECT_FALSE(fs::exists(
            folder / fmt::format("{}-202611{:02}-120000.counts.json", database_->name(), day)));
    }
    EXPECT_TRUE(
        fs::exists(folder / fmt::format("{}-20261103-120000.counts.json", database_->name())));
}

// Another copy of the program writing a backup of the same library holds its file's lock: a run
// here neither removes it nor takes its name, and both finish.
TEST_F(DailyBackupTest, TwoWritersInOneFolderBothFinish) {
    const fs::path folder = subject().library_folder / "backups";
    fs::create_directories(folder);
    const common::Timestamp now = common::now();
    // The descriptors are kept open here because closing one would give up its lock.
    std::vector<std::pair<fs::path, common::UniqueFd>> others;
    // A run names its file after the current second. Taking this second and the next makes it
    // likely that the run below meets a name already in use.
    for (const auto later : {0s, 1s}) {
        const fs::path path =
            folder / fmt::format(".{}-{}.dump.writing",
                                 database_->name(),
                                 common::format_utc(now + later, "%Y%m%d-%H%M%S"));
        // O_EXCL makes the call fail if the file is already there, so the lock is surely on a file
        // made here.
        common::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        // A flock belongs to the open file, not to the process, so the run below is refused this
        // lock even though it is in the same process.
        ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
        others.emplace_back(path, std::move(file));
    }
    const fs::path stale =
        folder / fmt::format(".{}-20200101-000000.dump.writing", database_->name());
    touch(stale);

    // Three files are being written, but only the one without a lock is removed.
    EXPECT_EQ(backup::clear_stale_writing(subject().library_folder), 1u);
    EXPECT_FALSE(fs::exists(stale));
    const auto made = backup::run_backup(surroundings(), subject());
    ASSERT_THAT(made, Holds());
    EXPECT_TRUE(backup::seal::is_sealed(*made));
    for (auto& [path, file] : others) {
        ASSERT_TRUE(fs::exists(path));
        // The other writer finishes as a run does: it renames its file while it holds the lock.
        const std::string name = path.filename().string().substr(1);
        // Drops the leading dot and the ".writing" at the end: ".lib-20261201-100000.dump.writing"
        // becomes "lib-20261201-100000.dump".
        const fs::path finished =
            folder / name.substr(0, name.size() - std::string(".writing").size());
        EXPECT_NE(*made, finished);
        // The lock goes with the open file through the rename, so at no moment does an unfinished
        // name stand there unlocked.
        fs::rename(path, finished);
        file.reset();
    }
    EXPECT_EQ(backup::list(subject().library_folder, database_->name()).size(), 3u);
}

// A library folder this user may not write in: the sentence names the backups folder and says
// what to do.
TEST_F(DailyBackupTest, AFolderThatCannotBeWrittenIsNamed) {
    // Permission bits do not stop root, so the refusal could not be brought about.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes everywhere";
    }
    fs::create_directories(subject().library_folder);
    // Mode 0500 lets the owner read and enter the folder but not create anything in it, so making
    // the backups folder fails.
    ASSERT_EQ(::chmod(subject().library_folder.c_str(), 0500), 0);
    // Kept and judged only after the rights are given back, since without them the temporary
    // folder could not be cleaned up if something had been made in it.
    const auto made = backup::run_backup(surroundings(), subject());
    ::chmod(subject().library_folder.c_str(), 0700);
    EXPECT_THAT(made,
                FailsWith(fmt::format("The backups folder {} cannot be used: Permission denied. "
                                      "Make sure the folder and the library folder above it "
                                      "belong to you and that you may write in them, then back "
                                      "up again.",
                                      (subject().library_folder / "backups").string())));
}

TEST_F(DailyBackupTest, AFailedRunLeavesNoFileBehind) {
    struct Case {
        std::string reason;
        backup::Surroundings surroundings;
        backup::Subject subject;
        std::string sentence;
    };

    // Each altered copy spoils one thing and leaves the rest working, so the failure comes from
    // that alone.
    backup::Subject no_programs = subject();
    no_programs.programs_folder = "/nonexistent";
    backup::Subject no_database = subject();
    no_database.database = database_->name() + "_gone";
    backup::Surroundings no_key = surroundings();
    no_key.backup_key = [] {
        return common::Result<backup::seal::Key>(common::fail("the keyring is locked"));
    };
    const std::vector<Case> cases{
        {"no pg_dump",
         surroundings(),
         no_programs,
         "pg_dump: starting /nonexistent/pg_dump: No such file or directory"},
        {"no key", no_key, subject(), "the keyring is locked"},
        {"no such database",
         surroundings(),
         no_database,
         fmt::format("database \"{}\" does not exist", no_database.database)},
        {"a bad database name",
         surroundings(),
         backup::Subject{.programs_folder = tools_.bin,
                         .target = "local",
                         .database = "Lib",
                         .library_folder = subject().library_folder},
         "REFUSING TO CONNECT: 'Lib' is not a database NAME (lowercase letters, digits, "
         "underscores only); no address "
         "is accepted anywhere in this tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto made = backup::run_backup(c.surroundings, c.subject);
        // ASSERT, because the failure's text can only be asked of a result that failed.
        ASSERT_FALSE(made);
        // The client's text names the address it tried first.
        EXPECT_THAT(made.failure_text(), testing::EndsWith(c.sentence));
        const fs::path folder = subject().library_folder / "backups";
        // Neither a backup, a counts file nor a ".writing" file may remain. The folder itself has
        // to exist, as directory_iterator throws on a missing one, so even a failed run has made
        // it. All cases share this folder, so something left by one would also show in the next.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
    }
}

} // namespace
