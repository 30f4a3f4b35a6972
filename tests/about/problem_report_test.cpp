#include "about/problem_report.hpp"
#include "common/files.hpp"
#include "library/picked.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using about::problem_report::About;
using about::problem_report::report_cause;
using about::problem_report::report_place;
using about::problem_report::report_time;
using about::problem_report::save_into_picked;
using support::FailsWith;
using support::Holds;
using support::names_in;

const std::string base = "Trezzolane Collection problem report 2026-01-31";

common::Timestamp saved_at() {
    return common::parse_rfc3339("2026-01-31T09:05:00.250Z").value();
}

std::string read_text(const fs::path& path) {
    return common::read_file(path).value();
}

// Writes errors.log as the error log does: one compact JSON object a line, oldest first.
void write_log(const fs::path& folder, const std::vector<std::vector<std::string>>& entries) {
    std::ofstream out(folder / "errors.log", std::ios::binary);
    for (const auto& entry : entries) {
        out << nlohmann::json{{"at", entry[0]}, {"place", entry[1]}, {"message", entry[2]}}.dump()
            << "\n";
    }
}

TEST(ProblemReportEntry, PlacesTheProgramWroteAndCausesFromTheClosedList) {
    struct Case {
        const char* given;
        const char* reported;
    };

    for (const Case& c : std::vector<Case>{
             {"panic at src/library/backup.cpp:120", "panic at backup.cpp:120"},
             {"panic at /home/ann/trezzolane/src/errlog/log_2.hpp:7", "panic at log_2.hpp:7"},
             {"panic at backup.cpp:120", "panic at backup.cpp:120"},
             {"panic at src/Library/Backup.cpp:120", "another part of the app"},
             {"panic at src/backup.cpp:120 extra", "another part of the app"},
             {"catalog_page", "catalog_page"},
             {"backup", "backup"},
             {"library open", "library open"},
             {"restore: reopening the library", "restore: reopening the library"},
             {"Backup", "another part of the app"},
             {"catalog page", "another part of the app"},
             {"postgres://curator:hunter2@db.museum/art", "another part of the app"},
             {"", "another part of the app"},
         }) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(report_place(c.given), c.reported);
    }
    EXPECT_EQ(report_place(std::string(60, 'a')), std::string(60, 'a'));
    EXPECT_EQ(report_place(std::string(61, 'a')), "another part of the app");

    for (const Case& c : std::vector<Case>{
             {"CONNECTION REFUSED (os error 61)", "connection refused; os error 61"},
             {"relation \"x\" does not exist SQLSTATE 42P01",
              "does not exist; database code 42P01"},
             {"db error: SqlState(E23505) duplicate key value violates unique constraint \"k\"",
              "duplicate key value violates unique constraint; database code 23505"},
             {"read timed out, then broken pipe", "broken pipe; timed out"},
             {"x (os error 2) y (os error 13)", "os error 2"},
             {"(os error 1234)", "a cause this report does not name"},
             {"typeerror: x is not a function", "TypeError; is not a function"},
             {"the curator's password is hunter2", "a cause this report does not name"},
         }) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(report_cause(c.given), c.reported);
    }

    EXPECT_EQ(report_time("2026-01-31T09:05:00.123Z"), "2026-01-31T09:05:00Z");
    EXPECT_EQ(report_time("2026-01-31T10:05:00+01:00"), "2026-01-31T09:05:00Z");
    EXPECT_EQ(report_time("yesterday"), "time not known");
}

class ProblemReport : public testing::Test {
protected:
    ProblemReport() {
        fs::create_directory(folder());
        fs::create_directory(log());
        EXPECT_THAT(picked_.record(folder()), Holds());
    }

    [[nodiscard]] fs::path folder() const { return temp_.path() / "reports"; }

    [[nodiscard]] fs::path log() const { return temp_.path() / "log"; }

    common::Result<fs::path> save(const About& about = {
                                      "0.1.0", "4f2a9c1", "Debian GNU/Linux 12"}) {
        return save_into_picked(&picked_, folder(), log(), about, saved_at());
    }

    support::TempFolder temp_;
    library::picked::Picked picked_;
};

