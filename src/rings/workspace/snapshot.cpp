/*
 * Writes snapshot rows as JSON and reads them back, with the member "kind" telling which
 * alternative of the variant a row holds. Writing visits the row for its members and then adds the
 * kind; reading takes the kind first and lets it choose which members to demand. A text is parsed,
 * then read as an array, then row by row, and one bad row fails the whole list. A new alternative
 * needs a case in kind_of, to_json and read_kind: the compiler insists on the first two, but a gap
 * in read_kind shows only when such a row is read.
 */
#include "rings/workspace/snapshot.hpp"

#include "common/json.hpp"
#include "rings/overloaded_internal.hpp"
#include "rings/workspace/json_members_internal.hpp"

namespace rings::workspace {

namespace {

using detail::Members;
using detail::optional_to_json;
using detail::within;
using nlohmann::json;
namespace row = snapshot_row;

using rings::detail::Overloaded;

// Keeps three states apart: none is written as null and never as false.
json optional_bool(const std::optional<bool>& value) {
    return value ? json(*value) : json(nullptr);
}

// Each branch fills a row member by member and returns at the first fault, so a half-read row
// never gets out. Members that the kind does not use are ignored.
common::Result<SnapshotRow> read_kind(std::string_view kind, const Members& m) {
    if (kind == "Fact") {
        row::Fact r;
        TC_ASSIGN_OR_RETURN(r.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(r.field, m.text("field"));
        TC_ASSIGN_OR_RETURN(r.value, m.optional_text("value"));
        return SnapshotRow(std::move(r));
    }
    if (kind == "Active") {
        row::Active r;
        TC_ASSIGN_OR_RETURN(r.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(r.active, m.boolean("active"));
        return SnapshotRow(std::move(r));
    }
    if (kind == "Group") {
        row::Group r;
        TC_ASSIGN_OR_RETURN(r.group_id, m.uuid("group_id"));
        // Looked up with find because both an absent and a null group mean none here. The null
        // must be caught before the nested reader is called, and within then marks any fault as
        // lying inside "group".
        if (const json* group = m.find("group"); group != nullptr && !group->is_null()) {
            TC_ASSIGN_OR_RETURN(r.group, within("group", group_core_from_json(*group)));
        }
        return SnapshotRow(std::move(r));
    }
    if (kind == "GroupItems") {
        row::GroupItems r;
        TC_ASSIGN_OR_RETURN(r.group_id, m.uuid("group_id"));
        // The order of the ids is the content of this row, and the reader keeps it. An empty array
        // is a valid row; a missing one is a fault.
        TC_ASSIGN_OR_RETURN(r.work_ids_in_order,
                            m.texts("work_ids_in_order", detail::Entries::uuids));
        return SnapshotRow(std::move(r));
    }
    if (kind == "GroupPublication") {
        row::GroupPublication r;
        TC_ASSIGN_OR_RETURN(r.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(r.surface, m.text("surface"));
        // An absent or null publication leaves r.publication empty. Passed on, the null would
        // fail, as the publication reader accepts only an object.
        if (const json* publication = m.find("publication");
            publication != nullptr && !publication->is_null()) {
            TC_ASSIGN_OR_RETURN(r.publication,
                                within("publication", publication_core_from_json(*publication)));
        }
        return SnapshotRow(std::move(r));
    }
    if (kind == "ReleaseLive") {
        row::ReleaseLive r;
        TC_ASSIGN_OR_RETURN(r.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(r.place, m.text("place"));
        // The same rule as for a group: null or absent is none, anything else must read as a full
        // live release.
        if (const json* live = m.find("live"); live != nullptr && !live->is_null()) {
            TC_ASSIGN_OR_RETURN(r.live, within("live", release_live_from_json(*live)));
        }
        return SnapshotRow(std::move(r));
    }
    // The source type and the layer are required even when the value is none, so a row without a
    // value must still carry both as strings.
    if (kind == "FactShape") {
        row::FactShape r;
        TC_ASSIGN_OR_RETURN(r.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(r.field, m.text("field"));
        TC_ASSIGN_OR_RETURN(r.source_type, m.text("source_type"));
        TC_ASSIGN_OR_RETURN(r.layer, m.text("layer"));
        TC_ASSIGN_OR_RETURN(r.reference, m.optional_text("reference"));
        TC_ASSIGN_OR_RETURN(r.confidence, m.optional_text("confidence"));
        TC_ASSIGN_OR_RETURN(r.value, m.optional_text("value"));
        return SnapshotRow(std::move(r));
    }
    // Only the id and "existed" are required: a row holding just these two and its kind reads with
    // every other field as none. The source id is read as plain text, so it need not be a UUID.
    if (kind == "Work") {
        row::Work r;
        TC_ASSIGN_OR_RETURN(r.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(r.existed, m.boolean("existed"));
        TC_ASSIGN_OR_RETURN(r.title, m.optional_text("title"));
        TC_ASSIGN_OR_RETURN(r.artist_display, m.optional_text("artist_display"));
        TC_ASSIGN_OR_RETURN(r.date_text, m.optional_text("date_text"));
        TC_ASSIGN_OR_RETURN(r.license, m.optional_text("license"));
        TC_ASSIGN_OR_RETURN(r.rights, m.optional_text("rights"));
        TC_ASSIGN_OR_RETURN(r.withdrawn_at, m.optional_text("withdrawn_at"));
        TC_ASSIGN_OR_RETURN(r.is_active, m.optional_boolean("is_active"));
        TC_ASSIGN_OR_RETURN(r.source, m.optional_text("source"));
        TC_ASSIGN_OR_RETURN(r.source_id, m.optional_text("source_id"));
        return SnapshotRow(std::move(r));
    }
    // Kinds are matched exactly, so "fact" in lower case ends here.
    return common::fail("\"{}\" is not a kind of snapshot row", kind);
}

} // namespace

// The names must match those read_kind compares with; if one side alone were changed, rows written
// here would no longer read back. The views point at string literals and so outlive the row. There
// is no catch-all case, which is what makes an unhandled alternative fail to compile.
std::string_view kind_of(const SnapshotRow& r) {
    return std::visit(
        Overloaded{
            [](const row::Fact&) { return std::string_view("Fact"); },
            [](const row::Active&) { return std::string_view("Active"); },
            [](const row::Group&) { return std::string_view("Group"); },
            [](const row::GroupItems&) { return std::string_view("GroupItems"); },
            [](const row::GroupPublication&) { return std::string_view("GroupPublication"); },
            [](const row::ReleaseLive&) { return std::string_view("ReleaseLive"); },
            [](const row::FactShape&) { return std::string_view("FactShape"); },
            [](const row::Work&) { return std::string_view("Work"); },
        },
        r);
}

// Absent optionals are written as null, so all three members are present in each record.
json publication_core_to_json(const PublicationCore& publication) {
    // Slots that hold a JSON null and slots that are absent are both written as null, and both
    // read back as absent.
    return json{{"guide_slug", optional_to_json(publication.guide_slug)},
                {"guide_slots", publication.guide_slots ? *publication.guide_slots : json(nullptr)},
                {"state", publication.state}};
}

common::Result<PublicationCore> publication_core_from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a publication"));
    PublicationCore publication;
    TC_ASSIGN_OR_RETURN(publication.guide_slug, m.optional_text("guide_slug"));
    // The slots are copied whole with no test of their type or content, so an array or a number
    // would be kept as well.
    if (const json* slots = m.find("guide_slots"); slots != nullptr && !slots->is_null()) {
        publication.guide_slots = *slots;
    }
    // Any string is accepted as the state; it is not compared with a list of known ones.
    TC_ASSIGN_OR_RETURN(publication.state, m.text("state"));
    return publication;
}

json to_json(const SnapshotRow& r) {
    // The cases must all return json, since std::visit needs one common type, and each must give
    // an object so that the kind can be added to it afterwards.
    json out = std::visit(
        Overloaded{
            [](const row::Fact& f) {
                return json{{"work_id", f.work_id},
                            {"field", f.field},
                            {"value", optional_to_json(f.value)}};
            },
            [](const row::Active& a) {
                return json{{"work_id", a.work_id}, {"active", a.active}};
            },
            [](const row::Group& g) {
                return json{{"group_id", g.group_id},
                            {"group", g.group ? group_core_to_json(*g.group) : json(nullptr)}};
            },
            [](const row::GroupItems& g) {
                return json{{"group_id", g.group_id}, {"work_ids_in_order", g.work_ids_in_order}};
            },
            [](const row::GroupPublication& g) {
                return json{
                    {"group_id", g.group_id},
                    {"surface", g.surface},
                    {"publication",
                     g.publication ? publication_core_to_json(*g.publication) : json(nullptr)}};
            },
            [](const row::ReleaseLive& l) {
                return json{{"group_id", l.group_id},
                            {"place", l.place},
                            {"live", l.live ? release_live_to_json(*l.live) : json(nullptr)}};
            },
            [](const row::FactShape& f) {
                return json{{"work_id", f.work_id},
                            {"field", f.field},
                            {"source_type", f.source_type},
                            {"layer", f.layer},
                            {"reference", optional_to_json(f.reference)},
                            {"confidence", optional_to_json(f.confidence)},
                            {"value", optional_to_json(f.value)}};
            },
            [](const row::Work& w) {
                return json{{"work_id", w.work_id},
                            {"existed", w.existed},
                            {"title", optional_to_json(w.title)},
                            {"artist_display", optional_to_json(w.artist_display)},
                            {"date_text", optional_to_json(w.date_text)},
                            {"license", optional_to_json(w.license)},
                            {"rights", optional_to_json(w.rights)},
                            {"withdrawn_at", optional_to_json(w.withdrawn_at)},
                            {"is_active", optional_bool(w.is_active)},
                            {"source", optional_to_json(w.source)},
                            {"source_id", optional_to_json(w.source_id)}};
            },
        },
        r);
    // Added once for all cases. This json type sorts members by name, so the kind does not come
    // last: a Fact row is written as field, kind, value, work_id.
    out["kind"] = std::string(kind_of(r));
    return out;
}

// The kind is looked up with find and not with text, so that a missing one is reported as a fault
// of the row. A null kind fails the string test below.
common::Result<SnapshotRow> snapshot_row_from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a snapshot row"));
    const json* kind = m.find("kind");
    if (kind == nullptr) {
        return common::fail("the snapshot row has no member \"kind\"");
    }
    if (!kind->is_string()) {
        return common::fail("the member \"kind\" must be a string");
    }
    // Lends the string without copying it; it lives in value, which outlasts the call.
    return read_kind(kind->get_ref<const std::string&>(), m);
}

// Starts from an array and not from a default json, so that no rows give [] and not null, which
// rows_from_json would refuse.
json rows_to_json(const std::vector<SnapshotRow>& rows) {
    json out = json::array();
    for (const SnapshotRow& r : rows) {
        out.push_back(to_json(r));
    }
    return out;
}

// Gives all the rows in their order or none of them. An empty array gives an empty list.
common::Result<std::vector<SnapshotRow>> rows_from_json(const json& value) {
    if (!value.is_array()) {
        return common::fail("the snapshot rows must be a JSON array");
    }
    std::vector<SnapshotRow> rows;
    rows.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto r = snapshot_row_from_json(value[i]);
        if (!r) {
            // Rows are counted from 1 in the message: a fault at index 2 reads "row 3: the member
            // "field" is missing".
            return common::fail("row {}: {}", i + 1, r.failure_text());
        }
        rows.push_back(std::move(*r));
    }
    return rows;
}

// A text that does not parse fails with the parser's own words and no row number; once it parses,
// faults are reported by row.
common::Result<std::vector<SnapshotRow>> rows_from_json_text(std::string_view text) {
    auto parsed = common::parse_json_strict(text);
    if (!parsed) {
        return common::fail("{}", parsed.error().text());
    }
    return rows_from_json(*parsed);
}

// The row count is written as stored, not counted from any rows here. A snapshot with no rollback
// time gets null, so the member is there either way.
json SnapshotMeta::to_json() const {
    return json{{"id", id},
                {"created_at", created_at},
                {"plan_hash", plan_hash},
                {"row_count", row_count},
                {"rolled_back_at", optional_to_json(rolled_back_at)}};
}

} // namespace rings::workspace
