#include "release/commands.hpp"

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "groups/groups.hpp"
#include "lib/app_state.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/context.hpp"
#include "release/guide_reference.hpp"
#include "release/hidden.hpp"
#include "release/live_where.hpp"
#include "release/writer.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/change.hpp"
#include "rings/workspace/commands.hpp"

#include <algorithm>
#include <limits>

namespace release::commands {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

constexpr std::int64_t preview_limit_max = 500;

Result<std::string> group_id_of(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, lib::required<std::string>(call, "groupId"));
    return groups::parse_id(text, "group id");
}

// The library folder a send reads library.json from: the releases folder's parent.
Result<std::filesystem::path> library_folder_for_send(const ReleaseAccess& access) {
    if (!access.releases_folder || !access.releases_folder->has_parent_path()) {
        return common::fail(std::string(no_open_library_text));
    }
    return access.releases_folder->parent_path();
}

Result<json> stage_send_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context.state));
    TC_ASSIGN_OR_RETURN(std::string group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(const auto given, lib::required<std::vector<std::string>>(call, "places"));
    TC_ASSIGN_OR_RETURN(const std::filesystem::path library_folder,
                        library_folder_for_send(access));
    TC_TRY(ensure_may_send_from_library(library_folder));
    for (const std::string& place : given) {
        TC_TRY(check_place(place));
    }
    if (given.empty()) {
        return common::fail("choose at least one place to write a release file for");
    }
    // A place named twice is sent once.
    rings::workspace::SendRelease send{.group_id = std::move(group_id), .places = given};
    send.places = rings::ring1::distinct_places(send);
    auto seq = access.workspace->stage(send);
    if (!seq) {
        return common::fail(seq.error().display());
    }
    return json(*seq);
}

Result<json> stage_withdraw_release_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context.state));
    TC_ASSIGN_OR_RETURN(std::string group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(std::string place, lib::required<std::string>(call, "place"));
    TC_TRY(check_place(place));
    auto seq = access.workspace->stage(rings::workspace::WithdrawRelease{
        .group_id = std::move(group_id), .place = std::move(place)});
    if (!seq) {
        return common::fail(seq.error().display());
    }
    return json(*seq);
}

// The folder whose settings.json counts: the engine's, else (no engine) the library folder.
std::filesystem::path settings_base_of(const lib::Call& call,
                                       const std::filesystem::path& library_folder) {
    return call.context.libraries != nullptr ? call.context.libraries->settings_base()
                                             : library_folder;
}

Result<std::string> preview_rule(const lib::Call& call, const ReleaseAccess& access) {
    if (!access.releases_folder) {
        return std::string(rights_rule_strict);
    }
    if (!access.releases_folder->has_parent_path()) {
        return common::fail("library folder missing");
    }
    TC_TRY(ensure_may_send_from_library(access.releases_folder->parent_path()));
    return rights_rule_in_force_at_base(
        settings_base_of(call, access.releases_folder->parent_path()));
}

Result<json> send_preview_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const std::string group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(const auto places, lib::required<std::vector<std::string>>(call, "places"));
    TC_ASSIGN_OR_RETURN(const auto after, lib::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, lib::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::string rule, preview_rule(call, access));
    for (const std::string& place : places) {
        TC_TRY(check_place(place));
    }
    TC_ASSIGN_OR_RETURN(const SendPreview preview,
                        send_preview(access.db, group_id, rule, after, limit));
    return preview.to_json();
}

Result<std::string> work_id_of(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, lib::required<std::string>(call, "workId"));
    auto id = common::parse_uuid(text);
    if (!id) {
        return common::fail(std::string(hidden::not_a_work_text));
    }
    return *id;
}

Result<json> work_set_hidden_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const hidden::HiddenAccess access, hidden::library_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const std::string work_id, work_id_of(call));
    // A reason hides the work; none shows it again.
    TC_ASSIGN_OR_RETURN(const auto reason, lib::optional<std::string>(call, "reason"));
    TC_TRY(hidden::set_hidden(*access.pool,
                              call.context.releases,
                              work_id,
                              reason,
                              rings::ring1::curator_actor(),
                              hidden::new_receipt(reason.has_value())));
    return json(nullptr);
}

