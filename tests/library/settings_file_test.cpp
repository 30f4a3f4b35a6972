/*
 * Pins down how settings.json is read, checked and written, and how one reading of it serves
 * readers with different rules. A strict load parses the text into Settings and then validates the
 * three values that have a closed set of choices; save_settings validates first and then writes.
 * Nothing at the path gives the defaults, while a damaged file gives one exact sentence. The last
 * test puts texts through read_settings_snapshot, where the strict result sits beside looser
 * answers that can succeed when the strict one fails.
 */
#include "file_helpers.hpp"
#include "library/registry.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using library::registry::Settings;
using library_test::read_text;
using library_test::write_text;

// The exact bytes of saved defaults, with no newline at the end. The unset optional members
// packed_bin, python and thumbs are left out, as is an updates section equal to its defaults,
// while the empty library_sources is still written.
constexpr std::string_view default_file =
    "{\n"
    "  \"format\": \"trezzolane.settings/1\",\n"
    "  \"database\": {\n"
    "    \"mode\": \"beside\"\n"
    "  },\n"
    "  \"signing\": {\n"
    "    \"identity\": \"Apple Development: Created via API\"\n"
    "  },\n"
    "  \"rights\": {\n"
    "    \"rule\": \"strict\",\n"
    "    \"wider_locked\": true\n"
    "  },\n"
    "  \"runners\": {\n"
    "    \"network\": \"replay\"\n"
    "  },\n"
    "  \"pictures\": {\n"
    "    \"roots\": []\n"
    "  },\n"
    "  \"curator\": {\n"
    "    \"name\": \"curator\"\n"
    "  },\n"
    "  \"library_sources\": []\n"
    "}";

// The required sections on one line, so a fault's column is easy to read off.
std::string with(std::string_view tail) {
    // The part before the tail is 213 bytes long, so a tail has to begin with its own comma and
    // its columns start at 214. A second curator key, 9 bytes after a comma and a space, ends at
    // 213 + 2 + 9 = 224, the column its fault is told at.
    return R"({"format": "trezzolane.settings/1", "database": {"mode": "beside"}, )"
           R"("signing": {"identity": "x"}, "rights": {"rule": "strict"}, )"
           R"("runners": {"network": "replay"}, "pictures": {"roots": []}, )"
           R"("curator": {"name": "c"})" +
           std::string(tail) + "}";
}

TEST(SettingsFile, NothingThereGivesTheDefaultsAndWritesNothing) {
    support::TempFolder folder;
    const auto support = folder.path() / "no-support-folder";
    auto settings = library::registry::load_settings(support);
    ASSERT_TRUE(settings) << settings.failure_text();
    EXPECT_EQ(*settings, Settings::defaults());
    EXPECT_FALSE(std::filesystem::exists(support));
}

TEST(SettingsFile, TheDefaultsAreWrittenByteForByte) {
    support::TempFolder folder;
    ASSERT_TRUE(library::registry::save_settings(folder.path(), Settings::defaults()));
    EXPECT_EQ(read_text(folder.path() / "settings.json"), default_file);
    auto read = library::registry::load_settings(folder.path());
    ASSERT_TRUE(read) << read.failure_text();
    EXPECT_EQ(*read, Settings::defaults());
}

