/*
 * Pins down how two JSON files are read and written: libraries.json, the list of libraries, and
 * library.json, which describes one library in its own folder. A load goes from bytes through
 * UTF-8 and JSON checks to a typed value or one exact failure sentence; a save writes the members
 * in a fixed order. The two loaders share their reading and parsing sentences but differ on a
 * missing file, a foreign format tag and the sends value. The last tests call write_json_safely
 * directly and require a whole target after a failed or killed write.
 */
#include "file_helpers.hpp"
#include "library/registry.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

using library::registry::LibraryFile;
using library::registry::Registry;
using library::registry::RegistryEntry;
using library_test::read_text;
using library_test::write_text;

TEST(Registry, MissingFileIsTheEmptyRegistryAndReadingCreatesNothing) {
    support::TempFolder folder;
    // Neither the folder nor the file exists. That counts as a fresh start, not as a failure, and
    // the read must leave the disk as it was.
    auto registry = library::registry::load_registry(folder.path() / "not-yet");
    ASSERT_TRUE(registry) << registry.failure_text();
    EXPECT_EQ(*registry, Registry{});
    EXPECT_EQ(registry->format, "trezzolane.libraries/1");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "not-yet"));
}

TEST(Registry, ForeignFormatNullsAndUnknownKeysRoundTrip) {
    support::TempFolder folder;
    write_text(folder.path() / "libraries.json",
               R"({"format": "trezzolane.libraries/9", "extra": [1, {"x": 2}],
                   "current": null,
                   "libraries": [
                     {"id": "a", "name": "Alpha", "label": "test", "database": "trezzolane_a",
                      "folder": "/lib/a", "sends": null, "colour": "red"},
                     {"id": "b", "name": "B\u00e9", "label": "odd", "database": "X-Y",
                      "folder": "/lib/b", "sends": "never"}]} 
)");
    auto registry = library::registry::load_registry(folder.path());
    ASSERT_TRUE(registry) << registry.failure_text();
    EXPECT_EQ(registry->format, "trezzolane.libraries/9");
    EXPECT_FALSE(registry->current);
    ASSERT_EQ(registry->libraries.size(), 2U);
    EXPECT_FALSE(registry->libraries[0].sends);
    EXPECT_EQ(registry->libraries[1].name, "B\xc3\xa9");
    EXPECT_EQ(registry->libraries[1].sends, "never");

    ASSERT_TRUE(library::registry::save_registry(folder.path(), *registry));
    // The foreign tag survives the save, but extra and colour are gone, as they have no place in
    // the typed value. An empty current is written as null while an empty sends is left out, and
    // the decoded letter goes out as its two UTF-8 bytes, not as an escape. The text ends at the
    // brace, without a newline.
    EXPECT_EQ(read_text(folder.path() / "libraries.json"),
              "{\n"
              "  \"format\": \"trezzolane.libraries/9\",\n"
              "  \"current\": null,\n"
              "  \"libraries\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"name\": \"Alpha\",\n"
              "      \"label\": \"test\",\n"
              "      \"database\": \"trezzolane_a\",\n"
              "      \"folder\": \"/lib/a\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"b\",\n"
              "      \"name\": \"B\xc3\xa9\",\n"
              "      \"label\": \"odd\",\n"
              "      \"database\": \"X-Y\",\n"
              "      \"folder\": \"/lib/b\",\n"
              "      \"sends\": \"never\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(Registry, EmptyRegistryIsWrittenWithNullCurrentAndEmptyList) {
    support::TempFolder folder;
    Registry registry;
    ASSERT_TRUE(library::registry::save_registry(folder.path() / "made" / "here", registry));
    EXPECT_EQ(read_text(folder.path() / "made" / "here" / "libraries.json"),
              "{\n  \"format\": \"trezzolane.libraries/1\",\n  \"current\": null,\n  "
              "\"libraries\": []\n}");
    registry.current = "a";
    registry.libraries.push_back(RegistryEntry{
        .id = "a", .name = "A", .label = "test", .database = "d", .folder = "/f", .sends = {}});
    ASSERT_TRUE(library::registry::save_registry(folder.path(), registry));
    EXPECT_EQ(*library::registry::load_registry(folder.path()), registry);
}

