/*
 * Converts workspace changes between JSON and a variant with one type per kind of change, and
 * derives texts and keys from them. Reading runs from from_json_text through from_json, which
 * takes the "op" member, to read_variant, which fills the matching type. Writing goes the other
 * way: to_json visits the variant and adds the name that op() gives. The member names and op names
 * therefore have to agree on both sides. Bad input comes back as a failed Result, and the first
 * member that cannot be read ends the whole read.
 */
#include "rings/workspace/change.hpp"

#include "common/json.hpp"
#include "common/label.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "rings/overloaded_internal.hpp"
#include "rings/workspace/json_members_internal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utf8proc.h>

#include <array>
#include <limits>
#include <utility>

namespace rings::workspace {

namespace {

using detail::Members;
using detail::optional_to_json;
using detail::within;
using nlohmann::json;

using rings::detail::Overloaded;

// Reads one entry of the list that release_live_to_json writes. held_reason may be missing or
// null, since an item without a reason is written with null; the other members are required.
common::Result<ReleaseItemSnapshot> release_item_from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a release item"));
    ReleaseItemSnapshot item;
    TC_ASSIGN_OR_RETURN(item.work_id, m.uuid("work_id"));
    TC_ASSIGN_OR_RETURN(item.position, m.int32("position"));
    TC_ASSIGN_OR_RETURN(item.sent, m.boolean("sent"));
    TC_ASSIGN_OR_RETURN(item.held_reason, m.optional_text("held_reason"));
    return item;
}

// Compares op exactly, case included, with the names that Change::op() returns. Each branch fills
// a local value and moves it into a Change, so a failure halfway leaves nothing half-read behind.
// A new kind of change needs a branch here as well: the compiler reports a missing visitor
// overload, but not a missing branch in this chain.
common::Result<Change> read_variant(std::string_view op, const Members& m) {
    if (op == "UpsertFact") {
        UpsertFact c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.field, m.text("field"));
        TC_ASSIGN_OR_RETURN(c.value, m.text("value"));
        TC_ASSIGN_OR_RETURN(c.citation, m.optional_text("citation"));
        return Change(std::move(c));
    }
    if (op == "RemoveFact") {
        RemoveFact c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.field, m.text("field"));
        return Change(std::move(c));
    }
    if (op == "SetActive") {
        SetActive c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.active, m.boolean("active"));
        return Change(std::move(c));
    }
    if (op == "GroupUpsert") {
        GroupUpsert c;
        // The group is a nested object and is read by the function that also serves as the
        // counterpart of group_core_to_json, so its format is defined in one place.
        TC_ASSIGN_OR_RETURN(const json* group, m.required("group"));
        TC_ASSIGN_OR_RETURN(c.group, within("group", group_core_from_json(*group)));
        return Change(std::move(c));
    }
    if (op == "GroupSetItems") {
        GroupSetItems c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        // The entries are asked for as uuids, and their sequence is part of the change: describe
        // tells the reader that the works go in "in this order".
        TC_ASSIGN_OR_RETURN(c.work_ids_in_order,
                            m.texts("work_ids_in_order", detail::Entries::uuids));
        return Change(std::move(c));
    }
    if (op == "GroupSetPublication") {
        GroupSetPublication c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(c.surface, m.text("surface"));
        TC_ASSIGN_OR_RETURN(c.guide_slug, m.optional_text("guide_slug"));
        // The slots are kept as raw JSON, and their shape is not checked here. A missing member
        // and a null one both leave the optional empty, which to_json writes as null again.
        if (const json* slots = m.find("guide_slots"); slots != nullptr && !slots->is_null()) {
            c.guide_slots = *slots;
        }
        TC_ASSIGN_OR_RETURN(c.state, m.text("state"));
        return Change(std::move(c));
    }
    if (op == "GroupRetractPublication") {
        GroupRetractPublication c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(c.surface, m.text("surface"));
        return Change(std::move(c));
    }
    if (op == "SendRelease") {
        SendRelease c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        // Places are read as any text, not checked against the names in place_word, which has a
        // fallback for a name it does not know.
        TC_ASSIGN_OR_RETURN(c.places, m.texts("places", detail::Entries::any_text));
        return Change(std::move(c));
    }
    if (op == "WithdrawRelease") {
        WithdrawRelease c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(c.place, m.text("place"));
        return Change(std::move(c));
    }
    if (op == "GroupDelete") {
        GroupDelete c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        // Absent reads as false; a null one is a fault, as for every other required boolean.
        if (m.find("purge_projection") != nullptr) {
            TC_ASSIGN_OR_RETURN(c.purge_projection, m.boolean("purge_projection"));
        }
        return Change(std::move(c));
    }
    if (op == "WithdrawWork") {
        WithdrawWork c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.reason, m.text("reason"));
        return Change(std::move(c));
    }
    if (op == "AddWork") {
        AddWork c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.source, m.text("source"));
        TC_ASSIGN_OR_RETURN(c.source_id, m.text("source_id"));
        TC_ASSIGN_OR_RETURN(const json* fields, m.required("fields"));
        // Has to precede the loop: items() also works on an array and gives the indexes as keys,
        // so ["x"] would otherwise become a field named "0".
        if (!fields->is_object()) {
            return common::fail("the member \"fields\" must be an object");
        }
        for (const auto& [name, value] : fields->items()) {
            // get<std::string>() throws on any other type, so the test turns a number or null into
            // an ordinary failure that names the field.
            if (!value.is_string()) {
                return common::fail(
                    "the member \"fields\" must hold only strings, and \"{}\" does not", name);
            }
            c.fields.emplace(name, value.get<std::string>());
        }
        TC_ASSIGN_OR_RETURN(c.citation, m.optional_text("citation"));
        return Change(std::move(c));
    }
    if (op == "RestoreFact") {
        RestoreFact c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        TC_ASSIGN_OR_RETURN(c.field, m.text("field"));
        TC_ASSIGN_OR_RETURN(c.value, m.text("value"));
        TC_ASSIGN_OR_RETURN(c.source_type, m.text("source_type"));
        TC_ASSIGN_OR_RETURN(c.layer, m.text("layer"));
        TC_ASSIGN_OR_RETURN(c.reference, m.optional_text("reference"));
        // The confidence travels as text, not as a number, so it is written back exactly as it was
        // read.
        TC_ASSIGN_OR_RETURN(c.confidence, m.optional_text("confidence"));
        return Change(std::move(c));
    }
    if (op == "RestoreWork") {
        RestoreWork c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        // From here on the members may be missing or null, and an empty optional says that there
        // is no value. That differs from an empty string, and for is_active from false, so three
        // states survive the round trip.
        TC_ASSIGN_OR_RETURN(c.title, m.optional_text("title"));
        TC_ASSIGN_OR_RETURN(c.artist_display, m.optional_text("artist_display"));
        TC_ASSIGN_OR_RETURN(c.date_text, m.optional_text("date_text"));
        TC_ASSIGN_OR_RETURN(c.license, m.optional_text("license"));
        TC_ASSIGN_OR_RETURN(c.rights, m.optional_text("rights"));
        TC_ASSIGN_OR_RETURN(c.withdrawn_at, m.optional_text("withdrawn_at"));
        TC_ASSIGN_OR_RETURN(c.is_active, m.optional_boolean("is_active"));
        return Change(std::move(c));
    }
    if (op == "PurgeWork") {
        PurgeWork c;
        TC_ASSIGN_OR_RETURN(c.work_id, m.uuid("work_id"));
        return Change(std::move(c));
    }
    if (op == "RestoreReleaseLive") {
        RestoreReleaseLive c;
        TC_ASSIGN_OR_RETURN(c.group_id, m.uuid("group_id"));
        TC_ASSIGN_OR_RETURN(c.place, m.text("place"));
        // Without a prior, or with a null one, the optional stays empty. A prior that is present
        // has to be a complete live release, and a fault inside it fails the whole change.
        if (const json* prior = m.find("prior"); prior != nullptr && !prior->is_null()) {
            TC_ASSIGN_OR_RETURN(c.prior, within("prior", release_live_from_json(*prior)));
        }
        return Change(std::move(c));
    }
    // Reached only when no branch took the name, for example for "upsertfact" in lower case.
    return common::fail("\"{}\" is not a kind of change", op);
}

