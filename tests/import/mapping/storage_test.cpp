/*
 * Saves, reads, lists and seeds mapping files in a temporary folder and checks the results, the
 * sentences and what is left on disk. A mapping is saved as mapping.json in a folder named after
 * its id; mapping_save and mapping_get go by that name, while list_in walks the folders and reads
 * what it finds. Seeding copies built-in mappings to places where the file is missing. Faults met
 * while listing or seeding at start go to an error sink, whose calls the fixture gathers for the
 * tests to compare.
 */
#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "import/mapping/storage.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace import::mapping {
namespace {

namespace fs = std::filesystem;
using mapping::Mapping;

struct Logged {
    std::string place;
    std::string message;
};

class MappingStorage : public ::testing::Test {
protected:
    // Must stay declared before folder, whose initial value uses it: members are set up in order
    // of declaration.
    support::TempFolder temp;
    fs::path folder = temp.path() / "mappings";
    std::vector<Logged> logged;
    // The views are copied into strings because the text behind them may not outlive the call.
    ErrorSink sink = [this](std::string_view place, std::string_view message) {
        logged.push_back({std::string(place), std::string(message)});
    };

    static Mapping sample(std::string id) {
        Mapping m{.format = std::string(mapping::format_tag),
                  .id = std::move(id),
                  .source = "s",
                  .name = "Sample"};
        m.reader.kind = "csv";
        m.identifier.from = "ID";
        return m;
    }

    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    static std::string read(const fs::path& path) {
        common::Result<std::string> text = common::read_file(path);
        EXPECT_TRUE(text) << text.failure_text();
        return text ? *text : std::string();
    }

