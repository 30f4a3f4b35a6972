/*
 * Writes runner.json files into temporary folders and checks how they are read, judged, listed and
 * looked up by name. The helpers start from a manifest with just the required keys and change one
 * thing, so that each case breaks one rule. Reading a folder gives back a manifest even when
 * something is wrong with it, and its `usable` and `reason` carry the verdict, while a lookup by
 * name fails with a sentence. Listing and lookup both take several folders, and an earlier folder
 * wins over a later one. Many expected reasons hold a line and a column, so the key order and the
 * indent of the helpers are part of what the tests rely on.
 */
#include "common/files.hpp"
#include "runner_host/manifest.hpp"
#include "support/matchers.hpp"
#include "support/planted.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using runner_host::manifest::find;
using runner_host::manifest::list;
using runner_host::manifest::Manifest;
using runner_host::manifest::RunnerInfo;
using json = nlohmann::ordered_json;

// A manifest with only the keys that must be given.
json minimal(std::string name = "geo") {
    return json{{"format", "trezzolane.runner/1"},
                {"name", std::move(name)},
                {"version", "1.0"},
                {"title", "Places"},
                {"adds", {"place"}},
                {"origin", "measured"},
                {"program", {"python3", "main.py"}}};
}

void write_text(const fs::path& file, const std::string& text) {
    // The runner's folder usually does not exist yet. It stays in place when a test writes the
    // same runner again with other text.
    fs::create_directories(file.parent_path());
    // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_THAT(common::write_atomically(file, text), support::Holds());
}

// A runner folder `name` under `root` holding `text` as its runner.json.
fs::path runner(const fs::path& root, const std::string& name, const std::string& text) {
    const fs::path folder = root / name;
    write_text(folder / "runner.json", text);
    return folder;
}

// The indent of 2 matches `with` and `without`. A bare string literal could convert to either
// overload's last parameter, which is why callers with raw text spell out `std::string`.
fs::path runner(const fs::path& root, const std::string& name, const json& manifest) {
    return runner(root, name, manifest.dump(2));
}

TEST(ManifestTest, MinimalManifestTakesTheDefaults) {
    support::TempFolder temp;
    const fs::path folder = runner(temp.path(), "geo", minimal());
    const Manifest manifest = Manifest::from_folder(folder);
    // Compares whole manifests, so a changed default in one field fails here. An absent cap is
    // nullopt and not 0: the two differ, since a cap of 0 marks a program that can charge.
    EXPECT_EQ(manifest,
              (Manifest{.name = "geo",
                        .version = "1.0",
                        .title = "Places",
                        .description = "",
                        .origin = "measured",
                        .reads = {},
                        .adds = {"place"},
                        .hosts = {},
                        .program = {"python3", "main.py"},
                        .folder = folder,
                        .rate_per_second = 0,
                        .cost_per_work_usd = 0,
                        .cost_cap_usd = std::nullopt,
                        .needs_picture = false,
                        .usable = true,
                        .reason = std::nullopt}));
}