// The full upper-case forms that are longer than one character; utf8proc gives only the simple
// one-to-one mapping.
struct Expansion {
    // One code point, compared with the first one that field_word decodes.
    utf8proc_int32_t from;
    // The replacement as UTF-8, two or three characters long: U+FB03 becomes "FFI".
    std::string_view to;
};

// The size has to equal the number of entries. More entries would not compile, but fewer would
// leave zeroed ones at the end, and those would match a name that starts with a zero character and
// remove it.
constexpr std::array<Expansion, 18> upper_expansions = {{
    {0x00DF, "SS"},
    {0x0149, "\u02BCN"},
    {0x01F0, "J\u030C"},
    {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
}};

// The prefix keeps keys for one id apart when the changes concern different things, such as
// "group:" and "group-items:" followed by the same group id.
std::string join_uuid_key(std::string_view prefix, std::string_view id) {
    return fmt::format("{}:{}", prefix, id);
}

} // namespace

// Turns a field name into words for a sentence: underscores become blanks and only the first
// character is capitalised, so "artist_display" gives "Artist display".
std::string field_word(std::string_view field) {
    std::string spaced(field);
    // Replacing single bytes is sound in UTF-8, because an ASCII byte such as the underscore never
    // occurs inside a longer sequence.
    for (char& ch : spaced) {
        if (ch == '_') {
            ch = ' ';
        }
    }
    if (spaced.empty()) {
        return spaced;
    }
    utf8proc_int32_t first = 0;
    // Returns the number of bytes the first character takes, or a negative error code, so the
    // result has to stay signed until it is tested. For a name that starts with U+00E9 it is 2,
    // and the rest begins at byte 2.
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(spaced.data()),
                                         static_cast<utf8proc_ssize_t>(spaced.size()),
                                         &first);
    if (length <= 0) {
        return spaced; // not UTF-8 at its start: nothing to capitalise
    }
    std::string rest = spaced.substr(static_cast<std::size_t>(length));
    // Has to come before utf8proc_toupper, which yields a single code point. A name that starts
    // with U+00DF finds its entry here and starts with "SS" instead.
    for (const Expansion& expansion : upper_expansions) {
        if (expansion.from == first) {
            return std::string(expansion.to) + rest;
        }
    }
    std::string upper;
    // A character without an upper-case form, such as a digit or a blank, maps to itself, so the
    // name comes back with its start unchanged.
    common::append_utf8(upper, static_cast<char32_t>(utf8proc_toupper(first)));
    return upper + rest;
}

