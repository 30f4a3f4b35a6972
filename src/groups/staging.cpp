/*
 * Builds complete staged changes for groups: a record edit becomes one whole record, and each item
 * edit becomes the group's entire ordered list rather than a difference. The append, move and
 * selection paths first get a starting list through current_list, rework it in memory and keep
 * every work in it once. All paths end in stage(), which is their last step, so an edit refused by
 * an earlier check or a failed read leaves nothing staged.
 */
#include "groups/staging.hpp"

#include "groups/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace groups {

namespace {

using rings::ring1::SourceDb;
using rings::workspace::Change;
using rings::workspace::GroupSetItems;
using rings::workspace::GroupUpsert;
using rings::workspace::StagedChange;
using rings::workspace::Workspace;

// Lets ring calls be used with the same early-return macros as the rest of this code, by turning
// their result type into common::Result.
template <typename T>
common::Result<T> plain(rings::RingResult<T> result) {
    return std::move(result).to_result();
}

// An empty text counts as blank too, since the search then finds nothing and gives npos.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The characters of UTF-8 text: its bytes that begin one.
std::size_t characters(std::string_view text) {
    // A continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80. For the two
    // bytes C3 A9 (one accented letter) the masks give C0 and 80, so the count is 1. A letter
    // followed by a separate combining accent counts as 2.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
    }));
}

common::Result<std::int64_t> stage(const Workspace& ws, const Change& change) {
    return plain(ws.stage(change));
}

// The group's list as the next promotion would leave it so far: its open staged item list when
// there is one, else its applied items.
common::Result<std::vector<std::string>>
current_list(const SourceDb& db, const Workspace& ws, const std::string& group_id) {
    TC_ASSIGN_OR_RETURN(const std::vector<StagedChange> staged, plain(ws.staged()));
    for (const StagedChange& one : staged) {
        // The first staged list found for the group is returned whole. An empty one is a real
        // answer too: it means the group is to be emptied, so the applied items must not be read
        // in its place.
        if (const auto* items = std::get_if<GroupSetItems>(&one.change.value());
            items != nullptr && items->group_id == group_id) {
            return items->work_ids_in_order;
        }
    }
    return plain(read_items(db, group_id));
}

} // namespace

common::Result<std::int64_t>
stage_group_upsert(const SourceDb& db, const Workspace& ws, const nlohmann::json& group_json) {
    TC_ASSIGN_OR_RETURN(rings::workspace::GroupCore group,
                        rings::workspace::group_core_from_json(group_json));
    TC_TRY(check_kind(group.kind));
    // Tested before the allowed characters, so a slug of spaces is reported as missing rather than
    // as badly spelled.
    if (blank(group.slug)) {
        return common::fail("a group needs a slug");
    }
    if (!slug_characters_ok(group.slug)) {
        return common::fail("a group slug may hold only letters, digits, - and _");
    }
    if (blank(group.title)) {
        return common::fail("a group needs a title");
    }
    if (characters(group.title) > longest_group_title) {
        return common::fail("a group title may hold at most {} characters; this one holds {}",
                            longest_group_title,
                            characters(group.title));
    }
    // The group's own row is left out, or restaging a group with an unchanged slug would clash
    // with itself. There is no other filter, so the slug of every other row counts as taken.
    auto others =
        db.query("SELECT slug FROM collection_groups WHERE group_id <> $1", {group.group_id});
    // Handled by hand instead of through the macro, so that the message can say the group tables
    // are missing before giving the database's error.
    if (!others) {
        return common::fail("{}: {}", rings::ring1::groups_missing_text, others.error().display());
    }
    std::set<std::string> taken;
    for (int row = 0; row < others->row_count(); ++row) {
        taken.emplace(others->text(row, 0));
    }
    TC_ASSIGN_OR_RETURN(const std::vector<StagedChange> staged, plain(ws.staged()));
    for (const StagedChange& one : staged) {
        // Slugs waiting in other groups' staged records count as well, or two new groups could be
        // staged with the same slug. A group with both an applied and a staged slug blocks both.
        if (const auto* upsert = std::get_if<GroupUpsert>(&one.change.value());
            upsert != nullptr && upsert->group.group_id != group.group_id) {
            taken.insert(upsert->group.slug);
        }
    }
    // Needs the full set of applied and staged slugs, so it comes after both reads. The slug
    // staged can differ from the one asked for, and the caller gets back only the sequence number.
    group.slug = unique_slug(group.slug, taken);
    return stage(ws, GroupUpsert{.group = std::move(group)});
}

common::Result<std::int64_t> stage_group_items(const Workspace& ws,
                                               const common::GroupId& group,
                                               const std::vector<std::string>& work_ids_in_order) {
    const std::string& group_id = group.text();
    TC_ASSIGN_OR_RETURN(std::vector<std::string> ids, parse_work_ids(work_ids_in_order));
    // A group holds each work once: a repeated work would stop every later promotion.
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        // insert reports false for an id already seen, so the first repeat ends the call and is
        // the one named.
        if (!seen.insert(id).second) {
            return common::fail("work {} is in the list twice; a collection holds each work once",
                                id);
        }
    }
    return stage(ws, GroupSetItems{.group_id = group_id, .work_ids_in_order = ids});
}

