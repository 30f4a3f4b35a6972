/*
 * Turns command calls into release work: staging sends and withdrawals, previewing a send, hiding
 * works, paging through live releases and writing the guide reference. command_rows ties command
 * names to handlers. A handler takes its access from release_of or hidden::library_of, reads its
 * arguments, makes its checks and only then stages, reads or writes; the first failure ends the
 * call with its text. Sends and withdrawals are only staged here and answer with the value the
 * workspace's stage returned.
 */
#include "release/commands.hpp"

#include "commands/app_state.hpp"
#include "common/id.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "groups/groups.hpp"
#include "library/commands.hpp"
#include "library/engine.hpp"
#include "library/registry.hpp"
#include "release/context.hpp"
#include "release/guide_reference.hpp"
#include "release/hidden.hpp"
#include "release/live_where.hpp"
#include "release/preview.hpp"
#include "release/writer.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/change.hpp"

#include <algorithm>
#include <limits>

namespace release::commands {

namespace {

using common::Result;
using json = nlohmann::ordered_json;

// Staging, withdrawing and previewing take their groupId through here, so a text that
// group_id_argument refuses fails alike in all three, before anything is staged or read.
Result<common::GroupId> group_id_of(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, ::commands::required<std::string>(call, "groupId"));
    return common::group_id_argument(text);
}

// The library folder a send reads library.json from: the releases folder's parent.
Result<std::filesystem::path> library_folder_for_send(const ReleaseAccess& access) {
    // The folder is unset when release_of could not tie it to the pool in use; there is then no
    // library.json to ask, so the send is refused. A bare relative "releases" has no parent path
    // and is refused too.
    if (!access.releases_folder || !access.releases_folder->has_parent_path()) {
        return common::fail(std::string(no_open_library_text));
    }
    return access.releases_folder->parent_path();
}

// The refusals come before stage, so a refused call stages nothing. The ban in library.json is
// asked before the places are checked, so a library whose sends is "never" gives that text even
// when a place is wrong as well.
Result<json> stage_send_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(const auto given,
                        ::commands::required<std::vector<std::string>>(call, "places"));
    TC_ASSIGN_OR_RETURN(const std::filesystem::path library_folder,
                        library_folder_for_send(access));
    TC_TRY(ensure_may_send_from_library(library_folder));
    for (const std::string& place : given) {
        TC_TRY(check_place(place));
    }
    // The loop above checks nothing when the list is empty, so an empty send has to be refused
    // here.
    if (given.empty()) {
        return common::fail("choose at least one place to write a release file for");
    }
    // A place named twice is sent once.
    rings::workspace::SendRelease send{.group_id = group_id.text(), .places = given};
    // distinct_places takes the send itself, so the list is replaced after the send is built;
    // "guides", "website", "guides" comes down to two places.
    send.places = rings::ring1::distinct_places(send);
    auto seq = access.workspace->stage(send);
    if (!seq) {
        return common::fail(seq.error().display());
    }
    return json(*seq);
}

// Asks neither for the library folder nor for the sends setting, unlike a send: a live release can
// still be withdrawn from a library that may not send. One call names one place, so leaving two
// places takes two calls.
Result<json> stage_withdraw_release_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(std::string place, ::commands::required<std::string>(call, "place"));
    TC_TRY(check_place(place));
    auto seq = access.workspace->stage(
        rings::workspace::WithdrawRelease{.group_id = group_id.text(), .place = std::move(place)});
    if (!seq) {
        return common::fail(seq.error().display());
    }
    return json(*seq);
}

// The folder whose settings.json counts: the engine's, else (no engine) the library folder.
std::filesystem::path settings_base_of(const ::commands::Call& call,
                                       const std::filesystem::path& library_folder) {
    // The preview and the guide reference both take their settings folder from here, so for the
    // same call context they read the same settings.json.
    return call.context.libraries != nullptr ? call.context.libraries->settings_base()
                                             : library_folder;
}

