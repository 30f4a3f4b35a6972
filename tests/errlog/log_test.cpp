/*
 * Tests the error log by writing to it through record_in and reading it back through recent_in and
 * view_in, or by looking at the bytes and modes on disk. Other tests plant files by hand to set up
 * states that are awkward to reach by recording, such as a log one byte below its rotation size or
 * a line cut off halfway. Refused writes are judged by the empty result and the text on standard
 * error. The last test needs no disk: it gives default_dir_from a made-up environment.
 */
#include "errlog/errlog.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads the entry itself with lstat, not what a link points to, and keeps the permission, set-id
// and sticky bits while dropping the file type.
mode_t mode_of(const fs::path& path) {
    struct stat info {};

    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ErrorLog : public ::testing::Test {
protected:
    support::TempFolder temp;
    // Neither level exists at first, so record_in has to make both. A test that plants a log by
    // hand must create the folder before, since an ofstream makes no folders. The initializer uses
    // temp, which must therefore stay declared above it.
    fs::path folder = temp.path() / "logs" / "Trezzolane Collection";
};

TEST_F(ErrorLog, RecordWritesOneLineInKeyOrderWithPrivateModes) {
    const auto entry = errlog::record_in(folder, " \x01 sync \n", "failed: key=abc");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->place, "sync");
    EXPECT_EQ(entry->message, "failed: key=(removed)");
    const std::string text = read_text(folder / "errors.log");
    const std::string head = R"({"at":")";
    // The x delimiter is needed because the text itself holds a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    const std::string tail = R"x(","place":"sync","message":"failed: key=(removed)"})x"
                             "\n";
    // The time varies from run to run, so the line is checked as a fixed head, 24 characters of
    // time and a fixed tail. The size comes first because the substr calls below count on it.
    ASSERT_EQ(text.size(), head.size() + 24 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size() + 24), tail);
    const std::string at = text.substr(head.size(), 24);
    for (std::size_t i = 0; i < at.size(); ++i) {
        // A 0 in the pattern stands for a digit of some value; the other characters must match
        // exactly.
        const char expected = std::string("0000-00-00T00:00:00.000Z")[i];
        if (expected == '0') {
            EXPECT_TRUE(at[i] >= '0' && at[i] <= '9') << at;
        } else {
            EXPECT_EQ(at[i], expected) << at;
        }
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "errors.log"), 0600u);
}

TEST_F(ErrorLog, PlaceIsCleanedButNeverRedacted) {
    // Control characters go, including DEL and the two-byte U+0085, then the blanks at the ends;
    // if nothing is left the place becomes "unknown". The cut starts above 120 characters: 120
    // stay whole, while 121 become 120 and an ellipsis. A token stays readable here, whereas a key
    // in the message is replaced.
    const std::map<std::string, std::string> places{
        {"  \t\x01\x7f ", "unknown"},
        {"", "unknown"},
        {std::string(121, 'p'), std::string(120, 'p') + "…"},
        {std::string(120, 'p'), std::string(120, 'p')},
        {"a\x7f b\xc2\x85", "a b"},
        {"token=abc", "token=abc"},
    };
    for (const auto& [given, recorded] : places) {
        SCOPED_TRACE(given);
        const auto entry = errlog::record_in(folder, given, "m");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->place, recorded);
        EXPECT_EQ(errlog::recent_in(folder, 1).at(0).place, recorded);
    }
}

TEST_F(ErrorLog, RotatesAtExactlyTwoMebibytes) {
    // Creates the folder, so that the planted file in the next step can be opened.
    errlog::record_in(folder, "first", "m");
    write_text(folder / "errors.log", std::string(errlog::rotate_at_bytes - 1, 'x'));
    ASSERT_TRUE(errlog::record_in(folder, "below", "m"));
    EXPECT_FALSE(fs::exists(folder / "errors.1.log"));
    // The size is checked before the append, not after it, so a file one byte short of the limit
    // takes the whole new line and ends up above it.
    EXPECT_GT(fs::file_size(folder / "errors.log"), errlog::rotate_at_bytes - 1);

    // There is one older file, not a series: the rotation below replaces this one, as its size
    // afterwards shows.
    write_text(folder / "errors.1.log", "older generation\n");
    write_text(folder / "errors.log", std::string(errlog::rotate_at_bytes, 'x'));
    ASSERT_TRUE(errlog::record_in(folder, "at the size", "m"));
    EXPECT_EQ(fs::file_size(folder / "errors.1.log"), errlog::rotate_at_bytes);
    const auto entries = errlog::recent_in(folder, 10);
    // The run of x that was moved aside is no readable entry, so the new record is the only one
    // found.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "at the size");
}