// Gives the wording for a place as it stands after "for" in describe, which is why several entries
// carry their article: "website" yields "No longer marked for the Website". The match is exact.
std::string place_word(std::string_view place) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> words = {{
        {"guides", "Guides"},
        {"website", "the Website"},
        {"apple_tv", "the Apple TV app"},
        {"mobile_app", "the Mobile app"},
        {"google_play", "the Google Play app"},
    }};
    for (const auto& [name, word] : words) {
        if (name == place) {
            return std::string(word);
        }
    }
    // A name that is not listed is still shown, with blanks for underscores but, unlike in
    // field_word, no capital: "wall_panel" becomes "wall panel".
    std::string spaced(place);
    for (char& ch : spaced) {
        if (ch == '_') {
            ch = ' ';
        }
    }
    return spaced;
}

json group_core_to_json(const GroupCore& group) {
    // nlohmann::json makes an object of a braced list only when each entry is a pair that starts
    // with a string. One bare value among them would turn the whole list into an array. Empty
    // optionals are written as null, not left out.
    return json{{"group_id", group.group_id},
                {"kind", group.kind},
                {"slug", group.slug},
                {"title", group.title},
                {"blurb", optional_to_json(group.blurb)},
                {"seed_mood", optional_to_json(group.seed_mood)},
                {"cover_work_ids", group.cover_work_ids},
                {"retracted", group.retracted}};
}

