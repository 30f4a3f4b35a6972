/*
 * Keeps mappings on disk as one folder per id with a mapping.json inside. Reading goes from id to
 * file text to the mapping parser, and saving checks the id, name and source key before it touches
 * the folder. Listing applies the same reading steps to whatever the folder holds, but skips bad
 * entries instead of failing. Seeding copies the built-in files into the same layout, so
 * afterwards they are read like saved ones. Nothing is kept in memory between calls.
 */
#include "import/mapping/storage.hpp"

#include "common/files.hpp"
#include "common/install_paths.hpp"
#include "common/json_tree.hpp"
#include "common/label.hpp"
#include "common/text.hpp"

#include <system_error>

namespace import::mapping {

namespace detail = common::json_tree;

namespace fs = std::filesystem;

namespace {

// Only A to Z are folded; other bytes must match exactly, so names that differ in an accented
// capital count as different.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The bound counts characters, not bytes, so accented letters do not use it up faster. A text
// exactly at the bound passes.
common::Result<void> within_name_bound(std::string_view what, const std::string& text) {
    if (const std::size_t characters = common::character_count(text);
        characters > common::longest_name_characters) {
        return common::fail(common::long_name_text(what, characters));
    }
    return common::ok();
}

} // namespace

fs::path mappings_dir(const fs::path& app_support) {
    return app_support / "mappings";
}

common::Result<mapping::Mapping> mapping_get(const fs::path& mappings_folder, std::string_view id) {
    // The id becomes a folder name in the path below, so it has to be checked before the path is
    // built.
    if (!mapping::is_mapping_id(id)) {
        return common::fail("no mapping '{}'", id);
    }
    common::Result<std::string> text =
        common::read_file(mappings_folder / id / "mapping.json", common::record_file_limit);
    // Text that is not UTF-8 gets the same answer as a missing file and never reaches the parser.
    if (!text || !common::is_utf8(*text)) {
        return common::fail("no mapping '{}'", id);
    }
    return mapping::Mapping::parse(*text);
}

common::Result<void> mapping_save(const fs::path& mappings_folder,
                                  const mapping::Mapping& mapping) {
    if (!mapping::is_mapping_id(mapping.id)) {
        return common::fail("the mapping id {} is not a name", mapping::quoted(mapping.id));
    }
    // The rest is checked when the mapping is read, but a name or source key past the bound would
    // make every listing as long.
    TC_TRY(within_name_bound("a mapping's name", mapping.name));
    TC_TRY(within_name_bound("the source key", mapping.source));
    std::error_code error;
    fs::directory_iterator entries(mappings_folder, error);
    // A folder that cannot be listed, such as one that does not exist before the first save, skips
    // the comparison. The directory creation below then makes it or reports the failure.
    if (!error) {
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) {
                break;
            }
            std::string name = entries->path().filename().string();
            if (!common::is_utf8(name)) {
                continue;
            }
            // An exact match is an ordinary overwrite and goes through. Saving "Museum" beside a
            // folder "museum" is refused, because a file system that ignores case would open the
            // existing folder and replace its mapping.
            if (name != mapping.id && same_ignoring_ascii_case(name, mapping.id)) {
                return common::fail(
                    "a mapping named {} already exists; names that differ only in capitals would "
                    "overwrite each other on this computer, so choose another name",
                    mapping::quoted(name));
            }
        }
    }
    fs::path folder = mappings_folder / mapping.id;
    // An existing folder is not an error here, and success clears whatever the listing left in
    // `error`.
    fs::create_directories(folder, error);
    if (error) {
        return common::fail(error.message());
    }
    return common::write_atomically(folder / "mapping.json", mapping::to_pretty_text(mapping));
}

namespace patterns {

common::Result<std::vector<mapping::Mapping>> list_in(const fs::path& folder,
                                                      const ErrorSink& errors) {
    std::vector<mapping::Mapping> mappings;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        // Before anything has been saved the folder may not exist, which is an empty list and not
        // a failure.
        if (error == std::errc::no_such_file_or_directory) {
            return mappings;
        }
        return common::fail(error.message());
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            // An entry the listing cannot read is left out; the listing cannot go on past it.
            break;
        }
        // A file that is not UTF-8 text counts as unreadable, like a missing one.
        common::Result<std::string> text =
            common::read_file(entries->path() / "mapping.json", common::record_file_limit);
        // Stray plain files in the folder end up here too, since no mapping.json can be read
        // beneath them.
        if (!text || !common::is_utf8(*text)) {
            continue;
        }
        common::Result<mapping::Mapping> mapping = mapping::Mapping::parse(*text);
        if (!mapping) {
            // The sink may be empty, and calling an empty std::function throws.
            if (errors) {
                errors("import",
                       fmt::format(
                           "The saved mapping in the folder \"{}\" could not be read, so it is "
                           "not in the list: {}",
                           common::repaired_utf8(entries->path().filename().string()),
                           mapping.failure_text()));
            }
            continue;
        }
        mappings.push_back(std::move(*mapping));
    }
    return mappings;
}

common::Result<void> seed(const std::optional<fs::path>& builtin_folder,
                          const fs::path& mappings_folder) {
    std::error_code error;
    fs::create_directories(mappings_folder, error);
    if (error) {
        return common::fail(error.message());
    }
    // Without a built-in folder the call still succeeds, having only made sure that the mappings
    // folder exists.
    if (!builtin_folder) {
        return common::ok();
    }
    for (std::string_view id : builtin_ids) {
        // The source is read even when the target already exists, so a missing built-in file stops
        // the seeding although an earlier copy is in place.
        TC_ASSIGN_OR_RETURN(
            std::string bytes,
            common::read_file(*builtin_folder / id / "mapping.json", common::record_file_limit));
        fs::path folder = mappings_folder / id;
        fs::create_directories(folder, error);
        if (error) {
            return common::fail(error.message());
        }
        TC_TRY(common::write_new_atomically(folder / "mapping.json", bytes));
    }
    return common::ok();
}

void seed_at_start(const fs::path& app_support, const ErrorSink& errors) {
    std::optional<fs::path> builtin;
    fs::path candidate = common::share_folder() / "mappings";
    std::error_code error;
    // A missing share folder, or an error while checking it, leaves `builtin` empty. Seeding then
    // only creates the mappings folder, and no failure is reported for the absent patterns.
    if (fs::is_directory(candidate, error)) {
        builtin = candidate;
    }
    common::Result<void> seeded = seed(builtin, mappings_dir(app_support));
    if (!seeded && errors) {
        errors(
            "import",
            fmt::format("The patterns for other collection systems could not be put in place: {}",
                        seeded.failure_text()));
    }
}

} // namespace patterns

} // namespace import::mapping
