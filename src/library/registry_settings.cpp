/*
 * Turns settings.json into Settings and back. A text is read twice: strictly, through
 * read_settings, the read_section overloads and validate, where one fault fails the whole; and
 * leniently, through a parsed tree from which a few members are picked, each under its own rule.
 * settings_snapshot joins both results, and load_settings keeps just the strict one. In the other
 * direction settings_document is the single source for the file text and the JSON value, and
 * save_settings validates before it writes.
 */
#include "commands/command.hpp"
#include "common/app_support.hpp"
#include "common/json_tree.hpp"
#include "library/files_internal.hpp"
#include "library/json_reader_internal.hpp"
#include "library/registry.hpp"
#include "library/text_internal.hpp"

#include <array>
#include <set>

namespace library::registry {

namespace {

using detail::field;
using detail::into;
using detail::JsonRead;
using detail::JsonReader;
using detail::Member;
using detail::Presence;

// The read_section overloads are chosen by the type of the section; section_member and
// section_from_json call them by that one name, so a new section type needs its own overload. They
// check shape, not meaning: a `mode` of "Packed" passes here and is refused later by
// Settings::validate.
JsonRead<void> read_section(JsonReader& reader, DatabaseSettings& section) {
    const std::array members{
        field("mode", Presence::required, section.mode, &JsonReader::string),
        field("packed_bin", Presence::optional, section.packed_bin, &JsonReader::optional_string),
    };
    return reader.record("struct DatabaseSettings", members);
}

JsonRead<void> read_section(JsonReader& reader, SigningSettings& section) {
    const std::array members{
        field("identity", Presence::required, section.identity, &JsonReader::string),
    };
    return reader.record("struct SigningSettings", members);
}

// `wider_locked` may be missing; the section then keeps the struct's initial true, so a file that
// says nothing about the lock counts as locked.
JsonRead<void> read_section(JsonReader& reader, RightsSettings& section) {
    const std::array members{
        field("rule", Presence::required, section.rule, &JsonReader::string),
        field("wider_locked", Presence::optional, section.wider_locked, &JsonReader::boolean),
    };
    return reader.record("struct RightsSettings", members);
}

JsonRead<void> read_section(JsonReader& reader, RunnerSettings& section) {
    const std::array members{
        field("network", Presence::required, section.network, &JsonReader::string),
        field("python", Presence::optional, section.python, &JsonReader::optional_string),
    };
    return reader.record("struct RunnerSettings", members);
}

JsonRead<void> read_section(JsonReader& reader, PictureSettings& section) {
    const std::array members{
        field("roots", Presence::required, section.roots, &JsonReader::strings),
        field("thumbs", Presence::optional, section.thumbs, &JsonReader::optional_string),
    };
    return reader.record("struct PictureSettings", members);
}

// A name made of blanks is accepted here, while read_lenient_members treats the same name as none.
JsonRead<void> read_section(JsonReader& reader, CuratorSettings& section) {
    const std::array members{
        field("name", Presence::required, section.name, &JsonReader::string),
    };
    return reader.record("struct CuratorSettings", members);
}

// With no required member, a partial section is valid: `{"told": true}` sets `told` and leaves
// `check` at its initial true and the optional members at none.
JsonRead<void> read_section(JsonReader& reader, UpdateSettings& section) {
    const std::array members{
        field("check", Presence::optional, section.check, &JsonReader::boolean),
        field("told", Presence::optional, section.told, &JsonReader::boolean),
        field("last_read", Presence::optional, section.last_read, &JsonReader::optional_i64),
        field("latest", Presence::optional, section.latest, &JsonReader::optional_string),
        field("read_by", Presence::optional, section.read_by, &JsonReader::optional_string),
        field("host", Presence::optional, section.host, &JsonReader::optional_string),
        field("database_undecided",
              Presence::optional,
              section.database_undecided,
              &JsonReader::boolean),
    };
    return reader.record("struct UpdateSettings", members);
}

// The lambda holds a reference to `section`, so the settings being filled must outlive the member
// table. The overload of read_section is picked at compile time from Section.
template <typename Section>
Member section_member(std::string_view name, Presence presence, Section& section) {
    return Member{name, presence, [&section](JsonReader& in) {
                      return read_section(in, section);
                  }};
}

JsonRead<void> read_settings(JsonReader& reader, Settings& settings) {
    const std::array members{
        field("format", Presence::required, settings.format, &JsonReader::string),
        section_member("database", Presence::required, settings.database),
        section_member("signing", Presence::required, settings.signing),
        section_member("rights", Presence::required, settings.rights),
        section_member("runners", Presence::required, settings.runners),
        section_member("pictures", Presence::required, settings.pictures),
        section_member("curator", Presence::required, settings.curator),
        field("library_sources", Presence::optional, settings.library_sources, &JsonReader::values),
        section_member("updates", Presence::optional, settings.updates),
    };
    return reader.record("struct Settings", members);
}

template <typename Json>
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The settings in declared order, as the file holds them.
nlohmann::ordered_json settings_document(const Settings& settings) {
    using Json = nlohmann::ordered_json;
    Json document;
    document["format"] = settings.format;

    // ordered_json keeps its members in a vector, so adding another top-level member can
    // invalidate a reference into `document`. Finish one section before starting the next, as done
    // here. The order of the assignments is also the order in the file.
    Json& database = document["database"];
    database["mode"] = settings.database.mode;
    if (settings.database.packed_bin) {
        database["packed_bin"] = *settings.database.packed_bin;
    }

    document["signing"]["identity"] = settings.signing.identity;

    Json& rights = document["rights"];
    rights["rule"] = settings.rights.rule;
    rights["wider_locked"] = settings.rights.wider_locked;

    Json& runners = document["runners"];
    runners["network"] = settings.runners.network;
    if (settings.runners.python) {
        runners["python"] = *settings.runners.python;
    }

    Json& pictures = document["pictures"];
    // `roots` is required on reading, so a list without folders must still be written, as `[]`.
    pictures["roots"] = Json::array();
    for (const std::string& root : settings.pictures.roots) {
        pictures["roots"].push_back(root);
    }
    if (settings.pictures.thumbs) {
        pictures["thumbs"] = *settings.pictures.thumbs;
    }

    document["curator"]["name"] = settings.curator.name;

    // Objects inside the list are held sorted by name (nlohmann::json), and written that way.
    document["library_sources"] = Json::array();
    for (const nlohmann::json& source : settings.library_sources) {
        document["library_sources"].push_back(Json(source));
    }

    // One value off its default brings the section into the file. If just `told` is true, it holds
    // `check` true, `told` true, null for `last_read`, `latest` and `read_by`, and
    // `database_undecided` false; an absent `host` is left out instead of written as null.
    if (!settings.updates.is_default()) {
        const UpdateSettings& updates = settings.updates;
        Json& written = document["updates"];
        written["check"] = updates.check;
        written["told"] = updates.told;
        written["last_read"] = updates.last_read ? Json(*updates.last_read) : Json(nullptr);
        written["latest"] = optional_text<Json>(updates.latest);
        written["read_by"] = optional_text<Json>(updates.read_by);
        if (updates.host) {
            written["host"] = *updates.host;
        }
        written["database_undecided"] = updates.database_undecided;
    }
    return document;
}

common::Result<void> check_one_of(std::string_view name,
                                  const std::string& value,
                                  std::string_view first,
                                  std::string_view second) {
    if (value == first || value == second) {
        return common::ok();
    }
    return common::fail(
        "{} must be '{}' or '{}', got {}", name, first, second, detail::quoted(value));
}

// ---- The members read one by one ----

namespace jt = common::json_tree;

using Snapshot = SettingsSnapshot;

// The last value given for `key` in an object, or null.
const jt::Node* last_member(const jt::Node& object, std::string_view key) {
    // The loop runs on after a match so that a later duplicate wins: `{"python": "a", "python":
    // "b"}` gives "b". A node that is not an object gives null, so callers need not check its kind
    // first.
    const jt::Node* found = nullptr;
    if (object.kind == jt::Node::Kind::object) {
        for (const jt::Member& member : object.members) {
            if (member.key == key) {
                found = &member.value;
            }
        }
    }
    return found;
}

// Accepts null so that it can wrap a last_member lookup directly. The result points into the tree
// and is valid only as long as the tree is.
const std::string* text_of(const jt::Node* node) {
    return node != nullptr && node->kind == jt::Node::Kind::string ? &node->text : nullptr;
}

// The catalogue's rule: any fault in what it reads makes the whole section count as absent.
std::optional<Snapshot::Pictures> catalogue_pictures(const jt::Node& document) {
    auto top = jt::Members::of(document, "struct Settings", {"pictures"});
    if (!top) {
        return std::nullopt;
    }
    Snapshot::Pictures pictures;
    // A missing section gives an empty Pictures, not none: none is kept for a section with a fault
    // in it, so the two cases can be told apart.
    const jt::Node* section = top->optional("pictures");
    if (section == nullptr) {
        return pictures;
    }
    auto members = jt::Members::of(*section, "struct Pictures", {"roots", "thumbs"});
    if (!members) {
        return std::nullopt;
    }
    if (const jt::Node* roots = members->optional("roots")) {
        if (roots->kind != jt::Node::Kind::array) {
            return std::nullopt;
        }
        for (const jt::Node& root : roots->items) {
            const std::string* text = text_of(&root);
            if (text == nullptr) {
                return std::nullopt;
            }
            pictures.roots.push_back(*text);
        }
    }
    if (const jt::Node* thumbs = members->optional("thumbs")) {
        const std::string* text = text_of(thumbs);
        if (text == nullptr) {
            return std::nullopt;
        }
        pictures.thumbs = *text;
    }
    return pictures;
}

// Searches the whole tree but compares names within one object: `{"a": {"x": 1}, "b": {"x": 2}}`
// repeats nothing, `{"a": 1, "a": 2}` does. insert reports false in `second` for a name already in
// the set.
bool repeats_a_name(const jt::Node& node) {
    if (node.kind == jt::Node::Kind::object) {
        std::set<std::string_view> names;
        for (const jt::Member& member : node.members) {
            if (!names.insert(member.key).second || repeats_a_name(member.value)) {
                return true;
            }
        }
    }
    for (const jt::Node& item : node.items) {
        if (repeats_a_name(item)) {
            return true;
        }
    }
    return false;
}

void read_lenient_members(const jt::Node& document, Snapshot& snapshot) {
    snapshot.pictures = catalogue_pictures(document);

    const jt::Node* pictures = last_member(document, "pictures");
    if (const jt::Node* roots = pictures ? last_member(*pictures, "roots") : nullptr;
        roots != nullptr && roots->kind == jt::Node::Kind::array) {
        std::vector<std::string> texts;
        // Skips what is not a string, unlike catalogue_pictures: roots of `["a", 5, "b"]` give "a"
        // and "b" here but leave `snapshot.pictures` none. A list without strings gives an empty
        // vector, while no list at all gives none.
        for (const jt::Node& item : roots->items) {
            if (const std::string* text = text_of(&item)) {
                texts.push_back(*text);
            }
        }
        snapshot.picture_root_texts = std::move(texts);
    }
    const jt::Node* runners = last_member(document, "runners");
    if (const std::string* python = text_of(runners ? last_member(*runners, "python") : nullptr)) {
        snapshot.runner_python = *python;
    }

    // The test covers the whole document, so a name repeated inside an item of `library_sources`
    // also leaves the curator's name none.
    if (!repeats_a_name(document)) {
        const jt::Node* curator = last_member(document, "curator");
        if (const std::string* name = text_of(curator ? last_member(*curator, "name") : nullptr);
            name != nullptr && name->find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
            snapshot.curator_name = *name;
        }
    }
}

common::Result<Settings> strict_settings(const std::filesystem::path& path, std::string_view text) {
    Settings settings;
    TC_TRY(detail::read_document(
        path, text, [&settings](JsonReader& in) { return read_settings(in, settings); }));
    TC_TRY(settings.validate());
    return settings;
}

} // namespace

// Must name every member of UpdateSettings with its initial value. A member forgotten here would
// be dropped on saving whenever the others are at their defaults, because settings_document omits
// the section then.
bool UpdateSettings::is_default() const {
    return check && !told && !database_undecided && !last_read && !latest && !read_by && !host;
}

common::Result<void> Settings::validate() const {
    TC_TRY(check_one_of("database.mode", database.mode, "beside", "packed"));
    TC_TRY(check_one_of("rights.rule", rights.rule, "strict", "wider"));
    TC_TRY(check_one_of("runners.network", runners.network, "replay", "live"));
    return common::ok();
}

common::Result<Settings> load_settings(const std::filesystem::path& folder) {
    return read_settings_snapshot(folder).settings;
}

SettingsSnapshot settings_snapshot(const std::filesystem::path& path, std::string_view text) {
    SettingsSnapshot snapshot;
    snapshot.settings = strict_settings(path, text);
    // Runs whether or not the strict reading succeeded. With a `mode` of "Packed", `settings`
    // holds the validation failure and `runner_python` is still filled; a text that cannot be
    // parsed into a tree leaves the lenient members none.
    if (auto document = jt::parse_tree(text)) {
        read_lenient_members(*document, snapshot);
    }
    return snapshot;
}

SettingsSnapshot read_settings_snapshot(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "settings.json";
    auto text = detail::read_program_file(path);
    if (!text) {
        SettingsSnapshot unreadable;
        unreadable.settings = tl::unexpected(std::move(text.error()));
        return unreadable;
    }
    // Tests whether there was a file, not whether it had content: a file of zero bytes goes on to
    // the parsers. The snapshot returned here already carries the defaults through its member
    // initializer.
    if (!*text) {
        return SettingsSnapshot{};
    }
    return settings_snapshot(path, **text);
}

SettingsSnapshot settings_of(const commands::Context& context) {
    if (context.settings) {
        return *context.settings();
    }
    return read_settings_snapshot(common::app_support_dir(context.environment));
}

std::string settings_text(const Settings& settings) {
    return detail::pretty_text(settings_document(settings));
}

// Starts from the same document as settings_text, so both leave out the same members; the
// conversion to nlohmann::json is what sorts the names.
nlohmann::json settings_value(const Settings& settings) {
    return nlohmann::json(settings_document(settings));
}

// Runs the check that strict_settings applies on reading, so a mode, rule or network value that
// loading would refuse does not replace the existing file.
common::Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings) {
    TC_TRY(settings.validate());
    return write_json_safely(folder / "settings.json", settings_text(settings));
}

// The `replace` handler puts U+FFFD in place of bytes that are not valid UTF-8, where the default
// handler would throw. Validation is not part of this: a section with an unknown `mode` is
// returned, and Settings::validate has to be run on the assembled settings.
template <typename Section>
common::Result<Section> section_from_json(const nlohmann::json& value) {
    // The value is read back through its text so a patched section meets exactly the rules of the
    // file.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JsonReader reader(text, detail::Positions::omitted);
    Section section;
    auto read = read_section(reader, section);
    if (read) {
        read = reader.end();
    }
    if (!read) {
        return common::fail(read.error().text());
    }
    return section;
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// instantiations. A further section type needs a line here as well as a read_section overload.
template common::Result<DatabaseSettings> section_from_json(const nlohmann::json&);
template common::Result<SigningSettings> section_from_json(const nlohmann::json&);
template common::Result<RightsSettings> section_from_json(const nlohmann::json&);
template common::Result<RunnerSettings> section_from_json(const nlohmann::json&);
template common::Result<PictureSettings> section_from_json(const nlohmann::json&);
template common::Result<CuratorSettings> section_from_json(const nlohmann::json&);

} // namespace library::registry
