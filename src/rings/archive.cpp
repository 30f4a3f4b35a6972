/*
 * Runs the archive's schema script, turns changes of a work's facts into new archive events, and
 * reads recorded events back. The parts do not call one another: from_change only describes an
 * event and writes nothing, history reads archive_events for one work and attribute, and to_json
 * renders one such row.
 */
#include "rings/archive.hpp"

#include "library/layout.hpp"
#include "schema/schema_scripts.hpp"

namespace rings::archive {

// The script is looked up before a connection is taken, so a program built without it is refused
// without touching the pool.
RingResult<void> ensure_archive(const door::Pool& pool) {
    const auto text = schema::schema_script("archive");
    if (!text) {
        return refuse(
            RingError(RingError::Fixed{"the archive script is not compiled into this program"}));
    }
    TC_ASSIGN_OR_RETURN(auto lease, pool.get());
    TC_TRY(library::layout::run_script(*lease, *text));
    return {};
}

} // namespace rings::archive

namespace rings::archive {

// Gives an event for a set fact, a removed fact or a switch of the active state, and none for
// other changes, which the caller must expect. Switching work W off gives attribute "is_active"
// with value "false", so the state is recorded like any other fact.
std::optional<NewEvent>
NewEvent::from_change(const ring1::Change& change, std::string_view actor, std::string_view batch) {
    NewEvent event;
    event.actor = std::string(actor);
    event.batch = std::string(batch);
    if (const auto* upsert = std::get_if<ring1::UpsertFact>(&change.value())) {
        event.attribute = upsert->field;
        event.value = upsert->value;
        event.reference = upsert->citation;
        event.work = upsert->work_id;
    } else if (const auto* remove = std::get_if<ring1::RemoveFact>(&change.value())) {
        event.attribute = remove->field;
        event.work = remove->work_id;
        // Marks the event as taking the fact back; value and reference are left unset, as a
        // removal brings neither.
        event.retract = true;
    } else if (const auto* toggle = std::get_if<ring1::SetActive>(&change.value())) {
        event.attribute = "is_active";
        event.value = toggle->active ? "true" : "false";
        event.work = toggle->work_id;
    } else {
        return std::nullopt;
    }
    return event;
}

} // namespace rings::archive

namespace rings::archive {

nlohmann::ordered_json to_json(const ArchiveEvent& event) {
    using Json = nlohmann::ordered_json;
    // Absent values become JSON null instead of being left out, so a reader finds the same keys in
    // every event, in the order written below.
    auto text = [](const std::optional<std::string>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    return Json{
        {"id", event.id},
        {"event_time", event.event_time},
        {"entity_type", event.entity_type},
        {"entity_id", event.entity_id},
        {"attribute", event.attribute},
        {"source_type", event.source_type},
        {"layer", event.layer},
        {"value", text(event.value)},
        {"action", event.action},
        {"actor", event.actor},
        {"reason", text(event.reason)},
        {"promotion_id", text(event.promotion_id)},
        {"supersedes", event.supersedes ? Json(*event.supersedes) : Json(nullptr)},
    };
}

// Reads on a connection of its own, so it does not see what another open transaction has not yet
// committed. A writer that needs its own new events passes its connection to the other overload.
RingResult<std::vector<ArchiveEvent>>
history(const door::Pool& pool, const common::WorkId& work_id, std::string_view attribute) {
    TC_ASSIGN_OR_RETURN(auto lease, pool.get());
    return history(*lease, work_id, attribute);
}

RingResult<std::vector<ArchiveEvent>> history(door::pg::Connection& connection,
                                              const common::WorkId& work_id,
                                              std::string_view attribute) {
    // The loop below reads columns by number, so a change to this list must be matched there. The
    // operator #>> with an empty path gives a JSON value as plain text: the string "abc" comes
    // back without its quotes, and a JSON null as SQL NULL.
    TC_ASSIGN_OR_RETURN(
        auto rows,
        connection.exec(R"sql(SELECT id, event_time::text, entity_type, entity_id::text, attribute,
                                            source_type, layer, value #>> '{}', action, actor, reason,
                                            promotion_id, supersedes
                                     FROM archive_events
                                     WHERE entity_type = $1 AND entity_id = $2::uuid AND attribute = $3
                                     ORDER BY id)sql",
                        {"work", work_id.text(), attribute}));
    std::vector<ArchiveEvent> events;
    events.reserve(static_cast<std::size_t>(rows.row_count()));
    for (int row = 0; row < rows.row_count(); ++row) {
        TC_ASSIGN_OR_RETURN(const std::int64_t id, rows.int64(row, 0));
        std::optional<std::int64_t> supersedes;
        // Column 12 is tested for NULL before it is read as a number, so an event that replaces no
        // other keeps an empty supersedes instead of failing the whole read.
        if (!rows.is_null(row, 12)) {
            TC_ASSIGN_OR_RETURN(supersedes, rows.int64(row, 12));
        }
        events.push_back(ArchiveEvent{
            .id = id,
            .event_time = std::string(rows.text(row, 1)),
            .entity_type = std::string(rows.text(row, 2)),
            .entity_id = std::string(rows.text(row, 3)),
            .attribute = std::string(rows.text(row, 4)),
            .source_type = std::string(rows.text(row, 5)),
            .layer = std::string(rows.text(row, 6)),
            .value = rows.value(row, 7),
            .action = std::string(rows.text(row, 8)),
            .actor = std::string(rows.text(row, 9)),
            .reason = rows.value(row, 10),
            .promotion_id = rows.value(row, 11),
            .supersedes = supersedes,
        });
    }
    return events;
}

} // namespace rings::archive
