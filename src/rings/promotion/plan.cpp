/*
 * Turns staged changes into the plan a curator confirms: a line for each change with what stands
 * now, what would stand and the kind of difference, plus counts and a hash. PromotionPlan::compute
 * reads each change through read_line, then fills in send figures, subjects, counts and the hash,
 * and last the standing values, which can still turn Added into Overwritten. These passes share
 * the same entries, so their order matters. The readers compare a change with the database as it
 * is now, not with changes staged before it. A failed read ends the plan with its error, except
 * where it would only name a line.
 */
#include "rings/promotion/plan.hpp"

#include "common/label.hpp"
#include "common/time.hpp"
#include "rings/overloaded_internal.hpp"
#include "rings/ring1/apply_ops.hpp"
#include "rings/ring1/group_reads.hpp"
#include "rings/standing/plan_hash.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

namespace rings::promotion {

namespace {

using nlohmann::json;
using Text = std::optional<std::string>;

using rings::detail::Overloaded;

// A missing value becomes null, so the key stays in the reply and differs from an empty text.
json text_or_null(const Text& value) {
    return value ? json(*value) : json(nullptr);
}

// What the per-variant read decided of one line.
struct Reading {
    // The nil UUID when the line is about a group and not about one work.
    std::string work_id;
    // The field name for a fact line, otherwise a fixed word or a prefixed key such as "group:"
    // and a slug. standing_of relies on the plain field name.
    std::string target;
    DiffKind kind = DiffKind::Unchanged;
    // None when the reader found nothing on record to show.
    Text before{};
    Text after{};
};

// The comparison is on exact text. With "Dawn" on record, a staged "Dawn" is Unchanged and "Dusk"
// is Overwritten; with nothing on record either one is Added. A value that only another origin
// supplies is not weighed here but in the standing pass of PromotionPlan::compute.
RingResult<Reading> upsert_line(const workspace::UpsertFact& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, db.current_fact(c.work_id, c.field));
    DiffKind kind = DiffKind::Overwritten;
    if (!current) {
        kind = DiffKind::Added;
    } else if (*current == c.value) {
        kind = DiffKind::Unchanged;
    }
    return Reading{.work_id = c.work_id,
                   .target = c.field,
                   .kind = kind,
                   .before = std::move(current),
                   .after = c.value};
}

// Removing a fact that is not on record is Unchanged, so effective() leaves it out. The after
// value stays none, which is how a removal shows.
RingResult<Reading> remove_line(const workspace::RemoveFact& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, db.current_fact(c.work_id, c.field));
    const DiffKind kind = current ? DiffKind::Deleted : DiffKind::Unchanged;
    return Reading{
        .work_id = c.work_id, .target = c.field, .kind = kind, .before = std::move(current)};
}

// Only going online asks for a licence; going offline skips that check. The refusal is returned
// through read_line, so one such change refuses the whole plan and not just its line.
RingResult<Reading> active_line(const workspace::SetActive& c, const ring1::SourceDb& db) {
    if (c.active) {
        TC_ASSIGN_OR_RETURN(
            auto license, db.query_opt("SELECT license FROM art_works WHERE id = $1", {c.work_id}));
        // A missing work and a null licence both end as no value and are refused alike.
        const Text value = license.row_count() == 0 ? Text() : license.value(0, 0);
        // A licence made only of white space counts as none; the search also finds nothing in an
        // empty text.
        if (!value || value->find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
            return refuse(RingViolation{
                .message = fmt::format(
                    "work {} has no licence value on record; refusing to bring it online",
                    c.work_id),
                .kind = "no-license-online",
                .ring = Ring::Ring1});
        }
    }
    TC_ASSIGN_OR_RETURN(auto active,
                        db.query_opt("SELECT is_active FROM art_works WHERE id = $1", {c.work_id}));
    auto word = [](bool on) {
        return std::string(on ? "online" : "offline");
    };
    Reading line{.work_id = c.work_id, .target = "is_active", .after = word(c.active)};
    // Without a row there is nothing to switch, so the line is Unchanged and has no before value.
    // A change to online has normally been refused by then, as the licence read finds no row
    // either.
    if (active.row_count() == 0) {
        line.kind = DiffKind::Unchanged;
        return line;
    }
    // PostgreSQL writes a true boolean as "t" in its text form.
    const bool now = active.text(0, 0) == "t";
    line.before = word(now);
    line.kind = now == c.active ? DiffKind::Unchanged : DiffKind::Overwritten;
    return line;
}