Result<json> work_hidden_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const hidden::HiddenAccess access, hidden::library_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const std::string work_id, work_id_of(call));
    TC_ASSIGN_OR_RETURN(const hidden::HiddenState state,
                        hidden::hidden_state(*access.pool, access.releases_folder, work_id));
    return state.to_json();
}

Result<json> live_where_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const auto after, lib::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit, lib::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(LiveWherePage page, live_where_for(access.db, after, limit));
    if (access.releases_folder) {
        live_where_checked(page, *access.releases_folder);
    }
    return page.to_json();
}

Result<json> guide_reference_write_command(const lib::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context.state));
    if (!access.releases_folder) {
        return common::fail("open a library first");
    }
    if (!access.releases_folder->has_parent_path()) {
        return common::fail("library folder missing");
    }
    const std::filesystem::path library_folder = access.releases_folder->parent_path();
    TC_ASSIGN_OR_RETURN(const std::string rule,
                        rights_rule_in_force_at_base(settings_base_of(call, library_folder)));
    TC_ASSIGN_OR_RETURN(const GuideReferenceWritten written,
                        write_guide_reference(access.db, library_folder, rule, common::now()));
    return written.to_json();
}

Result<std::int64_t> count_of(const rings::ring1::SourceDb& db,
                              std::string_view sql,
                              std::string_view group_id,
                              std::string_view rule) {
    auto rows = db.query_opt(sql, {group_id, rule});
    if (!rows) {
        return common::fail(rows.error().display());
    }
    if (rows->row_count() == 0) {
        return std::int64_t{0};
    }
    return rows->int64(0, 0);
}

} // namespace

Result<ReleaseAccess> release_of(const lib::AppState& state) {
    const lib::LibraryIdentity identity = state.library();
    TC_ASSIGN_OR_RETURN(groups::LibraryAccess access, groups::groups_of(state));
    ReleaseAccess release{.db = rings::ring1::SourceDb(access.pool),
                          .workspace = std::move(access.workspace),
                          .releases_folder = std::nullopt};
    // The folder counts only when it belongs to the library whose pool the checks copied.
    if (identity.library && !identity.library->folder.empty() && identity.pool == access.pool) {
        release.releases_folder = std::filesystem::path(identity.library->folder) / "releases";
    }
    return release;
}

Result<std::pair<std::int32_t, std::string>> parse_send_preview_after(std::string_view text) {
    const auto refused = [&] {
        return common::fail("{} is not a valid preview cursor", text);
    };
    const auto bar = text.find('|');
    if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos) {
        return refused();
    }
    std::string_view number = text.substr(0, bar);
    if (number.size() > 1 && number.front() == '+' && number[1] >= '0' && number[1] <= '9') {
        number.remove_prefix(1);
    }
    const auto position = common::parse_int64(number);
    if (!position || *position < std::numeric_limits<std::int32_t>::min() ||
        *position > std::numeric_limits<std::int32_t>::max()) {
        return refused();
    }
    std::string uuid(text.substr(bar + 1));
    if (uuid.size() == 32) {
        // The simple form, without hyphens.
        for (const std::size_t at : {20U, 16U, 12U, 8U}) {
            uuid.insert(at, 1, '-');
        }
    }
    auto id = common::canonical_uuid(uuid);
    if (!id) {
        return refused();
    }
    return std::pair<std::int32_t, std::string>(static_cast<std::int32_t>(*position),
                                                std::move(*id));
}

json SendPreview::to_json() const {
    json held = json::array();
    for (const SendPreviewWork& work : may_not) {
        held.push_back(
            json{{"work_id", work.work_id}, {"title", work.title}, {"reason", work.reason}});
    }
    return json{{"may", may},
                {"may_not", std::move(held)},
                {"may_not_total", may_not_total},
                {"hidden", hidden},
                {"next", next ? json(*next) : json(nullptr)},
                {"rule", rule}};
}