TEST(SettingsFile, OptionalMembersAndTheUpdatesSectionAreWrittenOnlyWhenTheyHoldSomething) {
    support::TempFolder folder;
    Settings settings;
    settings.database = {.mode = "packed", .packed_bin = "/opt/pg/bin"};
    settings.runners.python = "/opt/py";
    settings.pictures = {.roots = {"/a", "/b"}, .thumbs = "/t"};
    // One value off its default brings the whole updates section into the file, unset members
    // included. There they are written as null, whereas packed_bin, python and thumbs are left out
    // when unset.
    settings.updates.told = true;
    // Library sources are kept as untyped JSON, so an object, a text and a number can stand side
    // by side. The json object sorts its keys: b before a goes in, a before b comes out.
    settings.library_sources = {
        nlohmann::json::parse(R"({"b": 1, "a": [true, null]})"), "text", 2.5};
    ASSERT_TRUE(library::registry::save_settings(folder.path(), settings));
    EXPECT_EQ(read_text(folder.path() / "settings.json"),
              "{\n"
              "  \"format\": \"trezzolane.settings/1\",\n"
              "  \"database\": {\n"
              "    \"mode\": \"packed\",\n"
              "    \"packed_bin\": \"/opt/pg/bin\"\n"
              "  },\n"
              "  \"signing\": {\n"
              "    \"identity\": \"Apple Development: Created via API\"\n"
              "  },\n"
              "  \"rights\": {\n"
              "    \"rule\": \"strict\",\n"
              "    \"wider_locked\": true\n"
              "  },\n"
              "  \"runners\": {\n"
              "    \"network\": \"replay\",\n"
              "    \"python\": \"/opt/py\"\n"
              "  },\n"
              "  \"pictures\": {\n"
              "    \"roots\": [\n"
              "      \"/a\",\n"
              "      \"/b\"\n"
              "    ],\n"
              "    \"thumbs\": \"/t\"\n"
              "  },\n"
              "  \"curator\": {\n"
              "    \"name\": \"curator\"\n"
              "  },\n"
              "  \"library_sources\": [\n"
              "    {\n"
              "      \"a\": [\n"
              "        true,\n"
              "        null\n"
              "      ],\n"
              "      \"b\": 1\n"
              "    },\n"
              "    \"text\",\n"
              "    2.5\n"
              "  ],\n"
              "  \"updates\": {\n"
              "    \"check\": true,\n"
              "    \"told\": true,\n"
              "    \"last_read\": null,\n"
              "    \"latest\": null,\n"
              "    \"read_by\": null,\n"
              "    \"database_undecided\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(*library::registry::load_settings(folder.path()), settings);
}

TEST(SettingsFile, ReadingIsLenientWhereTheFormatAllows) {
    support::TempFolder folder;
    const auto path = folder.path() / "settings.json";
    // Any format tag, skipped unknown and capitalised members, null optionals, no library_sources,
    // a default updates section, a negative last_read, and a repeated name inside a library source.
    write_text(path,
               R"({"format": "", "Database": 1, "database": {"mode": "packed", "packed_bin": null},
                   "signing": {"identity": "x", "colour": [1, {"deep": {}}]},
                   "rights": {"rule": "wider"}, "runners": {"network": "live", "python": null},
                   "pictures": {"roots": ["/p"], "thumbs": null}, "curator": {"name": ""},
                   "updates": {"check": true, "last_read": -5},
                   "library_sources": [{"b": 1, "a": 2, "b": 3}]}
                  )");
    auto settings = library::registry::load_settings(folder.path());
    ASSERT_TRUE(settings) << settings.failure_text();
    // The empty tag is taken as it stands; unlike the library file, settings are not refused for
    // their format.
    EXPECT_EQ(settings->format, "");
    EXPECT_EQ(settings->database.mode, "packed");
    EXPECT_FALSE(settings->database.packed_bin);
    // The file sets no wider_locked, and the default for a missing one is true, also under the
    // rule wider.
    EXPECT_TRUE(settings->rights.wider_locked);
    EXPECT_EQ(settings->updates.last_read, -5);
    ASSERT_EQ(settings->library_sources.size(), 1U);
    // Of the two b members the last one wins. Repeats are refused among the members the reader
    // knows, but not inside a source, which it keeps without interpreting.
    EXPECT_EQ(settings->library_sources[0], nlohmann::json::parse(R"({"a": 2, "b": 3})"));

    ASSERT_TRUE(library::registry::save_settings(folder.path(), *settings));
    const std::string saved = read_text(path);
    EXPECT_NE(saved.find("\"format\": \"\","), std::string::npos);
    // Members the reader skipped are lost on saving, since the file is rebuilt from the typed
    // value.
    EXPECT_EQ(saved.find("Database"), std::string::npos);
    EXPECT_EQ(saved.find("colour"), std::string::npos);
    EXPECT_EQ(saved.find("packed_bin"), std::string::npos);
    EXPECT_NE(saved.find("\"last_read\": -5"), std::string::npos);
    EXPECT_NE(saved.find("{\n      \"a\": 2,\n      \"b\": 3\n    }"), std::string::npos);

    // An updates section equal to the defaults is dropped by the next save.
    write_text(path, with(R"(, "updates": {"check": true, "told": false, "last_read": null})"));
    ASSERT_TRUE(library::registry::save_settings(folder.path(),
                                                 *library::registry::load_settings(folder.path())));
    EXPECT_EQ(read_text(path).find("updates"), std::string::npos);
}