// Withdrawing a present work counts as Added, because the line tells of a withdrawal mark being
// set and not of a row being removed. A work that is missing or already withdrawn gives Unchanged;
// only the missing one has no before value.
RingResult<Reading> withdraw_line(const workspace::WithdrawWork& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto row, db.current_row(c.work_id));
    Reading line{.work_id = c.work_id, .target = "withdrawn", .after = "withdrawn"};
    if (!row) {
        line.kind = DiffKind::Unchanged;
    } else if (row->withdrawn) {
        line.before = "withdrawn";
        line.kind = DiffKind::Unchanged;
    } else {
        line.before = "present";
        line.kind = DiffKind::Added;
    }
    return line;
}

// An id already in use does not refuse the plan: the line becomes Overwritten and its before text
// tells the curator. Only the id is looked up; the fields of the two works are not compared.
RingResult<Reading> add_line(const workspace::AddWork& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto exists,
                        db.query_opt("SELECT 1 FROM art_works WHERE id = $1", {c.work_id}));
    Reading line{.work_id = c.work_id, .target = "work", .after = "a new work"};
    if (exists.row_count() > 0) {
        line.before = "a work already stands here";
        line.kind = DiffKind::Overwritten;
    } else {
        line.kind = DiffKind::Added;
    }
    return line;
}

// Fills the work id of lines about a group, which belong to no single work. subject_of therefore
// has to look for a group before it uses the work id.
constexpr std::string_view nil_uuid = "00000000-0000-0000-0000-000000000000";

// The compact JSON texts of the records, keys in declared order, as plans compare and show them.
std::string compact(const nlohmann::ordered_json& record) {
    // An indent of -1 keeps the text on one line, and letters beyond ASCII stay as they are. The
    // replace handler puts a substitute character in place of invalid UTF-8, where the default
    // would throw.
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The ordered twin of text_or_null: plain json sorts its keys, which would lose the declared
// order.
nlohmann::ordered_json text_or_null_ordered(const Text& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Both sides of a group comparison go through this function, so equal groups give equal texts. The
// text also becomes the before or after value handed to the plan hash; adding, renaming or moving
// a key here changes what is hashed for group lines.
std::string group_text(const workspace::GroupCore& group) {
    return compact(nlohmann::ordered_json{{"group_id", group.group_id},
                                          {"kind", group.kind},
                                          {"slug", group.slug},
                                          {"title", group.title},
                                          {"blurb", text_or_null_ordered(group.blurb)},
                                          {"seed_mood", text_or_null_ordered(group.seed_mood)},
                                          {"cover_work_ids", group.cover_work_ids},
                                          {"retracted", group.retracted}});
}

// Used for the before value only. The slug and slots are there for the curator to see and do not
// decide the kind of the line.
std::string publication_text(const workspace::PublicationCore& publication) {
    return compact(nlohmann::ordered_json{
        {"guide_slug", text_or_null_ordered(publication.guide_slug)},
        {"guide_slots",
         publication.guide_slots ? nlohmann::ordered_json(*publication.guide_slots)
                                 : nlohmann::ordered_json(nullptr)},
        {"state", publication.state}});
}

// The group is looked up by its id, while the target shows the slug. A delete line names the same
// group by id, so the two targets differ for one group.
RingResult<Reading> group_upsert_line(const workspace::GroupUpsert& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, ring1::read_group_core(db, c.group.group_id));
    Reading line{.work_id = std::string(nil_uuid),
                 .target = "group:" + c.group.slug,
                 .after = group_text(c.group)};
    if (!current) {
        line.kind = DiffKind::Added;
        return line;
    }
    line.before = group_text(*current);
    // Both texts are set at this point. Any difference in a listed key counts, the order of the
    // cover works included.
    line.kind = *line.before == *line.after ? DiffKind::Unchanged : DiffKind::Overwritten;
    return line;
}

// The lists are compared with their order, but the line shows only their lengths. With works a, b
// on record and b, a staged, the line is Overwritten and reads "[2]" on both sides.
RingResult<Reading> group_items_line(const workspace::GroupSetItems& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, ring1::read_items(db, c.group_id));
    Reading line{.work_id = std::string(nil_uuid),
                 .target = "group-items:" + c.group_id,
                 .before = fmt::format("[{}]", current.size()),
                 .after = fmt::format("[{}]", c.work_ids_in_order.size())};
    // Tested first so that two empty lists are Unchanged; the tests for one empty side below would
    // otherwise claim them.
    if (current == c.work_ids_in_order) {
        line.kind = DiffKind::Unchanged;
    } else if (current.empty()) {
        line.kind = DiffKind::Added;
    } else if (c.work_ids_in_order.empty()) {
        line.kind = DiffKind::Deleted;
    } else {
        line.kind = DiffKind::Overwritten;
    }
    return line;
}