// Without a known folder there is no library.json or settings.json to read, and the preview goes
// on under "strict", where stage_send_command would refuse. With a folder, the ban on sending and
// an unreadable settings.json both stop the preview.
Result<std::string> preview_rule(const ::commands::Call& call, const ReleaseAccess& access) {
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

Result<json> send_preview_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context));
    TC_ASSIGN_OR_RETURN(const common::GroupId group_id, group_id_of(call));
    TC_ASSIGN_OR_RETURN(const auto places,
                        ::commands::required<std::vector<std::string>>(call, "places"));
    TC_ASSIGN_OR_RETURN(const auto after, ::commands::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit,
                        ::commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(const std::string rule, preview_rule(call, access));
    // The places are checked but not handed to send_preview, so the page does not depend on which
    // valid places are named. An empty list passes here, unlike in stage_send_command.
    for (const std::string& place : places) {
        TC_TRY(check_place(place));
    }
    // The cursor stays empty when "after" is not given; a text that does not parse fails the call
    // instead of counting as no cursor.
    std::optional<PreviewCursor> cursor;
    if (after) {
        TC_ASSIGN_OR_RETURN(cursor, parse_send_preview_after(*after));
    }
    TC_ASSIGN_OR_RETURN(
        const SendPreview preview,
        read_release_tables<SendPreview>(
            *access.pool, library::held_table_wait(call), [&](const rings::ring1::SourceDb& db) {
                // read_release_tables may run this up to release_read_tries times after conflicts,
                // so it must only read and leave its captures unchanged.
                return send_preview(db, group_id, rule, cursor, limit);
            }));
    return preview.to_json();
}

// Whatever reason WorkId::parse had, the caller gets the one sentence that both hidden-work
// commands share.
Result<common::WorkId> work_id_of(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const std::string text, ::commands::required<std::string>(call, "workId"));
    auto id = common::WorkId::parse(text);
    if (!id) {
        return common::fail(std::string(hidden::not_a_work_text));
    }
    return *std::move(id);
}

Result<json> work_set_hidden_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const hidden::HiddenAccess access, hidden::library_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const common::WorkId work_id, work_id_of(call));
    // A reason hides the work; none shows it again.
    TC_ASSIGN_OR_RETURN(const auto reason, ::commands::optional<std::string>(call, "reason"));
    // The receipt is made from the presence of the same reason that set_hidden gets, so the two
    // agree on whether the work is being hidden or shown again.
    TC_TRY(hidden::set_hidden(
        *access.pool,
        call.context.releases,
        work_id,
        reason,
        rings::ring1::curator_actor(library::registry::settings_of(call.context)),
        hidden::new_receipt(reason.has_value())));
    return json(nullptr);
}

// Reads through library::read_for_command, not read_release_tables, so that helper's retries and
// its missing-tables text are not part of this path.
Result<json> work_hidden_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const hidden::HiddenAccess access, hidden::library_of(call.context.state));
    TC_ASSIGN_OR_RETURN(const common::WorkId work_id, work_id_of(call));
    TC_ASSIGN_OR_RETURN(const hidden::HiddenState state,
                        library::read_for_command<hidden::HiddenState>(
                            call, *access.pool, [&](door::pg::Connection& connection) {
                                return hidden::hidden_state(
                                    connection, access.releases_folder, work_id);
                            }));
    return state.to_json();
}

Result<json> live_where_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context));
    TC_ASSIGN_OR_RETURN(const auto after, ::commands::optional<std::string>(call, "after"));
    TC_ASSIGN_OR_RETURN(const std::int64_t limit,
                        ::commands::required<std::int64_t>(call, "limit"));
    TC_ASSIGN_OR_RETURN(
        LiveWherePage page,
        read_release_tables<LiveWherePage>(
            *access.pool, library::held_table_wait(call), [&](const rings::ring1::SourceDb& db) {
                return live_where_for(db, after, limit);
            }));
    // The folder is looked at after the read has ended, so no database transaction stays open
    // during the file checks. Without a known folder the page goes out as the tables gave it.
    if (access.releases_folder) {
        live_where_checked(page, *access.releases_folder);
    }
    return page.to_json();
}

Result<json> guide_reference_write_command(const ::commands::Call& call) {
    TC_ASSIGN_OR_RETURN(const ReleaseAccess access, release_of(call.context));
    if (!access.releases_folder) {
        return common::fail("open a library first");
    }
    if (!access.releases_folder->has_parent_path()) {
        return common::fail("library folder missing");
    }
    const std::filesystem::path library_folder = access.releases_folder->parent_path();
    // The rule is read first, so an unreadable settings.json fails the call before
    // write_guide_reference has started.
    TC_ASSIGN_OR_RETURN(const std::string rule,
                        rights_rule_in_force_at_base(settings_base_of(call, library_folder)));
    TC_ASSIGN_OR_RETURN(const GuideReferenceWritten written,
                        write_guide_reference(access.db, library_folder, rule, common::now()));
    return written.to_json();
}

} // namespace