TEST(SettingsFile, MalformedOrInvalidFilesGetTheirSentence) {
    struct Case {
        std::string text;
        std::string fault;
    };

    // Names match by exact case, so Database leaves database missing; rights, runners, pictures
    // and curator are missing there too, but the sentence names just the first. The updates
    // section and library_sources may be left out, but null in their place is refused.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. In the nested case
    // the outer object and the library_sources array are two levels, the inner arrays start at
    // column 236, and the 126th, at 361, is level 128, where the reader stops.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
        {"\xef\xbb\xbf" + with(""), "expected value at line 1 column 1"},
        {with("") + "\n}", "trailing characters at line 2 column 1"},
        {"[]", "invalid type: sequence, expected struct Settings at line 1 column 2"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"format": "f", "Database": {"mode": "beside"}, "signing": {"identity": "x"}})",
         "missing field `database` at line 1 column 77"},
        {with(R"(, "curator": {"name": "d"})"), "duplicate field `curator` at line 1 column 224"},
        {with(R"(, "updates": null)"),
         "invalid type: null, expected struct UpdateSettings at line 1 column 230"},
        {with(R"(, "library_sources": null)"),
         "invalid type: null, expected a sequence at line 1 column 238"},
        {with(R"(, "updates": {"last_read": 1.5})"),
         "invalid type: floating point `1.5`, expected i64 at line 1 column 243"},
        {with(R"(, "updates": {"last_read": 9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 259"},
        {with(R"(, "updates": {"told": "yes"})"),
         "invalid type: string \"yes\", expected a boolean at line 1 column 240"},
        {R"({"format": "f", "database": "beside"})",
         "invalid type: string \"beside\", expected struct DatabaseSettings at line 1 column 36"},
        {R"({"format": "f", "database": {"mode": "beside"}, "signing": {"identity": "x"}, )"
         R"("rights": {"rule": "strict"}, "runners": {"network": "replay"}, "pictures": {"thumbs": "/t"}})",
         "missing field `roots` at line 1 column 170"},
        {R"({"format": "f", "database": {"mode": "beside", "packed_bin": 7}})",
         "invalid type: integer `7`, expected a string at line 1 column 62"},
        {with(R"(, "library_sources": [)" + std::string(130, '[') + std::string(130, ']') + "]"),
         "recursion limit exceeded at line 1 column 361"},
        {with(R"(, "library_sources": ["\x"])"), "invalid escape at line 1 column 238"},
        {with(R"(, "library_sources": [01])"), "invalid number at line 1 column 237"},
        {with(R"(, "library_sources": [1e999])"), "number out of range at line 1 column 240"},
    };
    support::TempFolder folder;
    const auto path = folder.path() / "settings.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(path, c.text);
        auto settings = library::registry::load_settings(folder.path());
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.failure_text(),
                  path.string() + " is not valid for its format: " + c.fault);
    }
}

