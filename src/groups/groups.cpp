/*
 * Holds the checks and conversions that stand between a group command's raw input and the
 * database. groups_of takes the state's target, pool and workspace, runs groups_guard first and
 * hands out shared ownership of the last two. The cursor functions are a pair: what
 * encode_groups_cursor writes, decode_groups_cursor reads back, with the id put through parse_id.
 * Slugs are compared without regard to ASCII case, and checks report by returning a failure or
 * false.
 */
#include "groups/groups.hpp"

#include "commands/app_state.hpp"
#include "commands/command.hpp"
#include "common/app_support.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "rings/workspace/change.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace groups {

namespace {

// Changes just the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The first `count` characters (UTF-8 code points) of the text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    std::size_t seen = 0;
    while (at < text.size() && seen < count) {
        ++at;
        // Continuation bytes have the form 10xxxxxx and belong to the character already begun. For
        // "é", two bytes long, a count of 1 thus returns both bytes instead of half a character.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
            ++at;
        }
        ++seen;
    }
    return text.substr(0, at);
}

constexpr std::string_view cursor_refusal = "the page cursor is not one this tool handed out";

} // namespace

common::Result<void> check_kind(std::string_view kind) {
    for (std::string_view known : GROUP_KINDS) {
        if (kind == known) {
            return common::ok();
        }
    }
    return common::fail("unknown group kind '{}'; the kinds are one constant (assumption A1): {}",
                        kind,
                        fmt::join(GROUP_KINDS, ", "));
}

bool slug_characters_ok(std::string_view slug) {
    if (slug.empty()) {
        return false;
    }
    for (const char c : slug) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A free slug is returned whole, even beyond slug_cut. With "monet" and "monet-2" taken, "Monet"
// becomes "Monet-3". Trailing hyphens leave the head so that "blue-" gives "blue-2" and not
// "blue--2". The loop ends because the taken set is finite and different n give different
// candidates.
std::string unique_slug(std::string_view slug, const std::set<std::string>& taken) {
    std::set<std::string> lookup;
    for (const std::string& one : taken) {
        lookup.insert(ascii_lower(one));
    }
    auto free = [&](std::string_view candidate) {
        return !lookup.contains(ascii_lower(candidate));
    };
    if (free(slug)) {
        return std::string(slug);
    }
    for (std::uint32_t n = 2;; ++n) {
        const std::string suffix = fmt::format("-{}", n);
        // The sizes are unsigned, so the comparison keeps the subtraction from wrapping around.
        // For "-2" the room is 46 characters, for "-10" it is 45.
        const std::size_t room = suffix.size() > slug_cut ? 0 : slug_cut - suffix.size();
        std::string head(first_characters(slug, room));
        while (!head.empty() && head.back() == '-') {
            head.pop_back();
        }
        std::string candidate = head + suffix;
        if (free(candidate)) {
            return candidate;
        }
    }
}

common::Result<void> groups_guard(const common::Environment& environment,
                                  const std::optional<std::string>& target,
                                  const std::optional<std::string>& database) {
    if (!target) {
        return common::fail("no database target is set; the groups commands run through the door "
                            "(target 'local', a database name)");
    }
    if (!database) {
        return common::fail("no database name is set; the groups commands run through the door "
                            "(target 'local', a database name)");
    }
    // The configuration is only checked and thrown away: no password is asked for it.
    const door::Setup setup{.real_app_support_dir = common::real_app_support_dir(environment),
                            .environment = {},
                            .app_password = [] {
                                return common::Result<std::string>(std::string());
                            }};
    TC_TRY(door::build_config(setup, *target, *database));
    return common::ok();
}

// The state is read once, so the checks and the returned pointers come from the same snapshot. The
// guard runs before the pool check, so a refused target is reported even when no library is open.
common::Result<LibraryAccess> groups_of(const commands::Context& context) {
    commands::OpenTargetAndRings open = context.state.target_and_rings();
    TC_TRY(groups_guard(context.environment, open.target, open.database));
    if (!open.pool) {
        return common::fail(std::string(commands::no_library_text));
    }
    if (!open.workspace) {
        return common::fail(
            "The workspace is not open — no changes can be made safely until it is");
    }
    return LibraryAccess{.pool = std::move(open.pool), .workspace = std::move(open.workspace)};
}

// With the replace handler, invalid UTF-8 in a title becomes a replacement character; the default
// handler would throw. Such a title comes back from the cursor altered.
std::string encode_groups_cursor(std::string_view title, std::string_view group_id) {
    const nlohmann::json pair = nlohmann::json::array({std::string(title), std::string(group_id)});
    return pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<std::pair<std::string, std::string>> decode_groups_cursor(std::string_view cursor) {
    // The cursor is a flat pair of texts; anything nested is not one of ours and is never parsed.
    if (!common::json_within(cursor, std::size_t{256} << 10, 1)) {
        return common::fail(std::string(cursor_refusal));
    }
    auto parsed = common::parse_json_strict(cursor);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
        !(*parsed)[1].is_string()) {
        return common::fail(std::string(cursor_refusal));
    }
    const std::string id_text = (*parsed)[1].get<std::string>();
    TC_ASSIGN_OR_RETURN(std::string id, parse_id(id_text, "group id in the page cursor"));
    return std::pair<std::string, std::string>((*parsed)[0].get<std::string>(), std::move(id));
}

common::Result<std::string> parse_id(std::string_view text, std::string_view what) {
    auto id = common::parse_uuid(text);
    if (!id) {
        return common::fail("{} is not a valid {}", text, what);
    }
    return *id;
}

// One bad id fails the whole list and no partial result is returned. Duplicates are kept, and an
// empty list gives an empty list.
common::Result<std::vector<std::string>> parse_work_ids(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    ids.reserve(texts.size());
    for (const std::string& text : texts) {
        TC_ASSIGN_OR_RETURN(std::string id, parse_id(text, "work id"));
        ids.push_back(std::move(id));
    }
    return ids;
}

common::Result<void> check_file_name_parts(std::string_view kind, std::string_view slug) {
    if (!check_kind(kind)) {
        return common::fail("the group's kind '{}' cannot name a file", kind);
    }
    // size() counts bytes, which equals the number of characters here because the check before it
    // lets just ASCII through.
    if (!slug_characters_ok(slug) || slug.size() > 200) {
        return common::fail("the group's slug '{}' cannot name a file", slug);
    }
    return common::ok();
}

} // namespace groups