// Serves both setting and retracting a publication: a state means set, none means retract.
RingResult<Reading> publication_line(const std::string& group_id,
                                     const std::string& surface,
                                     const std::optional<std::string>& state,
                                     const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, ring1::read_publication(db, group_id, surface));
    Reading line{.work_id = std::string(nil_uuid),
                 .target = fmt::format("group-publication:{}:{}", group_id, surface),
                 .after = state};
    if (current) {
        line.before = publication_text(*current);
    }
    if (!state) {
        line.kind = current ? DiffKind::Deleted : DiffKind::Unchanged;
    } else if (!current) {
        line.kind = DiffKind::Added;
    } else {
        // Only the state is compared. The before value is the full publication text and the after
        // value the bare state, so comparing those two would never give Unchanged.
        line.kind = current->state == *state ? DiffKind::Unchanged : DiffKind::Overwritten;
    }
    return line;
}

// A group that is already retracted is Unchanged like a missing one, but its text is still shown
// as the before value. The after value stays none.
RingResult<Reading> group_delete_line(const workspace::GroupDelete& c, const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(auto current, ring1::read_group_core(db, c.group_id));
    Reading line{.work_id = std::string(nil_uuid), .target = "group:" + c.group_id};
    if (current) {
        line.before = group_text(*current);
    }
    line.kind = !current || current->retracted ? DiffKind::Unchanged : DiffKind::Deleted;
    return line;
}

// Only a live release at exactly this group and place makes the line count. Unlike the other
// removals, the before value is always set, to "live" or "not live".
RingResult<Reading> withdraw_release_line(const workspace::WithdrawRelease& c,
                                          const ring1::SourceDb& db) {
    TC_ASSIGN_OR_RETURN(
        const door::pg::Rows live,
        db.query_opt("SELECT 1 FROM releases WHERE group_id = $1 AND place = $2 AND state = 'live'",
                     {c.group_id, c.place}));
    const bool is_live = live.row_count() > 0;
    return Reading{.work_id = std::string(nil_uuid),
                   .target = fmt::format("withdraw-release:{}:{}", c.group_id, c.place),
                   .kind = is_live ? DiffKind::Deleted : DiffKind::Unchanged,
                   .before = std::string(is_live ? "live" : "not live")};
}

// A send reads nothing here: what its files carry depends on the changes the apply runs with it
// (send_figures).
Reading send_line(const workspace::SendRelease& c) {
    // The kind is fixed as Added, so a send is never dropped as already current. The places are
    // joined in their given order: "a" and "b" become "a,b".
    return Reading{.work_id = std::string(nil_uuid),
                   .target = "send-release:" + c.group_id,
                   .kind = DiffKind::Added,
                   .after = fmt::format("{}", fmt::join(c.places, ","))};
}

// Each send line's figure, counted over the changes the apply is handed (the lines that are not
// Unchanged, in plan order): its hash part, and " · N written · M held" after its description.
RingResult<void> count_sends(std::vector<DiffEntry>& entries, const ring1::SourceDb& db) {
    // The two lists grow together, so applied[i] and lines[i] belong to the same entry and
    // figures[i] answers for both. They hold pointers into entries, which must not grow or shrink
    // while they are in use.
    std::vector<const workspace::Change*> applied;
    std::vector<DiffEntry*> lines;
    for (DiffEntry& line : entries) {
        if (line.kind != DiffKind::Unchanged) {
            applied.push_back(&line.change);
            lines.push_back(&line);
        }
    }
    TC_ASSIGN_OR_RETURN(const auto figures, send_figures(applied, db));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (figures[i]) {
            // This text is for reading only; compute_hash takes the figures from the sends member
            // and never from the description.
            lines[i]->description += fmt::format(
                " \u00B7 {} written \u00B7 {} held", figures[i]->written, figures[i]->held);
            lines[i]->sends = figures[i];
        }
    }
    return {};
}