TEST(Registry, MalformedFilesNameTheFileAndThePlace) {
    struct Case {
        std::string text;
        std::string fault;
    };

    const std::string entry =
        R"({"id": "a", "name": "A", "label": "test", "database": "d", "folder": "/f"})";
    // Columns are byte positions from 1, and a fault is placed where the reader notices it. In the
    // repeated format case the second key spans columns 17 to 24, and the fault is told at its
    // closing quote. A missing member is told at the closing brace, since until then it could
    // still come. With the 74-byte entry the list opens at 30, the entry ends at 104, ] and }
    // follow, and the stray x stands at 108. When the text ends too early, the column is that of
    // its last byte, so empty text gives 0.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"format": "f", "format": "g", "libraries": []})",
         "duplicate field `format` at line 1 column 24"},
        {R"({"format": "f"})", "missing field `libraries` at line 1 column 15"},
        {R"({"libraries": []})", "missing field `format` at line 1 column 17"},
        {R"({"format": "f", "libraries": [{"id": "a", "name": "A", "label": "t", "database": "d"}]})",
         "missing field `folder` at line 1 column 85"},
        {R"({"format": "f", "libraries": [)" + entry + "]} x",
         "trailing characters at line 1 column 108"},
        {R"({"format": "f", "libraries": {}})",
         "invalid type: map, expected a sequence at line 1 column 31"},
        {R"({"format": 1, "libraries": []})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"format": "f", "current": 5, "libraries": []})",
         "invalid type: integer `5`, expected a string at line 1 column 28"},
        {R"({"format": "f", "libraries": [], })", "trailing comma at line 1 column 34"},
        {R"({"format": "f" "libraries": []})", "expected `,` or `}` at line 1 column 16"},
        {"\xef\xbb\xbf{\"format\": \"f\", \"libraries\": []}", "expected value at line 1 column 1"},
        // A fault of the records earlier in the text is told before a fault of the text after it.
        {R"({"format": 1, "libraries": [)",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"format": "f", "format")", "duplicate field `format` at line 1 column 24"},
        {R"({"format": "f", "libraries": [1,]})",
         "invalid type: integer `1`, expected struct RegistryEntry at line 1 column 31"},
        {R"({"format": "f", "libraries": [], "current": tru, "x": 1})",
         "expected ident at line 1 column 48"},
        {R"({"format": "f", "libraries": [], "current": nul)",
         "EOF while parsing a value at line 1 column 47"},
        {R"({"format": "f", "other": [1, )", "EOF while parsing a value at line 1 column 29"},
        {R"({"format": "f")", "EOF while parsing an object at line 1 column 14"},
        {R"({"format")", "EOF while parsing an object at line 1 column 9"},
        {R"({"format": "f", "libraries": [-]})", "invalid number at line 1 column 32"},
        {R"({"format": "f", "libraries": [1.]})", "invalid number at line 1 column 33"},
        {"{\"format\": \"a\\\nb\", \"libraries\": []}", "invalid escape at line 1 column 15"},
        {R"({"format": "\ud800x", "libraries": []})",
         "lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"format": "\udc00", "libraries": []})",
         "lone trailing surrogate in hex escape at line 1 column 18"},
        // Columns count bytes.
        {R"({"format": "é", "libraries": 5})",
         "invalid type: integer `5`, expected a sequence at line 1 column 31"},
        {R"({"format": "f", "libraries": [], "x": )" + std::string(127, '[') +
             std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 165"},
    };
    support::TempFolder folder;
    const auto path = folder.path() / "libraries.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(path, c.text);
        auto registry = library::registry::load_registry(folder.path());
        ASSERT_FALSE(registry);
        EXPECT_EQ(registry.failure_text(),
                  path.string() + " is not valid for its format: " + c.fault);
    }
}

TEST(Registry, AnUnknownMemberNestedOneLevelLessThanTheLimitIsSkipped) {
    support::TempFolder folder;
    // The outer object is one level, so 126 arrays make 127 and pass. The refused case above has
    // 127 arrays from column 39 on; the last of them, at 39 + 126 = 165, would be level 128.
    write_text(folder.path() / "libraries.json",
               R"({"format": "trezzolane.libraries/1", "libraries": [], "x": )" +
                   std::string(126, '[') + std::string(126, ']') + "}");
    auto registry = library::registry::load_registry(folder.path());
    ASSERT_TRUE(registry) << registry.failure_text();
    EXPECT_TRUE(registry->libraries.empty());
}

