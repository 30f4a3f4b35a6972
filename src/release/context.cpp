/*
 * Answers the questions that release paths share: which library a release is built for, whether
 * that library may send, and which places and file names are valid. ctx_for_apply_with_database
 * goes from a database name to its open folder and reads settings.json and library.json afresh on
 * each call. No state is kept here; set_release_writer_token changes a setting, but only in the
 * caller's transaction.
 */
#include "release/context.hpp"

#include "common/label.hpp"
#include "library/registry.hpp"
#include "rings/ring1/group_reads.hpp"

#include <fmt/format.h>

namespace release {

std::optional<ReleaseBuildContext> ctx_for_apply_with_database(const ReleaseSite& site,
                                                               std::string_view database) {
    if (site.open_folders == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> folder = site.open_folders->folder_for(database);
    if (!folder) {
        return std::nullopt;
    }
    // Settings are required and library.json is not: the actor is named from the settings, so
    // there is no context without them, while an unreadable library.json leaves the default meta
    // below.
    auto settings = library::registry::load_settings(site.settings_base);
    if (!settings) {
        return std::nullopt;
    }
    ReleaseBuildContext context{
        .meta = {.id = "library", .name = "Library", .label = "test"},
        .releases_folder = *folder / "releases",
        .actor = "curator:" + common::label_text(settings->curator.name),
        .picture_roots = std::vector<std::filesystem::path>(settings->pictures.roots.begin(),
                                                            settings->pictures.roots.end()),
    };
    if (auto file = library::registry::load_library_file(*folder)) {
        context.meta = {
            .id = file->id, .name = common::label_text(file->name), .label = file->label};
    }
    return context;
}

common::Result<std::string>
rights_rule_in_force_at_base(const std::filesystem::path& settings_folder) {
    // The settings are loaded only so that an unreadable file stops the caller; their values are
    // dropped.
    TC_TRY(library::registry::load_settings(settings_folder));
    return std::string(rights_rule_strict);
}

common::Result<void> ensure_may_send_from_library(const std::filesystem::path& library_folder) {
    TC_ASSIGN_OR_RETURN(const library::registry::LibraryFile file,
                        library::registry::load_library_file(library_folder));
    if (file.sends == "never") {
        return common::fail("no release file is ever written from this library");
    }
    return common::ok();
}

common::Result<void> check_place(std::string_view place) {
    for (const std::string_view known : PLACES) {
        if (place == known) {
            return common::ok();
        }
    }
    return common::fail("place must be one of {}, got '{}'", fmt::join(PLACES, ", "), place);
}

std::string safe_file_stem(std::string_view slug) {
    std::string stem;
    for (const char c : slug) {
        // The test is made byte by byte, so both bytes of an accented letter count as other
        // characters: "Café & Bar" gives "Caf-Bar", with one hyphen for the whole run.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (kept) {
            stem.push_back(c);
        } else if (stem.empty() || stem.back() != '-') {
            stem.push_back('-');
        }
    }
    const std::size_t first = stem.find_first_not_of('-');
    if (first == std::string::npos) {
        return "collection";
    }
    const std::size_t last = stem.find_last_not_of('-');
    return stem.substr(first, last - first + 1);
}

std::string release_file_name(std::string_view slug, std::string_view release_id) {
    std::string stem = safe_file_stem(slug);
    // The stem never begins with a hyphen, so the trim cannot empty it. With 119 letters, a hyphen
    // and more text, the cut leaves the hyphen last and the trim brings the stem to 119 bytes.
    if (stem.size() > file_stem_cut) {
        // The stem is ASCII, so any cut is a whole character; a hyphen left at the cut goes too.
        stem.resize(file_stem_cut);
        stem.erase(stem.find_last_not_of('-') + 1);
    }
    return fmt::format("{}.{}.json", stem, release_id);
}

common::Result<void> set_release_writer_token(door::pg::Connection& in_transaction,
                                              std::string_view token) {
    // The last argument, true, makes the setting local to the transaction: it is gone after commit
    // or rollback and must be set again in the next one.
    TC_TRY(in_transaction.exec("SELECT set_config('trezzolane.release_apply', $1, true)", {token}));
    return common::ok();
}

common::Result<GroupCore> group_or_unknown(const rings::ring1::SourceDb& db,
                                           std::string_view group_id) {
    auto read = rings::ring1::read_group_core(db, group_id);
    if (!read) {
        return common::fail(read.error().display());
    }
    // A read that worked but found no group is not a failure; it falls through to the placeholder.
    if (*read) {
        return std::move(**read);
    }
    return GroupCore{.group_id = std::string(group_id),
                     .kind = "collection",
                     .slug = "unknown",
                     .title = "Unknown",
                     .cover_work_ids = {}};
}

} // namespace release