common::Result<std::int64_t> stage_group_append_for(const SourceDb& db,
                                                    const Workspace& ws,
                                                    const common::GroupId& group,
                                                    const std::vector<std::string>& work_ids) {
    const std::string& group_id = group.text();
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> added, parse_work_ids(work_ids));
    TC_ASSIGN_OR_RETURN(std::vector<std::string> list, current_list(db, ws, group_id));
    std::set<std::string> present(list.begin(), list.end());
    for (const std::string& work : added) {
        // The set grows with each work added, so repeats within the request are dropped too: the
        // list a, b with b, c, c appended becomes a, b, c. Works already present keep their
        // places.
        if (present.insert(work).second) {
            list.push_back(work);
        }
    }
    return stage(ws, GroupSetItems{.group_id = group_id, .work_ids_in_order = list});
}

common::Result<std::int64_t> stage_group_move_for(const SourceDb& db,
                                                  const Workspace& ws,
                                                  const common::GroupId& group,
                                                  const std::vector<std::string>& work_ids,
                                                  std::int64_t to_position) {
    const std::string& group_id = group.text();
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> moved, parse_work_ids(work_ids));
    if (moved.empty()) {
        return common::fail("a move names no works");
    }
    TC_ASSIGN_OR_RETURN(const std::vector<std::string> list, current_list(db, ws, group_id));
    const auto n = static_cast<std::int64_t>(list.size());
    // For an empty group n is 0 and every position is refused. The lower bound also protects the
    // unsigned cast below, where position 0 would turn into a huge offset.
    if (to_position < 1 || to_position > n) {
        return common::fail("to_position must be between 1 and {} (the group's item count), got {}",
                            n,
                            to_position);
    }
    // The block is later inserted without looking at the old list, so without this check a move
    // could add a work to the group.
    const std::set<std::string> members(list.begin(), list.end());
    for (const std::string& work : moved) {
        if (!members.contains(work)) {
            return common::fail("work {} is not an item of group {}", work, group_id);
        }
    }
    std::vector<std::string> block;
    std::set<std::string> in_block;
    for (const std::string& work : moved) {
        // The first mention of a work fixes its place in the block: c, a, c becomes c, a.
        if (in_block.insert(work).second) {
            block.push_back(work);
        }
    }
    std::vector<std::string> rest;
    for (const std::string& work : list) {
        if (!in_block.contains(work)) {
            rest.push_back(work);
        }
    }
    // A position past the rest puts the block at the end, so every item stays exactly once.
    const auto before =
        std::min<std::size_t>(static_cast<std::size_t>(to_position - 1), rest.size());
    // With the list a, b, c, d, e, moving d, b to position 2 leaves the rest a, c, e; one of these
    // goes before the block, giving a, d, b, c, e. For position 5 the offset 4 is cut to 3, giving
    // a, c, e, d, b.
    std::vector<std::string> order(rest.begin(),
                                   rest.begin() + static_cast<std::ptrdiff_t>(before));
    order.insert(order.end(), block.begin(), block.end());
    order.insert(order.end(), rest.begin() + static_cast<std::ptrdiff_t>(before), rest.end());
    return stage(ws, GroupSetItems{.group_id = group_id, .work_ids_in_order = order});
}

common::Result<std::int64_t> stage_group_from_selection_for(const SourceDb& db,
                                                            const Workspace& ws,
                                                            const common::GroupId& group,
                                                            std::string_view selection_id_text,
                                                            std::string_view mode) {
    const std::string& group_id = group.text();
    TC_ASSIGN_OR_RETURN(const std::string selection_id,
                        parse_id(selection_id_text, "selection id"));
    if (mode != "replace" && mode != "append") {
        return common::fail("mode must be 'replace' or 'append', got '{}'", mode);
    }
    TC_ASSIGN_OR_RETURN(const auto core, plain(read_group_core(db, group_id)));
    // A group not yet applied is accepted if its record is staged; with neither, the item list
    // would belong to no known group.
    if (!core) {
        TC_ASSIGN_OR_RETURN(const std::vector<StagedChange> staged, plain(ws.staged()));
        const bool staged_group = std::any_of(staged.begin(), staged.end(), [&](const auto& one) {
            const auto* upsert = std::get_if<GroupUpsert>(&one.change.value());
            return upsert != nullptr && upsert->group.group_id == group_id;
        });
        if (!staged_group) {
            return common::fail("no group {}: stage its record first, or choose one that exists",
                                group_id);
        }
    }
    TC_ASSIGN_OR_RETURN(
        const auto selection,
        plain(db.query_opt("SELECT n FROM trezzolane_workspace.selections WHERE selection_id = $1",
                           {selection_id})));
    // Only the row's existence matters, not its n. It tells an unknown selection from a saved one
    // that holds no works.
    if (selection.row_count() == 0) {
        return common::fail("no saved selection {}", selection_id);
    }
    TC_ASSIGN_OR_RETURN(const auto works,
                        plain(db.query("SELECT work_id FROM trezzolane_workspace.selection_works "
                                       "WHERE selection_id = $1 ORDER BY work_id",
                                       {selection_id})));
    std::vector<std::string> list;
    // In replace mode the list stays empty and the current items are not read, so a selection
    // without works stages an empty list. In append mode the same selection stages the current
    // list unchanged.
    if (mode == "append") {
        TC_ASSIGN_OR_RETURN(list, current_list(db, ws, group_id));
    }
    std::set<std::string> present(list.begin(), list.end());
    for (int row = 0; row < works.row_count(); ++row) {
        std::string work(works.text(row, 0));
        // The set takes its own copy first, which is why the string can then be moved into the
        // list.
        if (present.insert(work).second) {
            list.push_back(std::move(work));
        }
    }
    return stage(ws, GroupSetItems{.group_id = group_id, .work_ids_in_order = list});
}

} // namespace groups