TEST(Registry, SomethingThatCannotBeReadIsRefusedNotTakenForEmpty) {
    support::TempFolder folder;
    const auto path = folder.path() / "libraries.json";
    // A folder in the file's place must fail. Were it taken for a missing file, the caller would
    // get an empty registry instead of an error.
    std::filesystem::create_directory(path);
    EXPECT_EQ(library::registry::load_registry(folder.path()).failure_text(),
              path.string() + " is a folder, not a regular file, so it was not read");
    std::filesystem::remove(path);
    // The byte 0xff cannot occur in UTF-8. The sentence speaks of reading, not of the format,
    // because the encoding is checked before the JSON.
    write_text(path, "{\"format\": \"\xff\", \"libraries\": []}");
    EXPECT_EQ(library::registry::load_registry(folder.path()).failure_text(),
              "reading " + path.string() + ": stream did not contain valid UTF-8");
}

LibraryFile sample_library() {
    return LibraryFile{.format = "trezzolane.library/1",
                       .id = "2f0c1d4e-9a7b-4c3d-8e2f-1a2b3c4d5e6f",
                       .name = "Harbour Museum",
                       .label = "test",
                       .database = "trezzolane_harbour",
                       .created_at = "2025-03-14T09:26:53.589793+00:00",
                       .sends = {}};
}

TEST(LibraryFileTest, IsWrittenInDeclaredOrderWithoutAnAbsentSends) {
    support::TempFolder folder;
    const auto library_folder = folder.path() / "deep" / "er" / "Harbour";
    ASSERT_TRUE(library::registry::save_library_file(library_folder, sample_library()));
    EXPECT_EQ(read_text(library_folder / "library.json"),
              "{\n"
              "  \"format\": \"trezzolane.library/1\",\n"
              "  \"id\": \"2f0c1d4e-9a7b-4c3d-8e2f-1a2b3c4d5e6f\",\n"
              "  \"name\": \"Harbour Museum\",\n"
              "  \"label\": \"test\",\n"
              "  \"database\": \"trezzolane_harbour\",\n"
              "  \"created_at\": \"2025-03-14T09:26:53.589793+00:00\"\n"
              "}");
    EXPECT_EQ(*library::registry::load_library_file(library_folder), sample_library());

    // An absent sends is left out of the file, so the round trip is checked once without it and
    // once with it.
    LibraryFile never = sample_library();
    never.sends = "never";
    ASSERT_TRUE(library::registry::save_library_file(library_folder, never));
    EXPECT_EQ(*library::registry::load_library_file(library_folder), never);
}

TEST(LibraryFileTest, NullSendsAndUnknownKeysRead) {
    support::TempFolder folder;
    write_text(folder.path() / "library.json",
               R"({"format": "trezzolane.library/1", "id": "i", "name": "n", "label": "sample",
                   "database": "d", "created_at": "c", "sends": null, "future": {"a": [1]}})");
    auto file = library::registry::load_library_file(folder.path());
    ASSERT_TRUE(file) << file.failure_text();
    EXPECT_FALSE(file->sends);
    EXPECT_EQ(file->label, "sample");
}