TEST(SettingsFile, ValidationRefusesInItsOrderWithTheValueQuoted) {
    struct Case {
        std::string database;
        std::string rights;
        std::string runners;
        std::string failure;
    };

    // The checks go database.mode, rights.rule, runners.network and stop at the first fault: the
    // second case has three bad values and reports x. Values are compared exactly, with no
    // trimming and no change of case, so "strict " and "Packed" are refused. The newline in the
    // last value is shown as a backslash and n.
    const Case cases[] = {
        {"Packed", "wider", "live", R"(database.mode must be 'beside' or 'packed', got "Packed")"},
        {"x", "y", "z", R"(database.mode must be 'beside' or 'packed', got "x")"},
        {"packed", "strict ", "z", R"(rights.rule must be 'strict' or 'wider', got "strict ")"},
        {"beside",
         "wider",
         "Live\n",
         R"(runners.network must be 'replay' or 'live', got "Live\n")"},
    };
    support::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        Settings settings;
        settings.database.mode = c.database;
        settings.rights.rule = c.rights;
        settings.runners.network = c.runners;
        EXPECT_EQ(settings.validate().failure_text(), c.failure);
        // Saving runs the same check before it writes, so a refused value must not leave a file.
        EXPECT_EQ(library::registry::save_settings(folder.path(), settings).failure_text(),
                  c.failure);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "settings.json"));

        // settings_text does not validate, which makes it possible to put the refused values on
        // disk. Loading then has to find them itself, and it gives the same sentence without the
        // file's path.
        write_text(folder.path() / "settings.json", library::registry::settings_text(settings));
        EXPECT_EQ(library::registry::load_settings(folder.path()).failure_text(), c.failure);
        // Without this the next case would find the file, and its check that saving wrote nothing
        // would fail.
        std::filesystem::remove(folder.path() / "settings.json");
    }
}

TEST(SettingsFile, SomethingUnreadableAtThePathIsNeverTheDefaults) {
    support::TempFolder folder;
    const auto path = folder.path() / "settings.json";
    // An entry that is there but cannot be read must not turn into the defaults, or a caller would
    // run on settings the user did not choose.
    std::filesystem::create_directory(path);
    EXPECT_EQ(library::registry::load_settings(folder.path()).failure_text(),
              path.string() + " is a folder, not a regular file, so it was not read");
    std::filesystem::remove(path);
    // 0xc3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xbf; the
    // bracket is 0x28.
    write_text(path, "\xc3(");
    EXPECT_EQ(library::registry::load_settings(folder.path()).failure_text(),
              "reading " + path.string() + ": stream did not contain valid UTF-8");
}

