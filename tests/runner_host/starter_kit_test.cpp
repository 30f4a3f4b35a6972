/*
 * Checks that the starter kit is saved into a folder recorded as picked, using real files in
 * temporary folders. One test goes through the command and then uses the copy as a runner folder;
 * the others call save_into_picked directly and look at the sandboxed template or at the failure
 * texts. A test records its destination in a Picked before it expects a save to get that far, so
 * the order of record and save matters throughout.
 */
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "library/picked.hpp"
#include "runner_host/commands.hpp"
#include "runner_host/manifest.hpp"
#include "runner_host/sandbox.hpp"
#include "runner_host/starter_kit.hpp"
#include "support/commands.hpp"
#include "support/matchers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using runner_host::starter_kit::kit_files;
using runner_host::starter_kit::save_into_picked;
using support::FailsWith;
using support::Holds;
using json = nlohmann::json;

// The path is built on the first call and kept for the whole process, so the returned reference
// stays valid and share_folder() is not called during static initialisation.
const fs::path& built_kit() {
    static const fs::path kit = common::share_folder() / "kit";
    return kit;
}

TEST(StarterKitTest, SavedIntoAPickedFolderTwiceAndItsRunnerIsListed) {
    support::TempFolder temp;
    // Symlinks are resolved at the start because the returned path is compared as a string further
    // down, where another spelling of the same folder would not match.
    const fs::path picked = fs::canonical(temp.path());
    library::picked::Picked record;
    support::Bench bench({runner_host::command_rows()});
    // The context keeps a pointer, so the folder recorded later in this test is seen by the same
    // bench. The record is declared first and therefore outlives it.
    bench.context.picked = &record;

    // The same call with the same argument succeeds below; only the record differs between the
    // two.
    EXPECT_THAT(bench.call("starter_kit_save", json{{"folder", picked.string()}}),
                FailsWith("Choose the folder first; nothing was saved."));
    EXPECT_TRUE(fs::is_empty(picked));

    ASSERT_THAT(record.record(picked), Holds());
    const auto first = bench.call("starter_kit_save", json{{"folder", picked.string()}});
    ASSERT_THAT(first, Holds());
    const fs::path saved = picked / "Trezzolane starter kit";
    EXPECT_EQ(*first, saved.string());
    for (const std::string_view file : kit_files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(common::read_file(saved / file).value(),
                  common::read_file(built_kit() / file).value());
    }
    // The first name is now taken, so the second copy goes beside it with the suffix 2 instead of
    // overwriting it.
    EXPECT_THAT(bench.call("starter_kit_save", json{{"folder", picked.string()}}),
                testing::Optional(json((picked / "Trezzolane starter kit 2").string())));

    const auto listed = runner_host::manifest::list({saved});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].name, "template");
    EXPECT_TRUE(listed[0].usable) << listed[0].reason.value_or("");

    // The kit's own test passes on the saved copy.
    auto tested = common::run(common::SpawnOptions{.program = "/bin/sh",
                                                   .arguments = {"template/test.sh"},
                                                   .environment = {{"PATH", "/usr/bin:/bin"}},
                                                   .working_folder = saved},
                              "",
                              std::chrono::seconds(120));
    // This only tells that the script was run and gave a result. Its exit status is a separate
    // check, which prints the script's output when it fails.
    ASSERT_THAT(tested, Holds());
    EXPECT_TRUE(tested->exit.success()) << tested->standard_output;
    EXPECT_EQ(tested->standard_output, "passed: 4 works\n");
}