    static std::vector<std::string> ids_of(const std::vector<Mapping>& mappings) {
        std::vector<std::string> ids;
        for (const Mapping& m : mappings) {
            ids.push_back(m.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(MappingStorage, SavesAndReadsBackById) {
    Mapping saved = sample("objects");
    saved.fields["title"] = {.from = "Title", .trim = false};
    ASSERT_TRUE(mapping_save(folder, saved));
    EXPECT_EQ(read(folder / "objects" / "mapping.json"), mapping::to_pretty_text(saved));
    common::Result<Mapping> got = mapping_get(folder, "objects");
    ASSERT_TRUE(got) << got.failure_text();
    EXPECT_EQ(*got, saved);

    // Saving again replaces the file whole and leaves no temporary sibling behind.
    saved.name = "Renamed";
    ASSERT_TRUE(mapping_save(folder, saved));
    EXPECT_EQ(mapping_get(folder, "objects")->name, "Renamed");
    // Counts the entries in the folder: one means mapping.json alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "objects"), fs::directory_iterator()),
              1);
    EXPECT_EQ(mapping_save(folder, sample("objects")).has_value(), true);
}

TEST_F(MappingStorage, ReadingRefusesBadIdsAndMissingFilesAlike) {
    // A valid mapping that ../outside would reach from the mappings folder, so the refusal below
    // comes from the id and not from a missing file.
    write(temp.path() / "outside" / "mapping.json", mapping::to_pretty_text(sample("outside")));
    for (std::string id :
         std::vector<std::string>{"../outside", "a/b", "..", "", "missing", std::string(65, 'a')}) {
        SCOPED_TRACE(id);
        common::Result<Mapping> got = mapping_get(folder, id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.failure_text(), "no mapping '" + id + "'");
    }
    // The byte e9 is not valid UTF-8 here; mapping_get then answers as for a missing file, not
    // with a JSON fault.
    write(folder / "latin1" / "mapping.json", "{\"name\": \"caf\xe9\"}");
    EXPECT_EQ(mapping_get(folder, "latin1").failure_text(), "no mapping 'latin1'");
}

TEST_F(MappingStorage, RefusesIdsThatAreNotNamesOrDifferOnlyInCapitals) {
    EXPECT_EQ(mapping_save(folder, sample("a b")).failure_text(),
              "the mapping id \"a b\" is not a name");
    EXPECT_EQ(mapping_save(folder, sample("../x")).failure_text(),
              "the mapping id \"../x\" is not a name");
    EXPECT_FALSE(fs::exists(folder));

    // An empty folder is enough for the clash: folder names are compared, and no mapping.json has
    // to be inside.
    fs::create_directories(folder / "MuseumPlus-XML");
    EXPECT_EQ(mapping_save(folder, sample("museumplus-xml")).failure_text(),
              "a mapping named \"MuseumPlus-XML\" already exists; names that differ only in "
              "capitals would "
              "overwrite each other on this computer, so choose another name");
    fs::remove(folder / "MuseumPlus-XML");
    ASSERT_TRUE(mapping_save(folder, sample("museumplus-xml")));
    // This save finds a folder with exactly its own name, which is a replacement and not a clash.
    EXPECT_TRUE(mapping_save(folder, sample("museumplus-xml")));
}

TEST_F(MappingStorage, AnInvalidMappingIsSavedButRefusedWhenReadAndLeftOutOfTheList) {
    Mapping wrong = sample("wrong");
    // Saving checks the id but not the format, so the fault first shows when the file is read.
    wrong.format = "trezzolane.mapping/2";
    ASSERT_TRUE(mapping_save(folder, wrong));
    ASSERT_TRUE(mapping_save(folder, sample("good")));
    EXPECT_EQ(mapping_get(folder, "wrong").failure_text(),
              "unknown mapping format 'trezzolane.mapping/2'");

    // A loose file, an empty folder and a file that is not UTF-8 are passed over without a log
    // entry. A readable file in a folder of another name is listed under the id it contains.
    write(folder / "stray.txt", "not a folder");
    fs::create_directories(folder / "empty");
    write(folder / "other-name" / "mapping.json", mapping::to_pretty_text(sample("inner-id")));
    write(folder / "latin1" / "mapping.json", "{\"name\": \"caf\xe9\"}");

    common::Result<std::vector<Mapping>> listed = patterns::list_in(folder, sink);
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"good", "inner-id"}));
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].place, "import");
    EXPECT_EQ(logged[0].message,
              "The saved mapping in the folder \"wrong\" could not be read, so it is not in the "
              "list: unknown mapping format 'trezzolane.mapping/2'");

    // A folder name that is not UTF-8 is named with the replacement character.
    logged.clear();
    write(folder / "bad\xff" / "mapping.json", "[]");
    ASSERT_TRUE(patterns::list_in(folder, sink));
    // The folder wrong is still there and is logged again, so two entries are expected, and the
    // search below avoids relying on their order.
    ASSERT_EQ(logged.size(), 2U);
    auto named_bad = std::find_if(logged.begin(), logged.end(), [](const Logged& entry) {
        return entry.message.find("bad") != std::string::npos;
    });
    ASSERT_NE(named_bad, logged.end());
    EXPECT_EQ(named_bad->message,
              "The saved mapping in the folder \"bad\xEF\xBF\xBD\" could not be read, so it "
              "is not in the list: the mapping is not valid: invalid type: an array, expected "
              "struct Mapping at line 1 column 1");
    // The id inside the file does not move it: reading by that id looks in the folder of that name.
    EXPECT_EQ(mapping_get(folder, "inner-id").failure_text(), "no mapping 'inner-id'");
}

TEST_F(MappingStorage, ListingAMissingFolderGivesNothingButAnUnlistableOneFails) {
    common::Result<std::vector<Mapping>> listed = patterns::list_in(folder, sink);
    ASSERT_TRUE(listed) << listed.failure_text();
    EXPECT_TRUE(listed->empty());
    // Puts a plain file at the folder's own path. The error goes back to the caller, and the sink
    // stays empty.
    write(folder, "a file where the folder should be");
    EXPECT_EQ(patterns::list_in(folder, sink).failure_text(), "Not a directory");
    EXPECT_TRUE(logged.empty());
}