// Counterpart of group_core_to_json, used for the "group" member of a GroupUpsert.
common::Result<GroupCore> group_core_from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a group"));
    GroupCore group;
    TC_ASSIGN_OR_RETURN(group.group_id, m.uuid("group_id"));
    TC_ASSIGN_OR_RETURN(group.kind, m.text("kind"));
    TC_ASSIGN_OR_RETURN(group.slug, m.text("slug"));
    TC_ASSIGN_OR_RETURN(group.title, m.text("title"));
    TC_ASSIGN_OR_RETURN(group.blurb, m.optional_text("blurb"));
    TC_ASSIGN_OR_RETURN(group.seed_mood, m.optional_text("seed_mood"));
    // The covers and the retracted flag may be missing, and the group then keeps the values it was
    // constructed with. The test is for presence only, so a null member still goes to the reader.
    if (m.find("cover_work_ids") != nullptr) {
        TC_ASSIGN_OR_RETURN(group.cover_work_ids,
                            m.texts("cover_work_ids", detail::Entries::uuids));
    }
    if (m.find("retracted") != nullptr) {
        TC_ASSIGN_OR_RETURN(group.retracted, m.boolean("retracted"));
    }
    return group;
}

json release_live_to_json(const ReleaseLiveSnapshot& live) {
    // Starts as an explicit array because a default json is null: a release without items has to
    // be written as [], or release_live_from_json would refuse it.
    json items = json::array();
    for (const ReleaseItemSnapshot& item : live.items) {
        items.push_back(json{{"work_id", item.work_id},
                             {"position", item.position},
                             {"sent", item.sent},
                             {"held_reason", optional_to_json(item.held_reason)}});
    }
    return json{{"release_id", live.release_id},
                {"sent_by", live.sent_by},
                {"file", live.file},
                {"file_sha256", live.file_sha256},
                {"works_sent", live.works_sent},
                {"works_held", live.works_held},
                {"rights_rule", live.rights_rule},
                {"receipt", live.receipt},
                {"items", std::move(items)}};
}

// Counterpart of release_live_to_json. The numbers of works sent and held are taken from their own
// members, not counted from the items.
common::Result<ReleaseLiveSnapshot> release_live_from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a live release"));
    ReleaseLiveSnapshot live;
    TC_ASSIGN_OR_RETURN(live.release_id, m.uuid("release_id"));
    TC_ASSIGN_OR_RETURN(live.sent_by, m.text("sent_by"));
    TC_ASSIGN_OR_RETURN(live.file, m.text("file"));
    TC_ASSIGN_OR_RETURN(live.file_sha256, m.text("file_sha256"));
    TC_ASSIGN_OR_RETURN(live.works_sent, m.int32("works_sent"));
    TC_ASSIGN_OR_RETURN(live.works_held, m.int32("works_held"));
    TC_ASSIGN_OR_RETURN(live.rights_rule, m.text("rights_rule"));
    TC_ASSIGN_OR_RETURN(live.receipt, m.text("receipt"));
    TC_ASSIGN_OR_RETURN(const json* items, m.required("items"));
    // Looping over a null value would simply visit nothing, so without this test a null would pass
    // for an empty release.
    if (!items->is_array()) {
        return common::fail("the member \"items\" must be an array");
    }
    // Entries are appended as they come, so the list keeps the order of the JSON. The first bad
    // entry ends the read, and no partial release is returned.
    for (const json& entry : *items) {
        TC_ASSIGN_OR_RETURN(ReleaseItemSnapshot item,
                            within("items", release_item_from_json(entry)));
        live.items.push_back(std::move(item));
    }
    return live;
}

