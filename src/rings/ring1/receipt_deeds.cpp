/*
 * Turns a batch of changes into short sentences about what happened to collections. Each change is
 * sorted into a deed or into nothing, equal deeds are folded together, the affected titles come
 * from one query, and the sentences are then written with repeats dropped. Whether an upsert reads
 * as made or changed depends on the collection already being stored, so the query has to run
 * before the changes are applied; afterwards a new collection would read as changed.
 */
#include "rings/ring1/receipt_deeds.hpp"

#include "common/pg_array.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

namespace rings::ring1 {

namespace {

// An upsert enters as made whether or not the collection exists; deeds_of settles the wording once
// it has asked the database.
enum class Deed {
    made,
    changed,
    removed,
    sent,
    withdrawn
};

struct DeedLine {
    Deed deed;
    std::string group_id;
    std::vector<std::string> places;
};

// The collection a change is about and what it does to it; none for changes of works and facts
// and for the steps only a rollback takes.
std::optional<DeedLine> deed_of(const workspace::Change& change) {
    return std::visit(
        [](const auto& c) -> std::optional<DeedLine> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, workspace::GroupUpsert>) {
                return DeedLine{.deed = Deed::made, .group_id = c.group.group_id, .places = {}};
            } else if constexpr (std::is_same_v<T, workspace::GroupSetItems> ||
                                 std::is_same_v<T, workspace::GroupSetPublication> ||
                                 std::is_same_v<T, workspace::GroupRetractPublication>) {
                return DeedLine{.deed = Deed::changed, .group_id = c.group_id, .places = {}};
            } else if constexpr (std::is_same_v<T, workspace::GroupDelete>) {
                return DeedLine{.deed = Deed::removed, .group_id = c.group_id, .places = {}};
            } else if constexpr (std::is_same_v<T, workspace::SendRelease>) {
                return DeedLine{.deed = Deed::sent, .group_id = c.group_id, .places = c.places};
            } else if constexpr (std::is_same_v<T, workspace::WithdrawRelease>) {
                // A withdrawal names a single place, wrapped in a list so that deeds_of can gather
                // it like the places of a send.
                return DeedLine{
                    .deed = Deed::withdrawn, .group_id = c.group_id, .places = {c.place}};
            } else {
                // A change type not named above lands here without a compile error, so a new one
                // about collections stays unmentioned until it gets a branch.
                return std::nullopt;
            }
        },
        change.value());
}

} // namespace

std::string places_text(const std::vector<std::string>& places) {
    std::string text;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i > 0) {
            // With three places, i = 1 adds a comma and i = 2 adds " and ", because 2 + 1 equals
            // the size. One place gets no joiner, and an empty list gives empty text.
            text += i + 1 == places.size() ? " and " : ", ";
        }
        text += workspace::place_word(places[i]);
    }
    return text;
}

RingResult<std::vector<std::string>> deeds_of(door::pg::Connection& in_transaction,
                                              std::span<const workspace::Change> changes) {
    std::vector<DeedLine> lines;
    std::map<std::string, std::string> titles;
    for (const workspace::Change& change : changes) {
        std::optional<DeedLine> line = deed_of(change);
        if (!line) {
            continue;
        }
        if (const auto* upsert = std::get_if<workspace::GroupUpsert>(&change.value())) {
            // The last upsert wins: titles A then B for one collection show B on all its lines,
            // since titles are looked up only after this loop.
            titles[upsert->group.group_id] = upsert->group.title;
        }
        // One line per collection and deed: places gather on the first.
        auto same = std::find_if(lines.begin(), lines.end(), [&](const DeedLine& kept) {
            return kept.group_id == line->group_id && kept.deed == line->deed;
        });
        if (same == lines.end()) {
            // The line is moved from here, so the pass must end before the gathering below reads
            // its places.
            lines.push_back(std::move(*line));
            continue;
        }
        for (std::string& place : line->places) {
            if (std::find(same->places.begin(), same->places.end(), place) == same->places.end()) {
                same->places.push_back(std::move(place));
            }
        }
    }
    if (lines.empty()) {
        return std::vector<std::string>{};
    }

    std::vector<std::string> ids;
    ids.reserve(lines.size());
    for (const DeedLine& line : lines) {
        ids.push_back(line.group_id);
    }
    TC_ASSIGN_OR_RETURN(const door::pg::Rows known,
                        in_transaction.exec("SELECT group_id::text, title FROM collection_groups "
                                            "WHERE group_id = ANY($1::uuid[])",
                                            {common::text_array(ids)}));
    std::set<std::string> existing;
    std::map<std::string, std::string> stored;
    for (int row = 0; row < known.row_count(); ++row) {
        existing.emplace(known.text(row, 0));
        stored.emplace(std::string(known.text(row, 0)), std::string(known.text(row, 1)));
    }
    // A title given in this batch hides the stored one even when it is empty: an empty title over
    // a stored "Old" yields the nameless wording, not Old.
    const auto title_of = [&](const std::string& group_id) {
        const auto given = titles.find(group_id);
        const auto held = stored.find(group_id);
        const std::string* title = given != titles.end()  ? &given->second
                                   : held != stored.end() ? &held->second
                                                          : nullptr;
        return title == nullptr || title->empty() ? std::string("a collection")
                                                  : "“" + *title + "”";
    };

    std::vector<std::string> texts;
    std::set<std::string> made;
    for (const DeedLine& line : lines) {
        const std::string title = title_of(line.group_id);
        switch (line.deed) {
        case Deed::made:
            if (existing.contains(line.group_id)) {
                texts.push_back("collection " + title + " changed");
            } else {
                made.insert(line.group_id);
                texts.push_back("collection " + title + " made");
            }
            break;
        case Deed::changed:
            texts.push_back("collection " + title + " changed");
            break;
        case Deed::removed:
            texts.push_back("collection " + title + " removed");
            break;
        case Deed::sent:
            texts.push_back(title + " sent to " + places_text(line.places));
            break;
        case Deed::withdrawn:
            texts.push_back(title + " withdrawn from " + places_text(line.places));
            break;
        }
        // A collection made here is not also said to be changed.
        if (line.deed == Deed::changed && made.contains(line.group_id)) {
            // The changed branch has just pushed this line's text, so the last entry is the one to
            // take back.
            texts.pop_back();
        }
    }
    std::vector<std::string> unique;
    for (std::string& text : texts) {
        // An upsert of a stored collection and a change of its items are separate lines with the
        // same wording, so only the first is kept. Texts are compared, not ids.
        if (std::find(unique.begin(), unique.end(), text) == unique.end()) {
            unique.push_back(std::move(text));
        }
    }
    return unique;
}

} // namespace rings::ring1