TEST_F(MappingStorage, SeedingKeepsEditedBuiltinsAndRestoresDeletedOnes) {
    const fs::path builtin = common::share_folder() / "mappings";
    ASSERT_TRUE(patterns::seed(builtin, folder));
    for (std::string_view id : patterns::builtin_ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(read(folder / id / "mapping.json"), read(builtin / id / "mapping.json"));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / id), fs::directory_iterator()), 1);

        struct stat info {};

        ASSERT_EQ(::stat((folder / id / "mapping.json").c_str(), &info), 0);
        // The mask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0666 & ~022 = 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "seeded files take the usual permissions";
    }

    // Not even JSON: seeding leaves the file alone because it exists, whatever it holds.
    write(folder / "tms-objects-csv" / "mapping.json", "edited by the curator");
    fs::remove(folder / "museumplus-xml" / "mapping.json");
    // Takes the folder above mappings and finds the built-ins by itself. The museumplus-xml folder
    // still exists, so it is the missing file that brings the copy back.
    patterns::seed_at_start(temp.path(), sink);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(read(folder / "tms-objects-csv" / "mapping.json"), "edited by the curator");
    EXPECT_EQ(read(folder / "museumplus-xml" / "mapping.json"),
              read(builtin / "museumplus-xml" / "mapping.json"));
}

TEST_F(MappingStorage, SeedingWithoutBuiltinsOnlyCreatesTheFolderAndAFailureIsLogged) {
    ASSERT_TRUE(patterns::seed(std::nullopt, folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A built-in folder missing its second mapping: the first is copied, the failure stops the
    // rest.
    const fs::path partial = temp.path() / "partial";
    write(partial / "tms-objects-csv" / "mapping.json", "{}");
    // Present in the source so that its absence from the folder afterwards shows that copying
    // stopped early. {} is no valid mapping, yet seeding copies such a file as it is.
    write(partial / "museumplus-xml" / "mapping.json", "{}");
    common::Result<void> seeded = patterns::seed(partial, folder);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.failure_text(),
              "reading " + (partial / "axiell-adlib-xml" / "mapping.json").string() +
                  ": No such file or directory");
    EXPECT_TRUE(fs::exists(folder / "tms-objects-csv" / "mapping.json"));
    EXPECT_FALSE(fs::exists(folder / "museumplus-xml"));

    const fs::path blocked = temp.path() / "blocked";
    // A file in place of the parent makes creating the folder fail; seed_at_start reports that
    // through the sink.
    write(blocked, "a file where the application-support folder should be");
    patterns::seed_at_start(blocked, sink);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].place, "import");
    EXPECT_EQ(
        logged[0].message,
        "The patterns for other collection systems could not be put in place: Not a directory");
}

TEST(BuiltinMappings, ValidateAndAreWrittenInTheirOwnPrettyForm) {
    const fs::path builtin = common::share_folder() / "mappings";
    for (std::string_view id : patterns::builtin_ids) {
        SCOPED_TRACE(id);
        common::Result<std::string> text = common::read_file(builtin / id / "mapping.json");
        ASSERT_TRUE(text) << text.failure_text();
        common::Result<Mapping> parsed = Mapping::parse(*text);
        ASSERT_TRUE(parsed) << parsed.failure_text();
        // Reading goes by folder name and listing gives the id inside, so the two must agree for a
        // listed built-in to be found again.
        EXPECT_EQ(parsed->id, id);
        EXPECT_EQ(mapping::to_pretty_text(*parsed), *text);
        for (const mapping::Rule& rule : parsed->rights.rules) {
            // std::get throws if the condition is not a single Test, so a built-in rule with any
            // or all fails here.
            const auto& test = std::get<mapping::Test>(rule.when.form);
            ASSERT_TRUE(test.matches);
            // The CC0 pattern gets its own phrase because the shared text holds none of its words;
            // every other pattern must find a match in that text.
            EXPECT_TRUE(
                test.matches->search(test.matches->text() == "(?i)\\b(cc0|creative commons zero)\\b"
                                         ? "Creative Commons Zero"
                                         : "public domain; CC BY 4.0; all rights reserved"));
        }
    }
}

} // namespace
} // namespace import::mapping