TEST(ManifestTest, FullManifestIsReadAndListedInItsKeyOrder) {
    support::TempFolder temp;
    json manifest = minimal();
    manifest["description"] = "Finds the places";
    manifest["reads"] = {"title", "maker"};
    manifest["origin"] = "internet";
    manifest["hosts"] = {"maps.example.org"};
    manifest["rate_per_second"] = 2.5;
    manifest["needs_picture"] = true;
    manifest["cost_per_work_usd"] = 0.01;
    // With both a price of 0.01 and a maximum of 0.5 given, the maximum is what the manifest
    // reports as its per-work cost.
    manifest["max_cost_per_work_usd"] = 0.5;
    manifest["cost_cap_usd"] = 10;
    // A key the reader does not know must leave the manifest usable, unlike a known key of the
    // wrong type.
    manifest["something_new"] = {{"ignored", true}};
    const fs::path folder = runner(temp.path(), "geo", manifest);

    const Manifest read = Manifest::from_folder(folder);
    ASSERT_TRUE(read.usable) << read.reason.value_or("");
    EXPECT_EQ(read.rate_per_second, 2.5);
    EXPECT_EQ(read.cost_per_work_usd, 0.5) << "the per-work cost is the most one work can cost";

    const json listed = runner_host::manifest::to_json(read.to_info());
    // Comparing the written text also pins the order of the keys and the form of the numbers: the
    // cap is given as 10 and listed as 10.0. The rate and the program's command line are read but
    // are not part of the listing.
    EXPECT_EQ(listed.dump(),
              json({{"name", "geo"},
                    {"title", "Places"},
                    {"description", "Finds the places"},
                    {"version", "1.0"},
                    {"origin", "internet"},
                    {"hosts", {"maps.example.org"}},
                    {"reads", {"title", "maker"}},
                    {"adds", {"place"}},
                    {"needs_picture", true},
                    {"cost_per_work_usd", 0.5},
                    {"cost_cap_usd", 10.0},
                    {"usable", true},
                    {"reason", nullptr},
                    {"folder", folder.string()}})
                  .dump());
}

// One manifest that must be refused, with the whole sentence expected for it.
struct Case {
    const char* why;
    std::string text; // the runner.json
    std::string reason;
};

std::string with(const char* key, const json& value) {
    json manifest = minimal();
    manifest[key] = value;
    return manifest.dump(2);
}

// A manifest whose `key` holds the number written as `text`, which a JSON writer would not write.
std::string with_number(const char* key, const std::string& text) {
    // The placeholder must not occur anywhere else in the manifest, because only its first
    // occurrence is replaced. Going through text is needed for a number such as 1e400, which does
    // not fit a double.
    std::string manifest = with(key, 12345);
    return manifest.replace(manifest.find("12345"), 5, text);
}

std::string without(const char* key) {
    json manifest = minimal();
    manifest.erase(key);
    return manifest.dump(2);
}