TEST_F(ErrorLog, ReadsNewestFirstAcrossBothFilesSkippingUnreadableLines) {
    fs::create_directories(folder);
    write_text(folder / "errors.1.log",
               R"({"at":"1","place":"p1","message":"m1"})"
               "\n"
               R"(["2","p2","m2"])"
               "\n");
    // From the end backwards: p9 is cut off, p7 has a number as its message, the array with p6 has
    // two parts instead of three, p5 has no message, p4 names its place twice, and one line is
    // empty. All of these are passed over. That leaves p8 and p3, which show that a carriage
    // return and an extra key do no harm. The older file follows with p2, an entry in array form,
    // and p1.
    write_text(folder / "errors.log",
               R"({"at":"3","place":"p3","message":"m3","extra":1})"
               "\r\n"
               "\n"
               R"({"at":"4","place":"p4","place":"again","message":"m4"})"
               "\n"
               R"({"at":"5","place":"p5"})"
               "\n"
               R"(["6","p6"])"
               "\n"
               R"({"at":"7","place":"p7","message":7})"
               "\n"
               R"({"at":"8","place":"p8","message":"m8"})"
               "\r\n"
               R"({"at":"9","place":"p9","mess)");
    std::vector<std::string> places;
    for (const auto& entry : errlog::recent_in(folder, 10)) {
        places.push_back(entry.place);
    }
    EXPECT_THAT(places, ::testing::ElementsAre("p8", "p3", "p2", "p1"));
    EXPECT_EQ(errlog::recent_in(folder, 2).size(), 2u);
    EXPECT_TRUE(errlog::recent_in(folder, 0).empty());
    // The count is of entries and not of lines: the torn p9 comes last in the file and does not
    // use up the one place asked for.
    EXPECT_EQ(errlog::recent_in(folder, 1).at(0),
              (errlog::ErrorEntry{.at = "8", .place = "p8", .message = "m8"}));
}

TEST_F(ErrorLog, AFileThatIsNotUtf8HasNoLines) {
    fs::create_directories(folder);
    // The byte ff cannot occur in UTF-8. The current file then gives nothing, but the older one is
    // still read.
    write_text(folder / "errors.log", "{\"at\":\"1\",\"place\":\"p\",\"message\":\"\xff\"}\n");
    write_text(folder / "errors.1.log",
               R"({"at":"0","place":"older","message":"m"})"
               "\n");
    const auto entries = errlog::recent_in(folder, 5);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].place, "older");
}

TEST_F(ErrorLog, ViewClampsTheCount) {
    // Five more than the 200 that a view gives at most. A count of 0 is raised to 1, which gives
    // the last one written, p204.
    for (int i = 0; i < 205; ++i) {
        ASSERT_TRUE(errlog::record_in(folder, "p" + std::to_string(i), "m"));
    }
    EXPECT_EQ(errlog::view_in(folder, 0).entries.size(), 1u);
    EXPECT_EQ(errlog::view_in(folder, 0).entries[0].place, "p204");
    EXPECT_EQ(errlog::view_in(folder, 500).entries.size(), 200u);
    EXPECT_EQ(errlog::view_in(folder, 3).path, (folder / "errors.log").string());
}