// There is no catch-all branch, so a new kind of change does not compile until it is given a
// reader or a refusal here.
RingResult<Reading> read_line(const workspace::Change& change, const ring1::SourceDb& db) {
    using namespace workspace;
    return std::visit(Overloaded{
                          [&](const UpsertFact& c) { return upsert_line(c, db); },
                          [&](const RemoveFact& c) { return remove_line(c, db); },
                          [&](const SetActive& c) { return active_line(c, db); },
                          [&](const WithdrawWork& c) { return withdraw_line(c, db); },
                          [&](const AddWork& c) { return add_line(c, db); },
                          [&](const GroupUpsert& c) { return group_upsert_line(c, db); },
                          [&](const GroupSetItems& c) { return group_items_line(c, db); },
                          [&](const GroupSetPublication& c) {
                              return publication_line(c.group_id, c.surface, c.state, db);
                          },
                          [&](const GroupRetractPublication& c) {
                              // No state tells publication_line that this is a retraction.
                              return publication_line(c.group_id, c.surface, std::nullopt, db);
                          },
                          [&](const GroupDelete& c) { return group_delete_line(c, db); },
                          [](const RestoreFact&) -> RingResult<Reading> {
                              // This kind and the three after it have no plan line: finding one
                              // staged refuses the whole plan. The return type is spelled out
                              // because std::visit needs the same type from each branch.
                              return refuse(RingError(RingError::Fixed{rollback_change_staged}));
                          },
                          [](const RestoreWork&) -> RingResult<Reading> {
                              return refuse(RingError(RingError::Fixed{rollback_change_staged}));
                          },
                          [](const PurgeWork&) -> RingResult<Reading> {
                              return refuse(RingError(RingError::Fixed{rollback_change_staged}));
                          },
                          [](const RestoreReleaseLive&) -> RingResult<Reading> {
                              return refuse(RingError(RingError::Fixed{rollback_change_staged}));
                          },
                          [&](const SendRelease& c) -> RingResult<Reading> { return send_line(c); },
                          [&](const WithdrawRelease& c) { return withdraw_release_line(c, db); },
                      },
                      change.value());
}

// Titles the staged changes themselves give, a later one winning.
std::map<std::string, std::string> staged_titles(std::span<const workspace::StagedChange> staged) {
    // Works and groups share one map, keyed by their ids. subject_of looks here before the
    // database, so a work or group that this very plan creates already has its name.
    std::map<std::string, std::string> titles;
    for (const auto& one : staged) {
        const auto& value = one.change.value();
        if (const auto* upsert = std::get_if<workspace::UpsertFact>(&value)) {
            if (upsert->field == "title") {
                titles[upsert->work_id] = upsert->value;
            }
        } else if (const auto* group = std::get_if<workspace::GroupUpsert>(&value)) {
            titles[group->group.group_id] = group->group.title;
        } else if (const auto* add = std::get_if<workspace::AddWork>(&value)) {
            // A new work staged without a title leaves any title found earlier for that id in
            // place.
            if (auto title = add->fields.find("title"); title != add->fields.end()) {
                titles[add->work_id] = title->second;
            }
        }
    }
    return titles;
}

// The group a line of a group change is about; none for the other kinds.
std::optional<std::string> group_of(const workspace::Change& change) {
    // The choice is made by member and not by type: a change with a group_id, or with a group that
    // has one, belongs to a group. That takes in the send and withdraw-release changes too, and a
    // new change type with such a member is covered without an edit here.
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
            if constexpr (requires { c.group_id; }) {
                return c.group_id;
            } else if constexpr (requires { c.group.group_id; }) {
                return c.group.group_id;
            } else {
                return std::nullopt;
            }
        },
        change.value());
}