TEST_F(ProblemReport, HoldsTheSectionsAndNoneOfThePlantedSecrets) {
    const std::vector<std::string> secrets{
        "hunter2", "s3cr3t-key", "db.museum", "AKIAIOSFODNN7EXAMPLE", "eyJhbGciOi", "tok_live_991"};
    write_log(
        log(),
        {{"2026-01-30T08:00:00.001Z",
          "postgres://curator:hunter2@db.museum:5432/art",
          "password authentication failed for user \"curator\" (password hunter2)"},
         {"not a time", "library open", "backup key s3cr3t-key: Permission denied (os error 13)"},
         {"2026-01-31T09:00:00.999Z",
          "panic at /home/curator/src/library/backup.cpp:120",
          "Authorization: Bearer eyJhbGciOi tok_live_991 SQLSTATE 28P01 AKIAIOSFODNN7EXAMPLE"}});
    // Secrets in the program's environment and settings stay out too.
    ASSERT_EQ(::setenv("PGPASSWORD", "hunter2", 1), 0);
    ASSERT_EQ(::setenv("ART_DATABASE_URL", "postgres://curator:hunter2@db.museum/art", 1), 0);
    std::ofstream(temp_.path() / "settings.json")
        << R"({"database": {"packed_bin": "/opt/db.museum"}, "key": "s3cr3t-key"})";

    auto saved = save(about::problem_report::about_this_program());
    ::unsetenv("PGPASSWORD");
    ::unsetenv("ART_DATABASE_URL");
    ASSERT_THAT(saved, Holds());
    EXPECT_EQ(*saved, folder() / (base + ".txt"));
    const std::string text = read_text(*saved);
    for (const std::string& secret : secrets) {
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(secret))) << secret;
    }
    EXPECT_THAT(text,
                testing::HasSubstr(
                    "Recent problems, newest first (times are UTC):\n"
                    "2026-01-31T09:00:00Z | panic at backup.cpp:120 | database code 28P01\n"
                    "time not known | library open | permission denied; os error 13\n"
                    "2026-01-30T08:00:00Z | another part of the app | password authentication "
                    "failed\n"));
    EXPECT_TRUE(text.ends_with("failed\n"));
}

TEST_F(ProblemReport, SavesTheHeaderUnderAFreshNameEachTimePrivatelyAndWhole) {
    auto first = save();
    ASSERT_THAT(first, Holds());
    EXPECT_EQ(read_text(*first),
              "Trezzolane Collection problem report\n"
              "Saved: 2026-01-31T09:05:00Z\n"
              "App version: 0.1.0 (commit 4f2a9c1)\n"
              "Linux: Debian GNU/Linux 12\n"
              "\n"
              "The wording of each problem is left out, because it can hold details from records, "
              "folder names or passwords. The full log stays on the computer it was saved from.\n"
              "\n"
              "Recent problems, newest first (times are UTC):\n"
              "No problems are recorded.\n");

    auto second = save(About{"0.1.0", std::nullopt, std::nullopt});
    ASSERT_THAT(second, Holds());
    EXPECT_EQ(*second, folder() / (base + " 2.txt"));
    EXPECT_THAT(read_text(*second),
                testing::HasSubstr("App version: 0.1.0 (commit not recorded)\nLinux: not known\n"));
    EXPECT_THAT(read_text(*first), testing::HasSubstr("(commit 4f2a9c1)"));
    for (const fs::path& path : {*first, *second}) {
        struct stat info {};

        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U);
    }
    // No temporary file is left behind.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{base + " 2.txt", base + ".txt"}));
}

TEST_F(ProblemReport, RefusesAFolderNotChosenAndTellsAnUnreadableLogOrFullFolder) {
    const fs::path other = temp_.path() / "other";
    fs::create_directory(other);
    EXPECT_THAT(save_into_picked(&picked_, other, log(), About{}, saved_at()),
                FailsWith("Choose the folder first; nothing was saved."));
    EXPECT_THAT(save_into_picked(nullptr, folder(), log(), About{}, saved_at()),
                FailsWith("Choose the folder first; nothing was saved."));
    EXPECT_TRUE(fs::is_empty(other));

    // A log that is there but cannot be read.
    fs::create_symlink(temp_.path() / "elsewhere", log() / "errors.log");
    auto unreadable = save();
    ASSERT_THAT(unreadable, Holds());
    EXPECT_TRUE(read_text(*unreadable).ends_with("The problems log could not be read.\n"));

    // Every name taken (the one just saved and 2 to 999).
    for (int number = 2; number <= 999; ++number) {
        std::ofstream(folder() / (base + " " + std::to_string(number) + ".txt")) << "kept";
    }
    EXPECT_THAT(save(), FailsWith("the problem report could not be written: File exists"));
    EXPECT_EQ(names_in(folder()).size(), 999U);
    EXPECT_EQ(read_text(folder() / (base + " 999.txt")), "kept");
}

TEST(ProblemReportAbout, TheSystemVersionComesFromOsRelease) {
    using about::problem_report::os_version_in;
    EXPECT_EQ(os_version_in("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian "
                            "GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os_version_in("ID=alpine\nVERSION_ID=3.19.1\n"), "3.19.1");
    EXPECT_EQ(os_version_in("PRETTY_NAME=\"\"\nID=x\n"), std::nullopt);
}

} // namespace
