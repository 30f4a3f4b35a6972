/*
 * Stores a picture's measured size on its work's row through a single guarded UPDATE. The lease
 * comes first, then the transaction, the writer claim and the lock, and only then the write and
 * the commit; a failure at any step returns before the commit. One entry point hands the error
 * back, the other logs it.
 */
#include "rings/ring1/picture_size.hpp"

#include "door/pg.hpp"
#include "errlog/errlog.hpp"
#include "rings/claim_writer.hpp"

#include <fmt/format.h>

#include <string>

namespace rings::ring1 {

RingResult<void> record_picture_size(const door::Pool& pool,
                                     std::string_view work_id,
                                     std::string_view picture_path,
                                     std::int32_t width,
                                     std::int32_t height) {
    TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
    door::pg::Connection& connection = *lease;
    TC_ASSIGN_OR_RETURN(door::pg::Transaction transaction, connection.begin());
    TC_TRY(claim_writer(connection, "ring1::picture_size"));
    TC_TRY(take_writer_lock(connection));
    // IS DISTINCT FROM treats NULL as a value, so a row with no size yet is filled; with <> the
    // comparison would be NULL and the row skipped. Matching no row is still a success.
    TC_TRY(
        connection.exec("UPDATE art_works SET image_width_px = $3::int, image_height_px = $4::int "
                        "WHERE id = $1::uuid AND picture_path = $2 AND has_picture "
                        "AND (image_width_px, image_height_px) IS DISTINCT FROM ($3::int, $4::int)",
                        {work_id, picture_path, std::to_string(width), std::to_string(height)}));
    TC_TRY(transaction.commit());
    return {};
}

void note_picture_size(const door::Pool& pool,
                       std::string_view work_id,
                       std::string_view picture_path,
                       std::int32_t width,
                       std::int32_t height) {
    // The log's own result is dropped on purpose, so nothing reaches the caller.
    if (auto recorded = record_picture_size(pool, work_id, picture_path, width, height);
        !recorded) {
        (void)errlog::record("catalog",
                             fmt::format("recording the picture size of {}: {}",
                                         work_id,
                                         recorded.error().display()));
    }
}

} // namespace rings::ring1