// Staged titles win over the database, and a fixed phrase is the last resort, so a line always
// gets a subject. Group lines are settled first because their work id is the nil UUID, which names
// nothing.
std::string subject_of(const DiffEntry& line,
                       const std::map<std::string, std::string>& titles,
                       const ring1::SourceDb& db) {
    if (const auto group = group_of(line.change)) {
        if (auto known = titles.find(*group); known != titles.end()) {
            return known->second;
        }
        // A failed read and a missing group both fall through to the fixed phrase.
        if (auto core = ring1::read_group_core(db, *group); core && *core) {
            return (*core)->title;
        }
        return "a collection";
    }
    if (auto known = titles.find(line.work_id); known != titles.end()) {
        return known->second;
    }
    // A failed read is no reason to refuse a plan: the subject only names the line.
    if (auto title = db.current_fact(line.work_id, "title"); title && *title) {
        return **title;
    }
    // Else the title the catalogue shows, from whatever origin.
    if (auto row = db.current_row(line.work_id);
        row && *row && (*row)->title && !(*row)->title->empty()) {
        return *(*row)->title;
    }
    return "a work with no title yet";
}

// The value the catalogue uses for the field now, from any origin, or the work's own column.
RingResult<Text> standing_of(const DiffEntry& line, const ring1::SourceDb& db) {
    // The target must be a plain field name, so call this for fact lines only. The fact in use is
    // asked first, and #>> '{}' turns its JSON value into plain text without quotes. If there is
    // none, the row is turned into JSON so that the column can be picked by a parameter; a field
    // that is no column gives null and not an error.
    TC_ASSIGN_OR_RETURN(auto rows,
                        db.query_opt(R"sql(
        SELECT coalesce((SELECT value #>> '{}' FROM fact_in_use($1::uuid, $2)),
                        (SELECT to_jsonb(w) ->> $2 FROM art_works w WHERE w.id = $1::uuid)))sql",
                                     {line.work_id, line.target}));
    Text value = rows.row_count() == 0 ? Text() : rows.value(0, 0);
    // An empty text counts as nothing standing, so it cannot turn an Added line into Overwritten.
    if (value && value->empty()) {
        value.reset();
    }
    return value;
}

} // namespace

// These words go into the page's JSON and into the hash lines, so renaming one alters both.
std::string_view name_of(DiffKind kind) {
    switch (kind) {
    case DiffKind::Added:
        return "Added";
    case DiffKind::Overwritten:
        return "Overwritten";
    case DiffKind::Deleted:
        return "Deleted";
    case DiffKind::Unchanged:
        return "Unchanged";
    }
    // Only a value outside the enum gets here. The switch has no default, which lets the compiler
    // warn when a new kind is not handled.
    return "Unchanged";
}

// The send figures have no key of their own; they reach the page only as part of the description.
json DiffEntry::to_json() const {
    return json{{"seq", seq},
                {"work_id", work_id},
                {"target", target},
                {"kind", std::string(name_of(kind))},
                {"before", text_or_null(before)},
                {"after", text_or_null(after)},
                {"description", description},
                {"subject", subject},
                {"standing", text_or_null(standing)}};
}

