/*
 * Turns one change into the action, field and new value of its audit row, and answers which work
 * it concerns and whether the writer applies it without release steps. The functions read only the
 * variant behind change.value() or the list of places, keep no state and touch no database, so
 * they can be called in any order. The three audit functions visit the variant with one lambda per
 * kind and no catch-all, so a new kind stops the build there until it is given its words, whereas
 * work_of and writer_applies would accept it silently.
 */
#include "rings/ring1/change.hpp"

#include "rings/overloaded_internal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace rings::ring1 {

namespace {

using rings::detail::Overloaded;

using Text = std::optional<std::string>;

} // namespace

// The views point at string literals, so they outlive the change. The kind alone picks the word: a
// GroupDelete reads promote_group_delete with or without purge_projection, and only
// promotion_value tells those two apart.
std::string_view promotion_action(const Change& change) {
    return std::visit(
        Overloaded{
            [](const UpsertFact&) { return std::string_view("promote_fact_set"); },
            [](const RemoveFact&) { return std::string_view("promote_fact_remove"); },
            [](const SetActive&) { return std::string_view("promote_publish_toggle"); },
            [](const GroupUpsert&) { return std::string_view("promote_group_upsert"); },
            [](const GroupSetItems&) { return std::string_view("promote_group_items"); },
            [](const GroupSetPublication&) {
                return std::string_view("promote_group_publication");
            },
            [](const GroupRetractPublication&) {
                return std::string_view("promote_group_publication_retract");
            },
            [](const SendRelease&) { return std::string_view("promote_send_release"); },
            [](const WithdrawRelease&) { return std::string_view("promote_withdraw_release"); },
            [](const GroupDelete&) { return std::string_view("promote_group_delete"); },
            [](const WithdrawWork&) { return std::string_view("promote_withdraw_work"); },
            [](const AddWork&) { return std::string_view("promote_add_work"); },
            [](const RestoreFact&) { return std::string_view("rollback_restore_fact"); },
            [](const RestoreWork&) { return std::string_view("rollback_restore_work"); },
            [](const PurgeWork&) { return std::string_view("rollback_purge_work"); },
            [](const RestoreReleaseLive&) { return std::string_view("promote_restore_release"); },
        },
        change.value());
}

// Every lambda names Text as its return type because std::visit needs one common type, while the
// bodies yield strings, literals and nullopt. Setting and retracting a publication on the surface
// guide both give group:publication:guide, so the two rows share a field and differ in action and
// value.
std::optional<std::string> promotion_field(const Change& change) {
    return std::visit(
        Overloaded{
            [](const UpsertFact& c) -> Text { return c.field; },
            [](const RemoveFact& c) -> Text { return c.field; },
            [](const SetActive&) -> Text { return std::nullopt; },
            [](const GroupUpsert& c) -> Text { return "group:" + c.group.slug; },
            [](const GroupSetItems&) -> Text { return "group:items"; },
            [](const GroupSetPublication& c) -> Text { return "group:publication:" + c.surface; },
            [](const GroupRetractPublication& c) -> Text {
                return "group:publication:" + c.surface;
            },
            [](const SendRelease& c) -> Text {
                // The places are joined as listed, repeats included: a, b, a gives
                // release:send:a,b,a, although distinct_places reduces the same send to a, b.
                return fmt::format("release:send:{}", fmt::join(c.places, ","));
            },
            [](const WithdrawRelease& c) -> Text { return "release:withdraw:" + c.place; },
            [](const GroupDelete&) -> Text { return "group:retract"; },
            [](const WithdrawWork&) -> Text { return "withdrawn"; },
            [](const AddWork&) -> Text { return "work"; },
            [](const RestoreFact& c) -> Text { return c.field; },
            [](const RestoreWork&) -> Text { return "work:row"; },
            [](const PurgeWork&) -> Text { return "work:purge"; },
            [](const RestoreReleaseLive& c) -> Text { return "release:restore:" + c.place; },
        },
        change.value());
}

std::optional<std::string> promotion_value(const Change& change) {
    return std::visit(
        Overloaded{
            [](const UpsertFact& c) -> Text { return c.value; },
            [](const RemoveFact&) -> Text { return std::nullopt; },
            [](const SetActive& c) -> Text { return c.active ? "online" : "offline"; },
            [](const GroupUpsert& c) -> Text {
                return fmt::format("{} ({})", c.group.title, c.group.kind);
            },
            [](const GroupSetItems& c) -> Text {
                // Only the length of the list is kept: three ids give "3 works" and an emptied
                // group gives "0 works". The ids cannot be recovered from this text.
                return fmt::format("{} works", c.work_ids_in_order.size());
            },
            [](const GroupSetPublication& c) -> Text { return c.state; },
            [](const GroupRetractPublication&) -> Text { return std::nullopt; },
            [](const SendRelease& c) -> Text {
                return fmt::format("{}", fmt::join(c.places, ","));
            },
            [](const WithdrawRelease& c) -> Text { return c.place; },
            [](const GroupDelete& c) -> Text {
                return c.purge_projection ? "retract (rollback purge)" : "retract";
            },
            [](const WithdrawWork& c) -> Text { return c.reason; },
            [](const AddWork& c) -> Text { return fmt::format("work {} added", c.source_id); },
            [](const RestoreFact& c) -> Text { return c.value; },
            [](const RestoreWork&) -> Text { return "prior row restored"; },
            [](const PurgeWork&) -> Text { return std::nullopt; },
            [](const RestoreReleaseLive& c) -> Text { return c.place; },
        },
        change.value());
}

std::optional<std::string> work_of(const Change& change) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
            // The test runs at compile time on the shape of each kind, so no list of kinds has to
            // be kept here. Renaming the work_id member of one kind would still compile and would
            // turn its answer into none.
            if constexpr (requires { c.work_id; }) {
                return c.work_id;
            } else {
                return std::nullopt;
            }
        },
        change.value());
}

bool writer_applies(const Change& change) {
    // Written as a list of exceptions: a new kind counts as applied until it is named here, so a
    // further release kind has to be added by hand.
    return !std::holds_alternative<SendRelease>(change.value()) &&
           !std::holds_alternative<WithdrawRelease>(change.value()) &&
           !std::holds_alternative<RestoreReleaseLive>(change.value());
}

std::vector<std::string> distinct_places(const SendRelease& send) {
    std::vector<std::string> places;
    for (const std::string& place : send.places) {
        // Searching the result itself, rather than a set, keeps the order of first mention: b, a,
        // b gives b, a. The comparison is exact, so spellings that differ only in case stay two
        // places, and a send without places gives an empty list.
        if (std::find(places.begin(), places.end(), place) == places.end()) {
            places.push_back(place);
        }
    }
    return places;
}

} // namespace rings::ring1
