#pragma once

// The thumbnail of one work, as the work's card asks for it.

#include "catalog/thumb.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <string>

namespace catalog::thumb {

// The thumbnail of the work `work_id` (a UUID), made when it is missing: its path, or none when the
// work has no picture that can be found, or `busy` when it is missing and the tool's turns and
// waiting places are all taken (a later request makes it). The work is read first and its
// connection given back before the request waits for the tool. A picture size measured on the way
// is recorded on the work; one that cannot be recorded goes to the error log, never to the caller.
[[nodiscard]] common::Result<Made> work_thumb(const door::Pool& pool,
                                              const PictureSettings& settings,
                                              const std::string& work_id,
                                              const Tool& tool = installed_tool());

} // namespace catalog::thumb