TEST(LibraryFileTest, RefusalsComeInTheirOrderOfChecks) {
    support::TempFolder folder;
    const auto path = folder.path() / "library.json";
    // Left open after the comma, so a case can add its own format and sends and close the object.
    // It is 75 bytes long, which puts the 3 of the malformed case at 75 + 19 + 9 + 1 = 104.
    const std::string valid_start =
        R"({"id": "i", "name": "n", "label": "l", "database": "d", "created_at": "c", )";

    // Unlike the registry, a folder without its library.json is an error, and the sentence names
    // the folder instead of the file.
    EXPECT_EQ(library::registry::load_library_file(folder.path()).failure_text(),
              "no library.json in " + folder.path().string());

    std::filesystem::create_directory(path);
    EXPECT_EQ(library::registry::load_library_file(folder.path()).failure_text(),
              path.string() + " is a folder, not a regular file, so it was not read");
    std::filesystem::remove(path);

    struct Case {
        std::string text;
        std::string failure;
    };

    // The steps run in this order: encoding, JSON shape, format tag, sends. The third text breaks
    // both the tag and sends and is told the tag. In the fourth the escape \t in the file is
    // decoded to a tab, and the message writes it as \t again.
    const Case cases[] = {
        {"\x80", "reading " + path.string() + ": stream did not contain valid UTF-8"},
        // A malformed file is refused before its format tag is looked at.
        {valid_start + R"("format": "other", "sends": 3})",
         path.string() +
             " is not valid for its format: invalid type: integer `3`, expected a string at line 1 "
             "column 104"},
        {valid_start + R"("format": "trezzolane.library/2", "sends": "sometimes"})",
         path.string() + R"( carries format "trezzolane.library/2", not "trezzolane.library/1")"},
        {valid_start + "\"format\": \"tab\\there\"}",
         path.string() + R"( carries format "tab\there", not "trezzolane.library/1")"},
        {valid_start + R"("format": "trezzolane.library/1", "sends": "sometimes"})",
         R"(library sends must be "never" or absent, not "sometimes")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(path, c.text);
        EXPECT_EQ(library::registry::load_library_file(folder.path()).failure_text(), c.failure);
    }
}

TEST(SafeWrite, AFailedWriteLeavesTheTargetWhole) {
    support::TempFolder folder;
    const auto target = folder.path() / "library.json";
    write_text(target, "old");

    // The rename cannot replace a folder: the folder is untouched and no temporary is left.
    const auto folder_target = folder.path() / "taken";
    write_text(folder_target / "inside", "kept");
    EXPECT_EQ(library::registry::write_json_safely(folder_target, "new").failure_text(),
              "writing " + folder_target.string() + ": Is a directory");
    EXPECT_EQ(read_text(folder_target / "inside"), "kept");

    // A parent that is a file cannot be created.
    EXPECT_EQ(library::registry::write_json_safely(target / "x.json", "new").failure_text(),
              "creating " + target.string() + ": Not a directory");
    EXPECT_EQ(read_text(target), "old");

    // A link planted under a foreseeable temporary name is neither followed nor needed.
    const auto victim = folder.path() / "victim";
    write_text(victim, "kept");
    // The name has the process id in it and the link leads to victim, so a writer that opened this
    // name and followed the link would overwrite victim with the new text.
    const auto planted = folder.path() / (".library.json.tmp-" + std::to_string(::getpid()));
    std::filesystem::create_symlink(victim, planted);
    ASSERT_TRUE(library::registry::write_json_safely(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(victim), "kept");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted first; the planted one leads because
    // a dot sorts before letters. The exact list shows that no write left a temporary behind and
    // that the planted link is still there.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(
        names,
        (std::vector<std::string>{planted.filename().string(), "library.json", "taken", "victim"}));
}

TEST(SafeWrite, AProcessKilledWhileSavingLeavesOneWholeFile) {
    support::TempFolder folder;
    const auto target = folder.path() / "settings.json";
    // Each text is 1,048,576 bytes of one letter, so a cut or mixed file equals neither. The size
    // makes it likelier that a kill falls in the middle of a write.
    const std::string first(1 << 20, 'a');
    const std::string second(1 << 20, 'b');
    ASSERT_TRUE(library::registry::write_json_safely(target, first));
    // The waits grow from 20 to 80 milliseconds in steps of 15, so the kills fall at different
    // points of the writing. SIGKILL cannot be caught, so the child has no chance to tidy up.
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        // A failed fork gives -1, and kill with -1 would signal every process this user may
        // signal, so the test must stop here.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child cannot return into the test runner and run the
            // remaining tests a second time. It starts with second, so its first save already
            // changes the content.
            for (int i = 0;; ++i) {
                (void)library::registry::write_json_safely(target, i % 2 == 0 ? second : first);
            }
        }
        ::usleep(20000 + 15000 * round);
        ::kill(child, SIGKILL);
        // Waiting until the child is gone makes sure that none of its writes is still under way
        // when the target is read, and clears the dead process.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string left = read_text(target);
        EXPECT_TRUE(left == first || left == second)
            << "round " << round << ": " << left.size() << " bytes";
    }
}

} // namespace
