/*
 * Loads and saves the two library records, libraries.json and library.json. Loading pairs the
 * members of a struct with a presence rule and a reader function in a table, and the JSON reader
 * works through that table; saving builds an ordered document by hand and gives its text to
 * write_json_safely. The two directions share no table, so a member added to a struct has to be
 * added to both its load and its save function, or it is lost in a round trip.
 */
#include "library/registry.hpp"

#include "common/text.hpp"
#include "library/files_internal.hpp"
#include "library/json_reader_internal.hpp"
#include "library/text_internal.hpp"

#include <array>
#include <cstdlib>
#include <vector>

namespace library::registry {

namespace {

using detail::field;
using detail::into;
using detail::JsonRead;
using detail::JsonReader;
using detail::Member;
using detail::Presence;

// Fills `entry` in place, so after a failure it may hold some members of the record and must not
// be used. An entry without `sends` is still valid; the other five members must be there.
JsonRead<void> read_entry(JsonReader& reader, RegistryEntry& entry) {
    const std::array members{
        field("id", Presence::required, entry.id, &JsonReader::string),
        field("name", Presence::required, entry.name, &JsonReader::string),
        field("label", Presence::required, entry.label, &JsonReader::string),
        field("database", Presence::required, entry.database, &JsonReader::string),
        field("folder", Presence::required, entry.folder, &JsonReader::string),
        field("sends", Presence::optional, entry.sends, &JsonReader::optional_string),
    };
    return reader.record("struct RegistryEntry", members);
}

// Reads each item into a new RegistryEntry, so a missing `sends` stays none instead of keeping the
// value of the item before. An entry joins the list once its whole record has been read; a failure
// goes back to the list reader.
JsonRead<void> read_entries(JsonReader& reader, std::vector<RegistryEntry>& entries) {
    return reader.list([&entries](JsonReader& in) {
        RegistryEntry entry;
        auto read = read_entry(in, entry);
        if (read) {
            entries.push_back(std::move(entry));
        }
        return read;
    });
}

} // namespace

common::Result<Registry> load_registry(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "libraries.json";
    // A read failure returns here, while an empty optional means there is no file. Keeping the two
    // apart stops an unreadable registry from passing as an empty one, which a later save would
    // then write over it.
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> text, detail::read_program_file(path));
    if (!text) {
        return Registry{};
    }
    Registry registry;
    const std::array members{
        field("format", Presence::required, registry.format, &JsonReader::string),
        field("current", Presence::optional, registry.current, &JsonReader::optional_string),
        Member{"libraries",
               Presence::required,
               [&registry](JsonReader& in) {
                   return read_entries(in, registry.libraries);
               }},
    };
    TC_TRY(detail::read_document(
        path, *text, [&members](JsonReader& in) { return in.record("struct Registry", members); }));
    return registry;
}

common::Result<void> save_registry(const std::filesystem::path& folder, const Registry& registry) {
    nlohmann::ordered_json document;
    document["format"] = registry.format;
    // No current library is written as an explicit null, whereas an entry's absent `sends` is left
    // out.
    document["current"] = registry.current ? nlohmann::ordered_json(*registry.current) : nullptr;
    // Set to an array before the loop so that a registry with no libraries writes `[]`. Without
    // this line the member would be missing, and load_registry requires it.
    document["libraries"] = nlohmann::ordered_json::array();
    for (const RegistryEntry& entry : registry.libraries) {
        nlohmann::ordered_json item;
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["label"] = entry.label;
        item["database"] = entry.database;
        item["folder"] = entry.folder;
        if (entry.sends) {
            item["sends"] = *entry.sends;
        }
        document["libraries"].push_back(std::move(item));
    }
    return write_json_safely(folder / "libraries.json", detail::pretty_text(document));
}

common::Result<LibraryFile> load_library_file(const std::filesystem::path& library_folder) {
    const std::filesystem::path path = library_folder / "library.json";
    TC_ASSIGN_OR_RETURN(const std::optional<std::string> text, detail::read_program_file(path));
    if (!text) {
        return common::fail("no library.json in {}", library_folder.string());
    }
    LibraryFile file;
    const std::array members{
        field("format", Presence::required, file.format, &JsonReader::string),
        field("id", Presence::required, file.id, &JsonReader::string),
        field("name", Presence::required, file.name, &JsonReader::string),
        field("label", Presence::required, file.label, &JsonReader::string),
        field("database", Presence::required, file.database, &JsonReader::string),
        field("created_at", Presence::required, file.created_at, &JsonReader::string),
        field("sends", Presence::optional, file.sends, &JsonReader::optional_string),
    };
    TC_TRY(detail::read_document(path, *text, [&members](JsonReader& in) {
        return in.record("struct LibraryFile", members);
    }));
    // Compared after the whole record has been read, so a file with another format tag that also
    // lacks `id` is reported for the missing member, not for its format.
    if (file.format != library_format) {
        return common::fail("{} carries format {}, not {}",
                            path.string(),
                            detail::quoted(file.format),
                            detail::quoted(library_format));
    }
    if (file.sends && *file.sends != "never") {
        return common::fail("library sends must be \"never\" or absent, not {}",
                            detail::quoted(*file.sends));
    }
    return file;
}

// Writes the values unchecked. A `format` other than library_format, or a `sends` other than
// "never", gives a file that load_library_file refuses, so callers must set them correctly.
common::Result<void> save_library_file(const std::filesystem::path& library_folder,
                                       const LibraryFile& file) {
    nlohmann::ordered_json document;
    document["format"] = file.format;
    document["id"] = file.id;
    document["name"] = file.name;
    document["label"] = file.label;
    document["database"] = file.database;
    document["created_at"] = file.created_at;
    if (file.sends) {
        document["sends"] = *file.sends;
    }
    return write_json_safely(library_folder / "library.json", detail::pretty_text(document));
}

} // namespace library::registry