TEST_F(ErrorLog, AFailedAppendIsPrintedAndGivesNone) {
    // A plain file where a parent folder is needed makes creating the folder fail with "Not a
    // directory".
    write_text(temp.path() / "plain-file", "");
    ::testing::internal::CaptureStderr();
    const auto entry =
        errlog::record_in(temp.path() / "plain-file" / "logs", " the place ", "password=hunter2");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(entry);
    // The fallback text holds the place as it was given, blanks included, which is why two spaces
    // follow the colon. The message is still stripped of its password.
    EXPECT_EQ(printed,
              "error log not written (Not a directory):  the place : password=(removed)\n");
}

TEST_F(ErrorLog, ASymbolicLinkInPlaceOfTheLogIsNotFollowed) {
    fs::create_directories(folder);
    write_text(temp.path() / "victim", "untouched");
    fs::create_symlink(temp.path() / "victim", folder / "errors.log");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(errlog::record_in(folder, "p", "m"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(temp.path() / "victim"), "untouched");
}

TEST_F(ErrorLog, AnExistingFolderKeepsItsMode) {
    fs::create_directories(folder);
    // Set by chmod because the umask decides what create_directories gives. Unlike a folder that
    // record_in makes itself, one already there is not tightened to 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(errlog::record_in(folder, "p", "m"));
    EXPECT_EQ(mode_of(folder), 0755u);
}

TEST_F(ErrorLog, AFolderInsideAWorldWritableFolderMustBePrivate) {
    const fs::path shared = temp.path() / "shared";
    fs::create_directories(shared);
    // World-writable with the sticky bit, as /tmp usually is. The chmod is needed because a umask
    // would normally take the write bits away.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    ASSERT_TRUE(errlog::record_in(shared / "mine", "p", "m"));
    EXPECT_EQ(mode_of(shared / "mine"), 0700u);

    // An existing 0755 folder is accepted in the test before this one; here the world-writable
    // parent makes the same mode a reason to refuse.
    fs::create_directories(shared / "planted");
    ASSERT_EQ(::chmod((shared / "planted").c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(errlog::record_in(shared / "planted", "p", "m"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error log not written (the folder is not private to this user): p: m\n");
}

TEST_F(ErrorLog, AppendsFromManyThreadsStayWholeLines) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                (void)errlog::record_in(
                    folder, "thread " + std::to_string(t), std::string(300, 'm'));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Eight threads times 50 records make 400. Two appends that ran into each other would spoil a
    // line, and an unreadable line is not counted, so the number would drop. Asking for 1000 keeps
    // the request from limiting the result.
    EXPECT_EQ(errlog::recent_in(folder, 1000).size(), 400u);
}

TEST(DefaultDir, FollowsTheEnvironment) {
    struct Case {
        const char* name;
        // Holds just the variables that are set; a name not in the map counts as unset, which
        // differs from one set to an empty string.
        std::map<std::string, std::string> env;
        fs::path folder;
    };

    // The chosen folder comes before the state home, and that before HOME. An empty chosen folder
    // still wins and gives an empty path, while a state home that is not absolute is passed over
    // and HOME is used.
    const Case cases[] = {
        {"chosen folder", {{"TC_ERROR_LOG_DIR", "/x/logs"}, {"HOME", "/home/a"}}, "/x/logs"},
        {"chosen empty folder is the current one",
         {{"TC_ERROR_LOG_DIR", ""}, {"HOME", "/home/a"}},
         ""},
        {"state home", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/home/a"}}, "/s/Trezzolane Collection"},
        {"relative state home is ignored",
         {{"XDG_STATE_HOME", "s"}, {"HOME", "/home/a"}},
         "/home/a/.local/state/Trezzolane Collection"},
        {"home", {{"HOME", "/home/a"}}, "/home/a/.local/state/Trezzolane Collection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup is handed in as a function, so the real environment of the test process is
        // neither read nor changed.
        const auto folder =
            errlog::default_dir_from([&](std::string_view name) -> std::optional<std::string> {
                const auto found = c.env.find(std::string(name));
                return found == c.env.end() ? std::nullopt
                                            : std::optional<std::string>(found->second);
            });
        EXPECT_EQ(folder, c.folder);
    }
}

} // namespace
