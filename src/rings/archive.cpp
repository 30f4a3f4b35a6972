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
