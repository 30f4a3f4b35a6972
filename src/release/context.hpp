#pragma once

// What a release build needs about the library while the writer's transaction is open: its
// identity, where its release files go, who acts and under which rights rule, and the small rules
// every release path shares (the places, the file-name stem of a collection, the ban on sending
// from a library, the release writer token, the record of a group that no longer exists).

#include "common/result.hpp"
#include "door/pg.hpp"
#include "library/engine.hpp"
#include "rings/ring1/source_db.hpp"
#include "rings/workspace/change.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace release {

using rings::workspace::GroupCore;

// The five places a release goes to, in the order they are listed everywhere.
inline constexpr std::array<std::string_view, 5> PLACES = {
    "apple_tv", "website", "guides", "mobile_app", "google_play"};

// The only rights rule the program builds under; may_send answers the same under "wider".
inline constexpr std::string_view rights_rule_strict = "strict";

// The library as release files and the releases index show it.
struct LibraryReleaseMeta {
    std::string id;
    std::string name;
    std::string label;

    friend bool operator==(const LibraryReleaseMeta&, const LibraryReleaseMeta&) = default;
};

// What one release build needs; each build takes its own copy.
struct ReleaseBuildContext {
    LibraryReleaseMeta meta;
    std::filesystem::path releases_folder;
    std::string actor;
    std::string rights_rule{rights_rule_strict};
    // The picture folders of the settings: a work's picture is named in a file only when one of
    // them holds it as the file is written.
    std::vector<std::filesystem::path> picture_roots{};

    friend bool operator==(const ReleaseBuildContext&, const ReleaseBuildContext&) = default;
};

// Where the context of a database is looked up: the engine's open folders and the folder whose
// settings.json counts.
struct ReleaseSite {
    const library::engine::OpenFolders* open_folders = nullptr;
    std::filesystem::path settings_base;
};

// The context of the open library whose database is `database`: none when no open folder belongs to
// it or its settings.json cannot be read. The actor is "curator:" and the settings' curator name
// unchanged, the picture folders are the settings' `pictures.roots`; a library.json that cannot be
// read gives the meta "library", "Library", "test".
[[nodiscard]] std::optional<ReleaseBuildContext>
ctx_for_apply_with_database(const ReleaseSite& site, std::string_view database);

// "strict", whatever rights.rule says; the settings reader's sentence when settings.json of
// `settings_folder` cannot be read.
[[nodiscard]] common::Result<std::string>
rights_rule_in_force_at_base(const std::filesystem::path& settings_folder);

// Fails with "no release file is ever written from this library" when library.json says sends
// "never", and with the reader's own sentence when it cannot be read.
[[nodiscard]] common::Result<void>
ensure_may_send_from_library(const std::filesystem::path& library_folder);

// One of PLACES exactly; otherwise "place must be one of apple_tv, website, guides, mobile_app,
// google_play, got '{place}'".
[[nodiscard]] common::Result<void> check_place(std::string_view place);

// The slug with ASCII letters, digits, "-" and "_" kept, every run of other characters written as
// one "-", and leading and trailing "-" trimmed; "collection" when nothing is left.
[[nodiscard]] std::string safe_file_stem(std::string_view slug);

// The stem is cut to this many bytes in a file name: the release id keeps names unique, and a
// slug of any length still gives a name the file system takes.
inline constexpr std::size_t file_stem_cut = 120;

// "{stem}.{release id}.json", the stem cut to file_stem_cut bytes.
[[nodiscard]] std::string release_file_name(std::string_view slug, std::string_view release_id);

// Sets trezzolane.release_apply to `token` for the transaction (release_apply needs it); the
// server's text on failure.
[[nodiscard]] common::Result<void> set_release_writer_token(door::pg::Connection& in_transaction,
                                                            std::string_view token);

// The group's core record, or a placeholder titled "Unknown" with slug "unknown" and kind
// "collection" when the group no longer exists; the read's display text on failure.
[[nodiscard]] common::Result<GroupCore> group_or_unknown(const rings::ring1::SourceDb& db,
                                                         std::string_view group_id);

} // namespace release