TEST(StarterKitTest, TheTemplateAnswersInTheSandbox) {
    support::TempFolder temp;
    const fs::path picked = fs::canonical(temp.path());
    library::picked::Picked record;
    ASSERT_THAT(record.record(picked), Holds());
    const auto saved = save_into_picked(&record, built_kit(), picked);
    ASSERT_THAT(saved, Holds());
    const auto manifest = runner_host::manifest::Manifest::from_folder(*saved / "template");
    ASSERT_TRUE(manifest.usable) << manifest.reason.value_or("");

    auto started = runner_host::sandbox::spawn_sandboxed("/usr/bin/python3", manifest, {});
    ASSERT_THAT(started, Holds());
    const std::string id = "00000000-0000-4000-8000-00000000000a";
    // Three messages, one JSON object per line: the start, a single work and the end. The raw
    // strings are joined around the id so that the expected facts can reuse it.
    const std::string conversation =
        R"({"network":"replay","replay_dir":null,"run_id":"x","settings":{},"type":"start"})"
        "\n"
        R"({"type":"work","work":{"fields":{"date_text":"1701 or 1705"},"id":")" +
        id +
        R"(","source":"s","source_id":"1"}})"
        "\n"
        R"({"type":"end"})"
        "\n";
    auto completed = started->child.communicate(conversation, std::chrono::seconds(60));
    ASSERT_THAT(completed, Holds());
    const std::string reference = "date text: 1701 or 1705";
    // The answer is compared as text, so ordered_json keeps the keys in the order written here.
    // Plain json would sort them and put "confidence" first.
    const auto fact = [&](const char* field, int year) {
        return nlohmann::ordered_json{{"type", "fact"},
                                      {"work_id", id},
                                      {"field", field},
                                      {"value", year},
                                      {"reference", reference},
                                      {"confidence", "high"}}
                   .dump() +
               "\n";
    };
    // One date text yields two facts: "1701 or 1705" gives 1701 as the earliest year and 1705 as
    // the latest, both with the same reference, before the closing line.
    const std::string expected =
        fact("date_earliest", 1701) + fact("date_latest", 1705) + R"({"type":"done"})" + "\n";
    EXPECT_EQ(completed->standard_output, expected);
}

TEST(StarterKitTest, FailuresLeaveNothingBehindOrSayWhere) {
    support::TempFolder temp;
    const fs::path root = fs::canonical(temp.path());
    library::picked::Picked record;

    // A kit without its harness: nothing is made.
    const fs::path partial = root / "partial-kit";
    // Every listed file except the harness exists, so the harness is the only one the save can
    // miss.
    for (const std::string_view file : kit_files) {
        if (file != "tests/harness.py") {
            fs::create_directories((partial / file).parent_path());
            ASSERT_THAT(common::write_atomically(partial / file, "x"), Holds());
        }
    }
    const fs::path picked = root / "picked";
    fs::create_directories(picked);
    ASSERT_THAT(record.record(picked), Holds());
    EXPECT_THAT(
        save_into_picked(&record, partial, picked),
        FailsWith("the starter kit is missing tests/harness.py: No such file or directory"));
    EXPECT_TRUE(fs::is_empty(picked));

    // Every name taken.
    const fs::path full = root / "full";
    fs::create_directories(full / "Trezzolane starter kit");
    // The unnumbered folder and the numbers 2 to 999 make 999 taken names. If the save tried
    // higher numbers, this loop would have to grow with it, or a free name would be found.
    for (int number = 2; number <= 999; ++number) {
        fs::create_directories(full / ("Trezzolane starter kit " + std::to_string(number)));
    }
    ASSERT_THAT(record.record(full), Holds());
    EXPECT_THAT(save_into_picked(&record, built_kit(), full),
                FailsWith("too many starter kits are already in that folder"));
}

TEST(StarterKitTest, AFolderThatCannotBeWrittenIsNamed) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into folders without write permission";
    }
    support::TempFolder temp;
    const fs::path root = fs::canonical(temp.path());
    library::picked::Picked record;
    const fs::path locked = root / "locked";
    fs::create_directories(locked);
    ASSERT_THAT(record.record(locked), Holds());
    // Mode 0555 still lets the folder be listed and entered but not written, so making the kit's
    // folder inside it is what fails.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    EXPECT_THAT(save_into_picked(&record, built_kit(), locked),
                FailsWith((locked / "Trezzolane starter kit").string() +
                          " could not be made: Permission denied"));
    // The check above is an EXPECT, so a wrong message does not skip giving the write permission
    // back before the temporary folder is cleaned up.
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

} // namespace