// In PostgreSQL 40P01 is the deadlock and 40001 the serialization failure. An empty code matches
// neither, so a read that failed without a server code is not tried again.
bool ended_on_a_conflict(std::string_view sqlstate) {
    return sqlstate == "40P01" || sqlstate == "40001";
}

Result<ReleaseAccess> release_of(const ::commands::Context& context) {
    // The identity and the pool are fetched in two steps, and another library may be opened
    // between them. The pool comparison below notices that and leaves the folder unset.
    const ::commands::LibraryIdentity identity = context.state.library();
    TC_ASSIGN_OR_RETURN(groups::LibraryAccess access, groups::groups_of(context));
    // The pool is copied, not moved, because the comparison below still reads access.pool.
    ReleaseAccess release{.db = rings::ring1::SourceDb(access.pool),
                          .workspace = std::move(access.workspace),
                          .releases_folder = std::nullopt,
                          .pool = access.pool};
    // The folder counts only when it belongs to the library whose pool the checks copied.
    if (identity.library && !identity.library->folder.empty() && identity.pool == access.pool) {
        release.releases_folder = std::filesystem::path(identity.library->folder) / "releases";
    }
    return release;
}

Result<PreviewCursor> parse_send_preview_after(std::string_view text) {
    const auto refused = [&] {
        return common::fail("{} is not a valid preview cursor", text);
    };
    const auto bar = text.find('|');
    // Exactly one bar is accepted: "3" and "3|a|b" are both refused. The npos test must stay
    // first, since npos + 1 wraps round to 0 and the second search would start at the front.
    if (bar == std::string_view::npos || text.find('|', bar + 1) != std::string_view::npos) {
        return refused();
    }
    std::string_view number = text.substr(0, bar);
    // A plus is dropped only before a digit: "+7" becomes "7", while "+-7" goes to parse_int64 as
    // it stands. The size test keeps number[1] within the text.
    if (number.size() > 1 && number.front() == '+' && number[1] >= '0' && number[1] <= '9') {
        number.remove_prefix(1);
    }
    const auto position = common::parse_int64(number);
    // Parsing as 64 bits lets 2147483648 be seen as out of range and refused, where the cast below
    // would change its value.
    if (!position || *position < std::numeric_limits<std::int32_t>::min() ||
        *position > std::numeric_limits<std::int32_t>::max()) {
        return refused();
    }
    auto id = common::parse_uuid(text.substr(bar + 1));
    if (!id) {
        return refused();
    }
    return PreviewCursor(static_cast<std::int32_t>(*position), std::move(*id));
}

// The keys of a row must agree in name and type with what its handler asks for through required
// and optional, so a change to one needs the same change to the other. guide_reference_write lists
// no keys because its handler reads no argument.
std::vector<::commands::CommandRow> command_rows() {
    using ::commands::Gate;
    using ::commands::Runs;
    return {
        {"stage_send",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_send_command,
         {::commands::required_key<std::string>("groupId"),
          ::commands::required_key<std::vector<std::string>>("places")}},
        {"stage_withdraw_release",
         Runs::library_write,
         Gate::history_store_writable,
         &stage_withdraw_release_command,
         {::commands::required_key<std::string>("groupId"),
          ::commands::required_key<std::string>("place")}},
        {"send_preview",
         Runs::library_read,
         Gate::none,
         &send_preview_command,
         {::commands::required_key<std::string>("groupId"),
          ::commands::required_key<std::vector<std::string>>("places"),
          ::commands::optional_key<std::string>("after"),
          ::commands::required_key<std::int64_t>("limit")}},
        {"work_set_hidden",
         Runs::library_write,
         Gate::history_store_writable,
         &work_set_hidden_command,
         {::commands::required_key<std::string>("workId"),
          ::commands::optional_key<std::string>("reason")}},
        {"work_hidden",
         Runs::library_read,
         Gate::none,
         &work_hidden_command,
         {::commands::required_key<std::string>("workId")}},
        {"live_where",
         Runs::library_read,
         Gate::none,
         &live_where_command,
         {::commands::optional_key<std::string>("after"),
          ::commands::required_key<std::int64_t>("limit")}},
        {"guide_reference_write", Runs::library_write, Gate::none, &guide_reference_write_command},
    };
}

} // namespace release::commands
