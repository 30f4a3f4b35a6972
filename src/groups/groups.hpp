#pragma once

// The small rules every group command shares before it touches the database: the kinds, the slug
// rule, the guard on the door target and database name, the access to the open library, the
// groups page cursor, lists of work ids, and the check of a kind and slug that are to name a file.

#include "common/environment.hpp"
#include "common/result.hpp"
#include "door/door.hpp"
#include "rings/ring1/group_reads.hpp"

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commands {
struct Context;
}

namespace rings::workspace {
class Workspace;
}

namespace groups {

using rings::ring1::read_group_core;
using rings::ring1::read_items;
using rings::ring1::read_publication;

inline constexpr std::array<std::string_view, 4> GROUP_KINDS = {
    "museum", "artist", "collection", "movement"};

// A suffixed slug is at most this many characters long.
inline constexpr std::size_t slug_cut = 48;

// Accepts exactly one of GROUP_KINDS; otherwise "unknown group kind '{}'; the kinds are one
// constant (assumption A1): museum, artist, collection, movement".
[[nodiscard]] common::Result<void> check_kind(std::string_view kind);

// Whether the slug holds only ASCII letters, digits, "-" and "_" (and at least one of them).
[[nodiscard]] bool slug_characters_ok(std::string_view slug);

// The slug unchanged when no taken slug equals it ignoring ASCII case; otherwise the first free
// "{head}-{n}" for n = 2, 3, ..., the head being the slug's first 48 - len("-n") characters with
// trailing hyphens removed. Never fails.
[[nodiscard]] std::string unique_slug(std::string_view slug, const std::set<std::string>& taken);

// The refusals, in this order: no target, no database name, then the door's own refusal of the
// pair ("REFUSING TO CONNECT: ..."), with the application-support folder of the environment the
// program captured at its start. Opens no connection.
[[nodiscard]] common::Result<void> groups_guard(const common::Environment& environment,
                                                const std::optional<std::string>& target,
                                                const std::optional<std::string>& database);

struct LibraryAccess {
    std::shared_ptr<door::Pool> pool;
    std::shared_ptr<rings::workspace::Workspace> workspace;
};

// The guard on the state's target and name, then "No library is open. Open or create one first."
// without a pool, then "The workspace is not open — no changes can be made safely until it is"
// without a workspace.
[[nodiscard]] common::Result<LibraryAccess> groups_of(const commands::Context& context);

// The compact JSON array [title, group id].
[[nodiscard]] std::string encode_groups_cursor(std::string_view title, std::string_view group_id);

// (title, lower-case group id); fails with "the page cursor is not one this tool handed out", or
// "{} is not a valid group id in the page cursor".
[[nodiscard]] common::Result<std::pair<std::string, std::string>>
decode_groups_cursor(std::string_view cursor);

// The id as its lower-case text (common::parse_uuid), or "{} is not a valid {}" with the text and
// `what` ("work id", "selection id", "group id in the page cursor"). A command's group id argument
// is a common::GroupId (common::group_id_argument).
[[nodiscard]] common::Result<std::string> parse_id(std::string_view text, std::string_view what);

// Each text as a lower-case UUID, in order; the first that is not one fails ("work id").
[[nodiscard]] common::Result<std::vector<std::string>>
parse_work_ids(const std::vector<std::string>& texts);

// A kind and slug as they came back from the database, checked before they name a file: the kind
// must be one of GROUP_KINDS and the slug 1 to 200 characters of ASCII letters, digits, "-" and
// "_", so neither can lead a path elsewhere or make an unwritable name. Fails with "the group's
// kind '{}' cannot name a file" or "the group's slug '{}' cannot name a file".
[[nodiscard]] common::Result<void> check_file_name_parts(std::string_view kind,
                                                         std::string_view slug);

} // namespace groups
