#pragma once

// What every opening of a library runs against its database, in this order: the level check, the
// schema scripts (schema::schema_scripts gives them and their order) and the level record. All of
// it runs on every open, so each script must be safe to run again.

#include "common/result.hpp"
#include "door/door.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace library::layout {

// The level this program records; a database whose highest recorded level is greater is refused.
inline constexpr int library_level = 2;

// The refusal of a library saved by a newer version. Switching recognises it by the whole text, so
// it passes through every caller unchanged.
extern const std::string newer_version_text;

// The program's version ("0.1.0"), or "0.1.0 (stamp)" when the build stamp is known.
[[nodiscard]] std::string written_by(const std::optional<std::string>& build_stamp);

// Passes when the database has no level table, an empty one, or a highest level of at most 2. Fails
// with the pool's text, "reading the library's level: {error}" or newer_version_text.
common::Result<void> check_level(const door::Pool& pool);

// Sends each script as one simple-query batch (an implicit transaction of its own), in order; the
// first failure ends the step with "applying {name}.sql: {error}" and leaves the later ones unrun.
common::Result<void> apply_layout(const door::Pool& pool);

// Records level 2 with `written_by` in the level table the library script makes (so it runs after
// apply_layout); an unchanged row keeps its time. Fails with "recording the library's level:
// {error}".
common::Result<void> record_level(const door::Pool& pool, std::string_view written_by);

// check_level, apply_layout and record_level, stopping at the first failure.
common::Result<void> upgrade(const door::Pool& pool, std::string_view written_by);

} // namespace library::layout
