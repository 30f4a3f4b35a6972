#pragma once

// The measured size of a work's picture, written by the one writer when its thumbnail is first
// made: the wall of works shapes its tiles by it.

#include "door/door.hpp"
#include "rings/ring_error.hpp"

#include <cstdint>
#include <string_view>

namespace rings::ring1 {

// Records `width` x `height` pixels for the work whose picture path in use is still `picture_path`
// (a path changed meanwhile leaves the row alone), in one transaction under the writer token and
// the advisory lock. Writes nothing when the row already holds that size. Fails with the pool's or
// the database's text.
[[nodiscard]] RingResult<void> record_picture_size(const door::Pool& pool,
                                                   std::string_view work_id,
                                                   std::string_view picture_path,
                                                   std::int32_t width,
                                                   std::int32_t height);

// record_picture_size for a caller that has nothing to do with its failure: a failure is written
// to the error log (place "catalog").
void note_picture_size(const door::Pool& pool,
                       std::string_view work_id,
                       std::string_view picture_path,
                       std::int32_t width,
                       std::int32_t height);

} // namespace rings::ring1