// The names are part of the stored format: to_json writes them and read_variant compares against
// them, so renaming one makes changes already written unreadable. There is no catch-all overload,
// so a type added to the variant does not compile until it has a name here. The views refer to
// literals and stay valid after the change is gone.
std::string_view Change::op() const {
    return std::visit(
        Overloaded{
            [](const UpsertFact&) { return std::string_view("UpsertFact"); },
            [](const RemoveFact&) { return std::string_view("RemoveFact"); },
            [](const SetActive&) { return std::string_view("SetActive"); },
            [](const GroupUpsert&) { return std::string_view("GroupUpsert"); },
            [](const GroupSetItems&) { return std::string_view("GroupSetItems"); },
            [](const GroupSetPublication&) { return std::string_view("GroupSetPublication"); },
            [](const GroupRetractPublication&) {
                return std::string_view("GroupRetractPublication");
            },
            [](const SendRelease&) { return std::string_view("SendRelease"); },
            [](const WithdrawRelease&) { return std::string_view("WithdrawRelease"); },
            [](const GroupDelete&) { return std::string_view("GroupDelete"); },
            [](const WithdrawWork&) { return std::string_view("WithdrawWork"); },
            [](const AddWork&) { return std::string_view("AddWork"); },
            [](const RestoreFact&) { return std::string_view("RestoreFact"); },
            [](const RestoreWork&) { return std::string_view("RestoreWork"); },
            [](const PurgeWork&) { return std::string_view("PurgeWork"); },
            [](const RestoreReleaseLive&) { return std::string_view("RestoreReleaseLive"); },
        },
        value_);
}

// Builds a key from what a change acts on, not from what it does to it. Setting, removing and
// restoring a fact share "fact:{work_id}:{field}", so for one work and field their keys are equal.
// In the same way GroupUpsert shares a key with GroupDelete, GroupSetPublication with
// GroupRetractPublication, and RestoreWork with PurgeWork. The values themselves, such as the new
// text of a fact, are left out.
std::string Change::target_key() const {
    return std::visit(
        Overloaded{
            [](const UpsertFact& c) { return fmt::format("fact:{}:{}", c.work_id, c.field); },
            [](const RemoveFact& c) { return fmt::format("fact:{}:{}", c.work_id, c.field); },
            [](const RestoreFact& c) { return fmt::format("fact:{}:{}", c.work_id, c.field); },
            [](const SetActive& c) { return join_uuid_key("active", c.work_id); },
            [](const GroupUpsert& c) { return join_uuid_key("group", c.group.group_id); },
            [](const GroupDelete& c) { return join_uuid_key("group", c.group_id); },
            [](const GroupSetItems& c) { return join_uuid_key("group-items", c.group_id); },
            [](const GroupSetPublication& c) {
                return fmt::format("group-pub:{}:{}", c.group_id, c.surface);
            },
            [](const GroupRetractPublication& c) {
                return fmt::format("group-pub:{}:{}", c.group_id, c.surface);
            },
            [](const SendRelease& c) {
                // The places are joined in the order given, so "guides,website" and
                // "website,guides" are different keys.
                return fmt::format("send-release:{}:{}", c.group_id, fmt::join(c.places, ","));
            },
            [](const WithdrawRelease& c) {
                return fmt::format("withdraw-release:{}:{}", c.group_id, c.place);
            },
            [](const WithdrawWork& c) { return join_uuid_key("withdraw", c.work_id); },
            [](const AddWork& c) { return join_uuid_key("add-work", c.work_id); },
            [](const RestoreWork& c) { return join_uuid_key("work", c.work_id); },
            [](const PurgeWork& c) { return join_uuid_key("work", c.work_id); },
            [](const RestoreReleaseLive& c) {
                return fmt::format("restore-release:{}:{}", c.group_id, c.place);
            },
        },
        value_);
}

