#pragma once

// The thumbnail of one work, as the work's card asks for it.

#include "catalog/thumb.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <optional>
#include <string>

namespace catalog::thumb {

// The thumbnail of the work `work_id` (a UUID), made when it is missing: its path, or none when the
// work has no picture that can be found. A picture size measured on the way is recorded on the
// work; one that cannot be recorded goes to the error log, never to the caller.
[[nodiscard]] common::Result<std::optional<std::string>>
work_thumb(const door::Pool& pool, const PictureSettings& settings, const std::string& work_id);

} // namespace catalog::thumb
