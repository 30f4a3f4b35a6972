#include "rings/archive.hpp"

#include "db/schema_scripts.hpp"

namespace rings::archive {

RingResult<void> ensure_archive(const door::Pool& pool) {
    const auto text = db::schema_script("archive");
    if (!text) {
        return refuse(
            RingError(RingError::Fixed{"the archive script is not compiled into this program"}));
    }
    auto lease = pool.get();
    if (!lease) {
        return refuse(RingError::from(lease.error()));
    }
    auto applied = (*lease)->exec_script(*text);
    if (!applied) {
        return refuse(RingError::from(applied.error()));
    }
    return {};
}

} // namespace rings::archive

namespace rings::archive {

std::optional<NewEvent> NewEvent::from_change(const ring1::Change& change, std::string_view actor,
                                              std::string_view batch) {
    NewEvent event;
    event.actor = std::string(actor);
    event.batch = std::string(batch);
    if (const auto* upsert = std::get_if<ring1::UpsertFact>(&change)) {
        event.attribute = upsert->field;
        event.value = upsert->value;
        event.reference = upsert->citation;
        event.work = upsert->work_id;
    } else if (const auto* remove = std::get_if<ring1::RemoveFact>(&change)) {
        event.attribute = remove->field;
        event.work = remove->work_id;
        event.retract = true;
    } else if (const auto* toggle = std::get_if<ring1::SetActive>(&change)) {
        event.attribute = "is_active";
        event.value = toggle->active ? "true" : "false";
        event.work = toggle->work_id;
    } else {
        return std::nullopt;
    }
    return event;
}

} // namespace rings::archive