// Writes one short sentence for a person to read. Field and place names pass through field_word
// and place_word, so raw names with underscores do not show.
std::string Change::describe() const {
    return std::visit(
        Overloaded{
            [](const UpsertFact& c) {
                return fmt::format(
                    "{} becomes {}", field_word(c.field), common::label_text(c.value));
            },
            [](const RemoveFact& c) { return fmt::format("{} is removed", field_word(c.field)); },
            [](const SetActive& c) {
                // std::visit needs the same return type from every overload, so plain literals are
                // wrapped in std::string here and below.
                return std::string(c.active ? "Marked as shown" : "Marked as hidden");
            },
            [](const GroupUpsert& c) {
                return fmt::format("Collection named \u201C{}\u201D",
                                   common::label_text(c.group.title));
            },
            [](const GroupSetItems& c) {
                // The count picks the noun: 1 gives "1 work", while 0 and 2 give "0 works" and "2
                // works".
                const auto n = c.work_ids_in_order.size();
                return fmt::format(
                    "{} {} put in the collection, in this order", n, n == 1 ? "work" : "works");
            },
            [](const GroupSetPublication& c) {
                return fmt::format("Marked {} for {}", c.state, place_word(c.surface));
            },
            [](const GroupRetractPublication& c) {
                return fmt::format("No longer marked for {}", place_word(c.surface));
            },
            [](const SendRelease& c) {
                // Each place is worded before the join: "guides" and "website" give "Writes a
                // release file for Guides, the Website".
                std::vector<std::string> words;
                words.reserve(c.places.size());
                for (const std::string& place : c.places) {
                    words.push_back(place_word(place));
                }
                return fmt::format("Writes a release file for {}", fmt::join(words, ", "));
            },
            [](const WithdrawRelease& c) {
                return fmt::format("No file for {}", place_word(c.place));
            },
            [](const GroupDelete&) {
                return std::string("The collection is taken down (nothing is deleted)");
            },
            [](const WithdrawWork&) { return std::string("Withdrawn (it stays in History)"); },
            [](const AddWork& c) {
                // Counts only the entries in fields, so the source, its id and the citation do not
                // add to the number of details.
                const auto n = c.fields.size();
                return fmt::format("A new work with {} {}", n, n == 1 ? "detail" : "details");
            },
            [](const RestoreFact& c) {
                return fmt::format("{} goes back to what it was", field_word(c.field));
            },
            [](const RestoreWork&) { return std::string("Goes back to what it was"); },
            [](const PurgeWork&) {
                return std::string("The work this change added is taken out again");
            },
            [](const RestoreReleaseLive& c) {
                return fmt::format("Puts back the file for {}", place_word(c.place));
            },
        },
        value_);
}

