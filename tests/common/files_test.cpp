#include "common/files.hpp"
#include "common/files_at.hpp"
#include "common/files_internal.hpp"
#include "common/sha256.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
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

// Whatever is planted in place of a file, the reader answers at once with a sentence naming it:
// it never waits at a named pipe, never reads a device or through a link, and never takes more
// than the limit of its kind.
TEST(ReadFile, RefusesEveryPlantedFileAtOnce) {
    support::TempFolder folder;
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        const fs::path at = folder.path() / fmt::format("planted-{}", static_cast<int>(kind));
        support::plant(kind, at);
        EXPECT_EQ(common::read_file(at, common::record_file_limit).failure_text(),
                  support::refusal_of(kind, at, "4 MiB"));
        const auto opened = common::open_folder_no_link(folder.path(), false);
        ASSERT_TRUE(opened);
        EXPECT_EQ(common::read_file_at(opened->get(), at.filename(), at, std::uint64_t{1} << 20)
                      .failure_text(),
                  support::refusal_of(kind, at, "1 MiB"));
        std::uint64_t taken = 0;
        EXPECT_EQ(
            common::read_file_pieces(at,
                                     common::record_file_limit,
                                     [&taken](std::string_view piece) { taken += piece.size(); })
                .failure_text(),
            support::refusal_of(kind, at, "4 MiB"));
        EXPECT_EQ(taken, 0U);
    }

    // A link to a regular file is read only where the caller says links are followed.
    const fs::path real = folder.path() / "real";
    ASSERT_TRUE(common::write_atomically(real, "text"));
    const fs::path link = folder.path() / "link";
    fs::create_symlink(real, link);
    EXPECT_EQ(common::read_file(link).failure_text(),
              support::refusal_of(support::Planted::link_to_dev_zero, link, ""));
    EXPECT_EQ(*common::read_file(link, 16, common::LinkAtName::followed), "text");
    EXPECT_EQ(*common::read_file(real, 4), "text");
    EXPECT_EQ(common::read_file(real, 3).failure_text(),
              real.string() + " is larger than 3 bytes, more than such a file ever holds, so it "
                              "was not read");
}

// A file that grows while it is read is cut off at the limit, not read to its end: /proc files
// say they are empty and give their bytes only when read.
TEST(ReadFile, AFileLargerThanItSaysIsStoppedAtTheLimit) {
    const fs::path grows = "/proc/self/maps";
    const auto refused = common::read_file(grows, 64, common::LinkAtName::followed);
    EXPECT_EQ(refused.failure_text(),
              grows.string() + " is larger than 64 bytes, more than such a file ever holds, so "
                               "it was not read");
    EXPECT_EQ(common::not_regular_file(grows), std::nullopt);
    EXPECT_EQ(common::not_regular_file(fs::path("/dev/null")),
              "/dev/null is a device, not a regular file");
}

} // namespace

// A file opened beneath a folder is found only as a regular file reached through no link and
// without leaving the folder, by the kernel's confined lookup and by the folder-by-folder walk
// alike; whatever else is planted at the name is refused at once.
TEST(OpenRegularFileAt, FindsOnlyARegularFileBeneathTheFolderThroughNoLink) {
    support::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path root = base / "root";
    const fs::path outside = base / "outside";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(outside);
    for (const fs::path& file :
         {root / "top.jpg", root / "sub" / "deeper" / "a.jpg", outside / "secret.jpg"}) {
        ASSERT_TRUE(common::write_atomically(file, file.filename().string()));
    }
    fs::create_symlink(root / "top.jpg", root / "alias.jpg");
    fs::create_symlink("top.jpg", root / "relative-alias.jpg");
    fs::create_directory_symlink(root / "sub", root / "inner");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.jpg", root / "escape.jpg");
    fs::create_symlink("loop.jpg", root / "loop.jpg");
    fs::create_directory_symlink(root, base / "root-link");
    // Everything planted but the huge sparse file, which is a regular file like any other.
    std::vector<support::Planted> planted = support::every_planted();
    std::erase(planted, support::Planted::sparse_huge);
    for (const support::Planted kind : planted) {
        support::plant(kind, root / fmt::format("planted-{}", static_cast<int>(kind)));
    }
    const common::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    struct Case {
        std::string relative;
        std::string content; // empty: refused
    };

    std::vector<Case> cases{{"top.jpg", "top.jpg"},
                            {"./sub//deeper/a.jpg", "a.jpg"},
                            {"alias.jpg", ""},
                            {"relative-alias.jpg", ""},
                            {"inner/deeper/a.jpg", ""},
                            {"out/secret.jpg", ""},
                            {"escape.jpg", ""},
                            {"loop.jpg", ""},
                            {"sub/../top.jpg", ""},
                            {"../outside/secret.jpg", ""},
                            {(outside / "secret.jpg").string(), ""},
                            {"sub", ""},
                            {"", ""},
                            {"missing.jpg", ""},
                            {"top.jpg/more", ""}};
    for (const support::Planted kind : planted) {
        cases.push_back({fmt::format("planted-{}", static_cast<int>(kind)), ""});
    }
    for (const auto lookup : {common::Lookup::kernel, common::Lookup::walking}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", c.relative, static_cast<int>(lookup)));
            for (const int flags : {O_RDONLY, O_PATH}) {
                common::UniqueFd file =
                    common::open_regular_file_at(folder.get(), c.relative, flags, lookup);
                ASSERT_EQ(file.valid(), !c.content.empty()) << std::strerror(errno);
                if (file && flags == O_RDONLY) {
                    char bytes[32] = {};
                    const ssize_t got = ::read(file.get(), bytes, sizeof bytes);
                    EXPECT_EQ(
                        std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
                        c.content);
                }
            }
        }
        // A whole path from the current folder takes no link on its way either.
        EXPECT_TRUE(common::open_regular_file_at(AT_FDCWD, root / "top.jpg", O_PATH, lookup));
        EXPECT_FALSE(
            common::open_regular_file_at(AT_FDCWD, base / "root-link" / "top.jpg", O_PATH, lookup));
    }
}