Result<SendPreview> send_preview(const rings::ring1::SourceDb& db,
                                 std::string_view group_id,
                                 std::string_view rule,
                                 const std::optional<std::string>& after,
                                 std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, preview_limit_max);
    std::optional<std::pair<std::int32_t, std::string>> cursor;
    if (after) {
        TC_ASSIGN_OR_RETURN(cursor, parse_send_preview_after(*after));
    }
    const std::optional<std::string> position =
        cursor ? std::optional<std::string>(std::to_string(cursor->first)) : std::nullopt;
    const std::optional<std::string> after_work =
        cursor ? std::optional<std::string>(cursor->second) : std::nullopt;
    const std::string page_limit = std::to_string(limit);
    auto page = db.query(
        R"sql(SELECT i.position, w.id::text, COALESCE(w.title, 'Untitled'),
                     m.reason
              FROM collection_group_items i
              JOIN art_works w ON w.id = i.work_id
              CROSS JOIN LATERAL may_send(w.id, $2) m
              WHERE i.group_id = $1::uuid AND NOT m.allowed
                AND ($3::int IS NULL OR (i.position, w.id) > ($3::int, $4::uuid))
              ORDER BY i.position, w.id
              LIMIT $5::bigint)sql",
        {group_id, rule, position, after_work, page_limit});
    if (!page) {
        return common::fail("{}: {}", release_tables_missing_text, page.error().display());
    }
    SendPreview preview{.rule = std::string(rule)};
    for (int i = 0; i < page->row_count(); ++i) {
        preview.may_not.push_back(
            {.work_id = std::string(page->text(i, 1)),
             .title = std::string(page->text(i, 2)),
             .reason = page->value(i, 3).value_or("cannot go into a release file")});
    }
    if (page->row_count() == limit) {
        const int last = page->row_count() - 1;
        preview.next = fmt::format("{}|{}", page->text(last, 0), page->text(last, 1));
    }
    TC_ASSIGN_OR_RETURN(preview.may,
                        count_of(db,
                                 R"sql(SELECT count(*) FROM collection_group_items i
                                       CROSS JOIN LATERAL may_send(i.work_id, $2) m
                                       WHERE i.group_id = $1::uuid AND m.allowed)sql",
                                 group_id,
                                 rule));
    TC_ASSIGN_OR_RETURN(preview.may_not_total,
                        count_of(db,
                                 R"sql(SELECT count(*) FROM collection_group_items i
                                       CROSS JOIN LATERAL may_send(i.work_id, $2) m
                                       WHERE i.group_id = $1::uuid AND NOT m.allowed)sql",
                                 group_id,
                                 rule));
    TC_ASSIGN_OR_RETURN(preview.hidden,
                        count_of(db,
                                 R"sql(SELECT count(*) FROM collection_group_items i
                                       JOIN art_works w ON w.id = i.work_id
                                       WHERE i.group_id = $1::uuid AND w.hidden_at IS NOT NULL
                                         AND $2::text IS NOT NULL)sql",
                                 group_id,
                                 rule));
    return preview;
}

std::vector<lib::CommandRow> command_rows() {
    using lib::Gate;
    using lib::Runs;
    return {
        {"stage_send", Runs::task, Gate::history_store_writable, &stage_send_command},
        {"stage_withdraw_release",
         Runs::task,
         Gate::history_store_writable,
         &stage_withdraw_release_command},
        {"send_preview", Runs::task, Gate::none, &send_preview_command},
        {"work_set_hidden", Runs::task, Gate::history_store_writable, &work_set_hidden_command},
        {"work_hidden", Runs::task, Gate::none, &work_hidden_command},
        {"live_where", Runs::task, Gate::none, &live_where_command},
        {"guide_reference_write", Runs::task, Gate::none, &guide_reference_write_command},
    };
}

} // namespace release::commands