// Entries keep the order of the staged changes, one for each. The first change that cannot be read
// ends the computation, so a partial plan is never returned. With nothing staged the result has no
// entries and a hash made from no lines.
RingResult<PromotionPlan> PromotionPlan::compute(std::string_view workspace_id,
                                                 std::span<const workspace::StagedChange> staged,
                                                 const ring1::SourceDb& db) {
    PromotionPlan plan;
    plan.entries.reserve(staged.size());
    for (const workspace::StagedChange& one : staged) {
        TC_ASSIGN_OR_RETURN(auto reading, read_line(one.change, db));
        // Subject, standing and sends start empty and are filled by the passes below. The change
        // itself is kept with the line because those passes look at it again.
        plan.entries.push_back(DiffEntry{.seq = one.seq,
                                         .work_id = std::move(reading.work_id),
                                         .target = std::move(reading.target),
                                         .kind = reading.kind,
                                         .before = std::move(reading.before),
                                         .after = std::move(reading.after),
                                         .description = one.change.describe(),
                                         .subject = {},
                                         .standing = std::nullopt,
                                         .sends = std::nullopt,
                                         .change = one.change});
    }
    // Has to run after all lines are read, since lines that are Unchanged are not counted, and
    // before the hash, which includes the figures.
    TC_TRY(count_sends(plan.entries, db));
    // Collected from the whole list before any line is named, so a title staged late also names
    // the lines before it.
    const auto titles = staged_titles(staged);
    for (DiffEntry& line : plan.entries) {
        line.subject = common::label_text(subject_of(line, titles, db));
    }
    // Counted from the kinds as read. The standing pass may move a line from one count to another,
    // and the sum stays the number of entries.
    for (const DiffEntry& line : plan.entries) {
        switch (line.kind) {
        case DiffKind::Added:
            ++plan.added;
            break;
        case DiffKind::Overwritten:
            ++plan.overwritten;
            break;
        case DiffKind::Deleted:
            ++plan.deleted;
            break;
        case DiffKind::Unchanged:
            ++plan.unchanged;
            break;
        }
    }
    plan.workspace_id = std::string(workspace_id);
    // The hash is built from the entries alone, so neither this time nor the workspace id makes
    // two plans differ.
    plan.computed_at = common::format_rfc3339(common::now());
    // The hash is taken before the standing pass: what the curator confirms is what the staged
    // changes do to the curated values, whatever other origins show meanwhile.
    plan.hash = compute_hash(plan);

    for (DiffEntry& line : plan.entries) {
        const auto& value = line.change.value();
        // Only fact lines have a target that standing_of can look up as a field.
        if (!std::holds_alternative<workspace::UpsertFact>(value) &&
            !std::holds_alternative<workspace::RemoveFact>(value)) {
            continue;
        }
        TC_ASSIGN_OR_RETURN(auto standing, standing_of(line, db));
        line.standing = std::move(standing);
        // Example: nothing curated, "Dawn" shown from another origin and "Dusk" staged. The line
        // was Added, but the catalogue would change what it shows, so it becomes Overwritten, with
        // added going from 1 to 0 and overwritten from 0 to 1. Had "Dawn" been staged, it would
        // stay Added.
        if (line.kind == DiffKind::Added && line.standing &&
            (!line.after || *line.after != *line.standing)) {
            line.kind = DiffKind::Overwritten;
            --plan.added;
            ++plan.overwritten;
        }
    }
    return plan;
}

// Takes the work id, target, kind and both values of each line, but not its description, subject
// or standing value. Calling it again on a finished plan can give another hash than the stored
// one, because the standing pass may have changed a kind since.
std::string PromotionPlan::compute_hash(const PromotionPlan& plan) {
    std::vector<std::string> lines;
    lines.reserve(plan.entries.size());
    for (const DiffEntry& line : plan.entries) {
        std::string text = standing::hash_line(
            line.work_id, line.target, name_of(line.kind), line.before, line.after);
        // Only send lines carry more; every other line hashes as it always did.
        if (line.sends) {
            text += fmt::format("|{} written {} held {}",
                                line.sends->written,
                                line.sends->held,
                                line.sends->digest);
        }
        lines.push_back(std::move(text));
    }
    return standing::plan_hash(std::move(lines));
}

// The counts are those left by the standing pass. With 2, 1, 0 and 3 unchanged it reads "2 added,
// 1 overwritten, 0 deleted, 3 already current"; the last part is left out at zero.
std::string PromotionPlan::summary() const {
    std::string text =
        fmt::format("{} added, {} overwritten, {} deleted", added, overwritten, deleted);
    if (unchanged != 0) {
        text += fmt::format(", {} already current", unchanged);
    }
    return text;
}

// The pointers lead into this plan's entries, so they hold only while the plan lives and its
// entries are not changed. The filter must stay the same as in count_sends, whose figures are
// counted over these very lines.
std::vector<const DiffEntry*> PromotionPlan::effective() const {
    std::vector<const DiffEntry*> lines;
    for (const DiffEntry& line : entries) {
        if (line.kind != DiffKind::Unchanged) {
            lines.push_back(&line);
        }
    }
    return lines;
}

// Unchanged lines are listed as well, so the entries can outnumber what effective() returns.
json PromotionPlan::to_json() const {
    json lines = json::array();
    for (const DiffEntry& line : entries) {
        lines.push_back(line.to_json());
    }
    return json{{"workspace_id", workspace_id},
                {"computed_at", computed_at},
                {"entries", std::move(lines)},
                {"added", added},
                {"overwritten", overwritten},
                {"deleted", deleted},
                {"unchanged", unchanged},
                {"hash", hash}};
}

} // namespace rings::promotion