TEST(ManifestTest, EachRuleGivesItsReason) {
    // Given for a price or a maximum above zero that comes without a cap.
    const std::string costs =
        "This program costs money but does not give the most one run may cost "
        "(cost_cap_usd in its runner.json), so it will not be run.";
    // Given when there is a cap but no maximum per work.
    const std::string charges =
        "This program can charge money but does not give the most one work can cost "
        "(max_cost_per_work_usd in its runner.json), so it will not be run.";
    json capped = minimal();
    capped["cost_cap_usd"] = 10;
    capped["max_cost_per_work_usd"] = 0.5;
    capped["cost_per_work_usd"] = 0;
    // Even a cap of zero counts as a sign that the program can charge, so the maximum is still
    // demanded.
    json free_cap = minimal();
    free_cap["cost_cap_usd"] = 0;
    json bad_max = minimal();
    // Negative zero is not below zero, so the price passes and the reason must name the maximum
    // instead.
    bad_max["cost_per_work_usd"] = -0.0;
    bad_max["max_cost_per_work_usd"] = -1;
    const std::vector<Case> cases = {
        {"absent format",
         without("format"),
         "runner.json is not valid JSON: missing field `format` at line 1 column 1"},
        {"absent name",
         without("name"),
         "runner.json is not valid JSON: missing field `name` at line 1 column 1"},
        {"absent version",
         without("version"),
         "runner.json is not valid JSON: missing field `version` at line 1 column 1"},
        {"absent title",
         without("title"),
         "runner.json is not valid JSON: missing field `title` at line 1 column 1"},
        {"absent adds",
         without("adds"),
         "runner.json is not valid JSON: missing field `adds` at line 1 column 1"},
        {"absent origin",
         without("origin"),
         "runner.json is not valid JSON: missing field `origin` at line 1 column 1"},
        {"absent program",
         without("program"),
         "runner.json is not valid JSON: missing field `program` at line 1 column 1"},
        {"a key given twice",
         "{\n  \"format\": \"trezzolane.runner/1\",\n  \"name\": \"geo\",\n  \"name\": \"geo2\"\n}",
         "runner.json is not valid JSON: duplicate field `name` at line 4 column 11"},
        {"not JSON",
         "{\"format\": ",
         "runner.json is not valid JSON: EOF while parsing a value at line 1 column 12"},
        {"not an object",
         "[1]",
         "runner.json is not valid JSON: invalid type: an array, expected struct RawManifest at "
         "line 1 column 1"},
        {"rate of null",
         with("rate_per_second", nullptr),
         "runner.json is not valid JSON: invalid type for `rate_per_second`: null, expected a "
         "number at line 14 column 22"},
        {"description of null",
         with("description", nullptr),
         "runner.json is not valid JSON: invalid type for `description`: null, expected a string "
         "at line 14 column 18"},
        {"a number for a text",
         with("title", 3),
         "runner.json is not valid JSON: invalid type for `title`: a number, expected a string at "
         "line 5 column 12"},
        {"a text among the reads",
         with("reads", {"title", 3}),
         "runner.json is not valid JSON: invalid type for `reads`: a number, expected a string at "
         "line 16 column 5"},
        {"a text for a flag",
         with("needs_picture", "yes"),
         "runner.json is not valid JSON: invalid type for `needs_picture`: a string, expected a "
         "boolean at line 14 column 20"},
        {"a number too large",
         with_number("cost_per_work_usd", "1e400"),
         "runner.json is not valid JSON: invalid value for `cost_per_work_usd`: number `1e400` is "
         "out of range at line 14 column 24"},
        {"another format",
         with("format", "trezzolane.runner/2"),
         "format is \"trezzolane.runner/2\", not \"trezzolane.runner/1\""},
        {"an empty program", with("program", json::array()), "program is empty"},
        {"another interpreter",
         with("program", {"/bin/sh", "-c", "x"}),
         "program starts with \"/bin/sh\"; under this build only \"python3\" is started"},
        {"internet without sites",
         with("origin", "internet"),
         "origin \"internet\" with no sites: there is nothing it may call"},
        {"an unknown origin",
         with("origin", "Measured"),
         "origin is \"Measured\"; it must be \"internet\" or \"measured\""},
        {"nothing to add",
         with("adds", json::array()),
         "adds is empty: the program would have nowhere to put a fact"},
        {"a rights field",
         with("adds", {"title", "license"}),
         "adds \"license\": a program may not set a work's rights or whether it is withdrawn"},
        {"a name with a capital", with("name", "Geo"), "name \"Geo\" is not [a-z0-9_]+"},
        {"a name with a quote", with("name", "a\"b\n"), "name \"a\\\"b\\n\" is not [a-z0-9_]+"},
        {"an empty name", with("name", ""), "name \"\" is not [a-z0-9_]+"},
        {"a name past the bound, of any characters",
         with("name", std::string(100'000, 'A')),
         "name is at most 200 characters long, and this one has 100000"},
        {"a negative price",
         with("cost_per_work_usd", -0.01),
         "cost_per_work_usd must be a number of dollars, 0 or more"},
        {"a negative maximum after negative zero",
         bad_max.dump(),
         "max_cost_per_work_usd must be a number of dollars, 0 or more"},
        {"a negative cap",
         with("cost_cap_usd", -1),
         "cost_cap_usd must be a number of dollars, 0 or more"},
        {"a maximum without a cap", with("max_cost_per_work_usd", 0.5), costs},
        {"a price without a cap", with("cost_per_work_usd", 0.5), costs},
        {"a cap of zero without a maximum", free_cap.dump(), charges},
    };
    support::TempFolder temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case overwrites the same folder's runner.json, so each must be read before the
        // next is written.
        const Manifest manifest = Manifest::from_folder(runner(temp.path(), "geo", c.text));
        EXPECT_FALSE(manifest.usable);
        // Guards the dereference below. Failing here ends the whole test, so the cases after it
        // are not tried.
        ASSERT_TRUE(manifest.reason);
        EXPECT_EQ(*manifest.reason, c.reason);
        // Holds even where the manifest gave another name, such as "Geo" or the one of 100000
        // characters.
        EXPECT_EQ(manifest.name, "geo") << "an unusable runner goes by its folder's name";
        // Nothing from a refused manifest may leak into these fields, even where the broken rule
        // concerns some other key.
        EXPECT_TRUE(manifest.title.empty() && manifest.adds.empty() && manifest.program.empty());
    }
}

TEST(ManifestTest, EdgesThatPass) {
    json capped = minimal();
    capped["cost_cap_usd"] = 10;
    capped["max_cost_per_work_usd"] = 0.5;
    // The price is above the maximum on purpose: the two are not held against each other.
    capped["cost_per_work_usd"] = 7;
    json null_cap = minimal();
    // For the cap null means the same as leaving the key out, whereas a null rate or description
    // is refused.
    null_cap["cost_cap_usd"] = nullptr;
    json negative_zero = minimal();
    negative_zero["cost_per_work_usd"] = -0.0;
    const std::vector<std::pair<const char*, json>> cases = {
        {"a cap and a maximum", capped},
        {"a null cap is no cap", null_cap},
        {"negative zero", negative_zero},
        {"a rate too small for a float", json::parse(with_number("rate_per_second", "1e-400"))},
        {"rights fields compared with case",
         [] {
             // Only the lower-case "license" is a rights field, so this spelling is an ordinary
             // field name and passes.
             json m = minimal();
             m["adds"] = {"License"};
             return m;
         }()},
    };
    support::TempFolder temp;
    for (const auto& [why, manifest] : cases) {
        SCOPED_TRACE(why);
        const Manifest read = Manifest::from_folder(runner(temp.path(), "geo", manifest));
        EXPECT_TRUE(read.usable) << read.reason.value_or("");
        // Only the first case sets a cap. In the others it must come back as nullopt and not as 0.
        EXPECT_EQ(read.cost_cap_usd,
                  std::string_view(why) == "a cap and a maximum" ? std::optional(10.0)
                                                                 : std::nullopt);
    }
}

TEST(ManifestTest, UnreadableManifests) {
    support::TempFolder temp;
    // Not even the folder exists. The name is still taken from the path, so the failure can be
    // shown under it.
    const Manifest missing = Manifest::from_folder(temp.path() / "absent");
    EXPECT_EQ(missing.reason, "runner.json cannot be read: No such file or directory");
    EXPECT_EQ(missing.name, "absent");

    // The byte 0xFF cannot occur in UTF-8, so the file is refused as text before its JSON is
    // judged.
    const Manifest not_utf8 =
        Manifest::from_folder(runner(temp.path(), "bad", std::string("{\"name\": \"\xff\"}")));
    EXPECT_EQ(not_utf8.reason, "runner.json cannot be read: the file is not valid UTF-8");

    // Two edges at once. The trailing slash leaves the path with an empty last part, so the name
    // must come from the part before it. The lone byte 0xE9 is not valid UTF-8, so the name shows
    // the replacement character EF BF BD in its place.
    const Manifest odd_folder = Manifest::from_folder(temp.path() / "caf\xe9" / "");
    EXPECT_EQ(odd_folder.name, "caf\xEF\xBF\xBD");
    // Unlike the name, the folder is not given with a replacement character, because such a path
    // would point somewhere else.
    EXPECT_EQ(odd_folder.to_info().folder, std::nullopt);
    // The root has no last part to take a name from.
    EXPECT_EQ(Manifest::from_folder("/").name, "?");
}

// Whatever is planted as a runner.json is refused at once and unread, with a reason naming it.
TEST(ManifestTest, PlantedManifestsAreRefusedUnread) {
    support::TempFolder temp;
    for (const support::Planted kind : support::every_planted()) {
        SCOPED_TRACE(support::name_of(kind));
        // Each kind gets a folder of its own, so that all of them are still there when the parent
        // is listed below.
        const fs::path folder = temp.path() / ("r" + std::to_string(static_cast<int>(kind)));
        fs::create_directories(folder);
        support::plant(kind, folder / "runner.json");
        // The reason must name both the planted file and its kind. "4 MiB" is the size bound the
        // sentence is expected to quote.
        EXPECT_EQ(Manifest::from_folder(folder).reason,
                  "runner.json cannot be read: " +
                      support::refusal_of(kind, folder / "runner.json", "4 MiB"));
    }
    // Listed as unusable with that reason, not left out of the list.
    const std::vector<RunnerInfo> found = list({temp.path()});
    // A count below the number of kinds would mean that a refused manifest was dropped from the
    // list without a word.
    ASSERT_EQ(found.size(), support::every_planted().size());
    for (const RunnerInfo& info : found) {
        EXPECT_FALSE(info.usable) << info.name;
        EXPECT_THAT(info.reason.value_or(""), testing::StartsWith("runner.json cannot be read: "));
    }
}

// The entries of one runner folder, in path order, and the first of a name winning.
TEST(ManifestListTest, OrderAndFirstNameWins) {
    support::TempFolder temp;
    const fs::path first = temp.path() / "first";
    const fs::path second = temp.path() / "second";
    runner(first, "zeta", minimal("zeta"));
    runner(first, "alpha", minimal("alpha"));
    // The folder and the manifest disagree on the name. The list shows the manifest's name but
    // keeps the place of the folder.
    runner(first, "geo", minimal("geo_v2"));
    // Unusable, so it goes by its folder's name. That name is what hides the usable "broken" of
    // the second folder.
    runner(first, "broken", std::string("{"));
    // A folder without a runner.json and a loose file are not runners. Neither may appear in the
    // list, not even as unusable.
    fs::create_directories(first / "no_manifest");
    write_text(first / "loose.txt", "not a runner");
    runner(second, "alpha", minimal("alpha"));   // hidden by the first folder's alpha
    runner(second, "broken", minimal("broken")); // hidden by the first folder's broken one
    runner(second, "beta", minimal("beta"));
    // A link to a folder counts as an entry of the folder it lies in, so this one belongs to
    // `first`.
    fs::create_directory_symlink(second / "beta", first / "linked");

    // The folder that does not exist comes first, to show that it is passed over and does not end
    // the listing.
    const std::vector<RunnerInfo> found = list({temp.path() / "missing", first, second});
    std::vector<std::string> names;
    // The names are expected in the order of their entries, not of the names themselves. The
    // entries of `first` run alpha, broken, geo, linked, zeta, so "geo_v2" stands where "geo" does
    // and "beta" where "linked" does, ahead of "zeta".
    for (const RunnerInfo& info : found) {
        names.push_back(info.name);
    }
    // "linked" is the link to beta, so the second folder's beta is the one hidden.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "broken", "geo_v2", "beta", "zeta"}));
    EXPECT_EQ(found[0].folder, (first / "alpha").string());
    EXPECT_FALSE(found[1].usable);
    EXPECT_THAT(found[1].reason.value_or(""),
                testing::StartsWith("runner.json is not valid JSON: "));
    // The folder is reported as the path of the link, not as the place it leads to.
    EXPECT_EQ(found[3].folder, (first / "linked").string());
}

// A program's name is held to 200 characters: one whose runner.json names it longer is listed
// unusable under its folder's name, and a folder's name past the bound (an unusable program's) is
// shown cut, so the list stays short.
TEST(ManifestListTest, NamesPastTheBoundAreNeverListedWhole) {
    support::TempFolder temp;
    runner(temp.path(), "long", minimal(std::string(100'000, 'a')));
    // Past the bound of 200 but short enough for a file name, which may commonly have 255 bytes.
    const std::string folder_name(250, 'f');
    runner(temp.path(), folder_name, std::string("{"));
    const std::vector<RunnerInfo> found = list({temp.path()});
    ASSERT_EQ(found.size(), 2U);
    // The folder named with f's sorts before "long", so it is the first entry and this one the
    // second.
    EXPECT_EQ(found[1].name, "long");
    EXPECT_FALSE(found[1].usable);
    EXPECT_EQ(found[1].reason, "name is at most 200 characters long, and this one has 100000");
    // The first 200 characters are kept and an ellipsis marks the cut, so the result is one
    // character longer than the bound.
    EXPECT_EQ(runner_host::manifest::to_json(found[0])["name"], std::string(200, 'f') + "…");
    std::size_t shown = 0;
    for (const RunnerInfo& info : found) {
        shown += runner_host::manifest::to_json(info).dump().size();
    }
    // Counts both entries as written out, folder paths included. A single uncut name of 100000
    // characters would break the limit many times over.
    EXPECT_LT(shown, 2000U);
}

TEST(ManifestListTest, UnreadableRunnerFolderIsPassedOver) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "a folder without permissions is still readable to root";
    }
    support::TempFolder temp;
    runner(temp.path() / "closed", "geo", minimal());
    ASSERT_EQ(::chmod((temp.path() / "closed").c_str(), 0), 0);
    // An EXPECT and not an ASSERT, so that a failure here still reaches the line that gives the
    // permissions back.
    EXPECT_TRUE(list({temp.path() / "closed"}).empty());
    // Without its permissions the folder could not be emptied when the temporary folder is
    // removed.
    ASSERT_EQ(::chmod((temp.path() / "closed").c_str(), 0700), 0);
}

TEST(ManifestFindTest, Sentences) {
    support::TempFolder temp;
    const fs::path first = temp.path() / "first";
    const fs::path second = temp.path() / "second";
    // Sets up a folder whose manifest uses another name, a broken runner that comes before a good
    // one of the same name, and a runner found only in the second folder.
    runner(first, "geo", minimal("geo_v2"));
    runner(first, "ocr", std::string("{"));
    runner(second, "ocr", minimal("ocr"));
    runner(second, "tags", minimal("tags"));
    const std::vector<fs::path> dirs = {first, second};

    const auto found = find(dirs, "tags");
    ASSERT_THAT(found, support::Holds());
    // The first folder has no "tags", so the search must go on to the second.
    EXPECT_EQ(found->folder, second / "tags");

    // One character past the longest name a lookup accepts. The case with 64 characters passes the
    // name rule and fails only because there is no such program.
    const std::string long_name(65, 'a');
    // The name is judged before it is used, so "../first/geo" is refused as a name although a
    // runner lies at that path. A lookup goes by folder: "geo" is found but calls itself
    // otherwise, and "geo_v2" is not found although a manifest bears that name.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"", "\"\" is not a program name (a-z, 0-9 and _ only)"},
        {long_name, "\"" + long_name + "\" is not a program name (a-z, 0-9 and _ only)"},
        {"Geo", "\"Geo\" is not a program name (a-z, 0-9 and _ only)"},
        {"../first/geo", "\"../first/geo\" is not a program name (a-z, 0-9 and _ only)"},
        {"geo", "the program in the folder \"geo\" calls itself \"geo_v2\""},
        {"geo_v2", "no program named \"geo_v2\" in the Runners folders"},
        {std::string(64, 'a'),
         "no program named \"" + std::string(64, 'a') + "\" in the Runners folders"},
    };
    for (const auto& [name, sentence] : refusals) {
        EXPECT_THAT(find(dirs, name), support::FailsWith(sentence)) << name;
    }
    // The broken ocr of the first folder decides; the second folder's is never reached.
    const auto ocr = find(dirs, "ocr");
    ASSERT_FALSE(ocr);
    // The manifest's own reason follows the program's name. Only its beginning is compared, as the
    // exact place of the JSON error is checked elsewhere.
    EXPECT_THAT(
        ocr.failure_text(),
        testing::StartsWith("program \"ocr\" is unusable: runner.json is not valid JSON: "));
}

} // namespace