// Writes the members under the names that read_variant looks up, so from_json can read the result
// back. A member renamed here has to be renamed there too.
json Change::to_json() const {
    json out = std::visit(
        Overloaded{
            [](const UpsertFact& c) {
                return json{{"work_id", c.work_id},
                            {"field", c.field},
                            {"value", c.value},
                            {"citation", optional_to_json(c.citation)}};
            },
            [](const RemoveFact& c) {
                return json{{"work_id", c.work_id}, {"field", c.field}};
            },
            [](const SetActive& c) {
                return json{{"work_id", c.work_id}, {"active", c.active}};
            },
            [](const GroupUpsert& c) {
                return json{{"group", group_core_to_json(c.group)}};
            },
            [](const GroupSetItems& c) {
                return json{{"group_id", c.group_id}, {"work_ids_in_order", c.work_ids_in_order}};
            },
            [](const GroupSetPublication& c) {
                // Both arms of the conditional have to be json, hence json(nullptr) for missing
                // slots. Slots that are present go out as the raw value that was read.
                return json{{"group_id", c.group_id},
                            {"surface", c.surface},
                            {"guide_slug", optional_to_json(c.guide_slug)},
                            {"guide_slots", c.guide_slots ? *c.guide_slots : json(nullptr)},
                            {"state", c.state}};
            },
            [](const GroupRetractPublication& c) {
                return json{{"group_id", c.group_id}, {"surface", c.surface}};
            },
            [](const SendRelease& c) {
                return json{{"group_id", c.group_id}, {"places", c.places}};
            },
            [](const WithdrawRelease& c) {
                return json{{"group_id", c.group_id}, {"place", c.place}};
            },
            [](const GroupDelete& c) {
                return json{{"group_id", c.group_id}, {"purge_projection", c.purge_projection}};
            },
            [](const WithdrawWork& c) {
                return json{{"work_id", c.work_id}, {"reason", c.reason}};
            },
            [](const AddWork& c) {
                return json{{"work_id", c.work_id},
                            {"source", c.source},
                            {"source_id", c.source_id},
                            {"fields", c.fields},
                            {"citation", optional_to_json(c.citation)}};
            },
            [](const RestoreFact& c) {
                return json{{"work_id", c.work_id},
                            {"field", c.field},
                            {"value", c.value},
                            {"source_type", c.source_type},
                            {"layer", c.layer},
                            {"reference", optional_to_json(c.reference)},
                            {"confidence", optional_to_json(c.confidence)}};
            },
            [](const RestoreWork& c) {
                // Empty optionals become null, and is_active is wrapped in json so that false
                // stays distinct from having no value.
                return json{{"work_id", c.work_id},
                            {"title", optional_to_json(c.title)},
                            {"artist_display", optional_to_json(c.artist_display)},
                            {"date_text", optional_to_json(c.date_text)},
                            {"license", optional_to_json(c.license)},
                            {"rights", optional_to_json(c.rights)},
                            {"withdrawn_at", optional_to_json(c.withdrawn_at)},
                            {"is_active", c.is_active ? json(*c.is_active) : json(nullptr)}};
            },
            [](const PurgeWork& c) {
                return json{{"work_id", c.work_id}};
            },
            [](const RestoreReleaseLive& c) {
                // A missing prior is written as null, which read_variant treats the same as an
                // absent member.
                return json{{"group_id", c.group_id},
                            {"place", c.place},
                            {"prior", c.prior ? release_live_to_json(*c.prior) : json(nullptr)}};
            },
        },
        value_);
    // Added after the visit, in one place for all kinds. Each overload returns an object, so the
    // assignment inserts the member; a member of that name set by an overload would be
    // overwritten.
    out["op"] = std::string(op());
    return out;
}

// Checks the outer shape before looking at any other member, so a missing "op" and one of the
// wrong type get their own messages.
common::Result<Change> Change::from_json(const json& value) {
    TC_ASSIGN_OR_RETURN(Members m, Members::of(value, "a change"));
    const json* op = m.find("op");
    if (op == nullptr) {
        return common::fail("the change has no member \"op\"");
    }
    // Has to come before get_ref, which throws when the value is not a string.
    if (!op->is_string()) {
        return common::fail("the member \"op\" must be a string");
    }
    // The name is passed as a view into value, without a copy; value outlives the call.
    return read_variant(op->get_ref<const std::string&>(), m);
}

common::Result<Change> Change::from_json_text(std::string_view text) {
    auto parsed = common::parse_json_strict(text);
    if (!parsed) {
        // The parser's message is passed as an argument, not as the format itself, so braces in it
        // are not taken for placeholders.
        return common::fail("{}", parsed.error().text());
    }
    return from_json(*parsed);
}

} // namespace rings::workspace