TEST(SettingsFile, SectionsReadFromAValueGiveTheReaderSentenceWithoutAPosition) {
    using library::registry::PictureSettings;
    using library::registry::RightsSettings;
    using library::registry::section_from_json;
    // The value is parsed before it reaches the section reader, so the text and its positions are
    // gone. The sentences are those of the file reader without line and column, and the default is
    // the same: a missing wider_locked is true.
    EXPECT_EQ(section_from_json<RightsSettings>(nlohmann::json::parse(R"({"rule": "wider"})"))
                  ->wider_locked,
              true);
    EXPECT_EQ(section_from_json<RightsSettings>(nlohmann::json::parse(R"({"rule": null})"))
                  .failure_text(),
              "invalid type: null, expected a string");
    EXPECT_EQ(section_from_json<PictureSettings>(nlohmann::json::parse(R"({"roots": [1]})"))
                  .failure_text(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(section_from_json<PictureSettings>(nlohmann::json::parse(R"({"thumbs": "/t"})"))
                  .failure_text(),
              "missing field `roots`");
    EXPECT_EQ(section_from_json<PictureSettings>(nlohmann::json("x")).failure_text(),
              "invalid type: string \"x\", expected struct PictureSettings");
}

} // namespace

// One reading serves every reader of the file, each under its own rule: the library's settings
// strictly, the catalogue's pictures section whole or not at all, the runner host's python and
// picture roots member by member (a repeated key counts by its last value), and the curator name
// only from a file that repeats no member name.
TEST(SettingsSnapshot, ADamagedOrPartialFileCostsEachReaderOnlyWhatItsRuleRefuses) {
    using Pictures = library::registry::SettingsSnapshot::Pictures;
    using Strings = std::vector<std::string>;

    struct Case {
        std::string name;
        std::optional<std::string> text; // none: nothing at the path
        // Whether the strict load succeeds; an absent file counts as success because it gives the
        // defaults.
        bool strict_reads;
        // Pictures{} and an empty optional differ: the first stands for a readable file with no
        // pictures section, the second for a refused section, unusable text or no file.
        std::optional<Pictures> pictures;
        std::optional<Strings> root_texts;
        std::optional<std::string> python;
        // The name comes through untrimmed, as in " Ada ", but one made of spaces alone counts as
        // none.
        std::optional<std::string> curator;
    };

    const std::string whole =
        R"({"format": "trezzolane.settings/1", "database": {"mode": "beside"}, )"
        R"("signing": {"identity": "x"}, "rights": {"rule": "strict"}, )"
        R"("runners": {"network": "replay", "python": "/py"}, )"
        R"("pictures": {"roots": ["/p/a"], "thumbs": "/t"}, "curator": {"name": "c"}})";
    // In the row with the root 7 the pictures section is refused whole, yet root_texts keeps /p/a
    // and drops the 7, and python is still read. In the row of repeated names python takes the
    // last value, /two, while the curator name is withheld although the repeat is in another
    // section. Repeated thumbs cost the pictures section but not its root texts. The partial texts
    // also lack required sections, which alone fails the strict load.
    const Case cases[] = {
        {"nothing there", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, {}},
        {"the whole file", whole, true, Pictures{{"/p/a"}, "/t"}, Strings{"/p/a"}, "/py", "c"},
        {"not JSON", "{not json", false, std::nullopt, std::nullopt, std::nullopt, {}},
        {"the curator alone",
         R"({"curator": {"name": " Ada "}})",
         false,
         Pictures{},
         std::nullopt,
         std::nullopt,
         " Ada "},
        {"a root that is not a string",
         R"({"pictures": {"roots": ["/p/a", 7], "thumbs": "/t"}, "runners": {"python": "/py"}})",
         false,
         std::nullopt,
         Strings{"/p/a"},
         "/py",
         {}},
        {"repeated names",
         R"({"curator": {"name": "Ada"}, "runners": {"python": "/one", "python": "/two"}})",
         false,
         Pictures{},
         std::nullopt,
         "/two",
         {}},
        {"values of the wrong kind",
         R"({"pictures": {"roots": "/p/a"}, "runners": {"python": 3}, "curator": {"name": "  "}})",
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {}},
        {"a repeated known pictures key",
         R"({"pictures": {"thumbs": "/t", "thumbs": "/u", "roots": ["/p/a"]}})",
         false,
         std::nullopt,
         Strings{"/p/a"},
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row keeps the file of one row from reaching the next.
        support::TempFolder folder;
        if (c.text) {
            write_text(folder.path() / "settings.json", *c.text);
        }
        const auto read = library::registry::read_settings_snapshot(folder.path());
        EXPECT_EQ(read.settings.has_value(), c.strict_reads) << read.settings.failure_text();
        EXPECT_EQ(read.pictures, c.pictures);
        EXPECT_EQ(read.picture_root_texts, c.root_texts);
        EXPECT_EQ(read.runner_python, c.python);
        EXPECT_EQ(read.curator_name, c.curator);
    }

    // Something unreadable at the path: the library's sentence, and no member for anyone.
    support::TempFolder folder;
    std::filesystem::create_directory(folder.path() / "settings.json");
    const auto read = library::registry::read_settings_snapshot(folder.path());
    EXPECT_EQ(read.settings.failure_text(),
              (folder.path() / "settings.json").string() +
                  " is a folder, not a regular file, so it was not read");
    // The looser readers get nothing here, just as with a missing file; what tells the two apart
    // is the strict result, which is an error here and the defaults there.
    EXPECT_FALSE(read.pictures || read.picture_root_texts || read.runner_python ||
                 read.curator_name);
}
