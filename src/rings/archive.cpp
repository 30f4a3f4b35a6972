#include "rings/archive.hpp"

#include "db/schema_scripts.hpp"

namespace rings::archive {

RingResult<void> ensure_archive(door::pg::Connection& connection) {
    const auto text = db::schema_script("archive");
    if (!text) {
        return refuse(RingError(RingError::Fixed{"the archive script is not compiled into this program"}));
    }
    auto applied = connection.exec_script(*text);
    if (!applied) {
        return refuse(RingError::from(applied.error()));
    }
    return {};
}

} // namespace rings::archive
