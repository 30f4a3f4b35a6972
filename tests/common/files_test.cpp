#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/files_internal.hpp"
#include "common/sha256.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using support::names_in;

TEST(WriteAtomically, KilledBeforeTheRenameLeavesTheOldFileWhole) {
    support::TempFolder folder;
    const fs::path target = folder.path() / "library.json";
    const std::string old_bytes = "{\n  \"format\": \"trezzolane.library/1\"\n}\n";
    ASSERT_TRUE(common::write_atomically(target, old_bytes));
    const std::string new_bytes(1 << 20, 'n');

    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        static_cast<void>(
            common::detail::write_atomically_with(target, new_bytes, [] { ::raise(SIGKILL); }));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(*common::read_file(target), old_bytes);
    // The new bytes were whole in the sibling when the writer died, so the kill came between
    // the write and the rename.
    const auto names = names_in(folder.path());
    ASSERT_EQ(names.size(), 2U);
    EXPECT_EQ(names[0].rfind(".library.json.", 0), 0U);
    EXPECT_EQ(*common::read_file(folder.path() / names[0]), new_bytes);
}

TEST(WriteAtomically, ReplacesTheFileAndKeepsItsPermissions) {
    support::TempFolder folder;
    const fs::path target = folder.path() / "settings.json";
    ASSERT_TRUE(common::write_atomically(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(common::write_atomically(target, "new"));
    EXPECT_EQ(*common::read_file(target), "new");

    struct stat info {};

    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomically, FailureLeavesTargetAndFolderAsTheyWere) {
    support::TempFolder folder;
    // A rename cannot replace a folder that holds something, so the write fails at its last step.
    const fs::path target = folder.path() / "occupied";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "kept";

    auto written = common::write_atomically(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure_text(), "writing " + target.string() + ": Is a directory");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"occupied"});
    EXPECT_EQ(*common::read_file(target / "inside"), "kept");

    const fs::path nowhere = folder.path() / "missing" / "file.json";
    EXPECT_EQ(common::write_atomically(nowhere, "x").failure_text(),
              "writing " + nowhere.string() + ": No such file or directory");
}

TEST(TemporaryFileAt, StreamsPiecesWithTheirDigestAndNeverWritesThroughAPlantedLink) {
    support::TempFolder folder;
    support::TempFolder outside;
    const fs::path shown = folder.path() / "release.json";
    auto open = common::open_folder_no_link(folder.path(), false);
    ASSERT_TRUE(open) << open.failure_text();

    // Pieces go in as they come; the digest is that of the whole.
    const std::vector<std::string> pieces{"{\"works\": [", std::string(70000, 'x'), "", "]}"};
    std::string whole;
    auto file = common::TemporaryFileAt::create(
        open->get(), "release.json", "sending", common::private_file_mode, shown);
    ASSERT_TRUE(file) << file.failure_text();
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(file->append(piece));
        whole += piece;
    }
    auto written = file->finish();
    ASSERT_TRUE(written) << written.failure_text();
    EXPECT_EQ(written->sha256, common::sha256_hex(whole));
    EXPECT_TRUE(written->name.starts_with(".release.json.sending-")) << written->name;
    EXPECT_EQ(*common::read_file(folder.path() / written->name), whole);

    struct stat info {};

    ASSERT_EQ(::stat((folder.path() / written->name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, common::private_file_mode);
    fs::remove(folder.path() / written->name);

    // One dropped before it is finished leaves nothing behind.
    {
        auto dropped = common::TemporaryFileAt::create(
            open->get(), "release.json", "sending", common::private_file_mode, shown);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->append("half"));
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});

    // Links planted at the final name and at a temporary-shaped name are replaced or left alone,
    // never written through.
    const fs::path target = outside.path() / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, folder.path() / "release.json");
    fs::create_symlink(target, folder.path() / ".release.json.writing-1-00");
    ASSERT_TRUE(common::write_atomically_at(
        open->get(), "release.json", "new", common::private_file_mode, shown));
    EXPECT_EQ(*common::read_file(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder.path() / "release.json")));
    EXPECT_EQ(*common::read_file(folder.path() / "release.json"), "new");
}

TEST(WriteJsonAtomically, WritesTwoSpaceIndentationAndRefusesBrokenText) {
    support::TempFolder folder;
    const fs::path target = folder.path() / "libraries.json";
    const nlohmann::json value = {{"format", "trezzolane.libraries/1"}, {"items", {1, 2}}};
    ASSERT_TRUE(common::write_json_atomically(target, value));
    EXPECT_EQ(
        *common::read_file(target),
        "{\n  \"format\": \"trezzolane.libraries/1\",\n  \"items\": [\n    1,\n    2\n  ]\n}\n");

    auto refused = common::write_json_atomically(target, nlohmann::json{{"name", "bad \xFF"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure_text(),
              "writing " + target.string() + ": the value holds text that is not valid UTF-8");
    EXPECT_EQ(common::read_file(target)->substr(0, 12), "{\n  \"format\"");
    EXPECT_EQ(common::to_pretty_json(nlohmann::json{{"name", "bad \xFF"}}),
              "{\n  \"name\": \"bad \xEF\xBF\xBD\"\n}\n");
}

TEST(ReadFile, NamesThePathAndTheCause) {
    support::TempFolder folder;
    const fs::path missing = folder.path() / "absent.json";
    EXPECT_EQ(common::read_file(missing).failure_text(),
              "reading " + missing.string() + ": No such file or directory");
}

} // namespace
